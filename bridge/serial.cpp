#include "bridge/serial.h"

#include "bridge/serial_native.h"
#include "common/qxerror.h"

uint32_t QXCOM_Open(uint32_t portNumber) {
  if (QXCOM_IsOpen()) {
    QXErrorReport(0, "QXCOM_Open : The port is already opened.");
    return 0;
  }
  if (portNumber == 0 || portNumber > 128) {
    QXErrorReport(0, "QXCOM_Open : The port number(%d) is invalid.", static_cast<int>(portNumber));
    QXCOM_Close();
    return 0;
  }
  if (!qxcom::openDevice(portNumber)) {
    QXCOM_Close();
    return 0;
  }
  return portNumber;
}
