"""The package's exceptions. Those from the library carry its reports: the
exact texts it wrote to the debugger output, without the line break."""


class QX5120Error(Exception):
    """Base of every error of the package."""


class LibraryError(QX5120Error):
    """The library cannot be found or loaded."""


class WordSizeError(LibraryError):
    """The library's word size (or system) is not this Python's."""


class DeviceError(QX5120Error):
    """A call into the library failed. ``reports`` holds the library's
    report texts made during the call, in order; the message is them, one a
    line, after what failed."""

    def __init__(self, what, reports=()):
        self.what = what
        self.reports = list(reports)
        super().__init__("\n".join([what] + self.reports) if self.reports else what)


class PortError(DeviceError):
    """The device did not come up on the port (QXD_InitDevice returned 0)."""


class AlreadyOpenError(DeviceError):
    """The library's device is up already (QXD_InitDevice returned -1)."""


class BoardNotAnswering(DeviceError):
    """The port opened but the board did not answer."""


class TransferError(DeviceError):
    """A register transfer, reset or acceleration read had failed bytes."""


class MeasurementTimeout(DeviceError):
    """No interrupt came for a measurement within its time."""


class CallbackError(QX5120Error):
    """A Python callback (timer or interrupt) raised; ``errors`` holds the
    exceptions, the first is the cause."""

    def __init__(self, errors):
        self.errors = list(errors)
        super().__init__(f"{len(self.errors)} callback(s) raised; the first: {self.errors[0]!r}")
