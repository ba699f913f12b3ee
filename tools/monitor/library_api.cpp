/*
 * Fills a table of function pointers by looking up each export by name in a library that is
 * already loaded.
 */
#include "tools/monitor/library_api.h"

#include "tools/monitor/platform.h"

namespace qxmon {
namespace {
template <typename F>
bool bind(void* lib, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(platform::symbol(lib, name));
  // Only the first failed lookup writes the message, because missing is no longer empty
  // afterwards. The later lookups still run, so an absent export leaves its own pointer null.
  if (!*out && missing->empty()) *missing = std::string("the library has no ") + name + ": is it the QX5120 driver library?";
  return *out != nullptr;
}
}  // namespace

std::string bindExports(void* lib, LibraryApi* api) {
  std::string missing;
  bind(lib, "QXD_InitDevice", &api->InitDevice, &missing);
  bind(lib, "QXD_DeinitDevice", &api->DeinitDevice, &missing);
  bind(lib, "QXD_RegisterCallback_INT", &api->RegisterCallback_INT, &missing);
  bind(lib, "QXD_TxData", &api->TxData, &missing);
  bind(lib, "QXD_RxData", &api->RxData, &missing);
  bind(lib, "QXD_ResetQX5120", &api->ResetQX5120, &missing);
  bind(lib, "QXD_GetAccelerationData", &api->GetAccelerationData, &missing);
  bind(lib, "QXD_GetAccelerationDataF", &api->GetAccelerationDataF, &missing);
  return missing;
}

}  // namespace qxmon
