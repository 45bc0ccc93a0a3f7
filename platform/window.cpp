/*
 * Makes a hidden window non-modal before show(), when Qt applies modality.
 */
#include "platform/window.h"

#include <QWidget>

namespace km {

void showModeless(QWidget& window)
{
    if (window.isVisible())
        return;
    window.setWindowModality(Qt::NonModal);
    window.show();
}

} // namespace km
