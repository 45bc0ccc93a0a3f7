#include "engine/lock/folder_lock.h"

#include "core/commit_record.h"
#include "engine/lock/lock_owner.h"
#include "engine/sys/sys.h"

#include <QList>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace km {

using namespace locks;

const char lockFileName[] = ".data.mdb.lock";

namespace {

// A lock line is short; anything longer is not one of ours.
constexpr qsizetype lockReadLimit = 1024;
// How long a lock file that cannot be read as a lock is watched before it counts as cut short.
constexpr int settleLooks = 10;
// The entries of a folder looked through for stale takeovers; a folder a user filled with more
// is not looked through further.
constexpr std::size_t takeoverLimit = 4096;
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

// The lock file, read without following a link or waiting on a pipe; fails with ENOENT when
// there is none, or the errno of another failure. What is longer than a lock line is cut at the
// limit, which makes it no lock.
SysResult<QByteArray> readLockFile(SystemCalls& calls, int folder)
{
    KM_TRY(QByteArray text, readSmallFile(calls, folder, lockFileName, lockReadLimit + 1));
    text.truncate(std::min(text.size(), lockReadLimit));
    return text;
}

// Writes a new lock file's line, flushed, and closes it.
SysResult<void> fillLockFile(SystemCalls& calls, FileHandle& file, const QByteArray& text)
{
    KM_TRY(writeWhole(calls, file.get(), text));
    if (const SysResult<void> synced = calls.sync(file.get());
        !synced && !isFlushUnsupported(synced.error()))
        return synced;
    if (const int err = file.close())
        return SysError { err };
    return {};
}

// Removes a file this run made under the given name, unless the name now leads to another one.
void removeMade(SystemCalls& calls, int folder, const char* name, const struct stat& made)
{
    const SysResult<struct stat> now = calls.statAt(folder, name, AT_SYMLINK_NOFOLLOW);
    if (!now || now->st_dev != made.st_dev || now->st_ino != made.st_ino)
        return;
    (void)calls.unlink(folder, name);
}

} // namespace

bool holdsCommitRecord(SystemCalls& calls, int folder)
{
    const SysResult<struct stat> found
        = calls.statAt(folder, commitRecordName, AT_SYMLINK_NOFOLLOW);
    return found || found.error() != ENOENT;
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
    // A fault inside the program while the lock is let go (a failed allocation reading the lock
    // file) must not end the program from a destructor: flock goes with the folder's descriptor,
    // and a lock file left behind names no live run (see dropLockFile).
    try {
        release();
    } catch (...) {
    }
}

int FolderLock::lockForWriting()
{
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked)
        return locked.error();
    return takeLockFile().error();
}

int FolderLock::lockForRepair()
{
    if (const SysResult<void> locked = takeFlock(Flock::Exclusive); !locked)
        return locked.error();
    // A change half made by a live run on another mount is that run's, not for a repair.
    if (const SysResult<QByteArray> found = judgeExisting(); !found && found.error() != ENOENT)
        return found.error();
    return holdsCommitRecord(*calls_, folder_) ? takeLockFile().error() : 0;
}

int FolderLock::lockForReading()
{
    if (const SysResult<void> locked = takeFlock(Flock::Shared); !locked)
        return locked.error();
    if (!flockUnsupported_) {
        dropLockFile();
    } else if (text_.isEmpty()) {
        // Without flock the lock file is the only lock there is, even where the run only reads.
        const SysResult<void> taken = takeLockFile();
        if (taken || !cannotMakeFiles(taken.error()))
            return taken.error();
    }
    if (!text_.isEmpty())
        return 0;
    const SysResult<QByteArray> found = judgeExisting();
    return found || found.error() == ENOENT ? 0 : found.error();
}

int FolderLock::checkStillHeld()
{
    if (text_.isEmpty())
        return 0;
    const SysResult<QByteArray> now = readLockFile(*calls_, folder_);
    if (now.error() == ENOENT)
        return EWOULDBLOCK;
    if (!now)
        return now.error();
    if (*now == text_)
        return 0;
    const std::optional<LockText> lock = parseLock(*now);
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
        (void)calls_->lock(folder_, LOCK_UN);
    flock_ = Flock::None;
}

SysResult<void> FolderLock::takeFlock(Flock mode)
{
    const int operation = (mode == Flock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const SysResult<void> locked = calls_->lock(folder_, operation);
    if (locked) {
        flock_ = mode;
        flockUnsupported_ = false;
        return {};
    }
    const int err = locked.error();
    if (isFlockUnsupported(err)) {
        // The lock file stands in for it.
        flockUnsupported_ = true;
        return {};
    }
    return SysError { err == EAGAIN ? EWOULDBLOCK : err };
}

SysResult<void> FolderLock::takeLockFile()
{
    if (!text_.isEmpty())
        return {};
    const QByteArray token = newToken();
    const QByteArray text = lockLine(ownLockOwner(), token);
    // Noted first, so that another run of this process never takes the new lock for a stale one;
    // forgotten however the taking fails, a fault inside the program too, so that a lock file it
    // left made names no live run and is taken over.
    noteToken(token);
    auto forget = qScopeGuard([&token] { forgetToken(token); });
    // A lock file that goes away while it is looked at is looked for again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SysResult<void> taken = createLockFile(text);
        if (taken.error() == EEXIST) {
            const SysResult<QByteArray> stale = judgeExisting();
            if (stale.error() == ENOENT)
                continue;
            if (stale)
                taken = replaceLockFile(text, token, *stale);
            else
                taken = SysError { stale.error() };
        }
        if (taken) {
            forget.dismiss();
            text_ = text;
            token_ = token;
            clearStaleTakeovers();
            return {};
        }
        return taken;
    }
    return SysError { EWOULDBLOCK };
}

