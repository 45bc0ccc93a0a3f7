#include "engine/pair_copier.h"

#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "engine/mount_table.h"
#include "engine/open_files.h"
#include "engine/read_back.h"

#include <cerrno>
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

Outcome PairCopier::checkSource(FileInTransit& file) const
{
    const SysResult<struct stat> source
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), 0);
    if (!source)
        return file.sourceFailure(source.error());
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

// No other program may hold a file of either side open: one still writing to a source
// gives a copy of no single moment, and one holding a destination would go on writing to
// the file the run replaced.
Outcome PairCopier::checkNotHeldElsewhere() const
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

// A format that can hold each file, and room for both new copies beside the old ones. Where
// the drive is short of room and the run keeps the pairs it replaces, the oldest kept pairs
// go first, as many as it takes, and only when that makes room: the pair in the folder stays
// until the new one is in place.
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
        std::optional<qint64> available = freeBytesIn(file.entry.folder);
        if (!available || *available >= need)
            continue;
        qint64 kept = 0;
        if (kept_ && file.entry.folder == destination_.get()) {
            kept = kept_->removableBytes();
            if (*available + kept >= need) {
                kept_->makeRoom(need - *available);
                available = freeBytesIn(file.entry.folder);
                if (!available || *available >= need)
                    continue;
                kept = kept_->removableBytes();
            }
        }
        CopyFailure failure = file.failure(
            CopyFailureKind::NoRoom, 0, CopySide::Destination, ErrorNumber::DiskFull);
        failure.needed = need;
        failure.available = *available;
        failure.keptBytes = kept;
        return failure;
    }
    return {};
}

CopyFailure PairCopier::sourceChanged(const FileInTransit& file)
{
    return file.failure(
        CopyFailureKind::SourceChanged, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
}

Outcome PairCopier::checkSourceUnchanged(const FileInTransit& file) const
{
    const SysResult<struct stat> now
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), 0);
    if (!now)
        return sourceChanged(file);
    if (!sameFile(*now, file.source) || now->st_size != file.source.st_size
        || !sameTime(now->st_mtim, file.source.st_mtim)
        || !sameTime(now->st_ctim, file.source.st_ctim))
        return sourceChanged(file);
    return {};
}

} // namespace km
