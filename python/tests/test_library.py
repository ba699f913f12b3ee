"""Finding and loading the library, with no board: the lookup order, the
word-size refusal and the calling convention."""
import ctypes
import os
import struct

import pytest

import qx5120
from qx5120 import _library


def elf(path, bits):
    path.write_bytes(b"\x7fELF" + bytes([1 if bits == 32 else 2]) + bytes(59))
    return str(path)


def pe(path, machine):
    head = bytearray(0x40)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    path.write_bytes(bytes(head) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18))
    return str(path)


def test_a_library_of_the_other_word_size_is_refused(tmp_path):
    other = 32 if _library.PYTHON_BITS == 64 else 64
    with pytest.raises(qx5120.WordSizeError) as e:
        qx5120.Device("COM3", library=elf(tmp_path / "libqx5120.so.1", other))
    msg = str(e.value)
    assert f"is a {other}-bit library and this Python is {_library.PYTHON_BITS}-bit" in msg
    assert "libqx5120.so" in msg


def test_a_windows_dll_is_refused_on_linux_naming_its_size(tmp_path):
    with pytest.raises(qx5120.WordSizeError, match=r"is a Windows DLL \(32-bit\).*use the Linux library"):
        qx5120.load(pe(tmp_path / "QX5120.dll", 0x14C))


def test_the_word_size_of_the_real_files(tmp_path):
    assert _library.library_bits(pe(tmp_path / "a.dll", 0x14C)) == (32, "PE")
    assert _library.library_bits(pe(tmp_path / "b.dll", 0x8664)) == (64, "PE")
    assert _library.library_bits(elf(tmp_path / "c.so", 64)) == (64, "ELF")
    built = os.environ.get("QX5120_WIN32_DLL")
    if built:  # the x86 DLL of the Windows build, refused here as Windows'
        assert _library.library_bits(built) == (32, "PE")
        with pytest.raises(qx5120.WordSizeError, match=r"is a Windows DLL \(32-bit\)"):
            qx5120.load(built)


def test_callbacks_are_cdecl():
    # The library's callbacks are QXD_CALL (cdecl): CFUNCTYPE, not WINFUNCTYPE.
    assert _library.CALLBACK._flags_ & ctypes._FUNCFLAG_CDECL
    assert _library.REPORT_HANDLER._flags_ & ctypes._FUNCFLAG_CDECL
    assert ctypes.sizeof(_library.AccelerationData) == 6
    assert ctypes.sizeof(_library.AccelerationDataF) == 12


def test_lookup_order(tmp_path, monkeypatch):
    monkeypatch.setattr(_library, "_beside_package", lambda: "/beside/libqx5120.so.1")
    monkeypatch.setenv("QX5120_LIBRARY", "/env/libqx5120.so.1")
    assert _library.find_library("/explicit/libqx5120.so.1") == "/explicit/libqx5120.so.1"
    assert _library.find_library("rel/libqx5120.so.1") == os.path.abspath("rel/libqx5120.so.1")
    assert _library.find_library() == "/env/libqx5120.so.1"
    monkeypatch.delenv("QX5120_LIBRARY")
    assert _library.find_library() == "/beside/libqx5120.so.1"
    monkeypatch.setattr(_library, "_beside_package", lambda: None)
    assert _library.find_library() in ("libqx5120.so.1", "libqx5120.so", ctypes.util.find_library("qx5120"))


def test_a_missing_library_is_named(tmp_path):
    with pytest.raises(qx5120.LibraryError, match="no QX5120 library at .*nothing.so"):
        qx5120.load(str(tmp_path / "nothing.so"))
