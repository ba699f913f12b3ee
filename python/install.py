#!/usr/bin/env python3
"""Installs the qx5120 package into PREFIX, where that prefix's Python finds
it, and tells it where the prefix's libraries and qxsim are.

    install.py PREFIX

- PREFIX/bin/python3 exists (a virtual environment, or a Python installed
  there): that Python's own site-packages.
- /usr/local or /usr with Debian's Python: its dist-packages folder there.
- Any other prefix: PREFIX/lib/python3/dist-packages, which Python finds with
  PYTHONPATH (printed).

Run by ./run install after the libraries are installed into PREFIX.
"""
import os
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))


def site_folder(prefix):
    py = os.path.join(prefix, "bin", "python3")
    if os.path.exists(py):
        out = subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], check=True,
                             capture_output=True, text=True).stdout.strip()
        return out, None
    ver = f"python{sys.version_info.major}.{sys.version_info.minor}"
    if os.path.realpath(prefix) == "/usr/local":
        return os.path.join(prefix, "lib", ver, "dist-packages"), None
    if os.path.realpath(prefix) == "/usr":
        return os.path.join(prefix, "lib", "python3", "dist-packages"), None
    folder = os.path.join(prefix, "lib", "python3", "dist-packages")
    return folder, f"PYTHONPATH={folder}"


def main(argv):
    if len(argv) != 2:
        print("usage: install.py PREFIX", file=sys.stderr)
        return 2
    prefix = os.path.abspath(argv[1])
    site, hint = site_folder(prefix)
    dest = os.path.join(site, "qx5120")
    if os.path.exists(dest):
        shutil.rmtree(dest)
    shutil.copytree(os.path.join(HERE, "qx5120"), dest, ignore=shutil.ignore_patterns("__pycache__", "lib"))
    rel = lambda *p: os.path.relpath(os.path.join(prefix, *p), dest)  # noqa: E731
    lib = "bin" if sys.platform == "win32" else "lib"
    with open(os.path.join(dest, "_install.py"), "w") as f:
        f.write("# Written by ./run install: where this prefix's library, simulation library and tools lie,\n"
                "# relative to this package's folder.\n"
                f"LIBRARY_DIR = {rel(lib)!r}\n"
                f"SIM_LIBRARY_DIR = {rel('lib', 'qx5120', 'sim')!r}\n"
                f"BIN_DIR = {rel('bin')!r}\n")
    # The plugin's entry point, so that pytest loads it with no -p option.
    info = os.path.join(site, "qx5120-1.0.0.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: qx5120\nVersion: 1.0.0\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        f.write("[pytest11]\nqx5120 = qx5120.pytest_plugin\n")
    with open(os.path.join(info, "RECORD"), "w") as f:
        f.write("")
    print(f"the Python package is in {dest}" + (f" (Python finds it with {hint})" if hint else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
