#pragma once

// The keeping of the pair a run replaces, where the run keeps one: the folder it goes into is
// checked before anything is copied and made before anything is replaced, so that a failure to
// make it leaves the pair as it was; the commit then moves the replaced pair into it, and the
// oldest kept pairs beyond the number kept are pruned once the new pair is in place. A pair with
// exactly the bytes of the one coming in is not kept again.

#include "engine/keep/keep.h"
#include "engine/run/run_folders.h"
#include "engine/run/run_pair.h"
#include "engine/run/run_sums.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace km {

class RunKeep {
public:
    RunKeep(RunPair& pair, const RunFolders& folders, RunSums& sums, const CopyOptions& options);

    RunKeep(const RunKeep&) = delete;
    RunKeep& operator=(const RunKeep&) = delete;

    // A folder to keep the replaced pair in that can never be used is refused before anything
    // is copied.
    Outcome checkKeptFolder();

    // The folder the replaced pair goes into, made before anything is replaced, so that a
    // failure to make it leaves the pair as it was. A pair with exactly the bytes of the one
    // coming in is not kept again: nothing of it would be lost.
    Outcome keepReplacedPair();

    // Where the pair this run replaces is kept, if anywhere.
    KeptPairs* kept() { return kept_ ? &*kept_ : nullptr; }

private:
    // The files this run replaces in its own folder, which a restore keeps.
    QList<FileInTransit*> filesToKeep();

    Outcome keepFailure(const CopyFailure& fault) const;

    // The time the folder of the pair this run keeps is named by: a backup's, when the backup
    // it replaces was made; a restore's, now.
    QDateTime keptPairTime(const QDateTime& now) const;

    RunPair& pair_;
    const RunFolders& folders_;
    const RunSums& sumsFile_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    PairEntry& sums_; // a backup's sums file, which goes with the pair it is of
    std::optional<KeptPairs> kept_; // where the pair this run replaces is kept, if anywhere
};

} // namespace km
