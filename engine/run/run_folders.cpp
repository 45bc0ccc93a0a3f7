#include "engine/run/run_folders.h"

#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "engine/copy/copy.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace km {

RunFolders::RunFolders(RunPair& pair, const CopyOptions& options)
    : pair_(pair)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
{
}

// The chosen folder must still be on the drive it was chosen on: a stick pulled out leaves
// an empty mount point on the system disk, and a copy into it would land there.
Outcome RunFolders::checkChosenDrive() const
{
    if (options_.chosenFolder.isEmpty())
        return {};
    const FileInTransit& first = files_[0];
    if (!options_.chosenMountPoint.isEmpty()) {
        const std::optional<MountEntry> now = mountHolding(options_.chosenMountPoint);
        if (!now || now->mountPoint != options_.chosenMountPoint)
            return first.failure(CopyFailureKind::DriveMissing, 0, CopySide::Destination,
                ErrorNumber::DeviceUnavailable);
        if (now->deviceId != options_.chosenMountDevice)
            return first.failure(CopyFailureKind::DriveChanged, 0, CopySide::Destination,
                ErrorNumber::DeviceUnavailable);
    }
    // A folder that is gone altogether is reported by the step that needs it.
    const std::optional<quint64> now = deviceOf(options_.chosenFolder);
    if (options_.chosenDevice && now && now != options_.chosenDevice)
        return first.failure(CopyFailureKind::DriveChanged, 0, CopySide::Destination,
            ErrorNumber::DeviceUnavailable);
    return {};
}

CopyFailure RunFolders::busyFailure(const FolderLock& lock, CopySide side) const
{
    CopyFailure failure
        = files_[0].failure(CopyFailureKind::FolderBusy, 0, side, ErrorNumber::PermissionDenied);
    failure.computer = lock.holder();
    failure.lockRefreshed = lock.holderRefreshed();
    failure.repairWaits = lock.repairWaits();
    return failure;
}

CopyFailure RunFolders::lockFailure(const FolderLock& lock, int err, CopySide side) const
{
    // Something else under the lock file's name: no retry changes that.
    if (const std::optional<FolderLock::NameTaken> taken = lock.nameTaken();
        taken && err == EEXIST) {
        CopyFailure failure = files_[0].failure(
            CopyFailureKind::LockNameTaken, 0, side, ErrorNumber::PathFileAccessError);
        failure.fileName.clear();
        failure.entryKind = taken->kind;
        failure.linkTarget = taken->linkTarget;
        return failure;
    }
    return files_[0].failure(
        CopyFailureKind::LockFailed, err, side, errorNumberForErrno(err, side));
}

// Another computer's stale lock, taken over while the folder was locked, is told with what was
// found.
void RunFolders::noteTakeover(FolderLock& lock, const QString& name)
{
    const std::optional<FolderLock::Takeover> over = lock.tookOver();
    if (!over)
        return;
    RepairNote note;
    note.folder = name;
    note.action = RepairAction::LockTakenOver;
    note.computer = over->computer;
    note.lockRefreshed = over->refreshed;
    repairs_ << note;
}

// Locks a folder for the run and resolves what an earlier run left unfinished there.
Outcome RunFolders::claimFolder(
    FolderLock& lock, int folder, FolderUse use, CopySide side, const QString& name)
{
    const FileInTransit& first = files_[0];
    lock = FolderLock(calls_, folder, std::chrono::milliseconds(options_.hooks.lockRefreshMs));
    // Where the run only reads, it still locks the folder for writing first, to put right a
    // change an earlier run left unfinished there.
    const int err
        = (use == FolderUse::Write ? lock.lockForWriting() : lock.lockForRepair()).error();
    noteTakeover(lock, name);
    if (err == EWOULDBLOCK)
        return busyFailure(lock, side);
    if (err != 0) {
        if (use == FolderUse::Write || lock.nameTaken())
            return lockFailure(lock, err, side);
        // A folder that cannot be locked for writing can still be read from, unless it holds
        // a half-replaced pair, which must be put right before anyone reads it.
        if (holdsCommitRecord(calls_, folder)) {
            CopyFailure failure = first.failure(
                CopyFailureKind::RepairFailed, err, side, ErrorNumber::PathFileAccessError);
            failure.reason
                = QStringLiteral("the folder cannot be locked for writing, so nothing in it "
                                 "can be changed (%1)")
                      .arg(plainReason(err));
            return failure;
        }
    } else if (use == FolderUse::Write || lock.holdsLockFile()) {
        if (std::optional<RepairNote> note = repairFolder(calls_, folder, name, pair_.targets())) {
            repairs_ << *note;
            KM_TRY(refusalFor(*note, side));
        }
        // No live run can own what is left here now. Only the folder written into is
        // tidied; the one read from is tidied by the next run that writes there.
        if (use == FolderUse::Write)
            removeLeftovers(calls_, folder, pair_.targets());
    }
    if (use == FolderUse::Read) {
        const int readErr = lock.lockForReading().error();
        noteTakeover(lock, name);
        if (readErr == EWOULDBLOCK)
            return busyFailure(lock, side);
        if (readErr != 0)
            return lockFailure(lock, readErr, side);
    }
    return {};
}

