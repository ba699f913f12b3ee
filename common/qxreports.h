// Every text the library reports, in one place. Hosts and tests match these
// texts, so they are a contract: the exact words, spacing and punctuation
// stay as they are, also where a text names a function that has since been
// renamed (the name in a text is part of the text).
//
// A text that names a Win32 call ("QXCOM_Open : CreateFile") is reported
// on Linux too, where the POSIX call doing the same step failed (open,
// tcgetattr, write, ...): a host sees one set of texts on both systems, and
// the system error code and text that follow the name tell which call and
// why.
//
// Texts with a conversion take their arguments through qx::report; the
// ones reported with qx::reportSystemError have none.
#pragma once

namespace qxmsg {

// driver
inline constexpr char kCalledAfterShutdown[] = "%s : The device was brought down while this callback ran.";
inline constexpr char kExportOutOfMemory[] = "%s : Out of memory.";
inline constexpr char kBufferNull[] = "%s : The buffer is NULL.";
inline constexpr char kInitCreateGlobalStop[] = "QXD_Init : Create \"QXGlobalStop\"";
inline constexpr char kInitCreateIntSync[] = "QXD_Init : Create \"QXINTSync\"";
inline constexpr char kInitCreateThread[] = "QXD_Init : CreateThread";
inline constexpr char kInitOutOfMemory[] = "QXD_Init : Out of memory.";
inline constexpr char kRxOutOfStepByte[] = "QXD_RxData : A byte read from the board while it was out of step is not used.";

// bridge: port
inline constexpr char kOpenAlreadyOpen[] = "QXCOM_Open : The port is already opened.";
inline constexpr char kOpenBadPortNumber[] = "QXCOM_Open : The port number(%d) is invalid.";
inline constexpr char kOpenCreateFile[] = "QXCOM_Open : CreateFile";
inline constexpr char kOpenNotRs232[] = "QXCOM_Open : This port is not RS232-C.";
inline constexpr char kOpenGetCommState[] = "QXCOM_Open : GetCommState";
inline constexpr char kOpenSetCommState[] = "QXCOM_Open : SetCommState";
inline constexpr char kOpenSetCommTimeouts[] = "QXCOM_Open : SetCommTimeouts";
inline constexpr char kOpenSetCommMask[] = "QXCOM_Open : SetCommMask";
// The simulation build only: the board inside the process.
inline constexpr char kOpenSimulated[] = "QXCOM_Open : The simulated board is in use.";
inline constexpr char kOpenSimulatedNotUp[] = "QXCOM_Open : The simulated board did not start: %s";
inline constexpr char kTxWriteFile[] = "QXCOM_Tx : WriteFile";
inline constexpr char kTxGetOverlapped[] = "QXCOM_Tx : GetOverlapped";
inline constexpr char kTxTimeout[] = "QXCOM_Tx : Timeout.";
inline constexpr char kInBufClearCommError[] = "QXCOM_GetInBuf : ClearCommError";

// bridge: link
inline constexpr char kLinkCreateStopEvent[] = "QXDB::Open : Create \"QXStopEvent\"";
inline constexpr char kLinkCreateThread[] = "QXDB::Open : CreateThread";
inline constexpr char kLinkThreadKilled[] = "QXDB::Close : Thread killed.";
inline constexpr char kSendBusy[] = "QXDB::Send : Another thread waiting for other message.";
inline constexpr char kSendNoReply[] = "QXDB::Send : Can't get ack.";
inline constexpr char kSendSuspectReply[] = "QXDB::Send : The reply may belong to another command.";
inline constexpr char kReaderStrayReply[] = "QXDB::ThreadProc : A reply came that no command waits for.";
inline constexpr char kReaderCreateEvent[] = "QXDB::ThreadProc : CreateEvent \"QXWaitCommOv\"";
inline constexpr char kReaderWaitCommEvent[] = "QXDB::ThreadProc : WaitCommEvent";
inline constexpr char kReaderEmptyEventMask[] = "QXDB::ThreadProc : EventMask is empty";
inline constexpr char kReaderReadFile[] = "QXDB::ThreadProc : ReadFile";
inline constexpr char kReaderGetOverlapped[] = "QXDB::ThreadProc : GetOverlapped";

// timer
inline constexpr char kTimerTableFull[] = "QXTimerArray::checkVacantID : No more timer can be added.";
inline constexpr char kTimerTableNoMemory[] = "QXTimerArray::AddDelTimer : Malloc failed.";
inline constexpr char kTimerRequestTimedOut[] = "MultiTimer::suspendAndCompletion : Wait timed out.";
inline constexpr char kTimerZeroTick[] = "MultiTimer::AddTimer : Timer tick must be larger than 0.";
inline constexpr char kTimerNoCallback[] = "MultiTimer::AddTimer : Callback function is not specified.";
inline constexpr char kTimerSetWaitableTimer[] = "MultiTimer::AddTimer : SetWaitableTimer";
inline constexpr char kTimerDeleteNoThreadStatus[] = "MultiTimer::DeleteTimer : Can't get thread status.";
inline constexpr char kTimerCreateNoThreadStatus[] = "MultiTimer::CreateTimerThread : Can't get thread status.";
inline constexpr char kTimerCreateThread[] = "MultiTimer::CreateTimerThread : CreateThread";
inline constexpr char kTimerThreadTerminated[] = "MultiTimer::destroyTimerThread : Timer thread is terminated forcely.";
inline constexpr char kTimerEventsNoMemory[] = "MultiTimer::updateEvArray : Malloc failed.";
inline constexpr char kTimerWaitForMultiple[] = "MultiTimer::timerThread : WaitForMulti";

// params
inline constexpr char kParamNotFound[] = "Parameter \"%s\" is not found.";
inline constexpr char kPassphraseTooShort[] = "EncFileIO::initCrypt : QX_PARAM_PASSPHRASE is shorter than 4 bytes; the default pass phrase is used.";
inline constexpr char kCryptInit[] = "EncFileIO::initCrypt";
inline constexpr char kFileOpen[] = "EncFRead::Open";
inline constexpr char kFileCheckEncrypted[] = "EncFRead::checkEncrypted";
inline constexpr char kFileCheckEof[] = "EncFRead::checkEOF";
inline constexpr char kFileRead[] = "EncFRead::readFromFile";
inline constexpr char kPatternAppNotFirst[] = "FNG::GetFName : %%A must be the first.";
inline constexpr char kPatternAppDataNotFirst[] = "FNG::GetFName : %%D must be the first.";
inline constexpr char kPatternDocumentsNotFirst[] = "FNG::GetFName : %%F must be the first.";
inline constexpr char kPatternBadCode[] = "FNG::GetFName : Invalid format string %c.";
inline constexpr char kAppDataPathFailed[] = "FNG::getAppDataPath : Can't get directory name";
inline constexpr char kDocumentsPathFailed[] = "FNG::getMyDocPath : Can't get directory name";
inline constexpr char kAppNameNoFolder[] = "FNG::getAppName : String doesn't contain directory information.";
inline constexpr char kAppName[] = "FNG::getAppName";
inline constexpr char kFullPath[] = "FNG::getFullPath";
inline constexpr char kVersionNoFolder[] = "FNG::getVersion : String doesn't contain directory information.";
inline constexpr char kVersion[] = "FNG::getVersion";
inline constexpr char kVersionNoMemory[] = "FNG::getVersion : malloc failed.";
inline constexpr char kVersionQueryFailed[] = "FNG::getVersion : VerQueryValue failed.";

}  // namespace qxmsg
