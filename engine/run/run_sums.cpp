// The sums file a backup leaves beside its pair, and the check a restore makes against it.
#include "engine/run/run_sums.h"

#include "core/errno_meaning.h"
#include "engine/sys/sys.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// The earlier backups looked at for the one a stray file comes from; a folder a user filled
// with many more is not listed further.
constexpr std::size_t earlierLimit = 200;

// Whether what was read of a file is what a sums file says of it. Where either side has no
// hash (a run that did not check its copies), the size stands alone.
bool agrees(const FileInTransit& file, const FileSum& sum)
{
    if (qint64(file.source.st_size) != sum.size)
        return false;
    return file.sourceHash.isEmpty() || sum.hash.isEmpty() || file.sourceHash == sum.hash;
}

// The sums file of a folder, when it holds one a backup wrote for the pair.
std::optional<PairSums> soundSumsIn(
    SystemCalls& calls, int folder, const QList<QByteArray>& pairNames)
{
    const SysResult<QByteArray> text = readSmallFile(calls, folder, sumsFileName, sumsLimit + 1);
    if (!text)
        return std::nullopt;
    const ParsedSums parsed = parseSums(*text, pairNames);
    if (!parsed.sound)
        return std::nullopt;
    return parsed.sums;
}

} // namespace

RunSums::RunSums(
    RunPair& pair, const RunFolders& folders, const RunControl& control, const CopyOptions& options)
    : folders_(folders)
    , control_(control)
    , options_(options)
    , calls_(pair.calls())
    , files_(pair.files())
{
}

// A backup: what stands under the sums file's name in the folder it writes into. A plain file
// is the sums of the pair there, replaced with it; anything else is not the program's to move.
Outcome RunSums::resolveSumsTarget()
{
    sums_.folder = folders_.destination();
    sums_.target = sumsFileName;
    const SysResult<struct stat> existing
        = calls_.statAt(sums_.folder, sumsFileName, AT_SYMLINK_NOFOLLOW);
    if (!existing) {
        if (existing.error() != ENOENT)
            return files_[0].systemFailure(existing.error(), CopySide::Destination);
        return {};
    }
    if (!S_ISREG(existing->st_mode)) {
        CopyFailure failure = files_[0].failure(
            CopyFailureKind::NotAFile, 0, CopySide::Destination, ErrorNumber::PathFileAccessError);
        failure.fileName = QString::fromLatin1(sumsFileName);
        return failure;
    }
    sums_.existed = true;
    return {};
}

// A backup: the sums of the pair as it was read, under the run's temporary name, so that the
// commit puts it in place with the pair. It is left open: the commit flushes it with its record.
Outcome RunSums::stageSums()
{
    PairSums sums;
    for (const FileInTransit& file : files_) {
        sums.files[std::size_t(file.index)]
            = FileSum { file.sourceName, qint64(file.source.st_size), file.sourceHash };
    }
    sums.made = (options_.now ? options_.now() : QDateTime::currentDateTime()).toUTC();
    const QByteArray text = sumsText(sums);

    SysResult<FileHandle> made = calls_.open(sums_.folder, sums_.temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!made)
        return files_[0].systemFailure(made.error(), CopySide::Destination);
    FileHandle out = std::move(made).value();
    sumsStaged_ = true;
    if (const SysResult<void> written = writeWhole(calls_, out.get(), text); !written)
        return files_[0].systemFailure(written.error(), CopySide::Destination);
    const SysResult<struct stat> info = calls_.stat(out.get());
    if (!info)
        return files_[0].systemFailure(info.error(), CopySide::Destination);
    ContentHash hash;
    hash.add(text.constData(), text.size());
    sums_.copy = CopyIdentity { qint64(info->st_size), qint64(info->st_mtim.tv_sec),
        qint64(info->st_mtim.tv_nsec), hash.result() };
    written_ = std::move(out);
    return {};
}

FileHandle RunSums::takeWritten()
{
    return std::move(written_);
}

