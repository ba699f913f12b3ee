"""Python scripting for the QX5120 driver library, over ctypes.

    import qx5120
    with qx5120.Device("COM3") as dev:
        print(dev.measure())

Errors raise exceptions that carry the library's report texts; every report
also goes to the ``qx5120`` logger. ``qx5120.sim`` drives the simulated
board, and the pytest plugin (``qx5120.pytest_plugin``) gives tests a
``board`` and a ``device`` on it. See docs/python.md.
"""

from ._library import AccelerationData, AccelerationDataF, find_library, library_bits, load
from .device import G, Acceleration, Counts, Device, Measurement, Timer
from .errors import (AlreadyOpenError, BoardNotAnswering, CallbackError, DeviceError, LibraryError,
                     MeasurementTimeout, PortError, QX5120Error, TransferError, WordSizeError)

__version__ = "1.0.0"

__all__ = [
    "AccelerationData", "AccelerationDataF", "Acceleration", "AlreadyOpenError", "BoardNotAnswering",
    "CallbackError", "Counts", "Device", "DeviceError", "G", "LibraryError", "Measurement", "MeasurementTimeout",
    "PortError", "QX5120Error", "Timer", "TransferError", "WordSizeError", "find_library", "library_bits", "load",
]
