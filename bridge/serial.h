// The serial port to the sensor board: 115200 baud, 8N1, DTR up, RTS low.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qxos.h"

// Opens and sets up COM<n>; returns n, or 0 on failure (reported).
uint32_t QXCOM_Open(uint32_t portNumber);
// Closes the port; harmless when it is closed.
void QXCOM_Close();
// Writes the bytes one at a time; 1 when all went out, 0 on the first failure.
int QXCOM_Tx(const void* data, uint32_t length);
// The same, but only while the port is still the one that was open in the
// given session; a later open of the port is not written to.
int QXCOM_TxOn(uint32_t session, const void* data, uint32_t length);
// A number for the current opening of the port; 0 while it is closed.
uint32_t QXCOM_Session();
// Reports a write to a port that has been closed, as QXCOM_TxOn does when
// its session has ended; for a sender that finds the port closed before it
// writes.
void QXCOM_ReportClosedPort();
// The device counts as initialised exactly while the port is open.
bool QXCOM_IsOpen();

// What the reader does with the bytes of each read, in order.
struct QXCOM_Receiver {
  void (*received)(void* context, const char* bytes, size_t n);
  void* context;
};
// The reader's loop, on the calling thread: waits for characters on the
// open port and hands every read to the receiver, until stop is signalled,
// the port is closed, the thread is given up on, or a failure, which is
// reported with the texts of the link's reader ("QXDB::ThreadProc : ..."). Returns
// 0, or the reported failure's code.
uint32_t QXCOM_Receive(const qx::Event& stop, const QXCOM_Receiver& receiver);
