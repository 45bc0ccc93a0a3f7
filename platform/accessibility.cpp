#include "platform/accessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVariant>

namespace km {

namespace {

constexpr char decorationProperty[] = "km_decoration";
constexpr char windowRoleProperty[] = "km_window_role";

// The announcer's label, known by its class from the moment it is made, before a screen
// reader can ask about it.
class AnnouncerLabel final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};

bool isDecoration(const QObject* object)
{
    return object->property(decorationProperty).toBool();
}

// The drop-down list of drives, read as the platform reads any drop-down list: its name, the
// chosen drive as its value, and the open list's entries as the child a reader walks and picks
// from. Qt on Linux would name a drop-down list by its current entry, so a reader said "/" where
// it should say "Drive list"; the name is the one thing told differently here.
class DriveListAccount final : public QAccessibleWidget {
public:
    explicit DriveListAccount(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return box()->accessibleName();
        case QAccessible::Value:
            return box()->currentText();
        // The tooltip holds the chosen entry whole, which a reader reads as the value already.
        case QAccessible::Description:
            return box()->accessibleDescription();
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = true;
        const bool open = box()->view()->isVisible();
        state.expandable = true;
        state.expanded = open;
        state.collapsed = !open;
        return state;
    }

    int childCount() const override { return 1; }

    QAccessibleInterface* child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QStringList actionNames() const override { return { showMenuAction(), pressAction() }; }

    QString localizedActionDescription(const QString& action) const override
    {
        if (action == showMenuAction() || action == pressAction())
            return QStringLiteral("Opens the list of drives.");
        return QAccessibleWidget::localizedActionDescription(action);
    }

    void doAction(const QString& action) override
    {
        if (action == showMenuAction() || action == pressAction())
            box()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

// The path field, read as what it is: text to read, not to edit. Qt reads every line edit as
// editable (read-only as well) and lets a screen reader set its text; here a reader gets its
// name, its text and where the caret is, and no way to change it.
class PathFieldAccount final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PathFieldAccount(QLineEdit* field)
        : QAccessibleWidget(field, QAccessible::EditableText)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Value:
            return field()->text();
        // The tooltip repeats the text, which a reader reads whole already.
        case QAccessible::Description:
            return field()->accessibleDescription();
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = false;
        state.readOnly = true;
        state.selectableText = true;
        state.focusable = false;
        return state;
    }

    // Text a reader may walk through and select, as in any read-only text.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex == 0 && field()->hasSelectedText()) {
            *startOffset = field()->selectionStart();
            *endOffset = field()->selectionEnd();
        }
    }
    int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            field()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            field()->setSelection(startOffset, endOffset - startOffset);
    }
    int cursorPosition() const override { return field()->cursorPosition(); }
    void setCursorPosition(int position) override { field()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        return field()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(field()->text().size()); }
    // Where each character is drawn depends on how far the field has scrolled, which a line
    // edit keeps to itself.
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int endIndex) override { field()->setCursorPosition(endIndex); }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        Q_UNUSED(offset);
        return {};
    }

private:
    QLineEdit* field() const { return static_cast<QLineEdit*>(widget()); }
};

// A window of the programs. A reader hears the main window as a window (by its title) and the
// completion window or a message as a dialog, with its text as the description, so that all of
// it is read when it appears. A decoration (an arrow drawn in text) is left out of the tree.
class WindowAccount final : public QAccessibleWidget {
public:
    WindowAccount(QWidget* window, QAccessible::Role role)
        : QAccessibleWidget(window, role)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->windowTitle();
        return QAccessibleWidget::text(kind);
    }

    int childCount() const override { return int(shownChildren().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> children = shownChildren();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        return int(shownChildren().indexOf(qobject_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> shownChildren() const
    {
        QList<QWidget*> children;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child && !child->isWindow() && !isDecoration(child))
                children << child;
        }
        return children;
    }
};

// A decoration asked for by itself: no name, and not shown to readers.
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

// The announcer: a notification a reader speaks when it shows, unseen on the screen.
class AnnouncerAccount final : public QAccessibleWidget {
public:
    explicit AnnouncerAccount(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Notification)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name || kind == QAccessible::Description)
            return static_cast<QLabel*>(widget())->text();
        return {};
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Shown to readers while it holds words, though it is drawn nowhere.
        const bool speaking = !static_cast<QLabel*>(widget())->text().isEmpty();
        state.invisible = !speaking;
        state.offscreen = false;
        return state;
    }
};

QAccessibleInterface* interfaceFor(const QString& className, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (isDecoration(widget))
        return new Decoration(widget);
    if (className == QLatin1StringView("km::AnnouncerLabel"))
        return new AnnouncerAccount(widget);
    if (className == QLatin1StringView("km::DriveList"))
        return new DriveListAccount(static_cast<QComboBox*>(widget));
    if (className == QLatin1StringView("km::PathField"))
        return new PathFieldAccount(static_cast<QLineEdit*>(widget));
    const QVariant role = widget->property(windowRoleProperty);
    if (role.isValid())
        return new WindowAccount(widget, QAccessible::Role(role.toInt()));
    return nullptr;
}

// Drops an account made before, so that the next one asked for is made anew.
void forgetAccount(QWidget& widget)
{
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace

void installAccessibility()
{
    QAccessible::installFactory(interfaceFor);
}

void markDecoration(QWidget& widget)
{
    widget.setProperty(decorationProperty, true);
    forgetAccount(widget);
}

void markWindow(QWidget& window, WindowKind kind)
{
    window.setProperty(windowRoleProperty,
        int(kind == WindowKind::Main ? QAccessible::Window : QAccessible::Dialog));
    forgetAccount(window);
}

Announcer::Announcer(QWidget& window)
    : label_(new AnnouncerLabel(&window))
{
    label_->setObjectName(QStringLiteral("announcer"));
    label_->setTextFormat(Qt::PlainText);
    label_->setGeometry(0, 0, 0, 0);
    label_->show();
}

void Announcer::say(const QString& words)
{
    // Emptied first, so that the same words said twice are heard twice.
    label_->clear();
    QAccessibleStateChangeEvent hidden(label_, [] {
        QAccessible::State changed;
        changed.invisible = true;
        return changed;
    }());
    QAccessible::updateAccessibility(&hidden);
    label_->setText(words);
    QAccessibleEvent named(label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent shown(label_, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    QAccessibleEvent alert(label_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

QString Announcer::said() const
{
    return label_->text();
}

} // namespace km

#include "accessibility.moc"
