"""The device: the library's exports behind a context manager.

Threads, the GIL and callbacks
------------------------------
The library runs three threads of its own while the device is up: the
port's reader, the interrupt dispatch thread and the timer thread.

- Interrupt callbacks (``Device.on_interrupt``, and the package's own count
  that ``measure()`` waits for) run on the interrupt dispatch thread.
- Timer callbacks (``Device.timer``) run on the timer thread.
- Report handling (``logging`` and the texts the exceptions carry) runs on
  the thread that made the report: the calling Python thread inside an
  export, the dispatch thread for the reader's reports, or the timer thread.

Every call into the library releases the GIL (ctypes does that for a
``CDLL``), and every callback takes it for as long as it runs. So callbacks
run while a Python thread waits in an export, and a callback that holds on
to the GIL (a long computation) holds up the library's thread it runs on:
interrupts and timer calls queue behind it. Keep callbacks short.

The library calls C function pointers, so the package keeps every ctypes
callback object referenced for as long as the library may call it: the
interrupt callback and the report handler are made once per loaded library
and kept for the life of the process; a timer's callback object is kept
until ``QXD_DestroyTimer`` (or ``QXD_DeinitDevice``) has returned, and is
then still kept (a few hundred bytes per timer) because a call already
started may be finishing on the timer thread.

A Python callback that raises does not reach the library: the exception is
logged (logger ``qx5120``) and kept, and ``Device.close()`` (the end of the
``with`` block) raises ``CallbackError`` with them.
"""

import atexit
import collections
import contextlib
import ctypes
import logging
import os
import re
import shutil
import sys
import tempfile
import threading
import weakref

from . import _library
from .errors import (AlreadyOpenError, BoardNotAnswering, CallbackError, DeviceError, MeasurementTimeout, PortError,
                     TransferError)

logger = logging.getLogger("qx5120")

G = 9.80665  # m/s^2 per g, as the library converts

Counts = collections.namedtuple("Counts", "x y z")
Acceleration = collections.namedtuple("Acceleration", "x y z")
Measurement = collections.namedtuple("Measurement", "status data acceleration")
Measurement.__doc__ = """One measurement: the status register 0xC0 (bit 0 set: new data), the four
data registers 0xC1-0xC4 as bytes, and the acceleration in m/s^2."""

_COM_NAME = re.compile(r"^COM[0-9]+$")


class _Hooks:
    """The callbacks of one loaded library, made once and kept."""

    def __init__(self, lib):
        self.lib = lib
        self.lock = threading.Lock()
        self.collectors = {}  # thread id -> lists collecting that thread's reports
        self.device = None  # a weak reference to the device that is up
        self.report_handler = _library.REPORT_HANDLER(self._on_report)
        self.interrupt = _library.CALLBACK(self._on_interrupt)
        self.graveyard = []  # timer callbacks the library no longer calls
        lib.SetReportHandler(self.report_handler, None)

    def _on_report(self, text, _context):
        try:
            t = text.decode("latin-1").rstrip("\r\n") if text else ""
            logger.warning("%s", t)
            with self.lock:
                for c in self.collectors.get(threading.get_ident(), ()):
                    c.append(t)
                dev = self.device() if self.device else None
            if dev is not None:
                dev.reports.append(t)
        except BaseException:  # nothing may unwind into the library
            pass

    def _on_interrupt(self):
        try:
            dev = self.device() if self.device else None
            if dev is not None:
                dev._interrupted()
        except BaseException:
            pass

    @contextlib.contextmanager
    def collect(self):
        """The reports this thread makes inside the block."""
        got = []
        ident = threading.get_ident()
        with self.lock:
            self.collectors.setdefault(ident, []).append(got)
        try:
            yield got
        finally:
            with self.lock:
                lists = self.collectors[ident]
                lists.remove(got)
                if not lists:
                    del self.collectors[ident]


_hooks_lock = threading.Lock()
_hooks = {}


def _hooks_for(lib):
    with _hooks_lock:
        h = _hooks.get(lib.path)
        if h is None:
            h = _hooks[lib.path] = _Hooks(lib)
        return h


def _shut_down_at_exit():
    # The library's threads must not call into an interpreter that is being
    # torn down: bring a device that is still up down first.
    for h in list(_hooks.values()):
        dev = h.device() if h.device else None
        if dev is not None:
            try:
                dev.close(raise_callback_errors=False)
            except Exception:
                pass
        h.lib.RegisterCallback_INT(_library.CALLBACK())
        h.lib.SetReportHandler(_library.REPORT_HANDLER(), None)


atexit.register(_shut_down_at_exit)


@contextlib.contextmanager
def _environ(name, value):
    old = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if old is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = old


