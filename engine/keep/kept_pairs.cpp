#include "engine/keep/kept_pairs.h"

#include "engine/sys/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// A mark holds a number and a line end; anything longer is not one of ours.
constexpr qsizetype markLimit = 64;
// Up to 15 digits: one more is always a number the next mark can hold.
constexpr qsizetype sequenceDigits = 15;
// A folder of ours holds the pair and the mark; one that holds more is the user's, and is not
// listed further.
constexpr int entryLimit = 64;

// The names in an open folder, without "." and "..", up to limit of them; full is set when
// there were more.
QList<QByteArray> namesIn(SystemCalls& calls, int folder, int limit, bool& full)
{
    QList<QByteArray> names;
    const SysResult<std::vector<FolderEntry>> entries
        = calls.readFolder(folder, std::size_t(limit) + 1);
    full = entries && entries->size() > std::size_t(limit);
    if (!entries)
        return names;
    for (const FolderEntry& entry : *entries) {
        if (names.size() >= limit)
            break;
        names << QByteArray::fromStdString(entry.name);
    }
    return names;
}

// Reads into data exactly size bytes from offset; false when the file ends first or fails.
bool readExactly(SystemCalls& calls, int fd, char* data, qsizetype size, off_t offset)
{
    qsizetype got = 0;
    while (got < size) {
        const SysResult<std::size_t> n
            = calls.readAt(fd, data + got, std::size_t(size - got), offset + got);
        if (!n || *n == 0)
            return false;
        got += qsizetype(*n);
    }
    return true;
}

