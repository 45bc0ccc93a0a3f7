#pragma once

// The commit of a run: its ID noted in the destination folder before the first copy is made (so
// that what a run cut off leaves there is known as its own), and the new pair, with a backup's
// sums file, put in place as one change that a failure or a crash at any step leaves whole, or
// for the repair to finish or undo. It owns what the run's end and a fault inside the program
// need to know: whether the run was noted, whether the commit began and whether it is done.

#include "engine/commit/commit.h"
#include "engine/run/run_folders.h"
#include "engine/run/run_pair.h"
#include "engine/run/run_sums.h"

#include <QByteArray>

namespace km {

class RunCommit {
public:
    RunCommit(RunPair& pair, const RunFolders& folders, RunSums& sums);

    RunCommit(const RunCommit&) = delete;
    RunCommit& operator=(const RunCommit&) = delete;

    // The run's ID noted in the destination folder, before any copy is made there.
    Outcome note(const QByteArray& runId);

    Outcome commit();

    // The new pair is in place: what is left of the run (the pruning of kept pairs) may be cut
    // off without harm.
    void pairInPlace() { committed_ = true; }

    bool noted() const { return noted_; }
    bool committing() const { return committing_; }
    bool committed() const { return committed_; }

private:
    // The pair, and the sums file where the run writes one.
    PairEntries entries() const;

    RunPair& pair_;
    const RunFolders& folders_;
    RunSums& sums_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    bool noted_ = false; // the run's ID is noted in the destination folder
    bool committing_ = false;
    bool committed_ = false; // the new pair is in place
};

} // namespace km
