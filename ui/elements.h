#pragma once

// Building blocks both windows are made of: elements placed by twips, label fields that only
// display, push buttons with an access key, and frame rectangles drawn beneath the rest.

#include "ui/window_layout.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace km {

// The logical DPI of the screen a window will appear on.
qreal screenDpi();

// Places an element and gives it the layout's font and text colour.
void applyLayout(QWidget& element, const ElementLayout& layout, qreal dpi);

QLabel* makeLabelField(QWidget* parent, const char* name, const QString& text,
    const ElementLayout& layout, QRgb background, qreal dpi);

QPushButton* makeButton(QWidget* parent, const char* name, const QString& caption,
    const ElementLayout& layout, qreal dpi);

void paintBackground(QWidget& window, QRgb colour);

// An outline-only rectangle for decoration. It takes no input and stays beneath its siblings.
class FrameShape : public QWidget {
    Q_OBJECT
public:
    FrameShape(QWidget* parent, const char* name, const TwipRect& rect, QRgb colour, qreal dpi);

    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

} // namespace km
