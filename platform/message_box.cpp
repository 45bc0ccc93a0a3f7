/*
 * Shows one modal warning box and holds the caller in a nested event loop until the user dismisses
 * it; the box lives on the stack, so it is gone once showMessage returns.
 */
#include "platform/message_box.h"

#include "platform/accessibility.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace km {

void showMessage(QWidget* parent, const QString& text, MessageStyle style)
{
    QMessageBox::Icon icon = QMessageBox::Warning;
    switch (style) {
    case MessageStyle::Warning:
        icon = QMessageBox::Warning;
        break;
    }
    QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("messageBox"));
    // A screen reader reads it in full when it appears.
    markWindow(box, WindowKind::Dialog);
    box.setAccessibleDescription(text);
    box.setWindowModality(Qt::ApplicationModal);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape dismisses the box just as Enter does.
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

} // namespace km
