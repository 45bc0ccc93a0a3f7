#include "platform/drive_probe.h"

#include <QCoreApplication>
#include <QThread>

namespace km {

void keepWindowDrawn()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace km
