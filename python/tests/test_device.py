"""The package against the simulated board: the plugin's board and device
fixtures, in both of its ways (the simulation library; qxsim on a pty)."""
import logging
import threading
import time

import pytest

import qx5120

NO_ACK = "QXDB::Send : Can't get ack."
STRAY = "QXDB::ThreadProc : A reply came that no command waits for."


def test_registers_are_bytes_and_reset_restores_them(device, board):
    board.reg(0xE1, 0x5A)
    assert device.read(0xE1) == b"\x5a"
    assert device.read(0xC0, 5) == bytes(5)  # nothing measured yet
    device.write(0xE1, b"\x42\x43")
    assert board.getreg(0xE1) == 0x42 and board.getreg(0xE2) == 0x43
    assert device.read(0xE1, 2) == b"\x42\x43"
    device.write(0xE0, b"\x02")  # mode 2
    assert board.getreg(0xE0) == 2
    device.reset()
    assert device.read(0xE0) == b"\x03"  # mode 3 again
    with pytest.raises(ValueError):
        device.read(0x100)
    with pytest.raises(ValueError):
        device.write(0xE0, b"")


def test_acceleration_in_counts_and_m_s2(device, board):
    board.accel(32, -64, 16)
    assert device.counts() == (32, -64, 16)
    a = device.acceleration()
    assert a == pytest.approx((0.5 * qx5120.G, -qx5120.G, 0.25 * qx5120.G), rel=1e-6)


def test_measure_and_the_iterator(device, board):
    board.data("11223344")
    board.accel(0, 0, 64)
    m = device.measure()
    assert m.status & 1 == 1
    assert m.data == bytes.fromhex("11223344")
    assert m.acceleration.z == pytest.approx(qx5120.G, rel=1e-6)
    got = list(device.measurements(3))
    assert len(got) == 3 and all(x.data == b"\x11\x22\x33\x44" for x in got)
    assert device.interrupts >= 4


def test_a_measurement_without_its_interrupt_times_out(device, board):
    board.silent()
    with pytest.raises(qx5120.MeasurementTimeout, match="no interrupt within 0.3 s"):
        device.measure(timeout=0.3)


def test_timers_call_python_on_the_timer_thread(device):
    calls = []
    with device.timer(5, lambda: calls.append(threading.current_thread().ident)):
        deadline = time.monotonic() + 5
        while len(calls) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    n = len(calls)
    assert n >= 3
    assert threading.main_thread().ident not in calls
    time.sleep(0.05)
    assert len(calls) == n  # cancelled


def test_a_callback_that_raises_is_logged_and_raised_at_close(qx5120_setup, board, caplog):
    dev = qx5120.Device(qx5120_setup.port, library=qx5120_setup.library).open()
    fired = threading.Event()

    def boom():
        fired.set()
        raise RuntimeError("boom")

    t = dev.timer(5, boom)
    assert fired.wait(5)
    t.cancel()
    with pytest.raises(qx5120.CallbackError) as e:
        dev.close()
    assert isinstance(e.value.__cause__, RuntimeError)
    assert "the timer callback" in caplog.text and "boom" in caplog.text


def test_a_silent_board_raises_with_the_librarys_text(device, board):
    board.silent()
    with pytest.raises(qx5120.TransferError) as e:
        device.read(0xE1, 2)
    assert e.value.reports == [NO_ACK, NO_ACK]
    assert e.value.data == b"\xff\xff"
    assert str(e.value).splitlines()[1] == NO_ACK


def test_a_silent_board_fails_the_start_up(qx5120_setup, board):
    board.silent()
    with pytest.raises(qx5120.BoardNotAnswering) as e:
        qx5120.Device(qx5120_setup.port, library=qx5120_setup.library).open()
    assert NO_ACK in e.value.reports
    board.silent(False)
    with qx5120.Device(qx5120_setup.port, library=qx5120_setup.library) as dev:  # brought down: it starts again
        assert dev.read(0xE0) == b"\x03"


def test_a_port_that_does_not_come_up(qx5120_setup):
    with pytest.raises(qx5120.PortError) as e:
        qx5120.Device("COM0", library=qx5120_setup.library).open()
    assert e.value.reports == ["QXCOM_Open : The port number(0) is invalid."]


def test_doubled_replies_never_give_a_wrong_value(device, board):
    for i in range(1, 7):
        board.reg(0xE0 + i, 0x11 * i)
    board.double(0)
    wrong = failed = 0
    for _ in range(10):
        try:
            got = device.read(0xE1, 6)
        except qx5120.TransferError as e:
            got = e.data
        for i, b in enumerate(got):
            failed += b == 0xFF
            wrong += b not in (0xFF, 0x11 * (i + 1))
    board.double(-1)
    assert wrong == 0
    deadline = time.monotonic() + 5
    while STRAY not in device.reports and time.monotonic() < deadline:
        time.sleep(0.01)
    assert STRAY in device.reports  # the reader's report, from another thread


def test_a_hang_up_raises_and_the_device_starts_again(qx5120_setup, device, board):
    board.hangup()
    deadline = time.monotonic() + 5
    while not device.reports and time.monotonic() < deadline:
        time.sleep(0.01)
    assert device.reports, "the reader should report the lost line"
    with pytest.raises(qx5120.TransferError):
        device.read(0xE1)
    device.close()
    board.restore()
    with qx5120.Device(qx5120_setup.port, library=qx5120_setup.library) as again:
        board.reg(0xE1, 0x44)
        assert again.read(0xE1) == b"\x44"


def test_reports_go_to_logging(device, board, caplog):
    board.silent()
    with caplog.at_level(logging.WARNING, logger="qx5120"):
        with pytest.raises(qx5120.TransferError):
            device.read(0xE1)
    assert [r.getMessage() for r in caplog.records if r.name == "qx5120"] == [NO_ACK]


def test_one_device_at_a_time(qx5120_setup, device):
    with pytest.raises(qx5120.AlreadyOpenError):
        qx5120.Device(qx5120_setup.port, library=qx5120_setup.library).open()
