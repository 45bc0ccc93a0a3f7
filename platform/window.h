#pragma once

class QString;
class QWidget;

namespace km {

// Shows a window modeless. Showing a window that is already shown leaves it as it is.
void showModeless(QWidget& window);

// Gives an element a text, word for word, as its tooltip: a name that looks like markup is shown
// as it is written. An empty text takes the tooltip away.
void setWholeTextTip(QWidget& element, const QString& text);

} // namespace km
