#include "engine/kept_pairs.h"

#include "engine/small_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// The pairs of the last three runs that kept one are never removed.
constexpr int keptRuns = 3;
// A mark holds a number and a line end; anything longer is not one of ours.
constexpr qsizetype markLimit = 64;
// Up to 15 digits: one more is always a number the next mark can hold.
constexpr qsizetype sequenceDigits = 15;
// A folder of ours holds the pair and the mark; one that holds more is the user's, and is not
// listed further.
constexpr int entryLimit = 64;

// The names in an open folder, without "." and "..", up to limit of them; full is set when
// there were more.
QList<QByteArray> namesIn(int folder, int limit, bool& full)
{
    QList<QByteArray> names;
    full = false;
    const int copy = ::dup(folder);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    // The copy shares its position with the folder it was made from, which may have been
    // listed before.
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name == "." || name == "..")
            continue;
        if (names.size() >= limit) {
            full = true;
            break;
        }
        names << name;
    }
    ::closedir(dir);
    return names;
}

// Reads into data exactly size bytes from offset; false when the file ends first or fails.
bool readExactly(int fd, char* data, qsizetype size, off_t offset)
{
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, std::size_t(size - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// A regular file in a folder, opened without following a link; an invalid handle otherwise.
FileHandle openPlainFile(int folder, const QByteArray& name, struct stat& info)
{
    FileHandle fd(::openat(
        folder, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileHandle();
    return fd;
}

// The sequence a mark holds. A mark is read like anything else found on a drive: a bounded
// read, and blanks around the number allowed; anything else is no sequence.
std::optional<quint64> readMark(int run, bool& plain)
{
    int err = 0;
    const QByteArray text
        = readSmallFile(systemCalls(), run, keptMarkName, markLimit + 1, err);
    plain = err == 0 && text.size() <= markLimit;
    const QByteArray number = text.trimmed();
    if (!plain || number.isEmpty() || number.size() > sequenceDigits
        || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return number.toULongLong();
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
};

KeptPairs::KeptPairs(
    SystemCalls& calls, int folder, dev_t device, QByteArray keepName, QList<QByteArray> pairNames)
    : calls_(calls)
    , folder_(folder)
    , device_(device)
    , keepName_(std::move(keepName))
    , pairNames_(std::move(pairNames))
{
}

std::optional<KeepFault> KeptPairs::check()
{
    return openKeepFolder(false);
}

std::optional<KeepFault> KeptPairs::openKeepFolder(bool make)
{
    keep_ = FileHandle();
    // Twice at most: once more after making the folder that was not there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        FileHandle keep(calls_.openAt(folder_, keepName_.constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (keep.valid()) {
            struct stat keepInfo { };
            if (::fstat(keep.get(), &keepInfo) != 0)
                return KeepFault { std::nullopt, errno };
            if (!S_ISDIR(keepInfo.st_mode))
                return KeepFault { KeepFolderProblem::NotAFolder, 0 };
            if (keepInfo.st_dev != device_)
                return KeepFault { KeepFolderProblem::OtherDrive, 0 };
            keep_ = std::move(keep);
            return std::nullopt;
        }
        const int err = errno;
        if (err == ENOENT) {
            if (!make)
                return std::nullopt;
            if (calls_.makeFolder(folder_, keepName_.constData(), 0755) != 0 && errno != EEXIST)
                return KeepFault { std::nullopt, errno };
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            return KeepFault { std::nullopt, err };
        struct stat info { };
        if (::fstatat(folder_, keepName_.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return KeepFault { std::nullopt, errno };
        if (S_ISLNK(info.st_mode))
            return KeepFault { KeepFolderProblem::Link, 0 };
        if (!S_ISDIR(info.st_mode))
            return KeepFault { KeepFolderProblem::NotAFolder, 0 };
        return KeepFault { std::nullopt, err };
    }
    return KeepFault { std::nullopt, ENOENT };
}

QList<KeptPairs::Found> KeptPairs::findRuns() const
{
    QList<Found> runs;
    bool full = false;
    // The keep folder is the program's, but a user may put anything in it; only the names a
    // run gives its folder are looked into.
    for (const QByteArray& name : namesIn(keep_.get(), 100000, full)) {
        if (!isKeptRunName(name))
            continue;
        const FileHandle run(::openat(keep_.get(), name.constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!run.valid())
            continue;
        Found found;
        found.name = name;
        found.entries = namesIn(run.get(), entryLimit, full);
        found.onlyOurs = !full;
        for (const QByteArray& entry : std::as_const(found.entries)) {
            if (entry == keptMarkName) {
                bool plain = false;
                found.sequence = readMark(run.get(), plain);
                found.onlyOurs = found.onlyOurs && plain;
                continue;
            }
            struct stat info { };
            const bool pairFile = pairNames_.contains(entry)
                && ::fstatat(run.get(), entry.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(info.st_mode);
            found.hasPairFile = found.hasPairFile || pairFile;
            found.onlyOurs = found.onlyOurs && pairFile;
        }
        runs << found;
    }
    return runs;
}

std::optional<KeepFault> KeptPairs::makeRunFolder(const QDateTime& now)
{
    // Opened again here, just before the pair is moved: what stands under the name now is what
    // the commit will move the files into.
    if (std::optional<KeepFault> fault = openKeepFolder(true))
        return fault;
    quint64 highest = 0;
    for (const Found& run : findRuns())
        highest = std::max(highest, run.sequence.value_or(0));
    const QByteArray mark = QByteArray::number(highest + 1) + '\n';

    const QByteArray stamp = now.toString(QStringLiteral("yyyy-MM-dd HH.mm")).toLatin1();
    QByteArray name;
    for (int attempt = 1; attempt < 100 && name.isEmpty(); ++attempt) {
        const QByteArray candidate
            = attempt == 1 ? stamp : stamp + " (" + QByteArray::number(attempt) + ')';
        if (calls_.makeFolder(keep_.get(), candidate.constData(), 0755) == 0)
            name = candidate;
        else if (errno != EEXIST)
            return KeepFault { std::nullopt, errno };
    }
    if (name.isEmpty())
        return KeepFault { std::nullopt, EEXIST };
    runName_ = name;

    auto undo = [this](int err) {
        dropRunFolderIfUnused();
        return KeepFault { std::nullopt, err };
    };
    const FileHandle run(calls_.openAt(
        keep_.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run.valid())
        return undo(errno);
    FileHandle file(calls_.openAt(
        run.get(), keptMarkName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid())
        return undo(errno);
    qsizetype written = 0;
    while (written < mark.size()) {
        const ssize_t n = calls_.write(
            file.get(), mark.constData() + written, std::size_t(mark.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return undo(n < 0 ? errno : ENOSPC);
        written += n;
    }
    if (calls_.sync(file.get()) != 0)
        return undo(errno);
    if (const int err = file.close())
        return undo(err);
    // The mark, and the run's folder in the keep folder, are on the drive before the commit
    // moves anything into it.
    if (const int err = syncFolder(calls_, run.get()))
        return undo(err);
    if (const int err = syncFolder(calls_, keep_.get()))
        return undo(err);
    runPath_ = keepName_ + '/' + name;
    return std::nullopt;
}

void KeptPairs::dropRunFolderIfUnused()
{
    if (runName_.isEmpty() || !keep_.valid())
        return;
    const QByteArray name = std::exchange(runName_, {});
    runPath_.clear();
    const FileHandle run(::openat(keep_.get(), name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!run.valid())
        return;
    bool full = false;
    const QList<QByteArray> names = namesIn(run.get(), entryLimit, full);
    // A file moved in by the commit stays for the repair that puts it back.
    if (full || std::any_of(names.begin(), names.end(), [](const QByteArray& entry) {
            return entry != keptMarkName;
        }))
        return;
    if (!names.isEmpty() && calls_.unlink(run.get(), keptMarkName) != 0)
        return;
    ::unlinkat(keep_.get(), name.constData(), AT_REMOVEDIR);
}

bool KeptPairs::removeRun(const Found& run) const
{
    const FileHandle folder(::openat(keep_.get(), run.name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!folder.valid())
        return false;
    // The pair first and the mark last: a folder cut off on the way holds only the mark, and
    // the next run removes it.
    QList<QByteArray> order = run.entries;
    std::stable_partition(
        order.begin(), order.end(), [](const QByteArray& name) { return name != keptMarkName; });
    for (const QByteArray& name : std::as_const(order)) {
        if (calls_.unlink(folder.get(), name.constData()) != 0 && errno != ENOENT)
            return false;
    }
    return ::unlinkat(keep_.get(), run.name.constData(), AT_REMOVEDIR) == 0;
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
    for (qsizetype i = 0; i + keptRuns < counted.size(); ++i) {
        const Found& run = counted[i];
        if (run.name != runName_ && run.onlyOurs)
            removeRun(run);
    }
}

bool sameBytes(int firstFolder, const QByteArray& first, int secondFolder, const QByteArray& second)
{
    struct stat one { };
    struct stat two { };
    const FileHandle a = openPlainFile(firstFolder, first, one);
    if (!a.valid())
        return false;
    const FileHandle b = openPlainFile(secondFolder, second, two);
    if (!b.valid() || one.st_size != two.st_size)
        return false;
    constexpr qsizetype piece = qsizetype(256) << 10;
    QByteArray left(piece, Qt::Uninitialized);
    QByteArray right(piece, Qt::Uninitialized);
    bool same = true;
    for (off_t offset = 0; same && offset < one.st_size; offset += piece) {
        const qsizetype size = qsizetype(std::min<off_t>(piece, one.st_size - offset));
        same = readExactly(a.get(), left.data(), size, offset)
            && readExactly(b.get(), right.data(), size, offset)
            && std::memcmp(left.constData(), right.constData(), std::size_t(size)) == 0;
    }
    // The second is the new copy, which was not in the cache before it was read here.
    ::posix_fadvise(b.get(), 0, 0, POSIX_FADV_DONTNEED);
    return same;
}

} // namespace km