class Timer:
    """A periodic timer of the library; its callable runs on the timer thread."""

    def __init__(self, device, timer_id, period_ms, callback):
        self.device = device
        self.id = timer_id
        self.period_ms = period_ms
        self._callback = callback  # the ctypes object: kept while the library may call it
        self.active = True

    def cancel(self):
        """Removes the timer (QXD_DestroyTimer)."""
        if not self.active:
            return
        dev = self.device
        with dev._hooks.collect() as reports:
            ok = dev._lib.DestroyTimer(self.id)
        self.active = False
        dev._timers.pop(self.id, None)
        dev._hooks.graveyard.append(self._callback)
        if ok != 1:
            raise DeviceError(f"cannot remove timer {self.id}", reports)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cancel()


class Device:
    """The QX5120 on a port: ``with Device("COM3") as dev: ...``.

    ``port`` is a COM name ("COM3"), or on Linux the path of a serial device
    ("/dev/ttyUSB0"), which the package links as com1 in a folder of its own
    named by QX_COM_DIR for the start-up. ``library`` is the library's path
    (else QX5120_LIBRARY, then the library installed beside the package,
    then the system's search). ``timeout`` bounds a measurement's wait for
    its interrupt, in seconds. ``check_board``: the start-up reads the mode
    register 0xE0 from the board, so that a board that does not answer
    raises BoardNotAnswering there (QXD_InitDevice itself does not ask the
    board, and returns 1 with a silent one).
    """

    def __init__(self, port="COM3", library=None, timeout=5.0, check_board=True):
        self.port = os.fspath(port)
        self.timeout = timeout
        self.check_board = check_board
        self._lib = _library.load(library)
        self._hooks = _hooks_for(self._lib)
        self.reports = collections.deque(maxlen=1000)  # every report while up, from any thread
        self.init_reports = []  # the reports of the start-up (a missing parameter file, ...)
        self.on_interrupt = None  # a callable run on the interrupt dispatch thread
        self._cond = threading.Condition()
        self._interrupts = 0
        self._timers = {}
        self._callback_errors = []
        self._com_dir = None
        self._up = False

    @property
    def library_path(self):
        return self._lib.path

    # ---- life

    def open(self):
        """Brings the device up (QXD_InitDevice)."""
        if self._up:
            return self
        name = self.port
        env = contextlib.nullcontext()
        if not _COM_NAME.match(name) and sys.platform != "win32" and os.sep in name:
            self._com_dir = tempfile.mkdtemp(prefix="qx5120-com-")
            os.symlink(os.path.abspath(name), os.path.join(self._com_dir, "com1"))
            name = "COM1"
            env = _environ("QX_COM_DIR", self._com_dir)
        h = self._hooks
        with h.lock:
            other = h.device() if h.device else None
            if other is not None and other is not self:
                self._drop_com_dir()
                raise AlreadyOpenError(f"cannot bring the device up on {self.port}: the library's one device is up "
                                       f"on {other.port}")
            h.device = weakref.ref(self)
        # A failed start-up or a shut-down clears the callback: set it each time.
        self._lib.RegisterCallback_INT(h.interrupt)
        with env, h.collect() as reports:
            rc = self._lib.InitDevice(name.encode())
        self.init_reports = list(reports)
        if rc != 1:
            with h.lock:
                h.device = None
            self._drop_com_dir()
            if rc == -1:
                raise AlreadyOpenError(f"cannot bring the device up on {self.port}: the port is already open", reports)
            raise PortError(f"cannot bring the device up on {self.port}", reports)
        self._up = True
        if self.check_board:
            with h.collect() as probe:
                self._lib.RxData(0xE0, (ctypes.c_uint8 * 1)(), 1)
            if probe:
                self.close(raise_callback_errors=False)
                raise BoardNotAnswering(f"the board on {self.port} does not answer", self.init_reports + probe)
        return self

    def close(self, raise_callback_errors=True):
        """Brings the device down (QXD_DeinitDevice); raises CallbackError
        if a callback raised meanwhile."""
        if self._up:
            self._up = False
            self._lib.DeinitDevice()
            for t in list(self._timers.values()):
                t.active = False
                self._hooks.graveyard.append(t._callback)
            self._timers.clear()
            with self._hooks.lock:
                if self._hooks.device and self._hooks.device() is self:
                    self._hooks.device = None
            self._drop_com_dir()
        if raise_callback_errors and self._callback_errors:
            errors, self._callback_errors = self._callback_errors, []
            raise CallbackError(errors) from errors[0]

    def _drop_com_dir(self):
        if self._com_dir:
            shutil.rmtree(self._com_dir, ignore_errors=True)
            self._com_dir = None

    def __enter__(self):
        return self.open()

    def __exit__(self, exc_type, exc, tb):
        self.close(raise_callback_errors=exc_type is None)

    def _need_up(self):
        if not self._up:
            raise DeviceError(f"the device on {self.port} is not up: use it inside 'with Device(...)' or call open()")

    # ---- registers

    def read(self, address, count=1):
        """Reads ``count`` registers from ``address`` as bytes; raises
        TransferError (with ``.data``, failed bytes 0xFF) when the library
        reported a failure."""
        self._need_up()
        _check_transfer(address, count)
        buf = (ctypes.c_uint8 * count)()
        with self._hooks.collect() as reports:
            self._lib.RxData(address, buf, count)
        data = bytes(buf)
        if reports:
            e = TransferError(f"reading {count} byte(s) from 0x{address:02X} on {self.port}", reports)
            e.data = data
            raise e
        return data

    def write(self, address, data):
        """Writes bytes to the registers from ``address``."""
        self._need_up()
        data = bytes(data)
        _check_transfer(address, len(data))
        buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        with self._hooks.collect() as reports:
            self._lib.TxData(address, buf, len(data))
        if reports:
            raise TransferError(f"writing {len(data)} byte(s) to 0x{address:02X} on {self.port}", reports)

    def reset(self):
        """Resets the board and the emulated chip (QXD_ResetQX5120)."""
        self._need_up()
        with self._hooks.collect() as reports:
            self._lib.ResetQX5120()
        if reports:
            raise TransferError(f"resetting the device on {self.port}", reports)

    # ---- acceleration

    def counts(self):
        """The accelerometer's counts (-128 to 127 per axis)."""
        self._need_up()
        with self._hooks.collect() as reports:
            a = self._lib.GetAccelerationData()
        if reports:
            raise TransferError(f"reading the acceleration on {self.port}", reports)
        return Counts(a.x, a.y, a.z)

    def acceleration(self):
        """The acceleration in m/s^2, with the parameter file's calibration."""
        self._need_up()
        with self._hooks.collect() as reports:
            a = self._lib.GetAccelerationDataF()
        if reports:
            raise TransferError(f"reading the acceleration on {self.port}", reports)
        return Acceleration(a.x, a.y, a.z)

    # ---- measurements

    def _interrupted(self):
        with self._cond:
            self._interrupts += 1
            self._cond.notify_all()
        fn = self.on_interrupt
        if fn is not None:
            try:
                fn()
            except BaseException as e:
                logger.exception("the interrupt callback raised")
                self._callback_errors.append(e)

    @property
    def interrupts(self):
        """How many interrupt callbacks came since the device came up."""
        with self._cond:
            return self._interrupts

    def measure(self, timeout=None):
        """One measurement: starts it (0 to the mode register 0xE0), waits for
        its interrupt, reads the status and data registers and the
        acceleration."""
        self._need_up()
        timeout = self.timeout if timeout is None else timeout
        with self._cond:
            seen = self._interrupts
        self.write(0xE0, b"\x00")
        with self._cond:
            if not self._cond.wait_for(lambda: self._interrupts > seen, timeout):
                raise MeasurementTimeout(f"no interrupt within {timeout:g} s of starting a measurement on {self.port}",
                                         list(self.reports)[-5:])
        regs = self.read(0xC0, 5)
        return Measurement(regs[0], regs[1:5], self.acceleration())

    def measurements(self, count=None, timeout=None):
        """An iterator of measurements, one after the other; ``count`` of
        them, or for as long as it is iterated."""
        n = 0
        while count is None or n < count:
            yield self.measure(timeout)
            n += 1

    # ---- timers

    def timer(self, period_ms, fn):
        """A periodic timer that calls ``fn()`` every ``period_ms`` on the
        library's timer thread; a Timer (a context manager) to cancel it."""
        self._need_up()

        def tick():
            try:
                fn()
            except BaseException as e:
                try:
                    logger.exception("the timer callback %r raised", fn)
                    self._callback_errors.append(e)
                except BaseException:
                    pass

        cb = _library.CALLBACK(tick)
        with self._hooks.collect() as reports:
            timer_id = self._lib.CreateTimer(int(period_ms), cb)
        if timer_id == 0:
            raise DeviceError(f"cannot create a timer of {period_ms} ms", reports)
        t = Timer(self, timer_id, period_ms, cb)
        self._timers[timer_id] = t
        return t


def _check_transfer(address, count):
    if not 0 <= address <= 0xFF:
        raise ValueError(f"register address 0x{address:X} is not a byte")
    if not 1 <= count <= 0xFFFF:
        raise ValueError(f"{count} bytes: a transfer takes 1 to 65535")
