"""The simulated board from Python: a client of its control channel, and the
two ways to have a board.

- ``start_qxsim()``: the ``qxsim`` simulator on a pseudo-terminal (Linux),
  for the release library; ``Device(board.tty)`` opens it.
- ``library_board()``: the board inside the simulation build of the library,
  in this process, with no serial line; ``Device("COM3")`` opens it.

Both answer the same control commands (``help`` lists them): one command a
line, one answer a line, "ok ..." or "err ...".
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

from . import _library
from .errors import QX5120Error


class SimError(QX5120Error):
    """The board refused a command, or its channel is gone."""


class Board:
    """The control channel of a simulated board (a loopback TCP port)."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.port = port
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._file = self._sock.makefile("rwb", buffering=0)
        self.tty = None  # the serial device's path, for a board on a line

    def close(self):
        self._file.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, line):
        """Sends one command; the answer's value (what follows "ok"), or
        SimError with the board's answer."""
        self._file.write(line.encode() + b"\n")
        answer = self._readline()
        if answer == "ok" or answer.startswith("ok "):
            return answer[3:]
        raise SimError(f"the board refused '{line}': {answer}" if answer else f"no answer to '{line}': the board's "
                       "control channel closed")

    def _readline(self):
        out = bytearray()
        while True:
            c = self._file.read(1)
            if not c:
                return out.decode(errors="replace")
            if c == b"\n":
                return out.decode(errors="replace").rstrip("\r")
            out += c

    def __call__(self, line):
        return self.command(line)

    # ---- the commands, by name

    def help(self, name=""):
        return self.command(f"help {name}".strip())

    def reset(self):
        """Every knob, register and data byte as at the board's start."""
        self.command("reset")

    def knob(self, name, *values):
        return self.command(" ".join([name] + [str(_num(v)) for v in values]))

    def silent(self, on=True):
        self.knob("silent", on)

    def reply_delay(self, ms):
        self.knob("reply_delay", ms)

    def delay_once(self, ms):
        self.knob("delay_once", ms)

    def drop(self, replies):
        self.knob("drop", replies)

    def double(self, gap_ms=0):
        """Each reply twice, the copy gap_ms behind; -1 ends it."""
        self.knob("double", gap_ms)

    def double_once(self, gap_ms=0):
        self.knob("double_once", gap_ms)

    def noise(self, count):
        self.knob("noise", count)

    def crlf(self, on=True):
        self.knob("crlf", on)

    def periodic(self, ms):
        self.knob("periodic", ms)

    def measure_delay(self, ms):
        self.knob("measure_delay", ms)

    def model(self, on=True):
        self.knob("model", on)

    def orient(self, up):
        """With model(1): the board rests with that axis up (+x, -x, ... -z)."""
        self.command(f"orient {up}")

    def accel(self, x, y, z):
        self.knob("accel", x, y, z)

    def data(self, four):
        """The data bytes of the next frames, as bytes or eight hex digits."""
        self.command("data " + (four.hex().upper() if isinstance(four, (bytes, bytearray)) else four))

    def reg(self, address, value):
        self.command(f"reg {address:02X} {value:02X}")

    def getreg(self, address):
        return int(self.command(f"getreg {address:02X}"), 16)

    def frame(self):
        self.command("frame")

    def hangup(self):
        """Closes the board's end of the line: the host sees a hang-up."""
        self.command("hangup")

    def restore(self):
        self.command("restore")

    def rx(self):
        """The bytes the board received from the host since rxclear()."""
        return bytes.fromhex(self.command("rx"))

    def rxclear(self):
        self.command("rxclear")

    def stats(self):
        return dict(kv.split("=", 1) for kv in self.command("stats").split())


def _num(v):
    return int(v) if isinstance(v, bool) else v


def _wait_file(path, proc=None, timeout=10.0, what="the board"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            raise SimError(f"{what} ended with exit code {proc.returncode} before it was ready")
        time.sleep(0.02)
    raise SimError(f"{what} was not ready within {timeout:g} s ({path} stayed empty)")


class QxsimBoard(Board):
    """A qxsim process and its control channel; ``tty`` is the link to the
    host's end of its pseudo-terminal. ``stop()`` ends the process."""

    def __init__(self, proc, folder, port, own_folder):
        super().__init__(port)
        self.proc = proc
        self.folder = folder
        self.tty = os.path.join(folder, "board")
        self._own_folder = own_folder

    def stop(self):
        try:
            self.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __exit__(self, *exc):
        self.stop()


def find_qxsim(path=None):
    """qxsim: an explicit path, QX5120_QXSIM, the one installed with the
    package (./run install), or on PATH."""
    for p in (path, os.environ.get("QX5120_QXSIM")):
        if p:
            return p
    try:
        from . import _install

        here = os.path.dirname(os.path.abspath(__file__))
        p = os.path.normpath(os.path.join(here, _install.BIN_DIR, "qxsim"))
        if os.path.exists(p):
            return p
    except ImportError:
        pass
    return shutil.which("qxsim")


def start_qxsim(qxsim=None, folder=None, options=(), log=None):
    """Starts qxsim on a pseudo-terminal linked from FOLDER/board (a fresh
    folder by default) and connects to its control port."""
    exe = find_qxsim(qxsim)
    if not exe:
        raise SimError("no qxsim: give its path (QX5120_QXSIM) or put it on PATH")
    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="qx5120-board-")
    ready = os.path.join(folder, "ready")
    if os.path.exists(ready):
        os.remove(ready)
    out = open(log, "ab") if log else subprocess.DEVNULL
    try:
        proc = subprocess.Popen([exe, "--link", os.path.join(folder, "board"), "--control", "0", "--ready-file", ready,
                                 *options], stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    finally:
        if log:
            out.close()
    try:
        port = int(_wait_file(ready, proc, what=f"qxsim ({exe})").split()[0])
        return QxsimBoard(proc, folder, port, own)
    except BaseException:
        proc.kill()
        proc.wait()
        raise


_control_ports = {}  # simulation library path -> its board's control port


def library_board(library=None):
    """The board inside the simulation library, which this loads (once per
    process: its board powers up as it loads and lasts until the process
    ends). ``library`` is the simulation library's path."""
    path = _library.find_library(library)
    port = _control_ports.get(path)
    if port is None:
        if path in _library._loaded:
            raise SimError(f"{path} was loaded before library_board() could open its control channel")
        folder = tempfile.mkdtemp(prefix="qx5120-sim-")
        # The library reads these once, as it loads; they are taken away
        # again so that programs this process starts do not inherit them.
        os.environ["QX_SIM_LISTEN"] = "0"
        os.environ["QX_SIM_LISTEN_FILE"] = os.path.join(folder, "listen-{pid}")
        try:
            _library.load(path)
        finally:
            os.environ.pop("QX_SIM_LISTEN", None)
            os.environ.pop("QX_SIM_LISTEN_FILE", None)
        listen = os.path.join(folder, f"listen-{os.getpid()}")
        text = _wait_file(listen, what=f"the board inside {path} (is it the simulation library?)")
        port = _control_ports[path] = int(text.split()[0])
        shutil.rmtree(folder, ignore_errors=True)
    return Board(port)
