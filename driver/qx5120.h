/*
 * QX5120 magnetometer driver: the library's ten exports and its two
 * acceleration records. Usable from C and C++.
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

#ifdef __cplusplus
}
#endif

#endif /* QX5120_H */
