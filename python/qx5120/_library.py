"""Finding and loading the QX5120 library, and its exports as ctypes sees them.

The exports are plain C functions with the C calling convention (cdecl on
32-bit Windows), so the library is a ``ctypes.CDLL`` and every callback a
``ctypes.CFUNCTYPE``; ``WinDLL``/``WINFUNCTYPE`` (stdcall) would corrupt the
stack on 32-bit Windows.

ctypes releases the GIL for the length of each call into the library and
takes it again for each callback, so the library's threads can run Python
callbacks while a Python thread waits inside an export.
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import threading

from .errors import LibraryError, WordSizeError


class AccelerationData(ctypes.Structure):
    """Raw accelerometer counts, -128 to 127 per axis (6 bytes)."""

    _fields_ = [("x", ctypes.c_int16), ("y", ctypes.c_int16), ("z", ctypes.c_int16)]


class AccelerationDataF(ctypes.Structure):
    """Calibrated acceleration in m/s^2 (12 bytes)."""

    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("z", ctypes.c_float)]


# void (QXD_CALL *)(void) and void (QXD_CALL *)(const char*, void*): cdecl.
CALLBACK = ctypes.CFUNCTYPE(None)
REPORT_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

_PROTOTYPES = {
    "QXD_InitDevice": (ctypes.c_int16, [ctypes.c_char_p]),
    "QXD_DeinitDevice": (None, []),
    "QXD_RegisterCallback_INT": (None, [CALLBACK]),
    "QXD_TxData": (None, [ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint16]),
    "QXD_RxData": (None, [ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint16]),
    "QXD_ResetQX5120": (ctypes.c_int, []),
    "QXD_GetAccelerationData": (AccelerationData, []),
    "QXD_GetAccelerationDataF": (AccelerationDataF, []),
    "QXD_CreateTimer": (ctypes.c_int32, [ctypes.c_int32, CALLBACK]),
    "QXD_DestroyTimer": (ctypes.c_int32, [ctypes.c_int16]),
    "QXD_SetReportHandler": (None, [REPORT_HANDLER, ctypes.c_void_p]),
}

_WINDOWS = sys.platform == "win32"
PYTHON_BITS = struct.calcsize("P") * 8
_FILE_NAMES = ["QX5120.dll"] if _WINDOWS else ["libqx5120.so.1", "libqx5120.so"]


def library_bits(path):
    """The word size of a library file (32 or 64) and its kind ("ELF", "PE"),
    read from its header; (None, None) when it is neither."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF":
                return {1: 32, 2: 64}.get(head[4]), "ELF"
            if head[:2] == b"MZ" and len(head) >= 64:
                (pe,) = struct.unpack_from("<I", head, 0x3C)
                f.seek(pe)
                sig = f.read(6)
                if sig[:4] == b"PE\0\0":
                    (machine,) = struct.unpack_from("<H", sig, 4)
                    return {0x14C: 32, 0x8664: 64, 0xAA64: 64}.get(machine), "PE"
    except OSError:
        pass
    return None, None


def check_word_size(path):
    """Refuses a library this Python cannot load, naming both sizes and the
    library to use instead."""
    bits, kind = library_bits(path)
    if kind is None:
        return
    if kind == "PE" and not _WINDOWS:
        raise WordSizeError(f"{path} is a Windows DLL ({bits}-bit); this {PYTHON_BITS}-bit Python runs on "
                            f"{sys.platform}: use the Linux library, libqx5120.so")
    if kind == "ELF" and _WINDOWS:
        raise WordSizeError(f"{path} is a Linux library ({bits}-bit); this {PYTHON_BITS}-bit Python runs on "
                            f"Windows: use QX5120.dll")
    if bits is not None and bits != PYTHON_BITS:
        if _WINDOWS:
            use = "the x64 QX5120.dll" if PYTHON_BITS == 64 else "the x86 QX5120.dll"
            other = "a 64-bit Python" if bits == 64 else "a 32-bit Python"
            advice = f"use {use} with this Python, or run {other} for this DLL"
        else:
            advice = f"use a {PYTHON_BITS}-bit libqx5120.so with this Python"
        raise WordSizeError(f"{path} is a {bits}-bit library and this Python is {PYTHON_BITS}-bit: {advice}")


def _beside_package():
    """The library installed with the package: in its lib/ folder (the
    wheel), or where ./run install put it (the generated _install.py)."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [os.path.join(here, "lib")]
    try:
        from . import _install  # written by ./run install

        folders.append(os.path.normpath(os.path.join(here, _install.LIBRARY_DIR)))
    except ImportError:
        pass
    for folder in folders:
        for name in _FILE_NAMES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return path
    return None


def find_library(path=None):
    """The library to load: an explicit path, then QX5120_LIBRARY, then the
    one installed beside the package, then the system's search (a name that
    the dynamic loader looks up)."""
    for p in (path, os.environ.get("QX5120_LIBRARY")):
        if p:
            p = os.fspath(p)
            # A path (not a bare name for the loader's search) is made absolute,
            # so that a later change of folder finds the same file.
            return os.path.abspath(p) if os.sep in p or (os.altsep and os.altsep in p) else p
    beside = _beside_package()
    if beside:
        return beside
    found = ctypes.util.find_library("QX5120" if _WINDOWS else "qx5120")
    return found or _FILE_NAMES[0]


class Library:
    """One loaded library with its exports typed."""

    def __init__(self, path):
        self.path = path
        if os.path.sep in path or (os.path.altsep and os.path.altsep in path) or os.path.exists(path):
            if not os.path.exists(path):
                raise LibraryError(f"no QX5120 library at {path}")
            check_word_size(path)
        try:
            self.dll = ctypes.CDLL(path)
        except OSError as e:
            raise LibraryError(f"cannot load the QX5120 library {path}: {e}") from e
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                fn = getattr(self.dll, name)
            except AttributeError:
                if name == "QXD_SetReportHandler":
                    raise LibraryError(f"{path} has no QXD_SetReportHandler: it is a library older than this "
                                       "package (1.0.0 without the report handler)") from None
                raise LibraryError(f"{path} does not export {name}: it is not the QX5120 library") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name[4:], fn)


_lock = threading.Lock()
_loaded = {}


def load(path=None):
    """The library, loaded once per path for the life of the process (the
    library cannot be unloaded safely while its threads may still run)."""
    path = find_library(path)
    with _lock:
        lib = _loaded.get(path)
        if lib is None:
            lib = _loaded[path] = Library(path)
        return lib
