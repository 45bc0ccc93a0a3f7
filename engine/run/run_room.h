#pragma once

// The room a run's copies need on the destination's drive, and a format that can hold each
// file. Where the drive is short of room, a pair already there byte for byte needs none, and
// where the run keeps replaced pairs and giving up the oldest of them would make room, that is
// noted and done only just before the copies are made, once the monitor agrees that the run
// goes on to its end from there: the pair in the folder stays until the new one is in place.

#include "engine/run/run_checks.h"
#include "engine/run/run_folders.h"
#include "engine/run/run_keep.h"
#include "engine/run/run_pair.h"
#include "engine/run/run_sums.h"

#include <optional>

namespace km {

class RunRoom {
public:
    RunRoom(RunPair& pair, const RunFolders& folders, RunSums& sums, RunKeep& keep,
        const RunChecks& checks, RunControl& control, const CopyOptions& options);

    RunRoom(const RunRoom&) = delete;
    RunRoom& operator=(const RunRoom&) = delete;

    // A format that can hold each file, and room for both new copies beside the old ones; where
    // kept pairs must be given up for it, how much (see makeRoom).
    Outcome checkRoom();

    // Gives up the kept pairs checkRoom found must go, just before the copies are made.
    Outcome makeRoom();

    // The folder holds this very pair already, and no room for a second copy of it: there is
    // nothing to replace.
    bool alreadyInPlace() const { return alreadyInPlace_; }

private:
    CopyFailure noRoom(const FileInTransit& file, qint64 need, qint64 available, qint64 kept) const;
    bool pairAlreadyInPlace() const;
    std::optional<qint64> freeBytesIn(int folder) const;

    RunPair& pair_;
    const RunFolders& folders_;
    RunSums& sums_;
    RunKeep& keep_;
    const RunChecks& checks_;
    RunControl& control_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    bool alreadyInPlace_ = false; // the folder holds this very pair already: nothing to replace
    qint64 roomToMake_ = 0; // what kept pairs must give up before the copies are made
    qint64 roomNeeded_ = 0; // the free space the copies need then
};

} // namespace km
