/* A host program in C: no port 0 exists, so the device does not come up. */
#include <qx5120.h>
#include <stdio.h>

int main(void) {
  AccelerationData a;
  int16_t r = QXD_InitDevice("COM0");
  QXD_DeinitDevice();
  a = QXD_GetAccelerationData();
  printf("init %d, counts %d %d %d\n", r, a.x, a.y, a.z);
  return r == 0 ? 0 : 1;
}
