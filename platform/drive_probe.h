#pragma once

// Probes of a drive (its free space, its label, whether its root answers, a folder listing)
// run on a thread of their own, waited for at most a time limit. A network share whose server is
// gone, or a FUSE drive whose daemon is stopped, blocks such a call for ever; the window goes on
// drawing meanwhile, and a probe that does not answer in time counts as a drive that is not
// ready. Its thread is left to finish on its own whenever the drive answers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace km {

// How long a drive may take to answer before it counts as not ready.
inline constexpr std::chrono::milliseconds probeLimit { 2000 };

// Lets the window repaint while a probe is waited for; user input waits until the handler that
// asked for the probe has ended, as it would for any handler.
void keepWindowDrawn();

template <typename T>
std::optional<T> probeWithin(std::function<T()> probe, std::chrono::milliseconds limit = probeLimit)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    // The thread owns copies of all it uses, so it may outlive this call.
    std::thread([state, probe = std::move(probe)] {
        T value = probe();
        const std::lock_guard lock(state->mutex);
        state->value = std::move(value);
        state->done.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state->mutex);
    while (!state->value) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        const auto step = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20));
        if (state->done.wait_for(lock, step, [&] { return state->value.has_value(); }))
            break;
        lock.unlock();
        keepWindowDrawn();
        lock.lock();
    }
    return state->value;
}

} // namespace km
