"""A test engineer's tests with the qx5120 plugin's fixtures.

    pytest examples/python            (the board inside the simulation library)
    pytest examples/python --qx5120-board qxsim

The board's knobs make the faults; the exceptions carry the library's texts.
"""
import pytest

import qx5120


def test_a_silent_board_says_why(device, board):
    board.silent()
    with pytest.raises(qx5120.TransferError) as e:
        device.read(0xE1)
    assert e.value.reports == ["QXDB::Send : Can't get ack."]


def test_the_board_on_its_side(device, board):
    board.model()
    board.orient("+x")  # resting with +x up: the x axis reads +1 g
    m = device.measure()
    assert m.status & 1
    assert device.counts().x > 40


def test_measurements_carry_the_boards_data(device, board):
    board.data("CAFE0001")
    for m in device.measurements(5):
        assert m.data == bytes.fromhex("CAFE0001")