// A backup: the sums file in the folder it writes into, when that holds a sound one for the pair.
// Read like any sums file found on a drive: bounded, never through a link.
std::optional<PairSums> RunSums::sumsInPlace() const
{
    if (!sums_.existed)
        return std::nullopt;
    return soundSumsIn(
        calls_, folders_.destination(), { files_[0].sourceName, files_[1].sourceName });
}

bool RunSums::sumsInPlaceAgree() const
{
    const std::optional<PairSums> sums = sumsInPlace();
    if (!sums)
        return false;
    for (const FileInTransit& file : files_) {
        const FileSum& sum = sums->files[std::size_t(file.index)];
        const SysResult<FileDigest> digest
            = digestOf(calls_, file.sourceFolder, file.sourceName, Digest::Contents);
        if (!digest || sum.hash.isEmpty() || sum.size != digest->size || sum.hash != digest->hash)
            return false;
    }
    return true;
}

// A backup: when the backup it replaces was made, as its sums file records it; none where the
// folder holds no sums, or none that says what the pair there is (a pair changed by hand since,
// or a sums file this program did not write). Trusted for nothing but a time.
std::optional<QDateTime> RunSums::replacedBackupMade() const
{
    const std::optional<PairSums> sums = sumsInPlace();
    if (!sums)
        return std::nullopt;
    for (const FileInTransit& file : files_) {
        if (file.entry.existed
            && qint64(file.existing.st_size) != sums->files[std::size_t(file.index)].size)
            return std::nullopt;
    }
    return sums->made;
}

// A restore: the sums file of the folder it restores from. Read once, bounded, never through a
// link; whatever is wrong with it, it is only ever the reason the restore is refused.
Outcome RunSums::readSums()
{
    const SysResult<QByteArray> text
        = readSmallFile(calls_, folders_.source(), sumsFileName, sumsLimit + 1);
    if (!text && text.error() == ENOENT)
        return {};
    auto refuse = [this](const QString& why) {
        CopyFailure failure = files_[0].failure(CopyFailureKind::BackupUncheckable, 0,
            CopySide::Source, ErrorNumber::PathFileAccessError);
        failure.fileName.clear();
        failure.reason = why;
        failure.earlierBackups = earlierBackupsFolder();
        return failure;
    };
    if (!text) {
        if (text.error() == ELOOP || text.error() == EISDIR)
            return refuse(QStringLiteral("is a link or not a plain file"));
        return refuse(QStringLiteral("cannot be read (%1)").arg(plainReason(text.error())));
    }
    const ParsedSums parsed = parseSums(*text, { files_[0].sourceName, files_[1].sourceName });
    if (!parsed.sound)
        return refuse(parsed.why);
    expected_ = parsed.sums;
    return {};
}

// A restore from a backup with sums is checked against them once, from one read of each file,
// before any kept pair is given up to make room for it: a damaged backup then costs nothing.
// The copy reads the files again and is checked against the same sums before its commit.
Outcome RunSums::proveSources()
{
    if (!expected_ || sourcesProven_)
        return {};
    for (FileInTransit& file : files_) {
        const SysResult<FileDigest> digest = digestOf(calls_, file.sourceFolder, file.sourceName,
            Digest::Contents, [this] { return control_.cancelled(); });
        if (!digest && digest.error() == ECANCELED)
            return cancelledFailure(file);
        if (!digest)
            return file.sourceFailure(digest.error());
        file.sourceHash = digest->hash;
    }
    sourcesProven_ = true;
    return checkAgainstSums();
}

// The temporary copy of the sums file, when the run ends before its commit.
void RunSums::discardCopy()
{
    // Closed first: a drive through FUSE keeps a file removed while open under a hidden name.
    (void)written_.close();
    if (sumsStaged_)
        (void)calls_.unlink(sums_.folder, sums_.temporary.constData());
}