// A failure of one of the two folders, not of a file in it.
CopyFailure RunFolders::folderFailure(int err, CopySide side) const
{
    CopyFailure failure = files_[0].systemFailure(err, side);
    failure.fileName.clear();
    return failure;
}

// What stops the run after a repair, if anything.
Outcome RunFolders::refusalFor(const RepairNote& note, CopySide side) const
{
    const FileInTransit& first = files_[0];
    switch (note.action) {
    case RepairAction::PutBack:
    case RepairAction::Finished:
    case RepairAction::SetAside:
    case RepairAction::Foreign:
    case RepairAction::LockTakenOver:
        return {};
    case RepairAction::NotChecked:
        return folderFailure(note.err, side);
    case RepairAction::Held: {
        CopyFailure failure
            = first.failure(CopyFailureKind::OpenElsewhere, 0, side, ErrorNumber::PermissionDenied);
        failure.fileName = note.fileName;
        failure.program = note.program;
        return failure;
    }
    // Made only by the start-up repair, which catches what a repair throws; within a run the
    // run itself does.
    case RepairAction::ProgramFault: {
        CopyFailure failure
            = first.failure(CopyFailureKind::ProgramFault, 0, side, ErrorNumber::InternalError);
        failure.reason = note.reason;
        return failure;
    }
    case RepairAction::NotRepaired: {
        CopyFailure failure = first.failure(
            CopyFailureKind::RepairFailed, note.err, side, ErrorNumber::PathFileAccessError);
        failure.reason = note.reason;
        failure.left = note.left;
        return failure;
    }
    }
    Q_UNREACHABLE();
}

// Before anything is replaced, the destination must still be this run's alone: a run that
// reached the folder through another mount may have taken its lock for a stale one.
Outcome RunFolders::checkStillLocked()
{
    const int err = destinationLock_.checkStillHeld().error();
    if (err == 0)
        return {};
    if (err != EWOULDBLOCK)
        return lockFailure(destinationLock_, err, CopySide::Destination);
    lockLost_ = true;
    return busyFailure(destinationLock_, CopySide::Destination);
}

Outcome RunFolders::openSourceFolder()
{
    const FileInTransit& first = files_[0];
    SysResult<FileHandle> opened
        = calls_.open(AT_FDCWD, encoded(first.transfer->sourceFolder).constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (!opened) {
        // No folder, or a folder name the drive cannot take, means no data files in it.
        if (missingSourceNumber(opened.error()))
            return first.sourceFailure(opened.error());
        return folderFailure(opened.error(), CopySide::Source);
    }
    source_ = std::move(opened).value();
    const SysResult<struct stat> info = calls_.stat(source_.get());
    if (!info)
        return folderFailure(info.error(), CopySide::Source);
    sourceInfo_ = *info;
    for (FileInTransit& file : files_)
        file.sourceFolder = source_.get();
    return claimFolder(sourceLock_, source_.get(), FolderUse::Read, CopySide::Source,
        first.transfer->sourceFolder);
}

Outcome RunFolders::openDestinationFolder()
{
    const FileInTransit& first = files_[0];
    SysResult<FileHandle> opened
        = calls_.open(AT_FDCWD, encoded(first.transfer->destinationFolder).constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (!opened)
        return folderFailure(opened.error(), CopySide::Destination);
    destination_ = std::move(opened).value();
    const SysResult<struct stat> info = calls_.stat(destination_.get());
    if (!info)
        return folderFailure(info.error(), CopySide::Destination);
    destinationInfo_ = *info;
    if (sameFile(destinationInfo_, sourceInfo_))
        return RunPair::sameFileFailure(first);
    if (options_.refuseVolatileDestination && isVolatile(destination_.get()))
        return first.failure(CopyFailureKind::VolatileDrive, 0, CopySide::Destination,
            ErrorNumber::PathFileAccessError);
    return claimFolder(destinationLock_, destination_.get(), FolderUse::Write,
        CopySide::Destination, first.transfer->destinationFolder);
}

// The folder's path must still lead to the folder the copies were written into.
Outcome RunFolders::checkFolderStillThere() const
{
    const FileInTransit& file = files_[0];
    const SysResult<struct stat> now
        = calls_.statAt(AT_FDCWD, encoded(file.transfer->destinationFolder).constData(), 0);
    if (!now)
        return folderFailure(now.error(), CopySide::Destination);
    const SysResult<struct stat> held = calls_.stat(destination_.get());
    if (!held)
        return folderFailure(held.error(), CopySide::Destination);
    if (!sameFile(*now, *held))
        return file.failure(CopyFailureKind::DriveChanged, 0, CopySide::Destination,
            ErrorNumber::DeviceUnavailable);
    return {};
}

bool RunFolders::isVolatile(int folder) const
{
    const SysResult<struct statfs> info = calls_.fileSystemOf(folder);
    if (!info)
        return false;
    return isMemoryFileSystem(static_cast<quint32>(info->f_type));
}

} // namespace km
