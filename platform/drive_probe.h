#pragma once

// Probes of a drive (its free space, its label, whether its root answers, a folder listing)
// run on a thread of their own (see drive_answer.h), waited for at most a time limit. A network
// share whose server is gone, or a FUSE drive whose daemon is stopped, blocks such a call for
// ever; the window goes on drawing meanwhile, and a probe that does not answer in time counts as
// a drive that is not ready. Its thread is left to finish on its own whenever the drive answers.
// Once a probe of a drive has gone unanswered past the limit, the drive counts as not answering
// at once until that probe has come back, so repeated tries leave no more blocked threads behind.
// A probe that throws (a failed allocation), or whose thread cannot be started, is one that
// failed: the drive counts as not ready.

#include "platform/drive_answer.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
    const QByteArray drive = driveKeyOf(path);
    const std::optional<quint64> token = beginProbe(drive);
    if (!token)
        return std::nullopt;
    const auto answer = askOnThread<T>(std::move(probe),
        [drive, token](const std::shared_ptr<DriveAnswer<T>>&) { endProbe(drive, *token); });
    if (!answer->waitFor(limit, keepWindowDrawn))
        return std::nullopt;
    return answer->value();
}

} // namespace km
