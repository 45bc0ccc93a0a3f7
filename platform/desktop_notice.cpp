#include "platform/desktop_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace km {

namespace {

// A notification service that does not answer in this time is taken to be away; a run's end is
// not held up for it.
constexpr int answerLimitMs = 3000;

} // namespace

bool notifyDesktop(
    const QString& program, const QString& desktopId, const QString& summary, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A failed backup is news the user must not miss: critical urgency keeps it on the screen
    // until it is read, where the desktop allows that.
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
    hints.insert(QStringLiteral("desktop-entry"), QVariant(desktopId));
    call << program << uint(0) << program << summary << body << QStringList() << hints << int(-1);
    const QDBusMessage reply = bus.call(call, QDBus::Block, answerLimitMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace km