// A regular file in a folder, opened without following a link; an invalid handle otherwise.
FileHandle openPlainFile(SystemCalls& calls, int folder, const QByteArray& name, struct stat& info)
{
    SysResult<FileHandle> fd = calls.open(
        folder, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return FileHandle();
    const SysResult<struct stat> found = calls.stat(fd->get());
    if (!found || !S_ISREG(found->st_mode))
        return FileHandle();
    info = *found;
    return std::move(fd).value();
}

// Opens a folder in an open folder, never through a link.
SysResult<FileHandle> openFolderIn(SystemCalls& calls, int folder, const QByteArray& name)
{
    return calls.open(
        folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// The sequence a mark holds. A mark is read like anything else found on a drive: a bounded
// read, and blanks around the number allowed; anything else is no sequence.
std::optional<quint64> readMark(SystemCalls& calls, int run, bool& plain)
{
    const SysResult<QByteArray> text = readSmallFile(calls, run, keptMarkName, markLimit + 1);
    plain = text && text->size() <= markLimit;
    if (!plain)
        return std::nullopt;
    const QByteArray number = text->trimmed();
    if (number.isEmpty() || number.size() > sequenceDigits
        || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return number.toULongLong();
}

// Why the pair cannot be kept, for the run to tell with its folders: a system call failed (err),
// or, with no errno, the folder to keep it in can never be used (problem).
CopyFailure keepFailed(int err, KeepFolderProblem problem = KeepFolderProblem::Link)
{
    CopyFailure failure;
    failure.kind = err != 0 ? CopyFailureKind::KeepFailed : CopyFailureKind::KeepFolderUnusable;
    failure.err = err;
    failure.keepProblem = problem;
    return failure;
}

} // namespace

// A run's folder as found in the keep folder.
struct KeptPairs::Found {
    QByteArray name;
    QList<QByteArray> entries; // what it holds
    std::optional<quint64> sequence; // from its mark, when that reads as one of ours
    bool hasPairFile = false;
    // Nothing in it but the pair's files and the mark, all plain files: it may be removed.
    bool onlyOurs = true;
    qint64 bytes = 0; // what its pair's files take on the drive
};

KeptPairs::KeptPairs(SystemCalls& calls, int folder, dev_t device, QByteArray keepName,
    QList<QByteArray> pairNames, int count)
    : calls_(calls)
    , folder_(folder)
    , device_(device)
    , keepName_(std::move(keepName))
    , pairNames_(std::move(pairNames))
    , count_(count)
{
}

Outcome KeptPairs::check()
{
    return openKeepFolder(false);
}

Outcome KeptPairs::openKeepFolder(bool make)
{
    keep_ = FileHandle();
    // Twice at most: once more after making the folder that was not there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SysResult<FileHandle> keep = openFolderIn(calls_, folder_, keepName_);
        if (keep) {
            const SysResult<struct stat> keepInfo = calls_.stat(keep->get());
            if (!keepInfo)
                return keepFailed(keepInfo.error());
            if (!S_ISDIR(keepInfo->st_mode))
                return keepFailed(0, KeepFolderProblem::NotAFolder);
            if (keepInfo->st_dev != device_)
                return keepFailed(0, KeepFolderProblem::OtherDrive);
            keep_ = std::move(keep).value();
            return {};
        }
        const int err = keep.error();
        if (err == ENOENT) {
            if (!make)
                return {};
            const SysResult<void> made = calls_.makeFolder(folder_, keepName_.constData(), 0755);
            if (!made && made.error() != EEXIST)
                return keepFailed(made.error());
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            return keepFailed(err);
        const SysResult<struct stat> info
            = calls_.statAt(folder_, keepName_.constData(), AT_SYMLINK_NOFOLLOW);
        if (!info)
            return keepFailed(info.error());
        if (S_ISLNK(info->st_mode))
            return keepFailed(0, KeepFolderProblem::Link);
        if (!S_ISDIR(info->st_mode))
            return keepFailed(0, KeepFolderProblem::NotAFolder);
        return keepFailed(err);
    }
    return keepFailed(ENOENT);
}

QList<KeptPairs::Found> KeptPairs::findRuns() const
{
    QList<Found> runs;
    bool full = false;
    // The keep folder is the program's, but a user may put anything in it; only the names a
    // run gives its folder are looked into.
    for (const QByteArray& name : namesIn(calls_, keep_.get(), 100000, full)) {
        if (!isKeptRunName(name))
            continue;
        const SysResult<FileHandle> opened = openFolderIn(calls_, keep_.get(), name);
        if (!opened)
            continue;
        const FileHandle& run = *opened;
        Found found;
        found.name = name;
        found.entries = namesIn(calls_, run.get(), entryLimit, full);
        found.onlyOurs = !full;
        for (const QByteArray& entry : std::as_const(found.entries)) {
            if (entry == keptMarkName) {
                bool plain = false;
                found.sequence = readMark(calls_, run.get(), plain);
                found.onlyOurs = found.onlyOurs && plain;
                continue;
            }
            // A backup's sums file goes with its pair: it is the program's, but no pair file.
            const bool sums = entry == sumsFileName;
            const bool ours = (sums || pairNames_.contains(entry)) && [&] {
                const SysResult<struct stat> info
                    = calls_.statAt(run.get(), entry.constData(), AT_SYMLINK_NOFOLLOW);
                if (!info || !S_ISREG(info->st_mode))
                    return false;
                found.bytes += qint64(info->st_blocks) * 512;
                return true;
            }();
            found.hasPairFile = found.hasPairFile || (ours && !sums);
            found.onlyOurs = found.onlyOurs && ours;
        }
        runs << found;
    }
    return runs;
}

Outcome KeptPairs::makeRunFolder(const QDateTime& named)
{
    // Opened again here, just before the pair is moved: what stands under the name now is what
    // the commit will move the files into.
    if (Outcome opened = openKeepFolder(true); !opened.ok())
        return opened;
    quint64 highest = 0;
    for (const Found& run : findRuns())
        highest = std::max(highest, run.sequence.value_or(0));
    const QByteArray mark = QByteArray::number(highest + 1) + '\n';

    const QByteArray stamp = named.toString(QStringLiteral("yyyy-MM-dd HH.mm")).toLatin1();
    QByteArray name;
    for (int attempt = 1; attempt < 100 && name.isEmpty(); ++attempt) {
        const QByteArray candidate
            = attempt == 1 ? stamp : stamp + " (" + QByteArray::number(attempt) + ')';
        const SysResult<void> made = calls_.makeFolder(keep_.get(), candidate.constData(), 0755);
        if (made)
            name = candidate;
        else if (made.error() != EEXIST)
            return keepFailed(made.error());
    }
    if (name.isEmpty())
        return keepFailed(EEXIST);
    runName_ = name;

    auto undo = [this](int err) {
        dropRunFolderIfUnused();
        return keepFailed(err);
    };
    const SysResult<FileHandle> run = calls_.open(
        keep_.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!run)
        return undo(run.error());
    SysResult<FileHandle> file = calls_.open(
        run->get(), keptMarkName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!file)
        return undo(file.error());
    if (const SysResult<void> written = writeWhole(calls_, file->get(), mark); !written)
        return undo(written.error());
    if (const SysResult<void> synced = calls_.sync(file->get()); !synced)
        return undo(synced.error());
    if (const int err = file->close())
        return undo(err);
    // The mark's name, and the run's folder in the keep folder, reach the drive with the
    // commit, which flushes both folders before the folder the pair leaves (see syncFolders).
    runPath_ = keepName_ + '/' + name;
    return {};
}

void KeptPairs::dropRunFolderIfUnused()
{
    if (runName_.isEmpty() || !keep_.valid())
        return;
    const QByteArray name = std::exchange(runName_, {});
    runPath_.clear();
    const SysResult<FileHandle> run = openFolderIn(calls_, keep_.get(), name);
    if (!run)
        return;
    bool full = false;
    const QList<QByteArray> names = namesIn(calls_, run->get(), entryLimit, full);
    // A file moved in by the commit stays for the repair that puts it back.
    if (full || std::any_of(names.begin(), names.end(), [](const QByteArray& entry) {
            return entry != keptMarkName;
        }))
        return;
    if (!names.isEmpty() && !calls_.unlink(run->get(), keptMarkName))
        return;
    (void)calls_.unlink(keep_.get(), name.constData(), AT_REMOVEDIR);
}

bool KeptPairs::removeRun(const Found& run) const
{
    const SysResult<FileHandle> folder = openFolderIn(calls_, keep_.get(), run.name);
    if (!folder)
        return false;
    // The pair first and the mark last: a folder cut off on the way holds only the mark, and
    // the next run removes it.
    QList<QByteArray> order = run.entries;
    std::stable_partition(
        order.begin(), order.end(), [](const QByteArray& name) { return name != keptMarkName; });
    for (const QByteArray& name : std::as_const(order)) {
        const SysResult<void> removed = calls_.unlink(folder->get(), name.constData());
        if (!removed && removed.error() != ENOENT)
            return false;
    }
    return calls_.unlink(keep_.get(), run.name.constData(), AT_REMOVEDIR).ok();
}

void KeptPairs::prune()
{
    if (!keep_.valid() || runName_.isEmpty())
        return;
    QList<Found> counted;
    for (const Found& run : findRuns()) {
        if (run.name == runName_) {
            counted << run;
            continue;
        }
        // Left by a run that failed or was killed before it moved anything in.
        if (!run.hasPairFile) {
            if (run.onlyOurs)
                removeRun(run);
            continue;
        }
        // Without a mark of ours it is not known to be ours: it stays, and counts for nothing.
        if (run.sequence)
            counted << run;
    }
    std::sort(counted.begin(), counted.end(), [](const Found& a, const Found& b) {
        return std::pair(a.sequence.value_or(0), a.name)
            < std::pair(b.sequence.value_or(0), b.name);
    });
    for (qsizetype i = 0; i + count_ < counted.size(); ++i) {
        const Found& run = counted[i];
        if (run.name != runName_ && run.onlyOurs)
            removeRun(run);
    }
}

QList<KeptPairs::Found> KeptPairs::removableRuns() const
{
    QList<Found> runs;
    if (!keep_.valid())
        return runs;
    for (const Found& run : findRuns()) {
        if (run.name != runName_ && run.onlyOurs && run.hasPairFile && run.sequence)
            runs << run;
    }
    std::sort(runs.begin(), runs.end(), [](const Found& a, const Found& b) {
        return std::pair(a.sequence.value_or(0), a.name)
            < std::pair(b.sequence.value_or(0), b.name);
    });
    return runs;
}

qint64 KeptPairs::removableBytes() const
{
    qint64 bytes = 0;
    for (const Found& run : removableRuns())
        bytes += run.bytes;
    return bytes;
}

qint64 KeptPairs::makeRoom(qint64 bytes)
{
    qint64 freed = 0;
    for (const Found& run : removableRuns()) {
        if (freed >= bytes)
            break;
        if (removeRun(run))
            freed += run.bytes;
    }
    if (freed > 0)
        (void)syncFolder(calls_, keep_.get());
    return freed;
}

bool sameBytes(SystemCalls& calls, int firstFolder, const QByteArray& first, int secondFolder,
    const QByteArray& second)
{
    struct stat one { };
    struct stat two { };
    const FileHandle a = openPlainFile(calls, firstFolder, first, one);
    if (!a.valid())
        return false;
    const FileHandle b = openPlainFile(calls, secondFolder, second, two);
    if (!b.valid() || one.st_size != two.st_size)
        return false;
    constexpr qsizetype piece = qsizetype(256) << 10;
    QByteArray left(piece, Qt::Uninitialized);
    QByteArray right(piece, Qt::Uninitialized);
    bool same = true;
    for (off_t offset = 0; same && offset < one.st_size; offset += piece) {
        const qsizetype size = qsizetype(std::min<off_t>(piece, one.st_size - offset));
        same = readExactly(calls, a.get(), left.data(), size, offset)
            && readExactly(calls, b.get(), right.data(), size, offset)
            && std::memcmp(left.constData(), right.constData(), std::size_t(size)) == 0;
    }
    return same;
}

} // namespace km
