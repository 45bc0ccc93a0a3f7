/*
 * Stands in for the user in window tests: it picks a drive entry, and it answers message boxes
 * from a timer, which still fires inside the event loop a modal box runs.
 */
#include "tests/support/window.h"

#include "platform/drive_list.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace km::test {

bool chooseDrive(DriveList& list, const QString& drive)
{
    const int index = list.findData(drive);
    if (index < 0)
        return false;
    list.setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so it is sent
    // here.
    Q_EMIT list.activated(index);
    return true;
}

MessageWatcher::MessageWatcher()
{
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &MessageWatcher::poll);
    timer_.start();
}

MessageWatcher::~MessageWatcher() = default;

void MessageWatcher::poll()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        auto* box = qobject_cast<QMessageBox*>(window);
        // A note without OK (one that offers only Quit) is left to the test.
        if (!box || !box->isVisible() || !box->button(QMessageBox::Ok))
            continue;
        // What the box says is read before the click, which closes it and may lead to its end.
        texts.append(box->text());
        captions.append(box->windowTitle());
        icons.append(int(box->icon()));
        box->button(QMessageBox::Ok)->click();
    }
}
} // namespace km::test
