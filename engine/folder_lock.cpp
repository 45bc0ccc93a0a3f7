#include "engine/folder_lock.h"

#include "engine/file_handle.h"
#include "engine/lock_owner.h"
#include "engine/small_file.h"
#include "engine/staging_folder.h"

#include <QList>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace km {

using namespace locks;

const char lockFileName[] = ".data.mdb.lock";

namespace {

// A lock line is short; anything longer is not one of ours.
constexpr qsizetype lockReadLimit = 1024;
// How long a lock file that cannot be read as a lock is watched before it counts as cut short.
constexpr int settleLooks = 10;
constexpr std::chrono::milliseconds settleStep { 100 };

bool isFlockUnsupported(int err)
{
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Where no file can be made at all: no run can write there either.
bool cannotMakeFiles(int err)
{
    return err == EROFS || err == EACCES || err == EPERM;
}

// The lock file, read without following a link or waiting on a pipe: 0, ENOENT when there is
// none, or the errno of the failure. What is longer than a lock line is cut at the limit, which
// makes it no lock.
int readLockFile(SystemCalls& calls, int folder, QByteArray& text)
{
    int err = 0;
    text = readSmallFile(calls, folder, lockFileName, lockReadLimit + 1, err);
    text.truncate(std::min(text.size(), lockReadLimit));
    return err;
}

// Writes a new lock file's line, flushed, and closes it: 0 or the errno of the failure.
int fillLockFile(SystemCalls& calls, FileHandle& fd, const QByteArray& text)
{
    qsizetype written = 0;
    while (written < text.size()) {
        const ssize_t n
            = calls.write(fd.get(), text.constData() + written, std::size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        written += n;
    }
    if (calls.sync(fd.get()) != 0 && !isFlushUnsupported(errno))
        return errno;
    return fd.close();
}

// Removes a file this run made under the given name, unless the name now leads to another one.
void removeMade(SystemCalls& calls, int folder, const char* name, const struct stat& made)
{
    struct stat now { };
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != made.st_dev
        || now.st_ino != made.st_ino)
        return;
    calls.unlink(folder, name);
}

} // namespace

bool holdsCommitRecord(int folder)
{
    struct stat info { };
    return ::fstatat(folder, commitRecordName, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

FolderLock::FolderLock(SystemCalls& calls, int folder)
    : calls_(&calls)
    , folder_(folder)
{
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : calls_(std::exchange(other.calls_, nullptr))
    , folder_(std::exchange(other.folder_, -1))
    , flock_(std::exchange(other.flock_, Flock::None))
    , flockUnsupported_(other.flockUnsupported_)
    , text_(std::exchange(other.text_, {}))
    , token_(std::exchange(other.token_, {}))
    , holder_(std::move(other.holder_))
{
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        release();
        calls_ = std::exchange(other.calls_, nullptr);
        folder_ = std::exchange(other.folder_, -1);
        flock_ = std::exchange(other.flock_, Flock::None);
        flockUnsupported_ = other.flockUnsupported_;
        text_ = std::exchange(other.text_, {});
        token_ = std::exchange(other.token_, {});
        holder_ = std::move(other.holder_);
    }
    return *this;
}

FolderLock::~FolderLock()
{
    release();
}

int FolderLock::lockForWriting()
{
    if (const int err = takeFlock(Flock::Exclusive))
        return err;
    return takeLockFile();
}

int FolderLock::lockForRepair()
{
    if (const int err = takeFlock(Flock::Exclusive))
        return err;
    // A change half made by a live run on another mount is that run's, not for a repair.
    QByteArray seen;
    const int found = judgeExisting(seen);
    if (found == EWOULDBLOCK || (found != 0 && found != ENOENT))
        return found;
    return holdsCommitRecord(folder_) ? takeLockFile() : 0;
}

int FolderLock::lockForReading()
{
    if (const int err = takeFlock(Flock::Shared))
        return err;
    if (!flockUnsupported_) {
        dropLockFile();
    } else if (text_.isEmpty()) {
        // Without flock the lock file is the only lock there is, even where the run only reads.
        const int err = takeLockFile();
        if (err == 0 || !cannotMakeFiles(err))
            return err;
    }
    if (!text_.isEmpty())
        return 0;
    QByteArray seen;
    const int found = judgeExisting(seen);
    return found == ENOENT ? 0 : found;
}

int FolderLock::checkStillHeld()
{
    if (text_.isEmpty())
        return 0;
    QByteArray now;
    const int err = readLockFile(*calls_, folder_, now);
    if (err == ENOENT)
        return EWOULDBLOCK;
    if (err != 0)
        return err;
    if (now == text_)
        return 0;
    const std::optional<LockText> lock = parseLock(now);
    if (lock && !isThisComputer(*lock, ownLockOwner()))
        holder_ = shownName(lock->host);
    return EWOULDBLOCK;
}

void FolderLock::release()
{
    if (!calls_)
        return;
    dropLockFile();
    if (flock_ != Flock::None)
        calls_->lock(folder_, LOCK_UN);
    flock_ = Flock::None;
}

int FolderLock::takeFlock(Flock mode)
{
    const int operation = (mode == Flock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (calls_->lock(folder_, operation) == 0) {
        flock_ = mode;
        flockUnsupported_ = false;
        return 0;
    }
    const int err = errno;
    if (isFlockUnsupported(err)) {
        // The lock file stands in for it.
        flockUnsupported_ = true;
        return 0;
    }
    return err == EAGAIN ? EWOULDBLOCK : err;
}

int FolderLock::takeLockFile()
{
    if (!text_.isEmpty())
        return 0;
    const QByteArray token = newToken();
    const QByteArray text = lockLine(ownLockOwner(), token);
    // Noted first, so that another run of this process never takes the new lock for a stale one.
    noteToken(token);
    // A lock file that goes away while it is looked at is looked for again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int err = createLockFile(text);
        if (err == EEXIST) {
            QByteArray stale;
            err = judgeExisting(stale);
            if (err == ENOENT)
                continue;
            if (err == 0)
                err = replaceLockFile(text, token, stale);
        }
        if (err == 0) {
            text_ = text;
            token_ = token;
            return 0;
        }
        forgetToken(token);
        return err;
    }
    forgetToken(token);
    return EWOULDBLOCK;
}

int FolderLock::createLockFile(const QByteArray& text)
{
    FileHandle fd(calls_->openAt(
        folder_, lockFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return errno;
    struct stat made { };
    const bool known = ::fstat(fd.get(), &made) == 0;
    const int err = fillLockFile(*calls_, fd, text);
    if (err != 0 && known)
        removeMade(*calls_, folder_, lockFileName, made);
    return err;
}

// A stale lock file is replaced in one step: the new one is written under a name of its own and
// renamed over it, so that the folder never holds no lock at all or half of one. Two runs that
// take over the same stale lock at once can both rename; each reads the lock back, and only the
// one whose line is there goes on.
int FolderLock::replaceLockFile(
    const QByteArray& text, const QByteArray& token, const QByteArray& stale)
{
    const QByteArray temporary = QByteArray(lockFileName) + ".new-" + token;
    FileHandle fd(calls_->openAt(folder_, temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return errno;
    struct stat made { };
    const bool known = ::fstat(fd.get(), &made) == 0;
    auto giveUp = [&](int err) {
        if (known)
            removeMade(*calls_, folder_, temporary.constData(), made);
        return err;
    };
    if (const int err = fillLockFile(*calls_, fd, text))
        return giveUp(err);
    // Only the lock that was judged stale is replaced, not one another run made since.
    QByteArray now;
    int err = readLockFile(*calls_, folder_, now);
    if (err != 0 && err != ENOENT)
        return giveUp(err);
    if (err == 0 && now != stale) {
        const std::optional<LockText> lock = parseLock(now);
        if (lock && !isThisComputer(*lock, ownLockOwner()))
            holder_ = shownName(lock->host);
        return giveUp(EWOULDBLOCK);
    }
    if (calls_->rename(folder_, temporary.constData(), folder_, lockFileName) != 0)
        return giveUp(errno);
    err = readLockFile(*calls_, folder_, now);
    if (err != 0)
        return err == ENOENT ? EWOULDBLOCK : err;
    return now == text ? 0 : EWOULDBLOCK;
}

// Whether a lock file is there and whose: 0 when it is stale (seen is what was judged),
// ENOENT when there is none, EWOULDBLOCK when a live run holds it, or the errno of a failure.
int FolderLock::judgeExisting(QByteArray& seen)
{
    holder_.clear();
    const LockOwner self = ownLockOwner();
    for (int look = 0;; ++look) {
        if (const int err = readLockFile(*calls_, folder_, seen))
            return err;
        const std::optional<LockText> lock = parseLock(seen);
        // A run writes its whole line the moment it makes the file; a lock that stays cut short
        // for a while has no run behind it.
        if ((lock && (lock->whole || isThisComputer(*lock, self))) || look == settleLooks) {
            if (!lock || judge(*lock, self) == Verdict::Stale)
                return 0;
            if (!isThisComputer(*lock, self))
                holder_ = shownName(lock->host);
            return EWOULDBLOCK;
        }
        std::this_thread::sleep_for(settleStep);
    }
}

void FolderLock::dropLockFile()
{
    if (text_.isEmpty())
        return;
    QByteArray now;
    if (readLockFile(*calls_, folder_, now) == 0 && now == text_)
        calls_->unlink(folder_, lockFileName);
    forgetToken(token_);
    text_.clear();
    token_.clear();
}

} // namespace km
