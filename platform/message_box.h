#pragma once

class QString;
class QWidget;

namespace km {

// The one style the programs use: warning icon, a single OK button.
enum class MessageStyle { Warning = 48 };

// Shows a modal message captioned with the program's title and returns when it is dismissed.
void showMessage(QWidget* parent, const QString& text, MessageStyle style = MessageStyle::Warning);

} // namespace km
