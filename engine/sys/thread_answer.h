#pragma once

// The one way the programs put work on a thread of its own that is waited for within a limit.
// Work that asks a drive something (a probe, the start-up repair of the working folder, the
// read-back of a copy) or the kernel's tables of other processes (the open-file check's readers)
// runs so, because a drive that stopped answering (a network share whose server is gone, a FUSE
// drive whose daemon is stopped) blocks the call for ever, and a process's tables can be held
// for as long. The thread and whoever waits share the answer, so a late thread is left to finish
// on its own and its answer is still there for whoever asks it then. The thread catches whatever
// escapes the work (a failed allocation): the answer then holds that fault instead of a value,
// and nothing ends the program.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace km {

template <typename T> class ThreadAnswer {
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
using ThreadAnswerEnded = std::function<void(const std::shared_ptr<ThreadAnswer<T>>&)>;

namespace threads {

// Calls ended, where one is given, with the answer; what ended does is its own, and nothing of
// it is thrown on.
template <typename T>
void tell(const ThreadAnswerEnded<T>& ended, const std::shared_ptr<ThreadAnswer<T>>& answer)
{
    if (!ended)
        return;
    try {
        ended(answer);
    } catch (...) {
    }
}

} // namespace threads

// Starts work on a thread of its own, which then ends the answer with what the work returned or
// threw and calls ended (where one is given) with it, on that thread. Where no thread can be had
// now, nothing is started and what starting it threw is returned (none when it started).
template <typename T>
std::exception_ptr startOnThread(const std::shared_ptr<ThreadAnswer<T>>& answer,
    std::function<T()> work, ThreadAnswerEnded<T> ended = {})
{
    try {
        // The thread owns copies of all it uses, so it may outlive this call and every waiter.
        std::thread([answer, work = std::move(work), ended] {
            std::optional<T> value;
            std::exception_ptr fault;
            try {
                value = work();
            } catch (...) {
                fault = std::current_exception();
            }
            answer->end(std::move(value), fault);
            threads::tell(ended, answer);
        }).detach();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// As startOnThread; where no thread can be started the answer ends at once with that fault, and
// ended is called on this thread.
template <typename T>
std::shared_ptr<ThreadAnswer<T>> askOnThread(
    std::function<T()> work, ThreadAnswerEnded<T> ended = {})
{
    auto answer = std::make_shared<ThreadAnswer<T>>();
    if (const std::exception_ptr fault = startOnThread<T>(answer, std::move(work), ended)) {
        answer->end(std::nullopt, fault);
        threads::tell(ended, answer);
    }
    return answer;
}

} // namespace km
