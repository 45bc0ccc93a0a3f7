#include "engine/run/pair_copier.h"

#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "engine/copy/copy.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace km {

CopyFailure PairCopier::sameFileFailure(const FileInTransit& file)
{
    return file.failure(
        CopyFailureKind::SameFile, 0, CopySide::Destination, ErrorNumber::PathFileAccessError);
}

// What a restore reads is on the chosen drive, and a link there may lead to any file of this
// computer: it is never followed. A backup reads the user's own working folder, where a link
// the user made is followed as it always was.
int PairCopier::sourceLookup() const
{
    return writesSums() ? 0 : AT_SYMLINK_NOFOLLOW;
}

CopyFailure PairCopier::sourceIsLink(const FileInTransit& file) const
{
    CopyFailure failure = file.failure(
        CopyFailureKind::SourceIsLink, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
    const SysResult<std::string> target
        = calls_.readLink(file.sourceFolder, file.sourceName.constData());
    if (target)
        failure.linkTarget = pathText(QByteArray::fromStdString(*target));
    return failure;
}

Outcome PairCopier::checkSource(FileInTransit& file) const
{
    const SysResult<struct stat> source
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), sourceLookup());
    if (!source)
        return file.sourceFailure(source.error());
    if (S_ISLNK(source->st_mode))
        return sourceIsLink(file);
    file.source = *source;
    // A folder or a device under the data file's name is not the data file.
    if (!S_ISREG(file.source.st_mode))
        return file.failure(
            CopyFailureKind::MissingSource, 0, CopySide::Source, ErrorNumber::FileNotFound);
    return {};
}

// A destination that is a symbolic link is refused: the copy would replace the file it
// leads to, which may be anywhere (another folder, another drive, a drive held in memory),
// or the pair's other file.
Outcome PairCopier::resolveTarget(FileInTransit& file)
{
    const int folder = destination_.get();
    const QByteArray& name = file.sourceName;
    file.folderInfo = destinationInfo_;
    file.entry.folder = folder;
    file.entry.target = name;
    const SysResult<struct stat> existing
        = calls_.statAt(folder, name.constData(), AT_SYMLINK_NOFOLLOW);
    if (existing && S_ISLNK(existing->st_mode)) {
        const SysResult<std::string> target = calls_.readLink(folder, name.constData());
        CopyFailure failure = file.failure(CopyFailureKind::DestinationIsLink, 0,
            CopySide::Destination, ErrorNumber::PathFileAccessError);
        if (target)
            failure.linkTarget = pathText(QByteArray::fromStdString(*target));
        return failure;
    }
    if (existing) {
        file.existing = *existing;
        file.entry.existed = true;
        if (sameFile(file.existing, file.source)) {
            CopyFailure failure = sameFileFailure(file);
            failure.sameFolder = false;
            return failure;
        }
        if (!S_ISREG(file.existing.st_mode))
            return file.failure(CopyFailureKind::NotAFile, 0, CopySide::Destination,
                ErrorNumber::PathFileAccessError);
    } else if (existing.error() != ENOENT) {
        return file.systemFailure(existing.error(), CopySide::Destination);
    }
    return {};
}

bool PairCopier::isVolatile(int folder) const
{
    const SysResult<struct statfs> info = calls_.fileSystemOf(folder);
    if (!info)
        return false;
    return isMemoryFileSystem(static_cast<quint32>(info->f_type));
}

// No other program may write to a source, which gives a copy of no single moment (a reader
// does no harm), nor hold a destination at all, which it would go on using as if it were the
// file the run replaced.
Outcome PairCopier::checkNotHeldElsewhere() const
{
    QList<WatchedFile> held;
    QList<std::pair<const FileInTransit*, CopySide>> owners;
    for (const FileInTransit& file : files_) {
        held << WatchedFile { file.sourceFolder, file.sourceName, file.source, HeldFor::Writing };
        owners.append({ &file, CopySide::Source });
    }
    for (const FileInTransit& file : files_) {
        if (file.entry.existed) {
            held << WatchedFile { file.entry.folder, file.entry.target, file.existing };
            owners.append({ &file, CopySide::Destination });
        }
    }
    const std::optional<FileHolder> holder = otherHolder(held, MappingsRead::Asked, calls_);
    if (!holder)
        return {};
    const auto& [file, side] = owners[holder->file];
    CopyFailure failure
        = file->failure(CopyFailureKind::OpenElsewhere, 0, side, ErrorNumber::PermissionDenied);
    failure.program = holder->command;
    return failure;
}

// What the drive of a folder has free, as a user may fill it: none when it does not tell.
std::optional<qint64> PairCopier::freeBytesIn(int folder) const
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
Outcome PairCopier::checkRoom()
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
        KM_TRY(proveSources());
        if (pairAlreadyInPlace()) {
            alreadyInPlace_ = true;
            return {};
        }
        const qint64 kept
            = kept_ && file.entry.folder == destination_.get() ? kept_->removableBytes() : 0;
        if (kept > 0 && *available + kept >= need) {
            roomToMake_ = std::max(roomToMake_, need - *available);
            roomNeeded_ = std::max(roomNeeded_, need);
            continue;
        }
        return noRoom(file, need, *available, kept);
    }
    return {};
}

CopyFailure PairCopier::noRoom(
    const FileInTransit& file, qint64 need, qint64 available, qint64 kept) const
{
    CopyFailure failure
        = file.failure(CopyFailureKind::NoRoom, 0, CopySide::Destination, ErrorNumber::DiskFull);
    failure.needed = need;
    failure.available = available;
    failure.keptBytes = kept;
    return failure;
}

