// The list of a run's steps, from the checks to the commit, and the run itself: the one place
// that knows every part of a run (see run_pair.h).
#include "core/errno_meaning.h"
#include "core/program_fault.h"
#include "engine/commit/commit.h"
#include "engine/run/run_checks.h"
#include "engine/run/run_commit.h"
#include "engine/run/run_folders.h"
#include "engine/run/run_keep.h"
#include "engine/run/run_pair.h"
#include "engine/run/run_room.h"
#include "engine/run/run_stage.h"
#include "engine/run/run_sums.h"
#include "engine/sys/sys.h"

#include <exception>
#include <optional>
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

// The run of one pair copy, from its checks to its commit: the steps of copyPair over the
// run's parts, each of which holds only its own state.
class PairCopier {
public:
    PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor);

    PairCopier(const PairCopier&) = delete;
    PairCopier& operator=(const PairCopier&) = delete;

    // Never throws for what its steps throw: a fault inside the program ends the run as its
    // failure (see faultOutcome).
    CopyReport run();

    // What a fault inside the program (an exception) that stopped the run means for it.
    Outcome faultOutcome(const std::exception_ptr& fault) const;

private:
    Outcome steps();

    const TransferPair& pair_;
    const CopyOptions& options_;
    RunControl control_;
    RunPair files_;
    // In the order each needs the others; the folders go last, so that each lock goes before
    // its folder is closed and a kept pair's folder is let go while its parent is still open.
    RunFolders folders_;
    RunSums sums_;
    RunKeep keep_;
    RunChecks checks_;
    RunRoom room_;
    RunStage stage_;
    RunCommit commit_;
};

PairCopier::PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
    : pair_(pair)
    , options_(options)
    , control_ { monitor }
    , files_(pair, options.hooks.calls ? *options.hooks.calls : systemCalls())
    , folders_(files_, options)
    , sums_(files_, folders_, control_, options)
    , keep_(files_, folders_, sums_, options)
    , checks_(files_, folders_, options)
    , room_(files_, folders_, sums_, keep_, checks_, control_, options)
    , stage_(files_, sums_, control_, options)
    , commit_(files_, folders_, sums_)
{
}

CopyReport PairCopier::run()
{
    CopyReport report;
    try {
        report.outcome = steps();
    } catch (...) {
        report.outcome = faultOutcome(std::current_exception());
    }
    if (!report.outcome.ok() && !commit_.committing())
        tidy([this] {
            stage_.discardCopies();
            sums_.discardCopy();
        });
    // A folder made for the replaced pair goes again when nothing was moved into it.
    if (!report.outcome.ok() && keep_.kept())
        tidy([this] { keep_.kept()->dropRunFolderIfUnused(); });
    // Nothing of this run is left once it has ended, unless a record waits for a repair. What
    // other runs left is tidied only while the folder is still this run's alone.
    if (commit_.noted() && !folders_.lockLost())
        tidy([this] { removeLeftovers(files_.calls(), folders_.destination(), files_.targets()); });
    tidy([this] { folders_.releaseDestination(); });
    tidy([this] { folders_.releaseSource(); });
    if (!report.outcome.ok()) {
        const std::array<FileInTransit, 2>& files = files_.files();
        CopyFailure& failure = report.outcome.failure();
        failure.destinationHadFiles = files[0].entry.existed || files[1].entry.existed;
        if (failure.chosenFolder.isEmpty())
            failure.chosenFolder = options_.chosenFolder;
        failure.keptGivenUp = control_.roomMade;
    }
    report.repairs = folders_.repairs();
    return report;
}

Outcome PairCopier::steps()
{
    std::array<FileInTransit, 2>& files = files_.files();
    KM_TRY(folders_.checkChosenDrive());
    // The sources' folder first: a pair there that an earlier run left half replaced is
    // put right before anything is read from it.
    KM_TRY(folders_.openSourceFolder());
    for (FileInTransit& file : files)
        KM_TRY(checks_.checkSource(file));
    if (!files_.writesSums())
        KM_TRY(sums_.readSums());
    KM_TRY(folders_.openDestinationFolder());
    KM_TRY(checks_.checkNotInKeptFolder());
    for (FileInTransit& file : files)
        KM_TRY(checks_.resolveTarget(file));
    if (files_.writesSums())
        KM_TRY(sums_.resolveSumsTarget());
    KM_TRY(checks_.checkNotHeldElsewhere());
    KM_TRY(keep_.checkKeptFolder());
    stage_.countWork();
    KM_TRY(room_.checkRoom());
    // The folder holds this very pair already, and no room for a second copy of it.
    if (room_.alreadyInPlace())
        return {};
    KM_TRY(stage_.nameCopies());
    KM_TRY(commit_.note(stage_.runId()));
    KM_TRY(room_.makeRoom());
    for (FileInTransit& file : files)
        KM_TRY(stage_.stage(file));
    if (files_.writesSums())
        KM_TRY(sums_.stageSums());
    // A backup that is not what its sums say replaces nothing: its copies were made and checked
    // from the one read of it, and are dropped.
    KM_TRY(sums_.checkAgainstSums());
    // Past this point the run completes or fails; it is no longer stopped on request.
    if (control_.cancelled())
        return cancelledFailure(files[1]);
    KM_TRY(folders_.checkChosenDrive());
    KM_TRY(folders_.checkFolderStillThere());
    // Both sources as they were when their copies began: a pair from one moment.
    for (const FileInTransit& file : files)
        KM_TRY(checks_.checkSourceUnchanged(file));
    KM_TRY(checks_.checkNotHeldElsewhere());
    KM_TRY(folders_.checkStillLocked());
    // A run left to end on its own (its drive stopped answering) replaces nothing.
    if (control_.monitor && !control_.monitor->mayCommit())
        return cancelledFailure(files[1]);
    KM_TRY(keep_.keepReplacedPair());
    KM_TRY(commit_.commit());
    commit_.pairInPlace();
    if (KeptPairs* kept = keep_.kept())
        kept->prune();
    return {};
}

// Before the commit, the run's copies go as for any failure, and the pair is as it was. Within
// it nothing more is done to the folder here: the record written and flushed before the first
// rename lets the next run that uses the folder (or the start-up repair) finish or undo the
// change, as after a crash. Once the new pair is in place only the pruning of kept pairs is left
// undone, which the next run makes, and the run has done what it was asked.
Outcome PairCopier::faultOutcome(const std::exception_ptr& fault) const
{
    if (commit_.committed())
        return {};
    return programFault(pair_, commit_.committing(), faultDetail(fault));
}

} // namespace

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
