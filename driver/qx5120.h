/*
 * QX5120 magnetometer driver: the library's ten exports, its two
 * acceleration records, and one extension (QXD_SetReportHandler, at the
 * end). Usable from C and C++.
 *
 * Call order: optionally QXD_RegisterCallback_INT, then QXD_InitDevice("COMn"),
 * then the register, timer and acceleration calls, then QXD_DeinitDevice.
 *
 * Values this library chose where the chip gives none:
 *  - A register that is fetched from the sensor board reads as
 *    QXD_NO_REPLY_BYTE (0xFF) when the board gave no reply, or a reply whose
 *    value field is not two hexadecimal digits.
 *  - A data register (0xC1-0xC4) keeps its previous value when its pair in a
 *    measurement frame is not two hexadecimal digits or lies past the end of
 *    the frame; so does an acceleration count.
 */
#ifndef QX5120_H
#define QX5120_H

#include <stdint.h>

/* The version of this header and of the library it comes with; the DLL's
 * version resource carries the same numbers. The build reads them from
 * here. */
#define QX5120_VERSION_MAJOR 1
#define QX5120_VERSION_MINOR 0
#define QX5120_VERSION_PATCH 0
#define QX5120_VERSION_STRING "1.0.0"

#ifdef _WIN32
#define QXD_CALL __cdecl
#ifdef QXD_BUILDING
#define QXD_API __declspec(dllexport)
#else
#define QXD_API __declspec(dllimport)
#endif
#else
#define QXD_CALL
#define QXD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QXD_NO_REPLY_BYTE 0xFF

/* Raw accelerometer counts, -128 to 127 per axis (6 bytes). */
typedef struct AccelerationData {
  int16_t x;
  int16_t y;
  int16_t z;
} AccelerationData;

/* Calibrated acceleration in metres per second squared (12 bytes). */
typedef struct AccelerationDataF {
  float x;
  float y;
  float z;
} AccelerationDataF;

typedef void(QXD_CALL* QXD_Callback)(void);

/* 1 the device is up; 0 it was not brought up; -1 the port is already open. */
QXD_API int16_t QXD_CALL QXD_InitDevice(const char* portName);
QXD_API void QXD_CALL QXD_DeinitDevice(void);
/* Runs on the library's interrupt dispatch thread; NULL stops the calls. */
QXD_API void QXD_CALL QXD_RegisterCallback_INT(QXD_Callback callback);

QXD_API void QXD_CALL QXD_TxData(uint8_t address, const uint8_t* data, uint16_t count);
QXD_API void QXD_CALL QXD_RxData(uint8_t address, uint8_t* buffer, uint16_t count);
QXD_API int QXD_CALL QXD_ResetQX5120(void);

QXD_API AccelerationData QXD_CALL QXD_GetAccelerationData(void);
QXD_API AccelerationDataF QXD_CALL QXD_GetAccelerationDataF(void);

/* Timer callbacks run on the library's timer thread. Returns the id 1-32, or 0. */
QXD_API int32_t QXD_CALL QXD_CreateTimer(int32_t periodMs, QXD_Callback callback);
/* -1 destroys every timer. Returns 1 (done or nothing to do) or 0. */
QXD_API int32_t QXD_CALL QXD_DestroyTimer(int16_t id);

/*
 * Extension: not one of the chip driver's ten exports. Hosts built for the
 * chip's driver never call it, and the ten exports behave the same whether
 * a handler is set or not.
 *
 * QXD_SetReportHandler(handler, context) hands every error report of the
 * library to the host, besides the debugger output, which stays as it is.
 * `text` is the report exactly as the debugger output gets it after
 * "QX Error Report : ", line break (CR LF) included, for example
 * "QXDB::Send : Can't get ack.\r\n"; it is valid during the call only.
 * `context` is the value given with the handler. NULL removes the handler.
 *
 * The handler runs on the thread where the report happens: the host's own
 * thread inside an export (before the export returns), or the library's
 * interrupt dispatch or timer thread. The port's reader thread must go on
 * reading the board's replies, so its reports reach the handler on the
 * interrupt dispatch thread, or, once that has stopped, on the thread in
 * QXD_InitDevice or QXD_DeinitDevice before that call returns. Within one
 * thread the handler gets the reports in their order.
 *  - It runs with no lock of the library's error report held, and may call
 *    every export. A report made by those calls goes to the debugger
 *    output only, not to the handler again.
 *  - A handler that blocks holds up the thread that reported, and with it
 *    the export or the library thread that made the report. Copy the text
 *    and return.
 *  - QXD_DeinitDevice treats a library thread that is inside the handler as
 *    one inside any other callback of the host: it waits up to its limit,
 *    then leaves the thread behind.
 *  - QXD_SetReportHandler returns once no call of the previous handler runs
 *    on another thread, so its context may then be freed. Called from
 *    inside a handler, it changes the handler at once and does not wait.
 *  - When the library is unloaded, the handler is forgotten first: the
 *    reports of the unload go to the debugger output only.
 */
typedef void(QXD_CALL* QXD_ReportHandler)(const char* text, void* context);
QXD_API void QXD_CALL QXD_SetReportHandler(QXD_ReportHandler handler, void* context);

#ifdef __cplusplus
}
#endif

#endif /* QX5120_H */
