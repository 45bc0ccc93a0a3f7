#pragma once

#include "core/copy_plan.h"
#include "platform/copy_job.h"

class QWidget;

namespace km {

// Runs a copy on the worker while the handler that asked for it waits, as one handler would:
// the program's windows take no input meanwhile, and a run that takes longer than half a second
// shows the progress window with Cancel. Returns what the run did, once it has really ended.
CopyReport runCopy(QWidget* owner, const TransferPair& pair, const CopyOptions& options);

} // namespace km
