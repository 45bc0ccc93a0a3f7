/*
 * Builds and styles simple widgets from twip rectangles and a given DPI. The two factories create
 * a widget under the caller's parent, set its behaviour, then pass it to applyLayout() for
 * geometry, font and text colour. Buttons also get an event filter that handles Enter, Return and
 * access keys.
 */
#include "ui/elements.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

namespace km {

qreal screenDpi()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen the fallback is 96 dots per inch, at which 1440 twips, one inch, make
    // 96 pixels.
    return screen ? screen->logicalDotsPerInch() : 96.0;
}

void applyLayout(QWidget& element, const ElementLayout& layout, qreal dpi)
{
    element.setGeometry(twipsToPixels(layout.rect, dpi));
    // Font and text colour are optional; an element whose layout lacks one keeps what it had.
    if (layout.font)
        element.setFont(fontFor(*layout.font));
    if (layout.textColour) {
        // Editing a copy of the element's own palette keeps roles set earlier, such as the
        // background makeLabelField() chooses.
        QPalette palette = element.palette();
        palette.setColor(QPalette::WindowText, QColor::fromRgb(*layout.textColour));
        palette.setColor(QPalette::Text, QColor::fromRgb(*layout.textColour));
        element.setPalette(palette);
    }
}

QLabel* makeLabelField(QWidget* parent, const char* name, const QString& text,
    const ElementLayout& layout, QRgb background, qreal dpi)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Text that looks like markup is shown literally instead of being detected as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // The Window colour set below is painted only because the label fills its own background.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(background));
    label->setPalette(palette);
    applyLayout(*label, layout, dpi);
    return label;
}

namespace {

// Enter and Return press the focused button, as Space does, as users of every desktop expect;
// a button's access key gives it the focus as it presses it, so that the button a screen reader
// hears as focused is the one the next keys go to.
class ButtonKeys final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Shortcut) {
            if (auto* button = qobject_cast<QPushButton*>(watched); button && button->isEnabled())
                button->setFocus(Qt::ShortcutFocusReason);
            // Returning false lets the button handle the shortcut itself, so the press still
            // happens after the focus has moved.
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad modifier is masked out because keypad Enter carries it; Ctrl+Enter or
        // Shift+Return is left alone, and a held key clicks once since repeats are refused.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat())
            return false;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || !button->isEnabled() || !button->isVisible())
            return false;
        button->click();
        // Consuming the event keeps the button from handling the same key a second time.
        return true;
    }
};

} // namespace

QPushButton* makeButton(QWidget* parent, const char* name, const QString& caption,
    const ElementLayout& layout, qreal dpi)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    // The button is the filter's parent, so the filter is deleted with it.
    button->installEventFilter(new ButtonKeys(button));
    applyLayout(*button, layout, dpi);
    return button;
}

void paintBackground(QWidget& window, QRgb colour)
{
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(colour));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
}

FrameShape::FrameShape(
    QWidget* parent, const char* name, const TwipRect& rect, QRgb colour, qreal dpi)
    : QWidget(parent)
    , colour_(QColor::fromRgb(colour))
{
    setObjectName(QString::fromLatin1(name));
    // Clicks inside the frame go to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(twipsToPixels(rect, dpi));
}

void FrameShape::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QPen(colour_, 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel outline reaches one pixel past the rectangle's width and height: for a 100 by 50
    // widget, 99 by 49 is passed so the right and bottom edges land on pixels 99 and 49 and are
    // not clipped.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace km
