#pragma once

// A desktop notification, for a run no one watches (a timer's, a stick's when it is plugged in):
// the freedesktop notification service on the session bus is asked to show it. Where there is no
// session bus, or no service on it, or it does not answer within a moment, nothing is shown and
// nothing fails: the run's result stands as it is, on standard error and in its exit status.

#include <QString>

namespace km {

// Asks the notification service to show a notice from the program (its name and the name of its
// desktop entry, for the icon and the desktop's settings); whether the service took it.
bool notifyDesktop(
    const QString& program, const QString& desktopId, const QString& summary, const QString& body);

} // namespace km
