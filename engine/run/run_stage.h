#pragma once

// The staged copies: one name for the run under which neither file has a temporary or a
// previous copy yet, and each file copied under its temporary name beside its destination,
// with its mode, owner and times where the drive can hold them, flushed to the device and read
// back from it. It owns the buffers, the progress the monitor is told and the temporary copies
// it made, which it takes away again when the run ends before its commit.

#include "engine/run/run_pair.h"
#include "engine/run/run_sums.h"

#include <QByteArray>

#include <array>

namespace km {

class RunStage {
public:
    RunStage(RunPair& pair, RunSums& sums, const RunControl& control, const CopyOptions& options);

    RunStage(const RunStage&) = delete;
    RunStage& operator=(const RunStage&) = delete;

    // The pair's size and the work of copying (and checking) it, once the sources are known.
    void countWork();

    // One name for the run, under which neither file has a temporary or a previous copy yet.
    Outcome nameCopies();

    Outcome stage(FileInTransit& file);

    // The temporary copies this run made, when it ends before its commit.
    void discardCopies();

    // Names this run's temporary and previous files.
    const QByteArray& runId() const { return runId_; }

private:
    // fileDone: bytes of the file copied, or in the check after the copy, read back;
    // fileChecked: bytes of the copy read back while it was being copied.
    void report(int index, CopyPhase phase, qint64 fileDone, qint64 fileChecked = 0);

    Outcome carryMetadata(int out, const FileInTransit& file) const;

    RunPair& pair_;
    const RunControl& control_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    PairEntry& sums_; // a backup's sums file, named with the pair
    std::array<bool, 2> staged_ {};
    CopyBuffer buffer_;
    CopyBuffer checkBuffer_; // what is read back of the copy
    QByteArray runId_; // names this run's temporary and previous files
    qint64 pairTotal_ = 0;
    qint64 workTotal_ = 0;
    qint64 copiedBefore_ = 0;
    qint64 checkedBefore_ = 0;
};

} // namespace km
