#pragma once

// The file copy service. copyPair copies the two data files of a run as one change: nothing is
// written unless both sources are there and the destination has room for them, each file is
// first copied to a new temporary file beside its destination, flushed to the device and read
// back from it to check it, and only when both are complete are they renamed over the
// destinations, "data.mdb" first, and the folder flushed. On any failure the temporary files are
// removed and the destination pair is exactly as it was.

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "platform/runtime_error.h"

#include <QString>

#include <optional>

namespace km {

enum class CopyPhase { Copying, Checking };

struct CopyProgress {
    int fileIndex = 0; // 0 for the first file of the pair, 1 for the second
    QString fileName;
    CopyPhase phase = CopyPhase::Copying;
    qint64 pairDone = 0;  // bytes of both files copied to the device (or checked) so far
    qint64 pairTotal = 0; // the pair's size
    qint64 workDone = 0;  // copying and checking together, for a bar and a time left
    qint64 workTotal = 0;
};

struct CopyOptions {
    // Read each copy back from the device and compare it with the source as it was read.
    bool verify = true;
    // The folder the user chose and the device it was on then. A run whose chosen folder is no
    // longer on that device, or is an empty removable-media mount point, is refused.
    QString chosenFolder;
    std::optional<quint64> chosenDevice;
};

// The device a folder lies on, or none when it cannot be read.
std::optional<quint64> deviceOf(const QString& folder);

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
void copyPair(const TransferPair& pair, const CopyOptions& options = {},
              CopyMonitor* monitor = nullptr);

} // namespace km
