// The host's report handler (QXD_SetReportHandler): each error report's
// text, on the thread that made the report, besides the debugger output.
// The port's reader thread is the exception: it must go on reading the
// board's replies, which the handler's own calls and the host's transfers
// wait for, so its reports are handed over to the interrupt dispatch
// thread (or, when that is not running, to the thread that brings the
// device up or down).
#pragma once

#include "common/qxos.h"
#include "driver/qx5120.h"

namespace qx {

// Sets or (NULL) removes the handler. Returns once no call of the previous
// handler runs on another thread; called from inside a handler, it does
// not wait.
void setReportHandler(QXD_ReportHandler handler, void* context);
// Hands one report's text to the handler, if one is set. Called with no
// lock of the report's held. A report made by a handler's own calls into
// the library goes to the debugger output only.
void deliverReport(const char* text);
// The calling thread (the port's reader) keeps its reports for another
// thread to hand to the handler.
void deferReportsOfThisThread();
// Signalled when kept reports wait; the dispatch thread waits on it.
Event deferredReportsEvent();
// Hands the kept reports to the handler on the calling thread, in order.
void deliverDeferredReports();
// At unload: the handler is forgotten before the library is torn down,
// and nothing more is handed to it.
void dropReportHandler();
// Builds the handler's state as the library loads.
void touchReportHandler();

}  // namespace qx
