#include "platform/file_copy.h"

#include "core/errno_meaning.h"
#include "core/path_text.h"
#include "platform/drives.h"
#include "platform/file_in_transit.h"
#include "platform/folder_lock.h"
#include "platform/kept_pairs.h"
#include "platform/open_files.h"
#include "platform/read_back.h"
#include "platform/staging_folder.h"
#include "platform/stream_copy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace km {

namespace {

// File systems held in memory: what is written there is gone at the next power-off.
constexpr long tmpfsMagic = 0x01021994;
constexpr long ramfsMagic = 0x858458f6;

// FAT cannot hold a file of 4 GiB or more.
constexpr qint64 fatFileLimit = qint64(4) << 30;

QByteArray encoded(const QString& path)
{
    return pathBytes(path);
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isFatFileSystem(const QString& type)
{
    static const QStringList fat
        = { QStringLiteral("vfat"), QStringLiteral("msdos"), QStringLiteral("fat"),
              QStringLiteral("umsdos"), QStringLiteral("fuse.fusefat"), QStringLiteral("fusefat") };
    return fat.contains(type);
}

// The process's file-creation mask, read without changing it.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:"))
                return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    return 022;
}

// The mode, owner and times of a copy are kept where the drive can hold them; many drives
// (FAT, phones, network bridges) cannot, and the data matter more.
bool isMetadataUnsupported(int err)
{
    return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EINVAL;
}

class PairCopier {
public:
    PairCopier(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
        : options_(options)
        , monitor_(monitor)
        , calls_(options.hooks.calls ? *options.hooks.calls : systemFolderCalls())
    {
        for (std::size_t i = 0; i < pair.size(); ++i) {
            files_[i].transfer = &pair[i];
            files_[i].index = int(i);
            files_[i].sourceName = encoded(pair[i].fileName);
        }
    }

    PairCopier(const PairCopier&) = delete;
    PairCopier& operator=(const PairCopier&) = delete;

    CopyReport run()
    {
        CopyReport report;
        report.outcome = steps();
        if (!report.outcome.ok() && !committing_)
            discardCopies();
        // A folder made for the replaced pair goes again when nothing was moved into it.
        if (!report.outcome.ok() && kept_)
            kept_->dropRunFolderIfUnused();
        // Nothing of this run is left once it has ended, unless a record waits for a repair. What
        // other runs left is tidied only while the folder is still this run's alone.
        if (noted_ && !lockLost_)
            removeLeftovers(calls_, destination_.get(), targets());
        destinationLock_.release();
        sourceLock_.release();
        if (!report.outcome.ok()) {
            CopyFailure& failure = report.outcome.failure();
            failure.destinationHadFiles = files_[0].entry.existed || files_[1].entry.existed;
            if (failure.chosenFolder.isEmpty())
                failure.chosenFolder = options_.chosenFolder;
        }
        report.repairs = repairs_;
        return report;
    }

private:
    Outcome steps()
    {
        KM_TRY(checkChosenDrive());
        // The sources' folder first: a pair there that an earlier run left half replaced is
        // put right before anything is read from it.
        KM_TRY(openSourceFolder());
        for (FileInTransit& file : files_)
            KM_TRY(checkSource(file));
        KM_TRY(openDestinationFolder());
        for (FileInTransit& file : files_)
            KM_TRY(resolveTarget(file));
        KM_TRY(checkNotHeldElsewhere());
        KM_TRY(checkKeptFolder());
        pairTotal_ = files_[0].source.st_size + files_[1].source.st_size;
        workTotal_ = options_.verify ? 2 * pairTotal_ : pairTotal_;
        KM_TRY(checkRoom());
        KM_TRY(nameCopies());
        if (const int err = noteRun(calls_, destination_.get(), runId_))
            return files_[0].systemFailure(err, CopySide::Destination);
        noted_ = true;
        for (FileInTransit& file : files_)
            KM_TRY(stage(file));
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
        if (kept_)
            kept_->prune();
        return {};
    }

    PairEntries entries() const { return { files_[0].entry, files_[1].entry }; }

    // The temporary copies this run made, when it ends before its commit.
    void discardCopies()
    {
        for (const FileInTransit& file : files_) {
            if (staged_[std::size_t(file.index)])
                calls_.unlink(file.entry.folder, file.entry.temporary.constData());
        }
    }

    bool cancelled() const { return monitor_ && monitor_->cancelRequested(); }

    // The chosen folder must still be on the drive it was chosen on: a stick pulled out leaves
    // an empty mount point on the system disk, and a copy into it would land there.
    Outcome checkChosenDrive() const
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

    CopyFailure busyFailure(const FolderLock& lock, CopySide side) const
    {
        CopyFailure failure = files_[0].failure(
            CopyFailureKind::FolderBusy, 0, side, ErrorNumber::PermissionDenied);
        failure.computer = lock.holder();
        return failure;
    }

    CopyFailure lockFailure(int err, CopySide side) const
    {
        const FileRole role = side == CopySide::Source ? FileRole::Source : FileRole::Destination;
        return files_[0].failure(
            CopyFailureKind::LockFailed, err, side, errorNumberForErrno(err, role));
    }

    // Locks a folder for the run and resolves what an earlier run left unfinished there.
    Outcome claimFolder(
        FolderLock& lock, int folder, FolderUse use, CopySide side, const QString& name)
    {
        const FileInTransit& first = files_[0];
        lock = FolderLock(calls_, folder);
        // Where the run only reads, it still locks the folder for writing first, to put right a
        // change an earlier run left unfinished there.
        const int err = use == FolderUse::Write ? lock.lockForWriting() : lock.lockForRepair();
        if (err == EWOULDBLOCK)
            return busyFailure(lock, side);
        if (err != 0) {
            if (use == FolderUse::Write)
                return lockFailure(err, side);
            // A folder that cannot be locked for writing can still be read from, unless it holds
            // a half-replaced pair, which must be put right before anyone reads it.
            if (holdsCommitRecord(folder)) {
                CopyFailure failure = first.failure(
                    CopyFailureKind::RepairFailed, err, side, ErrorNumber::PathFileAccessError);
                failure.reason
                    = QStringLiteral("the folder cannot be locked for writing, so nothing in it "
                                     "can be changed (%1)")
                          .arg(plainReason(err));
                return failure;
            }
        } else if (use == FolderUse::Write || lock.holdsLockFile()) {
            if (std::optional<RepairNote> note = repairFolder(calls_, folder, name, targets())) {
                repairs_ << *note;
                KM_TRY(refusalFor(*note, side));
            }
            // No live run can own what is left here now. Only the folder written into is
            // tidied; the one read from is tidied by the next run that writes there.
            if (use == FolderUse::Write)
                removeLeftovers(calls_, folder, targets());
        }
        if (use == FolderUse::Read) {
            const int readErr = lock.lockForReading();
            if (readErr == EWOULDBLOCK)
                return busyFailure(lock, side);
            if (readErr != 0)
                return lockFailure(readErr, side);
        }
        return {};
    }

    QList<QByteArray> targets() const { return { files_[0].sourceName, files_[1].sourceName }; }

    // A failure of one of the two folders, not of a file in it.
    CopyFailure folderFailure(int err, CopySide side) const
    {
        CopyFailure failure = files_[0].systemFailure(err, side);
        failure.fileName.clear();
        return failure;
    }

    // What stops the run after a repair, if anything.
    Outcome refusalFor(const RepairNote& note, CopySide side) const
    {
        const FileInTransit& first = files_[0];
        switch (note.action) {
        case RepairAction::PutBack:
        case RepairAction::Finished:
        case RepairAction::SetAside:
        case RepairAction::Foreign:
            return {};
        case RepairAction::NotChecked:
            return folderFailure(note.err, side);
        case RepairAction::Held: {
            CopyFailure failure = first.failure(
                CopyFailureKind::OpenElsewhere, 0, side, ErrorNumber::PermissionDenied);
            failure.fileName = note.fileName;
            failure.program = note.program;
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
    Outcome checkStillLocked()
    {
        const int err = destinationLock_.checkStillHeld();
        if (err == 0)
            return {};
        if (err != EWOULDBLOCK)
            return lockFailure(err, CopySide::Destination);
        lockLost_ = true;
        return busyFailure(destinationLock_, CopySide::Destination);
    }

    Outcome openSourceFolder()
    {
        const FileInTransit& first = files_[0];
        source_ = FileHandle(::open(encoded(first.transfer->sourceFolder).constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (!source_.valid()) {
            const int err = errno;
            // No folder means no data files in it.
            if (err == ENOENT || err == ENOTDIR)
                return first.failure(CopyFailureKind::MissingSource, err, CopySide::Source,
                    ErrorNumber::FileNotFound);
            return folderFailure(err, CopySide::Source);
        }
        if (::fstat(source_.get(), &sourceInfo_) != 0)
            return folderFailure(errno, CopySide::Source);
        for (FileInTransit& file : files_)
            file.sourceFolder = source_.get();
        return claimFolder(sourceLock_, source_.get(), FolderUse::Read, CopySide::Source,
            first.transfer->sourceFolder);
    }

    Outcome openDestinationFolder()
    {
        const FileInTransit& first = files_[0];
        destination_ = FileHandle(::open(encoded(first.transfer->destinationFolder).constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (!destination_.valid())
            return folderFailure(errno, CopySide::Destination);
        if (::fstat(destination_.get(), &destinationInfo_) != 0)
            return folderFailure(errno, CopySide::Destination);
        if (sameFile(destinationInfo_, sourceInfo_))
            return sameFileFailure(first);
        if (options_.refuseVolatileDestination && isVolatile(destination_.get()))
            return first.failure(CopyFailureKind::VolatileDrive, 0, CopySide::Destination,
                ErrorNumber::PathFileAccessError);
        return claimFolder(destinationLock_, destination_.get(), FolderUse::Write,
            CopySide::Destination, first.transfer->destinationFolder);
    }

    static CopyFailure sameFileFailure(const FileInTransit& file)
    {
        return file.failure(
            CopyFailureKind::SameFile, 0, CopySide::Destination, ErrorNumber::PathFileAccessError);
    }

    Outcome checkSource(FileInTransit& file) const
    {
        if (::fstatat(file.sourceFolder, file.sourceName.constData(), &file.source, 0) != 0) {
            const int err = errno;
            const ErrorNumber number = errorNumberForErrno(err, FileRole::Source);
            if (number == ErrorNumber::FileNotFound || number == ErrorNumber::BadFileName
                || number == ErrorNumber::PathNotFound) {
                return file.failure(CopyFailureKind::MissingSource, err, CopySide::Source,
                    number == ErrorNumber::BadFileName ? number : ErrorNumber::FileNotFound);
            }
            return file.systemFailure(err, CopySide::Source);
        }
        // A folder or a device under the data file's name is not the data file.
        if (!S_ISREG(file.source.st_mode))
            return file.failure(
                CopyFailureKind::MissingSource, 0, CopySide::Source, ErrorNumber::FileNotFound);
        return {};
    }

    // A destination that is a symbolic link is refused: the copy would replace the file it
    // leads to, which may be anywhere (another folder, another drive, a drive held in memory),
    // or the pair's other file.
    Outcome resolveTarget(FileInTransit& file)
    {
        const int folder = destination_.get();
        const QByteArray& name = file.sourceName;
        file.folderInfo = destinationInfo_;
        file.entry.folder = folder;
        file.entry.target = name;
        struct stat link { };
        if (::fstatat(folder, name.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(link.st_mode)) {
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length
                = ::readlinkat(folder, name.constData(), target.data(), std::size_t(target.size()));
            target.truncate(std::max<ssize_t>(length, 0));
            CopyFailure failure = file.failure(CopyFailureKind::DestinationIsLink, 0,
                CopySide::Destination, ErrorNumber::PathFileAccessError);
            failure.linkTarget = pathText(target);
            return failure;
        }
        if (::fstatat(folder, name.constData(), &file.existing, AT_SYMLINK_NOFOLLOW) == 0) {
            file.entry.existed = true;
            if (sameFile(file.existing, file.source)) {
                CopyFailure failure = sameFileFailure(file);
                failure.sameFolder = false;
                return failure;
            }
            if (!S_ISREG(file.existing.st_mode))
                return file.failure(CopyFailureKind::NotAFile, 0, CopySide::Destination,
                    ErrorNumber::PathFileAccessError);
        } else if (errno != ENOENT) {
            return file.systemFailure(errno, CopySide::Destination);
        }
        return {};
    }

    static bool isVolatile(int folder)
    {
        struct statfs info { };
        if (::fstatfs(folder, &info) != 0)
            return false;
        return long(info.f_type) == tmpfsMagic || long(info.f_type) == ramfsMagic;
    }

    // No other program may hold a file of either side open: one still writing to a source
    // gives a copy of no single moment, and one holding a destination would go on writing to
    // the file the run replaced.
    Outcome checkNotHeldElsewhere() const
    {
        QList<WatchedFile> held;
        QList<std::pair<const FileInTransit*, CopySide>> owners;
        for (const FileInTransit& file : files_) {
            held << WatchedFile { file.sourceFolder, file.sourceName, file.source };
            owners.append({ &file, CopySide::Source });
        }
        for (const FileInTransit& file : files_) {
            if (file.entry.existed) {
                held << WatchedFile { file.entry.folder, file.entry.target, file.existing };
                owners.append({ &file, CopySide::Destination });
            }
        }
        const std::optional<FileHolder> holder = otherHolder(held);
        if (!holder)
            return {};
        const auto& [file, side] = owners[holder->file];
        CopyFailure failure
            = file->failure(CopyFailureKind::OpenElsewhere, 0, side, ErrorNumber::PermissionDenied);
        failure.program = holder->command;
        return failure;
    }

    // A format that can hold each file, and room for both new copies beside the old ones.
    Outcome checkRoom() const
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
            struct statvfs space { };
            if (::fstatvfs(file.entry.folder, &space) != 0)
                continue;
            const std::optional<qint64> available = freeBytesOf(space);
            if (!available)
                continue;
            if (*available < need) {
                CopyFailure failure = file.failure(
                    CopyFailureKind::NoRoom, 0, CopySide::Destination, ErrorNumber::DiskFull);
                failure.needed = need;
                failure.available = *available;
                return failure;
            }
        }
        return {};
    }

    // One name for the run, under which neither file has a temporary or a previous copy yet.
    Outcome nameCopies()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray id
                = QByteArray::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 16)
                      .rightJustified(6, '0');
            bool free = true;
            for (FileInTransit& file : files_) {
                file.entry.temporary = temporaryName(file.entry.target, id);
                file.entry.previous = previousName(file.entry.target, id);
                for (const QByteArray* name : { &file.entry.temporary, &file.entry.previous }) {
                    struct stat info { };
                    if (::fstatat(file.entry.folder, name->constData(), &info, AT_SYMLINK_NOFOLLOW)
                        == 0)
                        free = false;
                }
            }
            if (free) {
                runId_ = id;
                return {};
            }
        }
        return files_[0].systemFailure(EEXIST, CopySide::Destination);
    }

    Outcome stage(FileInTransit& file)
    {
        // Never blocks on a pipe or a device swapped in under the file's name.
        FileHandle in(::openat(file.sourceFolder, file.sourceName.constData(),
            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!in.valid()) {
            const int err = errno;
            if (err == ENOENT)
                return file.failure(CopyFailureKind::MissingSource, err, CopySide::Source,
                    ErrorNumber::FileNotFound);
            return file.systemFailure(err, CopySide::Source);
        }
        struct stat before { };
        if (::fstat(in.get(), &before) != 0)
            return file.systemFailure(errno, CopySide::Source);
        if (!S_ISREG(before.st_mode))
            return file.failure(
                CopyFailureKind::MissingSource, 0, CopySide::Source, ErrorNumber::FileNotFound);
        file.source = before;

        FileHandle out(calls_.openAt(file.entry.folder, file.entry.temporary.constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out.valid())
            return file.systemFailure(errno, CopySide::Destination);
        staged_[std::size_t(file.index)] = true;
        std::optional<ReadBack> check;
        if (options_.verify)
            check.emplace(file, checkBuffer_, calls_);
        const StageWatch copying { [this, &file, &check](qint64 done) {
                                      report(file.index, CopyPhase::Copying, done,
                                          check ? check->checked() : 0);
                                  },
            [this] { return cancelled(); } };
        Result<qint64> copied
            = copyStream(in.get(), out.get(), file, check ? &*check : nullptr, buffer_, copying);
        if (!copied.ok())
            return std::move(copied).outcome();
        KM_TRY(carryMetadata(out.get(), file));
        if (calls_.sync(out.get()) != 0)
            return file.systemFailure(errno, CopySide::Destination);
        struct stat written { };
        if (::fstat(out.get(), &written) != 0)
            return file.systemFailure(errno, CopySide::Destination);
        file.entry.copy = CopyIdentity { qint64(written.st_size), qint64(written.st_mtim.tv_sec),
            qint64(written.st_mtim.tv_nsec) };
        // The copy's pages leave the cache, so what is read back comes from the device.
        ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
        if (const int err = out.close())
            return file.systemFailure(err, CopySide::Destination);

        // A source written to while it was read gives a copy that matches no moment of it.
        struct stat after { };
        if (::fstat(in.get(), &after) != 0)
            return file.systemFailure(errno, CopySide::Source);
        if (copied.value() != before.st_size || after.st_size != before.st_size
            || !sameTime(after.st_mtim, before.st_mtim) || !sameTime(after.st_ctim, before.st_ctim))
            return sourceChanged(file);
        copiedBefore_ += copied.value();
        if (check) {
            const StageWatch checking { [this, &file](qint64 done) {
                                           report(file.index, CopyPhase::Checking, done);
                                       },
                [this] { return cancelled(); } };
            KM_TRY(check->finish(checking));
            checkedBefore_ += file.source.st_size;
            report(file.index, CopyPhase::Checking, 0);
        }
        return {};
    }

    static CopyFailure sourceChanged(const FileInTransit& file)
    {
        return file.failure(
            CopyFailureKind::SourceChanged, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
    }

    Outcome checkSourceUnchanged(const FileInTransit& file) const
    {
        struct stat now { };
        if (::fstatat(file.sourceFolder, file.sourceName.constData(), &now, 0) != 0)
            return sourceChanged(file);
        if (!sameFile(now, file.source) || now.st_size != file.source.st_size
            || !sameTime(now.st_mtim, file.source.st_mtim)
            || !sameTime(now.st_ctim, file.source.st_ctim))
            return sourceChanged(file);
        return {};
    }

    // The folder's path must still lead to the folder the copies were written into.
    Outcome checkFolderStillThere() const
    {
        const FileInTransit& file = files_[0];
        struct stat now { };
        if (::stat(encoded(file.transfer->destinationFolder).constData(), &now) != 0)
            return folderFailure(errno, CopySide::Destination);
        struct stat held { };
        if (::fstat(destination_.get(), &held) != 0)
            return folderFailure(errno, CopySide::Destination);
        if (!sameFile(now, held))
            return file.failure(CopyFailureKind::DriveChanged, 0, CopySide::Destination,
                ErrorNumber::DeviceUnavailable);
        return {};
    }

    // fileDone: bytes of the file copied, or in the check after the copy, read back;
    // fileChecked: bytes of the copy read back while it was being copied.
    void report(int index, CopyPhase phase, qint64 fileDone, qint64 fileChecked = 0)
    {
        if (!monitor_)
            return;
        CopyProgress progress;
        progress.fileIndex = index;
        progress.fileName = files_[std::size_t(index)].transfer->fileName;
        progress.phase = phase;
        const qint64 before = phase == CopyPhase::Copying ? copiedBefore_ : checkedBefore_;
        progress.pairDone = before + fileDone;
        progress.pairTotal = pairTotal_;
        progress.workDone = copiedBefore_ + checkedBefore_ + fileDone + fileChecked;
        progress.workTotal = workTotal_;
        monitor_->progress(progress);
    }

    Outcome carryMetadata(int out, const FileInTransit& file) const
    {
        // A replaced file keeps its own permissions, owner and group; a new file takes the
        // source's permissions as the user's file-creation mask allows, and never runs. The
        // modification time is the source's.
        const mode_t mode = file.entry.existed ? (file.existing.st_mode & 07777)
                                               : (file.source.st_mode & 0666 & ~currentUmask());
        if (::fchmod(out, mode) != 0 && !isMetadataUnsupported(errno))
            return file.systemFailure(errno, CopySide::Destination);
        if (file.entry.existed && ::fchown(out, file.existing.st_uid, file.existing.st_gid) != 0)
            (void)::fchown(out, uid_t(-1), file.existing.st_gid);
        const std::array<timespec, 2> times { file.source.st_atim, file.source.st_mtim };
        if (::futimens(out, times.data()) != 0 && !isMetadataUnsupported(errno))
            return file.systemFailure(errno, CopySide::Destination);
        return {};
    }

    // The files this run replaces in its own folder, which a restore keeps.
    QList<FileInTransit*> filesToKeep()
    {
        QList<FileInTransit*> kept;
        for (FileInTransit& file : files_) {
            if (file.entry.existed)
                kept << &file;
        }
        return kept;
    }

    Outcome keepFailure(const KeepFault& fault) const
    {
        if (fault.problem) {
            CopyFailure failure = files_[0].failure(CopyFailureKind::KeepFolderUnusable, 0,
                CopySide::Destination, ErrorNumber::PathFileAccessError);
            failure.keepProblem = *fault.problem;
            return failure;
        }
        return files_[0].failure(CopyFailureKind::KeepFailed, fault.err, CopySide::Destination,
            errorNumberForErrno(fault.err, FileRole::Destination));
    }

    // A folder to keep the replaced pair in that can never be used is refused before anything
    // is copied.
    Outcome checkKeptFolder()
    {
        if (options_.keepReplacedIn.isEmpty() || filesToKeep().isEmpty())
            return {};
        kept_.emplace(calls_, destination_.get(), destinationInfo_.st_dev,
            encoded(options_.keepReplacedIn),
            QList<QByteArray> { files_[0].entry.target, files_[1].entry.target });
        if (const std::optional<KeepFault> fault = kept_->check())
            return keepFailure(*fault);
        return {};
    }

    // The folder the replaced pair goes into, made before anything is replaced, so that a
    // failure to make it leaves the pair as it was. A pair with exactly the bytes of the one
    // coming in is not kept again: nothing of it would be lost.
    Outcome keepReplacedPair()
    {
        if (!kept_)
            return {};
        const QList<FileInTransit*> kept = filesToKeep();
        if (std::all_of(kept.begin(), kept.end(), [](const FileInTransit* file) {
                return sameBytes(file->entry.folder, file->entry.target, file->entry.folder,
                    file->entry.temporary);
            })) {
            kept_.reset();
            return {};
        }
        const QDateTime now = options_.now ? options_.now() : QDateTime::currentDateTime();
        if (const std::optional<KeepFault> fault = kept_->makeRunFolder(now))
            return keepFailure(*fault);
        for (FileInTransit* file : kept)
            file->entry.previous = kept_->runPath() + '/' + file->entry.target;
        return {};
    }

    Outcome commit()
    {
        PairEntries pair = entries();
        committing_ = true;
        const std::optional<CommitFault> fault = commitPair(calls_, destination_.get(), pair);
        if (!fault)
            return {};
        const FileInTransit& file = files_[std::size_t(std::max(fault->file, 0))];
        CopyFailure failure = file.systemFailure(fault->err, CopySide::Destination);
        failure.kind = CopyFailureKind::System;
        failure.left = fault->left;
        return failure;
    }

    const CopyOptions& options_;
    CopyMonitor* monitor_;
    FolderCalls& calls_;
    std::array<FileInTransit, 2> files_;
    std::array<bool, 2> staged_ {};
    FileHandle source_;
    struct stat sourceInfo_ { };
    FileHandle destination_;
    struct stat destinationInfo_ { };
    // After the folders, so that each lock goes before its folder is closed.
    FolderLock sourceLock_;
    FolderLock destinationLock_;
    bool lockLost_ = false; // another run took the destination's lock file
    CopyBuffer buffer_;
    CopyBuffer checkBuffer_; // what is read back of the copy
    QList<RepairNote> repairs_;
    std::optional<KeptPairs> kept_; // where the pair this run replaces is kept, if anywhere
    bool committing_ = false;
    QByteArray runId_; // names this run's temporary and previous files
    bool noted_ = false; // the run's ID is noted in the destination folder
    qint64 pairTotal_ = 0;
    qint64 workTotal_ = 0;
    qint64 copiedBefore_ = 0;
    qint64 checkedBefore_ = 0;
};

} // namespace

std::optional<quint64> deviceOf(const QString& folder)
{
    struct stat info { };
    if (::stat(encoded(folder).constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.st_dev);
}

CopyReport copyPair(const TransferPair& pair, const CopyOptions& options, CopyMonitor* monitor)
{
    PairCopier copier(pair, options, monitor);
    return copier.run();
}

std::optional<RepairNote> repairFolderAtStart(const QString& folder, FolderCalls* calls)
{
    FolderCalls& use = calls ? *calls : systemFolderCalls();
    const FileHandle fd(
        ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::nullopt;
    FolderLock lock(use, fd.get());
    const int err = lock.lockForRepair();
    // A live run is using the folder; it puts right what it finds there itself.
    if (err == EWOULDBLOCK)
        return std::nullopt;
    if (err != 0) {
        if (!holdsCommitRecord(fd.get()))
            return std::nullopt;
        RepairNote note;
        note.folder = folder;
        note.action = RepairAction::NotRepaired;
        note.reason
            = QStringLiteral("the folder cannot be locked for writing (%1)").arg(plainReason(err));
        return note;
    }
    // The lock file is taken only where a record was found; without it the folder is not this
    // program's to change.
    if (!lock.holdsLockFile())
        return std::nullopt;
    std::optional<RepairNote> note = repairFolder(use, fd.get(), folder, pairFileNames());
    lock.release();
    return note;
}

} // namespace km
