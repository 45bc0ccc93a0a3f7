#pragma once

// Work that asks a drive something (a probe, the start-up repair of the working folder) runs on
// a thread of its own and is waited for at most a time limit, because a drive that stopped
// answering (a network share whose server is gone, a FUSE drive whose daemon is stopped) blocks
// the call for ever. The thread and whoever waits share the answer, so a late thread is left to
// finish on its own and its answer is still there for whoever asks it then. The thread catches
// whatever escapes the work (a failed allocation): the answer then holds that fault instead of a
// value, and nothing ends the program.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace km {

template <typename T> class DriveAnswer {
public:
    // Waits until the work has ended or the limit has passed, calling meanwhile (where one is
    // given) every few milliseconds; whether the work has ended.
    bool waitFor(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!ended_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            const auto step = std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(20));
            if (done_.wait_for(lock, step, [this] { return ended_; }))
                break;
            if (meanwhile) {
                lock.unlock();
                meanwhile();
                lock.lock();
            }
        }
        return true;
    }

    // Once the work has ended: what it returned, none when it threw.
    std::optional<T> value() const
    {
        const std::lock_guard lock(mutex_);
        return value_;
    }

    // Once the work has ended: what it threw, if anything.
    std::exception_ptr fault() const
    {
        const std::lock_guard lock(mutex_);
        return fault_;
    }

    void end(std::optional<T> value, std::exception_ptr fault)
    {
        const std::lock_guard lock(mutex_);
        value_ = std::move(value);
        fault_ = std::move(fault);
        ended_ = true;
        done_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::optional<T> value_;
    std::exception_ptr fault_;
};

template <typename T>
using DriveAnswerEnded = std::function<void(const std::shared_ptr<DriveAnswer<T>>&)>;

// Starts work on a thread of its own, which then calls ended (where one is given) with the
// answer, on that thread. Where no thread can be started the answer ends at once with that
// fault, and ended is called on this one.
template <typename T>
std::shared_ptr<DriveAnswer<T>> askOnThread(std::function<T()> work, DriveAnswerEnded<T> ended = {})
{
    auto answer = std::make_shared<DriveAnswer<T>>();
    const auto tell
        = [](const DriveAnswerEnded<T>& told, const std::shared_ptr<DriveAnswer<T>>& what) {
              if (!told)
                  return;
              try {
                  told(what);
              } catch (...) {
                  // What ended does is its own; nothing of it is thrown through the thread.
              }
          };
    try {
        // The thread owns copies of all it uses, so it may outlive this call and every waiter.
        std::thread([answer, work = std::move(work), ended, tell] {
            std::optional<T> value;
            std::exception_ptr fault;
            try {
                value = work();
            } catch (...) {
                fault = std::current_exception();
            }
            answer->end(std::move(value), fault);
            tell(ended, answer);
        }).detach();
    } catch (...) {
        answer->end(std::nullopt, std::current_exception());
        tell(ended, answer);
    }
    return answer;
}

} // namespace km
