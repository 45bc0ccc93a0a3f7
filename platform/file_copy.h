#pragma once

// The file copy service. copyPair copies the two data files of a run as one change: nothing is
// written unless both sources are there, each file is first copied to a new temporary file beside
// its destination and flushed to the device, and only when both are complete are they renamed
// over the destinations, "data.mdb" first, and the folder flushed. On any failure the temporary
// files are removed and the destination pair is exactly as it was.

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "platform/runtime_error.h"

#include <QString>

namespace km {

struct CopyProgress {
    int fileIndex = 0; // 0 for the first file of the pair, 1 for the second
    QString fileName;
    qint64 pairDone = 0; // bytes of both files that have reached the device
    qint64 pairTotal = 0;
};

// Watches a copy from the thread that runs it; both calls may come from any thread.
class CopyMonitor {
public:
    virtual ~CopyMonitor() = default;
    virtual void progress(const CopyProgress&) { }
    virtual bool cancelRequested() const { return false; }
};

class CopyError : public RuntimeError {
public:
    explicit CopyError(CopyFailure failure);
    const CopyFailure& failure() const noexcept { return failure_; }

private:
    CopyFailure failure_;
};

// Raises CopyError. A missing source carries 53 (52 for a name that cannot be used), so the
// caller can tell it apart; every other failure carries its own number.
void copyPair(const TransferPair& pair, CopyMonitor* monitor = nullptr);

} // namespace km