// A restore: each file as it was read, once, for its copy (its size and the hash its copy was
// checked with), against the backup's sums.
Outcome RunSums::checkAgainstSums() const
{
    if (!expected_)
        return {};
    QList<const FileInTransit*> differ;
    for (const FileInTransit& file : files_) {
        if (!agrees(file, expected_->files[std::size_t(file.index)]))
            differ << &file;
    }
    if (differ.isEmpty())
        return {};
    const FileInTransit& first = *differ.front();
    CopyFailure failure = first.failure(
        CopyFailureKind::BackupDamaged, 0, CopySide::Source, ErrorNumber::PathFileAccessError);
    failure.earlierBackups = earlierBackupsFolder();
    if (differ.size() > 1) {
        failure.bothFiles = true;
        failure.fileName.clear();
        return failure;
    }
    // One file is the backup's and the other is not: it may be a file of an earlier backup,
    // copied in by hand.
    if (const std::optional<EarlierBackup> other = earlierBackupHolding(first)) {
        failure.kind = CopyFailureKind::BackupMixed;
        failure.otherBackupMade = other->made;
        failure.otherBackupFolder = other->folder;
    }
    return failure;
}

// The backup folder's earlier backups are found by what the backup program leaves there, not by
// the folder's name: a folder of the backup folder holding a kept pair's folder (named by its date
// and time, with the program's mark and a "data.mdb" in it). Only a bounded number of entries is
// looked at, and only on the way to refusing a restore.
QByteArray RunSums::earlierBackupsName() const
{
    const SysResult<std::vector<FolderEntry>> names
        = calls_.readFolder(folders_.source(), earlierLimit);
    if (!names)
        return {};
    for (const FolderEntry& entry : *names) {
        const QByteArray name = QByteArray::fromStdString(entry.name);
        if (name.startsWith('.') || (entry.type != DT_DIR && entry.type != DT_UNKNOWN))
            continue;
        const SysResult<FileHandle> kept = calls_.open(folders_.source(), name.constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (!kept)
            continue;
        const SysResult<std::vector<FolderEntry>> runs
            = calls_.readFolder(kept->get(), earlierLimit);
        if (!runs)
            continue;
        for (const FolderEntry& run : *runs) {
            const QByteArray runName = QByteArray::fromStdString(run.name);
            if (!isKeptRunName(runName))
                continue;
            bool ours = true;
            for (const QByteArray& file : { QByteArray(keptMarkName), files_[0].sourceName }) {
                const QByteArray path = runName + '/' + file;
                const SysResult<struct stat> info
                    = calls_.statAt(kept->get(), path.constData(), AT_SYMLINK_NOFOLLOW);
                ours = ours && info && S_ISREG(info->st_mode);
            }
            if (ours)
                return name;
        }
    }
    return {};
}

QString RunSums::earlierBackupsFolder() const
{
    const QByteArray name = earlierBackupsName();
    if (name.isEmpty())
        return {};
    return files_[0].transfer->sourceFolder + QLatin1Char('/') + pathText(name);
}

std::optional<RunSums::EarlierBackup> RunSums::earlierBackupHolding(const FileInTransit& file) const
{
    // Only a hash tells one backup's file from another's; a size alone proves nothing.
    const QByteArray name = earlierBackupsName();
    if (file.sourceHash.isEmpty() || name.isEmpty())
        return std::nullopt;
    const SysResult<FileHandle> kept = calls_.open(folders_.source(), name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (!kept)
        return std::nullopt;
    const SysResult<std::vector<FolderEntry>> runs = calls_.readFolder(kept->get(), earlierLimit);
    if (!runs)
        return std::nullopt;
    for (const FolderEntry& run : *runs) {
        const QByteArray runName = QByteArray::fromStdString(run.name);
        if (!isKeptRunName(runName))
            continue;
        const SysResult<FileHandle> folder = calls_.open(kept->get(), runName.constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (!folder)
            continue;
        const std::optional<PairSums> sums
            = soundSumsIn(calls_, folder->get(), { files_[0].sourceName, files_[1].sourceName });
        if (!sums)
            continue;
        const FileSum& sum = sums->files[std::size_t(file.index)];
        if (!sum.hash.isEmpty() && sum.size == qint64(file.source.st_size)
            && sum.hash == file.sourceHash)
            return EarlierBackup { sums->made,
                files_[0].transfer->sourceFolder + QLatin1Char('/') + pathText(name)
                    + QLatin1Char('/') + pathText(runName) };
    }
    return std::nullopt;
}

} // namespace km
