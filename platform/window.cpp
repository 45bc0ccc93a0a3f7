/*
 * Opens windows that block no others, and sets tooltips Qt won't interpret as markup.
 */
#include "platform/window.h"

#include <QTextDocument>
#include <QWidget>

namespace km {

void showModeless(QWidget& window)
{
    if (window.isVisible())
        return;
    // Must precede show(): a visible window ignores a modality change until reshown.
    window.setWindowModality(Qt::NonModal);
    window.show();
}

void setWholeTextTip(QWidget& element, const QString& text)
{
    if (!Qt::mightBeRichText(text)) {
        element.setToolTip(text);
        return;
    }
    // Escaping keeps "<b>" visible as typed; pre preserves repeated spaces.
    element.setToolTip(
        QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped()));
}

} // namespace km
