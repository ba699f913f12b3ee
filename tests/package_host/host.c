/* A host program in C: on the port given (default COM0, which no port
 * has, so the device does not come up), or on any COMn with the
 * simulation build. */
#include <qx5120.h>
#include <stdio.h>

int main(int argc, char** argv) {
  AccelerationData a;
  int16_t r = QXD_InitDevice(argc > 1 ? argv[1] : "COM0");
  QXD_DeinitDevice();
  a = QXD_GetAccelerationData();
  printf("init %d, counts %d %d %d\n", r, a.x, a.y, a.z);
  return r == 0 || argc > 1 ? 0 : 1;
}
