// The list of a run's steps, from the checks to the commit, and the run itself.
#include "engine/run/pair_copier.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "core/program_fault.h"
#include "engine/copy/copy.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace km {

namespace {

// A step of the run's end that a fault inside the program stopped is left undone: what it would
// have taken away (a temporary copy, the run's note, a lock file) is found and tidied by the
// next run, as after a crash, and the steps after it are still made.
template <typename Step> void tidy(Step&& step) noexcept
{
    try {
        std::forward<Step>(step)();
    } catch (...) {
    }
}

} // namespace

PairCopier::PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
    : pair_(pair)
    , options_(options)
    , monitor_(monitor)
    , calls_(options.hooks.calls ? *options.hooks.calls : systemCalls())
    , direction_(pair[0].direction)
{
    for (std::size_t i = 0; i < pair.size(); ++i) {
        files_[i].transfer = &pair[i];
        files_[i].index = int(i);
        files_[i].sourceName = encoded(pair[i].fileName);
    }
}

CopyReport PairCopier::run()
{
    CopyReport report;
    try {
        report.outcome = steps();
    } catch (...) {
        report.outcome = faultOutcome(std::current_exception());
    }
    if (!report.outcome.ok() && !committing_)
        tidy([this] { discardCopies(); });
    // A folder made for the replaced pair goes again when nothing was moved into it.
    if (!report.outcome.ok() && kept_)
        tidy([this] { kept_->dropRunFolderIfUnused(); });
    // Nothing of this run is left once it has ended, unless a record waits for a repair. What
    // other runs left is tidied only while the folder is still this run's alone.
    if (noted_ && !lockLost_)
        tidy([this] { removeLeftovers(calls_, destination_.get(), targets()); });
    tidy([this] { destinationLock_.release(); });
    tidy([this] { sourceLock_.release(); });
    if (!report.outcome.ok()) {
        CopyFailure& failure = report.outcome.failure();
        failure.destinationHadFiles = files_[0].entry.existed || files_[1].entry.existed;
        if (failure.chosenFolder.isEmpty())
            failure.chosenFolder = options_.chosenFolder;
        failure.keptGivenUp = roomMade_;
    }
    report.repairs = repairs_;
    return report;
}

Outcome PairCopier::steps()
{
    KM_TRY(checkChosenDrive());
    // The sources' folder first: a pair there that an earlier run left half replaced is
    // put right before anything is read from it.
    KM_TRY(openSourceFolder());
    for (FileInTransit& file : files_)
        KM_TRY(checkSource(file));
    if (!writesSums())
        KM_TRY(readSums());
    KM_TRY(openDestinationFolder());
    KM_TRY(checkNotInKeptFolder());
    for (FileInTransit& file : files_)
        KM_TRY(resolveTarget(file));
    if (writesSums())
        KM_TRY(resolveSumsTarget());
    KM_TRY(checkNotHeldElsewhere());
    KM_TRY(checkKeptFolder());
    pairTotal_ = files_[0].source.st_size + files_[1].source.st_size;
    workTotal_ = options_.verify ? 2 * pairTotal_ : pairTotal_;
    KM_TRY(checkRoom());
    // The folder holds this very pair already, and no room for a second copy of it.
    if (alreadyInPlace_)
        return {};
    KM_TRY(nameCopies());
    if (const SysResult<void> noted = noteRun(calls_, destination_.get(), runId_); !noted)
        return files_[0].systemFailure(noted.error(), CopySide::Destination);
    noted_ = true;
    KM_TRY(makeRoom());
    for (FileInTransit& file : files_)
        KM_TRY(stage(file));
    if (writesSums())
        KM_TRY(stageSums());
    // A backup that is not what its sums say replaces nothing: its copies were made and checked
    // from the one read of it, and are dropped.
    KM_TRY(checkAgainstSums());
    // Past this point the run completes or fails; it is no longer stopped on request.
    if (cancelled())
        return cancelledFailure(files_[1]);
    KM_TRY(checkChosenDrive());
    KM_TRY(checkFolderStillThere());
    // Both sources as they were when their copies began: a pair from one moment.
    for (const FileInTransit& file : files_)
        KM_TRY(checkSourceUnchanged(file));
    KM_TRY(checkNotHeldElsewhere());
    KM_TRY(checkStillLocked());
    // A run left to end on its own (its drive stopped answering) replaces nothing.
    if (monitor_ && !monitor_->mayCommit())
        return cancelledFailure(files_[1]);
    KM_TRY(keepReplacedPair());
    KM_TRY(commit());
    committed_ = true;
    if (kept_)
        kept_->prune();
    return {};
}

// Before the commit, the run's copies go as for any failure, and the pair is as it was. Within
// it nothing more is done to the folder here: the record written and flushed before the first
// rename lets the next run that uses the folder (or the start-up repair) finish or undo the
// change, as after a crash. Once the new pair is in place only the pruning of kept pairs is left
// undone, which the next run makes, and the run has done what it was asked.
Outcome PairCopier::faultOutcome(const std::exception_ptr& fault) const
{
    if (committed_)
        return {};
    return programFault(pair_, committing_, faultDetail(fault));
}

// The temporary copies this run made, when it ends before its commit.
void PairCopier::discardCopies()
{
    for (const FileInTransit& file : files_) {
        if (staged_[std::size_t(file.index)])
            (void)calls_.unlink(file.entry.folder, file.entry.temporary.constData());
    }
    if (sumsStaged_)
        (void)calls_.unlink(sums_.folder, sums_.temporary.constData());
}

PairEntries PairCopier::entries() const
{
    PairEntries pair { files_[0].entry, files_[1].entry };
    if (writesSums())
        pair.push_back(sums_);
    return pair;
}

Outcome PairCopier::commit()
{
    PairEntries pair = entries();
    committing_ = true;
    Outcome committed = commitPair(calls_, destination_.get(), pair);
    if (committed.ok())
        return {};
    const CopyFailure& fault = committed.failure();
    // The sums file's step is told as the folder's: it is the program's own file, not the user's.
    const auto named = std::find_if(files_.begin(), files_.end(),
        [&](const FileInTransit& file) { return pathText(file.entry.target) == fault.fileName; });
    const bool pairFile = !fault.fileName.isEmpty() && named != files_.end();
    const FileInTransit& file = pairFile ? *named : files_[0];
    CopyFailure failure = file.systemFailure(fault.err, CopySide::Destination);
    failure.kind = CopyFailureKind::System;
    failure.left = fault.left;
    // A step of the folder's (the record, a flush of the folder) rather than of one file.
    if (!pairFile)
        failure.fileName.clear();
    return failure;
}

CopyReport copyPair(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
{
    // The run catches what its steps throw; this catches a fault in making the run or in
    // telling its end.
    std::optional<PairCopier> copier;
    try {
        copier.emplace(pair, options, monitor);
        return copier->run();
    } catch (...) {
        const std::exception_ptr fault = std::current_exception();
        CopyReport report;
        report.outcome = copier ? copier->faultOutcome(fault)
                                : Outcome(programFault(pair, false, faultDetail(fault)));
        return report;
    }
}

} // namespace km
