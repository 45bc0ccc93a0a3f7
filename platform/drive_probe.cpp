#include "platform/drive_probe.h"

#include "core/path_text.h"
#include "platform/drives.h"

#include <QCoreApplication>
#include <QHash>
#include <QMap>
#include <QThread>

#include <mutex>

namespace km {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex probesMutex;
quint64 lastProbe = 0;

// The probes still out, by drive: when each was started.
QHash<QByteArray, QMap<quint64, Clock::time_point>>& probesOut()
{
    static QHash<QByteArray, QMap<quint64, Clock::time_point>> out;
    return out;
}

} // namespace

QByteArray driveKeyOf(const QByteArray& path)
{
    const std::optional<MountEntry> mount = mountHolding(pathText(path));
    return mount ? pathBytes(mount->mountPoint) : path;
}

std::optional<quint64> beginProbe(const QByteArray& drive)
{
    const std::lock_guard lock(probesMutex);
    QMap<quint64, Clock::time_point>& out = probesOut()[drive];
    // A drive that has left a probe unanswered past the limit is not answering: no more are
    // started until that one has come back. One that is merely slow may be asked again.
    const Clock::time_point now = Clock::now();
    for (const Clock::time_point started : std::as_const(out)) {
        if (now - started >= probeLimit)
            return std::nullopt;
    }
    out.insert(++lastProbe, now);
    return lastProbe;
}

void endProbe(const QByteArray& drive, quint64 probe)
{
    const std::lock_guard lock(probesMutex);
    auto it = probesOut().find(drive);
    if (it == probesOut().end())
        return;
    it->remove(probe);
    if (it->isEmpty())
        probesOut().erase(it);
}

void keepWindowDrawn()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace km
