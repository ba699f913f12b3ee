"""pytest fixtures for a test engineer's suite: ``board`` (the simulated
board's control channel, reset for each test) and ``device`` (a Device up
on that board, brought down after the test).

Two ways to have the board, chosen with ``--qx5120-board``:

- ``library`` (the default): the simulation build of the library, board
  inside, no serial line. Its path: ``--qx5120-sim-library``, else
  QX5120_SIM_LIBRARY, else the one installed beside the package.
- ``qxsim``: the release library (``--qx5120-library``, else the package's
  usual lookup) and the qxsim simulator on a pseudo-terminal, one per test
  session (``--qx5120-qxsim``, else QX5120_QXSIM, else PATH). Linux only.

Installed, the plugin loads by itself (its ``pytest11`` entry point);
from a source tree use ``-p qx5120.pytest_plugin``.
"""

import os

import pytest

from . import _library, sim
from .device import Device


def pytest_addoption(parser):
    g = parser.getgroup("qx5120", "QX5120 simulated board")
    g.addoption("--qx5120-board", choices=("library", "qxsim"), default=os.environ.get("QX5120_BOARD", "library"),
                help="the board: inside the simulation library (default) or qxsim on a pseudo-terminal")
    g.addoption("--qx5120-sim-library", default=None, help="the simulation library's path")
    g.addoption("--qx5120-library", default=None, help="the release library's path (with --qx5120-board=qxsim)")
    g.addoption("--qx5120-qxsim", default=None, help="qxsim's path (with --qx5120-board=qxsim)")


def _installed_sim_library():
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [os.path.join(here, "lib", "sim")]
    try:
        from . import _install

        folders.append(os.path.normpath(os.path.join(here, _install.SIM_LIBRARY_DIR)))
    except ImportError:
        pass
    for f in folders:
        for name in _library._FILE_NAMES:
            if os.path.exists(os.path.join(f, name)):
                return os.path.join(f, name)
    return None


def _path_option(config, name):
    # Relative to where pytest was started, whatever folder a test is in.
    p = config.getoption(name)
    return os.path.join(str(config.invocation_params.dir), p) if p else None


class BoardSetup:
    """How this session's board and device are made."""

    def __init__(self, config):
        self.mode = config.getoption("--qx5120-board")
        self.qxsim = None
        if self.mode == "library":
            self.library = (_path_option(config, "--qx5120-sim-library") or os.environ.get("QX5120_SIM_LIBRARY")
                            or _installed_sim_library())
            if not self.library:
                pytest.skip("no simulation library: give --qx5120-sim-library or QX5120_SIM_LIBRARY")
            self.port = "COM3"
        else:
            self.library = _library.find_library(_path_option(config, "--qx5120-library"))
            self.qxsim = sim.start_qxsim(_path_option(config, "--qx5120-qxsim"))
            self.port = self.qxsim.tty

    def board(self):
        if self.mode == "library":
            return sim.library_board(self.library)
        return sim.Board(self.qxsim.port)

    def stop(self):
        if self.qxsim:
            self.qxsim.stop()


@pytest.fixture(scope="session")
def qx5120_setup(request):
    setup = BoardSetup(request.config)
    yield setup
    setup.stop()


@pytest.fixture
def board(qx5120_setup):
    """The simulated board's control channel, reset before and after."""
    b = qx5120_setup.board()
    b.reset()
    yield b
    try:
        b.reset()
    finally:
        b.close()


@pytest.fixture
def device(qx5120_setup, board):
    """A Device up on the board, brought down after the test."""
    with Device(qx5120_setup.port, library=qx5120_setup.library) as dev:
        yield dev
