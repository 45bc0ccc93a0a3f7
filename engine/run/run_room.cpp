#include "engine/run/run_room.h"

#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <sys/statvfs.h>

namespace km {

RunRoom::RunRoom(RunPair& pair, const RunFolders& folders, RunSums& sums, RunKeep& keep,
    const RunChecks& checks, RunControl& control, const CopyOptions& options)
    : pair_(pair)
    , folders_(folders)
    , sums_(sums)
    , keep_(keep)
    , checks_(checks)
    , control_(control)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
{
}

// What the drive of a folder has free, as a user may fill it: none when it does not tell.
std::optional<qint64> RunRoom::freeBytesIn(int folder) const
{
    if (options_.hooks.freeBytes)
        return options_.hooks.freeBytes();
    const SysResult<struct statvfs> space = calls_.spaceOf(folder);
    if (!space)
        return std::nullopt;
    return freeBytesOf(*space);
}

// A format that can hold each file, and room for both new copies beside the old ones. Where the
// drive is short of room, a pair that is already there byte for byte needs none: nothing will be
// replaced. Otherwise, where the run keeps the pairs it replaces and giving up the oldest of them
// would make room, how much is noted, and nothing is given up yet (see makeRoom): the pair in the
// folder stays until the new one is in place.
Outcome RunRoom::checkRoom()
{
    for (const FileInTransit& file : files_) {
        if (file.source.st_size >= fatFileLimit
            && isFatFileSystem(fileSystemType(quint64(file.folderInfo.st_dev))))
            return file.failure(CopyFailureKind::TooLargeForDrive, 0, CopySide::Destination,
                ErrorNumber::PathFileAccessError);
    }
    for (const FileInTransit& file : files_) {
        qint64 need = 0;
        for (const FileInTransit& other : files_) {
            if (other.folderInfo.st_dev == file.folderInfo.st_dev)
                need += other.source.st_size;
        }
        // Where the drive does not tell its space, the copy finds out as it writes.
        const std::optional<qint64> available = freeBytesIn(file.entry.folder);
        if (!available || *available >= need)
            continue;
        KM_TRY(sums_.proveSources());
        if (pairAlreadyInPlace()) {
            alreadyInPlace_ = true;
            return {};
        }
        const qint64 kept = keep_.kept() && file.entry.folder == folders_.destination()
            ? keep_.kept()->removableBytes()
            : 0;
        if (kept > 0 && *available + kept >= need) {
            roomToMake_ = std::max(roomToMake_, need - *available);
            roomNeeded_ = std::max(roomNeeded_, need);
            continue;
        }
        return noRoom(file, need, *available, kept);
    }
    return {};
}

CopyFailure RunRoom::noRoom(
    const FileInTransit& file, qint64 need, qint64 available, qint64 kept) const
{
    CopyFailure failure
        = file.failure(CopyFailureKind::NoRoom, 0, CopySide::Destination, ErrorNumber::DiskFull);
    failure.needed = need;
    failure.available = available;
    failure.keptBytes = kept;
    return failure;
}

// Whether the folder the run writes into holds the pair it would put there already, byte for
// byte (and, for a backup, the sums of that pair beside it): a run that replaces nothing.
bool RunRoom::pairAlreadyInPlace() const
{
    for (const FileInTransit& file : files_) {
        if (!file.entry.existed
            || !sameBytes(
                calls_, file.sourceFolder, file.sourceName, file.entry.folder, file.entry.target))
            return false;
    }
    return !pair_.writesSums() || sums_.sumsInPlaceAgree();
}

// Gives up the oldest kept pairs to make the room checkRoom found short, as late as it can be:
// after every check that can refuse the run before its copies are made, and only once the
// monitor agrees that the run goes on to its end from here, no longer stopped on request.
Outcome RunRoom::makeRoom()
{
    if (roomToMake_ <= 0)
        return {};
    KM_TRY(sums_.proveSources());
    for (const FileInTransit& file : files_)
        KM_TRY(checks_.checkSourceUnchanged(file));
    if (control_.cancelled() || (control_.monitor && !control_.monitor->mayGiveUpKept()))
        return cancelledFailure(files_[0]);
    control_.roomMade = true;
    keep_.kept()->makeRoom(roomToMake_);
    const std::optional<qint64> available = freeBytesIn(folders_.destination());
    if (available && *available < roomNeeded_)
        return noRoom(files_[0], roomNeeded_, *available, keep_.kept()->removableBytes());
    return {};
}

} // namespace km
