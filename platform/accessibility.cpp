#include "platform/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QVariant>

namespace km {

namespace {

constexpr char decorationProperty[] = "km_decoration";

// A drop-down list of drives: Qt on Linux names a combo box by its current text, so a reader
// says "/" where it should say "Drive list". Named by its accessible name, valued by its text.
class NamedComboBox final : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        const auto* box = static_cast<const QComboBox*>(widget());
        switch (kind) {
        case QAccessible::Name:
            return box->accessibleName();
        case QAccessible::Value:
            return box->currentText();
        default:
            return QAccessibleWidget::text(kind);
        }
    }
};

// A decoration: no name, and not shown to readers.
class Decoration final : public QAccessibleWidget {
public:
    explicit Decoration(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }

    QString text(QAccessible::Text) const override { return {}; }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

QAccessibleInterface* interfaceFor(const QString& className, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (widget->property(decorationProperty).toBool())
        return new Decoration(widget);
    if (className == QLatin1StringView("km::DriveList"))
        return new NamedComboBox(static_cast<QComboBox*>(widget));
    return nullptr;
}

} // namespace

void installAccessibility()
{
    QAccessible::installFactory(interfaceFor);
}

void markDecoration(QWidget& widget)
{
    widget.setProperty(decorationProperty, true);
    // An account made of it before is dropped, so the next one asked for is the decoration's.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace km
