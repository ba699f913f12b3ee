#!/usr/bin/env python3
"""Records N measurements to CSV and plots them when matplotlib is there.

    record.py [--port COM3] [--count 100] [--csv measurements.csv] [--plot measurements.png] [--library PATH]

On Linux --port also takes a serial device (/dev/ttyUSB0). Each row: the
time since the first measurement in seconds, the status, the four data
bytes, and the acceleration in m/s^2.
"""
import argparse
import csv
import sys
import time

import qx5120


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", default="COM3")
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--csv", default="measurements.csv")
    ap.add_argument("--plot", default="measurements.png", help="the plot's file ('' for none)")
    ap.add_argument("--library", default=None, help="the library's path (else QX5120_LIBRARY, ...)")
    args = ap.parse_args(argv)
    if args.count < 1:
        ap.error("--count wants 1 or more")

    rows = []
    try:
        with qx5120.Device(args.port, library=args.library) as dev:
            t0 = time.monotonic()
            for m in dev.measurements(args.count):
                rows.append([round(time.monotonic() - t0, 6), m.status, *m.data, *m.acceleration])
    except qx5120.QX5120Error as e:
        print(f"record: {e}", file=sys.stderr)
        return 1
    with open(args.csv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t_s", "status", "d1", "d2", "d3", "d4", "ax_m_s2", "ay_m_s2", "az_m_s2"])
        w.writerows(rows)
    print(f"{len(rows)} measurements in {args.csv}")
    if args.plot:
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no plot")
            return 0
        t = [r[0] for r in rows]
        fig, ax = plt.subplots()
        for i, axis in enumerate("xyz"):
            ax.plot(t, [r[6 + i] for r in rows], label=f"a{axis}")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("acceleration (m/s²)")
        ax.legend()
        fig.savefig(args.plot)
        print(f"plot in {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
