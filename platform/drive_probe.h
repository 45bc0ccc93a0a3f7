#pragma once

// Probes of a drive (its free space, its label, whether its root answers, a folder listing)
// run on a thread of their own, waited for at most a time limit. A network share whose server is
// gone, or a FUSE drive whose daemon is stopped, blocks such a call for ever; the window goes on
// drawing meanwhile, and a probe that does not answer in time counts as a drive that is not
// ready. Its thread is left to finish on its own whenever the drive answers. Once a probe of a
// drive has gone unanswered past the limit, the drive counts as not answering at once until that
// probe has come back, so repeated tries leave no more blocked threads behind. A probe that
// throws (a failed allocation), or whose thread cannot be started, is one that failed: the drive
// counts as not ready, and nothing escapes the probe's thread.

#include <QByteArray>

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

// The drive a path lies on, as the key of its probes: the mount point that holds it, read from
// the kernel's mount table, which asks no drive.
QByteArray driveKeyOf(const QByteArray& path);

// Marks a probe of the drive as on its way, and names it; none when the drive has left one
// unanswered past the limit.
std::optional<quint64> beginProbe(const QByteArray& drive);
void endProbe(const QByteArray& drive, quint64 probe);

template <typename T>
std::optional<T> probeWithin(
    const QByteArray& path, std::function<T()> probe, std::chrono::milliseconds limit = probeLimit)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        std::optional<T> value; // none once ended: the probe threw
    };
    const QByteArray drive = driveKeyOf(path);
    const std::optional<quint64> token = beginProbe(drive);
    if (!token)
        return std::nullopt;
    auto state = std::make_shared<State>();
    // The thread owns copies of all it uses, so it may outlive this call.
    try {
        std::thread([state, drive, token, probe = std::move(probe)] {
            std::optional<T> value;
            try {
                value = probe();
            } catch (...) {
            }
            endProbe(drive, *token);
            const std::lock_guard lock(state->mutex);
            state->value = std::move(value);
            state->ended = true;
            state->done.notify_all();
        }).detach();
    } catch (...) {
        endProbe(drive, *token);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state->mutex);
    while (!state->ended) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        const auto step = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20));
        if (state->done.wait_for(lock, step, [&] { return state->ended; }))
            break;
        lock.unlock();
        keepWindowDrawn();
        lock.lock();
    }
    return state->value;
}

} // namespace km
