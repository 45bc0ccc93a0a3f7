#include "platform/drive_probe.h"

#include "core/path_text.h"
#include "platform/drives.h"

#include <QCoreApplication>
#include <QSet>
#include <QThread>

#include <mutex>

namespace km {

namespace {

std::mutex probesMutex;
QSet<QByteArray>& probesOut()
{
    static QSet<QByteArray> out;
    return out;
}

} // namespace

QByteArray driveKeyOf(const QByteArray& path)
{
    const std::optional<MountEntry> mount = mountHolding(pathText(path));
    return mount ? pathBytes(mount->mountPoint) : path;
}

bool beginProbe(const QByteArray& drive)
{
    const std::lock_guard lock(probesMutex);
    if (probesOut().contains(drive))
        return false;
    probesOut().insert(drive);
    return true;
}

void endProbe(const QByteArray& drive)
{
    const std::lock_guard lock(probesMutex);
    probesOut().remove(drive);
}

void keepWindowDrawn()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace km
