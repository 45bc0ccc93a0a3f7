#include "platform/path_field.h"

#include "platform/window.h"

#include <QEvent>
#include <QStyle>
#include <QStyleOptionFrame>

namespace km {

PathField::PathField(QWidget* parent)
    : QLineEdit(parent)
{
    setReadOnly(true);
    setAcceptDrops(false);
    setFocusPolicy(Qt::NoFocus);
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(this, &QLineEdit::textChanged, this, &PathField::fitText);
}

bool PathField::showsWholeText() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, this)
                               .marginsRemoved(textMargins());
    // A line edit keeps two pixels clear on either side of its text.
    return fontMetrics().horizontalAdvance(text()) <= contents.width() - 4;
}

void PathField::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    fitText();
}

void PathField::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitText();
}

void PathField::fitText()
{
    const bool whole = showsWholeText();
    setWholeTextTip(*this, whole ? QString() : text());
    // The end of a text that is cut is what shows.
    if (!whole)
        setCursorPosition(int(text().size()));
}

} // namespace km
