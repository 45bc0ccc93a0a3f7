#pragma once

class QWidget;

namespace km {

// Shows a window modeless. Showing a window that is already shown leaves it as it is.
void showModeless(QWidget& window);

} // namespace km