SysResult<void> FolderLock::createLockFile(const QByteArray& text)
{
    KM_TRY(FileHandle file,
        calls_->open(
            folder_, lockFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    const SysResult<struct stat> made = calls_->stat(file.get());
    const SysResult<void> filled = fillLockFile(*calls_, file, text);
    if (!filled && made)
        removeMade(*calls_, folder_, lockFileName, *made);
    return filled;
}

// A stale lock file is replaced in one step: the new one is written under a name of its own and
// renamed over it, so that the folder never holds no lock at all or half of one. Two runs that
// take over the same stale lock at once can both rename; each reads the lock back, and only the
// one whose line is there goes on.
SysResult<void> FolderLock::replaceLockFile(
    const QByteArray& text, const QByteArray& token, const QByteArray& stale)
{
    const QByteArray temporary = QByteArray(lockFileName) + ".new-" + token;
    KM_TRY(FileHandle file,
        calls_->open(folder_, temporary.constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    const SysResult<struct stat> made = calls_->stat(file.get());
    auto giveUp = [&](int err) -> SysResult<void> {
        if (made)
            removeMade(*calls_, folder_, temporary.constData(), *made);
        return SysError { err };
    };
    if (const SysResult<void> filled = fillLockFile(*calls_, file, text); !filled)
        return giveUp(filled.error());
    // Only the lock that was judged stale is replaced, not one another run made since.
    if (const SysResult<QByteArray> now = readLockFile(*calls_, folder_); now) {
        if (*now != stale) {
            const std::optional<LockText> lock = parseLock(*now);
            if (lock && !isThisComputer(*lock, ownLockOwner()))
                holder_ = shownName(lock->host);
            return giveUp(EWOULDBLOCK);
        }
    } else if (now.error() != ENOENT) {
        return giveUp(now.error());
    }
    if (const SysResult<void> renamed
        = calls_->rename(folder_, temporary.constData(), folder_, lockFileName);
        !renamed)
        return giveUp(renamed.error());
    const SysResult<QByteArray> now = readLockFile(*calls_, folder_);
    if (!now)
        return SysError { now.error() == ENOENT ? EWOULDBLOCK : now.error() };
    if (*now != text)
        return SysError { EWOULDBLOCK };
    return {};
}

// Whether a lock file is there and whose: its text when it is stale (the text that was judged);
// fails with ENOENT when there is none, EWOULDBLOCK when a live run holds it, or the errno of
// another failure.
SysResult<QByteArray> FolderLock::judgeExisting()
{
    holder_.clear();
    const LockOwner self = ownLockOwner();
    for (int look = 0;; ++look) {
        KM_TRY(QByteArray seen, readLockFile(*calls_, folder_));
        const std::optional<LockText> lock = parseLock(seen);
        // A run writes its whole line the moment it makes the file; a lock that stays cut short
        // for a while has no run behind it.
        if ((lock && (lock->whole || isThisComputer(*lock, self))) || look == settleLooks) {
            if (!lock || judge(*lock, self) == Verdict::Stale)
                return seen;
            if (!isThisComputer(*lock, self))
                holder_ = shownName(lock->host);
            return SysError { EWOULDBLOCK };
        }
        std::this_thread::sleep_for(settleStep);
    }
}

// A run ended while it took over a stale lock leaves its new lock under its own name. Once this
// run holds the lock, such a file is removed when it is a whole lock line of a run that is gone;
// a file under that name that is anything else is not the program's, and is left.
void FolderLock::clearStaleTakeovers()
{
    const QByteArray prefix = QByteArray(lockFileName) + ".new-";
    const SysResult<std::vector<FolderEntry>> entries = calls_->readFolder(folder_, takeoverLimit);
    if (!entries)
        return;
    const LockOwner self = ownLockOwner();
    for (const FolderEntry& entry : *entries) {
        const QByteArray name = QByteArray::fromStdString(entry.name);
        if (!name.startsWith(prefix) || name.size() == prefix.size())
            continue;
        const SysResult<struct stat> found
            = calls_->statAt(folder_, name.constData(), AT_SYMLINK_NOFOLLOW);
        if (!found || !S_ISREG(found->st_mode))
            continue;
        const SysResult<QByteArray> text
            = readSmallFile(*calls_, folder_, name.constData(), lockReadLimit + 1);
        if (!text || text->size() > lockReadLimit)
            continue;
        const std::optional<LockText> lock = parseLock(*text);
        if (!lock || !lock->whole || name != prefix + lock->run
            || judge(*lock, self) != Verdict::Stale)
            continue;
        removeMade(*calls_, folder_, name.constData(), *found);
    }
}

void FolderLock::dropLockFile()
{
    if (text_.isEmpty())
        return;
    // Forgotten however this ends: a lock file that a fault inside the program left behind then
    // names no live run, and the next run takes it over.
    const auto forget = qScopeGuard([this] {
        forgetToken(token_);
        text_.clear();
        token_.clear();
    });
    if (const SysResult<QByteArray> now = readLockFile(*calls_, folder_); now && *now == text_)
        (void)calls_->unlink(folder_, lockFileName);
}

} // namespace km
