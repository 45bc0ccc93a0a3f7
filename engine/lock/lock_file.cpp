// Taking over, writing and dropping the lock file beside a run's flock: the half of FolderLock
// that works on the file itself.
#include "engine/lock/folder_lock.h"
#include "engine/lock/lock_file_steps.h"

#include "core/commit_record.h"
#include "core/file_system_kinds.h"
#include "engine/lock/lock_owner.h"
#include "engine/sys/sys.h"
#include <QList>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace km {

using namespace locks;

namespace lockfile {

SysResult<QByteArray> readLockFile(SystemCalls& calls, int folder, struct stat* info)
{
    KM_TRY(QByteArray text, readSmallFile(calls, folder, lockFileName, lockReadLimit + 1, info));
    text.truncate(std::min(text.size(), lockReadLimit));
    return text;
}

QDateTime modifiedAt(const struct stat& info)
{
    return QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec);
}

std::optional<EntryKind> entryKindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISFIFO(mode))
        return EntryKind::Pipe;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return EntryKind::Device;
    if (S_ISSOCK(mode))
        return EntryKind::Socket;
    return std::nullopt;
}

void touchLockFile(SystemCalls& calls, int folder, const QByteArray& text)
{
    const SysResult<struct stat> standing = calls.statAt(folder, lockFileName, AT_SYMLINK_NOFOLLOW);
    if (!standing || !S_ISREG(standing->st_mode))
        return;
    const SysResult<FileHandle> file = calls.open(
        folder, lockFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file)
        return;
    const SysResult<struct stat> info = calls.stat(file->get());
    if (!info || !S_ISREG(info->st_mode))
        return;
    const SysResult<QByteArray> seen = readOpenSmallFile(calls, file->get(), text.size() + 1);
    if (!seen || *seen != text)
        return;
    const struct timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
    (void)calls.setTimes(file->get(), now);
}

// The lock file is not flushed. What it guards ends with the power: a lock file that a power cut
// leaves whole names a run that is gone, and one it leaves empty or cut short is taken over once
// it has stayed so for a moment (see judgeExisting), so whatever of it reaches the drive, the
// next run goes on. Another computer sharing the folder reads the lock from the file server,
// which has it once it is written and closed, flushed or not.
SysResult<void> fillLockFile(SystemCalls& calls, FileHandle& file, const QByteArray& text)
{
    KM_TRY(writeWhole(calls, file.get(), text));
    if (const int err = file.close())
        return SysError { err };
    return {};
}

void removeMade(SystemCalls& calls, int folder, const char* name, const struct stat& made)
{
    const SysResult<struct stat> now = calls.statAt(folder, name, AT_SYMLINK_NOFOLLOW);
    if (!now || now->st_dev != made.st_dev || now->st_ino != made.st_ino)
        return;
    (void)calls.unlink(folder, name);
}

} // namespace lockfile

using namespace lockfile;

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
        bool replaced = false;
        if (taken.error() == EEXIST) {
            const SysResult<QByteArray> stale = judgeExisting();
            if (stale.error() == ENOENT)
                continue;
            replaced = stale.ok();
            if (stale)
                taken = replaceLockFile(text, token, *stale);
            else
                taken = SysError { stale.error() };
        }
        if (taken) {
            forget.dismiss();
            text_ = text;
            token_ = token;
            if (replaced && staleFound_)
                takenOver_ = std::exchange(staleFound_, std::nullopt);
            // A lock that cannot be refreshed (no descriptor left for the thread that would)
            // is still the run's; it only goes stale sooner to another computer.
            if (SysResult<FileHandle> folder = calls_->duplicate(folder_); folder)
                refresher_ = std::make_unique<LockRefresher>(
                    *calls_, std::move(folder).value(), text, refreshEvery_);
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
    struct stat info { };
    if (const SysResult<QByteArray> now = readLockFile(*calls_, folder_, &info); now) {
        if (*now != stale) {
            const std::optional<LockText> lock = parseLock(*now);
            if (lock && !isThisComputer(*lock, ownLockOwner())) {
                holder_ = shownName(lock->host);
                holderRefreshed_ = modifiedAt(info);
            }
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
// fails with ENOENT when there is none, EWOULDBLOCK when a live run holds it, EEXIST when
// something that is not a plain file stands under its name (nameTaken_ says what), or the errno
// of another failure. What stands there is looked at before it is opened: a pipe is never opened
// and a link never followed.
SysResult<QByteArray> FolderLock::judgeExisting()
{
    holder_.clear();
    holderRefreshed_ = {};
    nameTaken_.reset();
    staleFound_.reset();
    const LockOwner self = ownLockOwner();
    for (int look = 0;; ++look) {
        KM_TRY(
            const struct stat standing, calls_->statAt(folder_, lockFileName, AT_SYMLINK_NOFOLLOW));
        if (const std::optional<EntryKind> kind = entryKindOf(standing.st_mode)) {
            NameTaken taken { *kind, {} };
            if (*kind == EntryKind::Link) {
                if (const SysResult<std::string> target = calls_->readLink(folder_, lockFileName))
                    taken.linkTarget = QString::fromLocal8Bit(*target);
            }
            nameTaken_ = taken;
            return SysError { EEXIST };
        }
        struct stat info { };
        SysResult<QByteArray> read = readLockFile(*calls_, folder_, &info);
        // Put there in place of the file looked at: looked at again.
        if (!read && (read.error() == EISDIR || read.error() == ELOOP) && look < settleLooks)
            continue;
        KM_TRY(QByteArray seen, std::move(read));
        const std::optional<LockText> lock = parseLock(seen);
        // A run writes its whole line the moment it makes the file; a lock that stays cut short
        // for a while has no run behind it.
        if ((lock && (lock->whole || isThisComputer(*lock, self))) || look == settleLooks) {
            const qint64 untouched
                = QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtim.tv_sec);
            if (!lock || judge(*lock, self, untouched) == Verdict::Stale) {
                if (lock && lock->whole && !isThisComputer(*lock, self))
                    staleFound_ = Takeover { shownName(lock->host), modifiedAt(info) };
                return seen;
            }
            if (!isThisComputer(*lock, self)) {
                holder_ = shownName(lock->host);
                holderRefreshed_ = modifiedAt(info);
            }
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
        struct stat info { };
        const SysResult<QByteArray> text
            = readSmallFile(*calls_, folder_, name.constData(), lockReadLimit + 1, &info);
        if (!text || text->size() > lockReadLimit)
            continue;
        const std::optional<LockText> lock = parseLock(*text);
        const qint64 untouched = QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtim.tv_sec);
        if (!lock || !lock->whole || name != prefix + lock->run
            || judge(*lock, self, untouched) != Verdict::Stale)
            continue;
        removeMade(*calls_, folder_, name.constData(), *found);
    }
}

void FolderLock::dropLockFile()
{
    // No refresh touches the file once it is let go.
    refresher_.reset();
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
