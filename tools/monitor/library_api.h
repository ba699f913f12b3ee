// The library's exports as the tools reach them: found by name in the
// library they load at run time, so that one tool drives either build's
// library, or another copy of it.
#pragma once

#include <string>

#include "driver/qx5120.h"

namespace qxmon {

struct LibraryApi {
  int16_t(QXD_CALL* InitDevice)(const char*) = nullptr;
  void(QXD_CALL* DeinitDevice)(void) = nullptr;
  void(QXD_CALL* RegisterCallback_INT)(QXD_Callback) = nullptr;
  void(QXD_CALL* TxData)(uint8_t, const uint8_t*, uint16_t) = nullptr;
  void(QXD_CALL* RxData)(uint8_t, uint8_t*, uint16_t) = nullptr;
  int(QXD_CALL* ResetQX5120)(void) = nullptr;
  AccelerationData(QXD_CALL* GetAccelerationData)(void) = nullptr;
  AccelerationDataF(QXD_CALL* GetAccelerationDataF)(void) = nullptr;
};

// Finds every export in the loaded library lib; "" or which one is missing.
std::string bindExports(void* lib, LibraryApi* api);

}  // namespace qxmon