// A restore from a backup with sums is checked against them once, from one read of each file,
// before any kept pair is given up to make room for it: a damaged backup then costs nothing.
// The copy reads the files again and is checked against the same sums before its commit.
Outcome PairCopier::proveSources()
{
    if (!expected_ || sourcesProven_)
        return {};
    for (FileInTransit& file : files_) {
        const SysResult<FileDigest> digest = digestOf(calls_, file.sourceFolder, file.sourceName,
            Digest::Contents, [this] { return cancelled(); });
        if (!digest && digest.error() == ECANCELED)
            return cancelledFailure(file);
        if (!digest)
            return file.sourceFailure(digest.error());
        file.sourceHash = digest->hash;
    }
    sourcesProven_ = true;
    return checkAgainstSums();
}

// Whether the folder the run writes into holds the pair it would put there already, byte for
// byte (and, for a backup, the sums of that pair beside it): a run that replaces nothing.
bool PairCopier::pairAlreadyInPlace() const
{
    for (const FileInTransit& file : files_) {
        if (!file.entry.existed
            || !sameBytes(
                calls_, file.sourceFolder, file.sourceName, file.entry.folder, file.entry.target))
            return false;
    }
    return !writesSums() || sumsInPlaceAgree();
}

// Gives up the oldest kept pairs to make the room checkRoom found short, as late as it can be:
// after every check that can refuse the run before its copies are made, and only once the
// monitor agrees that the run goes on to its end from here, no longer stopped on request.
Outcome PairCopier::makeRoom()
{
    if (roomToMake_ <= 0)
        return {};
    KM_TRY(proveSources());
    for (const FileInTransit& file : files_)
        KM_TRY(checkSourceUnchanged(file));
    if (cancelled() || (monitor_ && !monitor_->mayGiveUpKept()))
        return cancelledFailure(files_[0]);
    roomMade_ = true;
    kept_->makeRoom(roomToMake_);
    const std::optional<qint64> available = freeBytesIn(destination_.get());
    if (available && *available < roomNeeded_)
        return noRoom(files_[0], roomNeeded_, *available, kept_->removableBytes());
    return {};
}

// Whether a folder is one a run keeps a replaced pair in: named by its date and time, with the
// mark a run writes into it before anything is moved there.
bool PairCopier::isKeptRunFolder(const QByteArray& path) const
{
    if (!isKeptRunName(path.mid(path.lastIndexOf('/') + 1)))
        return false;
    const QByteArray mark = path + '/' + keptMarkName;
    const SysResult<struct stat> info
        = calls_.statAt(AT_FDCWD, mark.constData(), AT_SYMLINK_NOFOLLOW);
    return info && S_ISREG(info->st_mode);
}

// The folder, of the chosen one and those above it, that the programs keep replaced pairs in
// ("Earlier backups", "Replaced by restore"), known by its name or by the runs' folders in it;
// empty when there is none.
QString PairCopier::keptFolderAround(const QString& chosen) const
{
    const QByteArray own = encoded(options_.keepReplacedIn);
    QByteArray path = encoded(QDir::cleanPath(chosen));
    // The chosen folder itself may hold the runs' folders.
    if (const SysResult<std::vector<FolderEntry>> names
        = calls_.readFolder(destination_.get(), keptLookLimit)) {
        for (const FolderEntry& entry : *names) {
            if ((entry.type == DT_DIR || entry.type == DT_UNKNOWN)
                && isKeptRunFolder(path + '/' + QByteArray::fromStdString(entry.name)))
                return pathText(path);
        }
    }
    // The outermost one counts: its parent is where a backup may go.
    QByteArray kept;
    while (!path.isEmpty()) {
        const qsizetype slash = path.lastIndexOf('/');
        const QByteArray parent = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : "");
        if (!own.isEmpty() && path.mid(slash + 1) == own)
            kept = path;
        else if (isKeptRunFolder(path) && !parent.isEmpty())
            kept = parent;
        if (slash <= 0)
            break;
        path = parent;
    }
    return pathText(kept);
}

// A backup put into a folder the programs keep replaced pairs in would be pruned with them.
Outcome PairCopier::checkNotInKeptFolder() const
{
    if (!writesSums())
        return {};
    const QString keptFolder
        = keptFolderAround(options_.chosenFolder.isEmpty() ? files_[0].transfer->destinationFolder
                                                           : options_.chosenFolder);
    if (keptFolder.isEmpty())
        return {};
    CopyFailure failure = files_[0].failure(CopyFailureKind::InsideKeptFolder, 0,
        CopySide::Destination, ErrorNumber::PathFileAccessError);
    failure.fileName.clear();
    failure.keptFolder = keptFolder;
    return failure;
}

CopyFailure PairCopier::sourceChanged(const FileInTransit& file)
{
    return file.failure(
        CopyFailureKind::SourceChanged, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
}

Outcome PairCopier::checkSourceUnchanged(const FileInTransit& file) const
{
    const SysResult<struct stat> now
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), sourceLookup());
    if (!now)
        return sourceChanged(file);
    if (!sameFile(*now, file.source) || now->st_size != file.source.st_size
        || !sameTime(now->st_mtim, file.source.st_mtim)
        || !sameTime(now->st_ctim, file.source.st_ctim))
        return sourceChanged(file);
    return {};
}

} // namespace km
