#include "platform/message_box.h"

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
    box.setWindowModality(Qt::ApplicationModal);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

} // namespace km
