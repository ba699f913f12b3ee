/* A sample host program for the QX5120 driver on Windows.
 *
 * It brings the device up on a COM port, takes five measurements (each
 * started by writing 0 to the mode register 0xE0 and finished when the
 * interrupt callback has run), prints the status and data registers and
 * the acceleration of each, and brings the device down. It prints the
 * library's reports as they come ("report: ..."), so a failure shows why.
 *
 *   qxhost [COMn]        (default COM3)
 *
 * QX5120.dll must lie beside the program or on the DLL search path, and
 * QX5120Prms.ini (the calibration) in the current folder. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <qx5120.h>

/* The callback runs on the library's dispatch thread. */
static volatile LONG interrupts;
static void QXD_CALL onInterrupt(void) { InterlockedIncrement(&interrupts); }

/* Every report of the library, with the reason a call failed. It may run on
 * any thread (the library's too), so it only prints: the text without its
 * line break. */
static void QXD_CALL onReport(const char* text, void* context) {
  size_t n = strlen(text);
  (void)context;
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  printf("report: %.*s\n", (int)n, text);
  fflush(stdout);
}

/* Waits up to 5 s for the callback to have run more than `seen` times. */
static int waitForInterrupt(LONG seen) {
  int i;
  for (i = 0; i < 500; ++i) {
    if (InterlockedCompareExchange(&interrupts, 0, 0) > seen) return 1;
    Sleep(10);
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* port = argc > 1 ? argv[1] : "COM3";
  int i, failed = 0;

  if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
    printf("usage: qxhost [COMn]   (the board's port; default COM3)\n");
    return argc > 2 ? 2 : 0;
  }
  printf("QX5120 driver %s (header), port %s\n", QX5120_VERSION_STRING, port);

  QXD_SetReportHandler(onReport, NULL);
  QXD_RegisterCallback_INT(onInterrupt);
  if (QXD_InitDevice(port) != 1) {
    /* The reports above say why. */
    printf("cannot bring the device up on %s\n", port);
    return 1;
  }
  for (i = 1; i <= 5; ++i) {
    const uint8_t start = 0;
    uint8_t regs[5];
    AccelerationDataF a;
    const LONG seen = InterlockedCompareExchange(&interrupts, 0, 0);

    QXD_TxData(0xE0, &start, 1);
    if (!waitForInterrupt(seen)) {
      printf("measurement %d: no interrupt within 5 s\n", i);
      failed = 1;
      break;
    }
    QXD_RxData(0xC0, regs, 5);
    a = QXD_GetAccelerationDataF();
    printf("measurement %d: status %02X, data %02X %02X %02X %02X, acceleration %.3f %.3f %.3f m/s^2\n", i,
           regs[0], regs[1], regs[2], regs[3], regs[4], a.x, a.y, a.z);
  }
  QXD_DeinitDevice();
  QXD_SetReportHandler(NULL, NULL);
  printf("device down\n");
  return failed;
}
