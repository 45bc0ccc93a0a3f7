#include "engine/run/run_checks.h"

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

RunChecks::RunChecks(RunPair& pair, const RunFolders& folders, const CopyOptions& options)
    : pair_(pair)
    , folders_(folders)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
{
}

Outcome RunChecks::checkSource(FileInTransit& file) const
{
    const SysResult<struct stat> source
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), pair_.sourceLookup());
    if (!source)
        return file.sourceFailure(source.error());
    if (S_ISLNK(source->st_mode))
        return pair_.sourceIsLink(file);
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
Outcome RunChecks::resolveTarget(FileInTransit& file)
{
    const int folder = folders_.destination();
    const QByteArray& name = file.sourceName;
    file.folderInfo = folders_.destinationInfo();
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
            CopyFailure failure = RunPair::sameFileFailure(file);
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

// No other program may write to a source, which gives a copy of no single moment (a reader
// does no harm), nor hold a destination at all, which it would go on using as if it were the
// file the run replaced.
Outcome RunChecks::checkNotHeldElsewhere() const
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
    failure.holderMayWrite = held[holder->file].asked == HeldFor::Writing;
    failure.holderLocks = holder->byLock;
    return failure;
}

// Whether a folder is one a run keeps a replaced pair in: named by its date and time, with the
// mark a run writes into it before anything is moved there.
bool RunChecks::isKeptRunFolder(const QByteArray& path) const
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
QString RunChecks::keptFolderAround(const QString& chosen) const
{
    const QByteArray own = encoded(options_.keepReplacedIn);
    QByteArray path = encoded(QDir::cleanPath(chosen));
    // The chosen folder itself may hold the runs' folders.
    if (const SysResult<std::vector<FolderEntry>> names
        = calls_.readFolder(folders_.destination(), keptLookLimit)) {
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
Outcome RunChecks::checkNotInKeptFolder() const
{
    if (!pair_.writesSums())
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

Outcome RunChecks::checkSourceUnchanged(const FileInTransit& file) const
{
    const SysResult<struct stat> now
        = calls_.statAt(file.sourceFolder, file.sourceName.constData(), pair_.sourceLookup());
    if (!now)
        return RunPair::sourceChanged(file);
    if (!sameFile(*now, file.source) || now->st_size != file.source.st_size
        || !sameTime(now->st_mtim, file.source.st_mtim)
        || !sameTime(now->st_ctim, file.source.st_ctim))
        return RunPair::sourceChanged(file);
    return {};
}

} // namespace km
