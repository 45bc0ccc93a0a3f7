#pragma once

// The lock file's own steps, which taking, refreshing and dropping a lock share: reading it as
// anything found on a drive is read, its time, what stands under its name, writing a new one,
// removing one this run made, and the thread that keeps a run's lock fresh. Internal to the lock
// wing.

#include "core/copy_failure.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QDateTime>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace km::lockfile {

// A lock line is short; anything longer is not one of ours.
inline constexpr qsizetype lockReadLimit = 1024;
// How long a lock file that cannot be read as a lock is watched before it counts as cut short.
inline constexpr int settleLooks = 10;
// The entries of a folder looked through for stale takeovers; a folder a user filled with more
// is not looked through further.
inline constexpr std::size_t takeoverLimit = 4096;
inline constexpr std::chrono::milliseconds settleStep { 100 };

// The lock file, read without following a link or waiting on a pipe; fails with ENOENT when
// there is none, or the errno of another failure. What is longer than a lock line is cut at the
// limit, which makes it no lock. Where info is given, it takes the file read, as its descriptor
// tells it.
SysResult<QByteArray> readLockFile(SystemCalls& calls, int folder, struct stat* info = nullptr);

QDateTime modifiedAt(const struct stat& info);

std::optional<EntryKind> entryKindOf(mode_t mode);

// Touches the lock file when it is still this run's. It is opened by its name (only when it is a
// plain file: a pipe put there is never opened), read through that descriptor, and touched through
// the same one only when it holds the run's own line, so that a lock another run took over, or
// anyone else's file, is never touched.
void touchLockFile(SystemCalls& calls, int folder, const QByteArray& text);

// Writes a new lock file's line, flushed, and closes it.
SysResult<void> fillLockFile(SystemCalls& calls, FileHandle& file, const QByteArray& text);

// Removes a file this run made under the given name, unless the name now leads to another one.
void removeMade(SystemCalls& calls, int folder, const char* name, const struct stat& made);

// How long releasing a lock waits for a refresh under way: it holds the lock file open, which
// some FUSE drives keep under a hidden name when it is removed meanwhile.
inline constexpr std::chrono::milliseconds refreshWait { 1000 };

} // namespace km::lockfile

namespace km {

// Touches a run's lock file at each interval, on a thread of its own: a drive that stops
// answering holds up only that thread, never the run or the window. It holds a descriptor of the
// folder of its own, so that a touch still under way when the run has ended (the drive did not
// answer) never reaches another folder.
class LockRefresher {
public:
    LockRefresher(
        SystemCalls& calls, FileHandle folder, QByteArray text, std::chrono::milliseconds every)
        : state_(std::make_shared<State>())
    {
        thread_ = std::thread([state = state_, calls = &calls, folder = std::move(folder),
                                  text = std::move(text), every] {
            std::unique_lock guard(state->mutex);
            while (!state->changed.wait_for(guard, every, [&] { return state->stop; })) {
                state->touching = true;
                guard.unlock();
                lockfile::touchLockFile(*calls, folder.get(), text);
                guard.lock();
                state->touching = false;
                state->changed.notify_all();
            }
        });
    }
    LockRefresher(const LockRefresher&) = delete;
    LockRefresher& operator=(const LockRefresher&) = delete;

    // No touch begins once this returns. One under way is waited for a moment, with a limit;
    // past it the thread is left to end on its own when its call returns.
    ~LockRefresher()
    {
        std::unique_lock guard(state_->mutex);
        state_->stop = true;
        state_->changed.notify_all();
        if (state_->changed.wait_for(
                guard, lockfile::refreshWait, [&] { return !state_->touching; })) {
            guard.unlock();
            thread_.join();
        } else {
            guard.unlock();
            thread_.detach();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        bool touching = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace km
