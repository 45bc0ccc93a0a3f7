// The main window as it first appears, for both programs: every element's kind, place, text,
// colours, font and start visibility; focus, tab order and the path field that takes no input.
#include "core/variant_profile.h"
#include "platform/accessibility.h"
#include "platform/folder_list.h"
#include "platform/path_field.h"
#include "tests/support/window.h"
#include "ui/form1.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextDocument>

using namespace km;

namespace {

// Rows carry 0 for the backup program and 1 for the restore program; every value other than 0
// yields the restore profile.
const VariantProfile& profileFor(int variant)
{
    return variant == 0 ? backupProfile() : restoreProfile();
}

// A twip is 1/1440 inch, so the expected pixels follow the logical resolution of the screen the
// test runs on: at 96 dpi 15 twips make one pixel and 2160 becomes 144, at 120 dpi it becomes 180.
// It needs a running application, since it asks for the primary screen.
int px(int twips)
{
    return qRound(twips * QGuiApplication::primaryScreen()->logicalDotsPerInch() / 1440.0);
}

// Each of the four numbers is rounded alone, so edges are not rounded sums. At 120 dpi a top of
// 330 twips gives 27.5, so 28, and a height of 690 gives 57.5, so 58: the rectangle ends at 86,
// though 1020 twips rounded once would give 85. Geometry compared with these values must be
// rounded the same way.
QRect pxRect(int left, int top, int width, int height)
{
    return { px(left), px(top), px(width), px(height) };
}

// The frames and lists are none of these three kinds and give an empty string, which is why their
// rows expect an empty text. A null widget also ends there, as qobject_cast passes null through.
QString textOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget))
        return field->text();
    if (auto* button = qobject_cast<QPushButton*>(widget))
        return button->text();
    return {};
}

} // namespace

// QtTest runs each private slot as a test, apart from initTestCase and init, which prepare, and
// the slots ending in _data, which fill the table for the slot named before the suffix. Every test
// builds its own Form1 on the stack, so no window state passes from one row to the next; the
// working folder and the clipboard belong to the process or the desktop and do outlive a test.
class WindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before any window exists, so what it installs is in place when the later tests
    // query the accessible interfaces.
    void initTestCase() { installAccessibility(); }
    // Runs before every test and every data row. The working folder is process-wide and
    // startFixesWorkingFolder() moves it, so without this a later window would start in the folder
    // an earlier test left behind.
    void init() { QDir::setCurrent(work_.path()); }

    // One row for each named element of each program. Some values switch a check off in
    // elements(): an empty kind, a null rectangle, an empty colour, and 0 points, which also
    // leaves bold unchecked. Visibility and text are compared in every row.
    void elements_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("points");
        QTest::addColumn<bool>("bold");

        // These are compared with the exact class name the meta-object reports, which includes the
        // namespace. An element changed to a subclass with its own Q_OBJECT would fail its row
        // even if it looked the same.
        const QString label = QStringLiteral("QLabel");
        const QString button = QStringLiteral("QPushButton");
        const QString field = QStringLiteral("km::PathField");
        const QString drives = QStringLiteral("km::DriveList");
        const QString folders = QStringLiteral("km::FolderList");
        const QString none;
        // The parameter types do needed work: QtTest demands that streamed values match the column
        // types, so a literal such as 24 has to become a double here, and the character literals
        // have to become QStrings.
        auto row
            = [](const char* tag, int variant, const char* name, const QString& kind, bool visible,
                  QRect geometry, const char* text, const char* colour, double points, bool bold) {
                  QTest::newRow(tag)
                      << variant << QString::fromLatin1(name) << kind << visible << geometry
                      << QString::fromUtf8(text) << QString::fromLatin1(colour) << points << bold;
              };
        // Backup program.
        row("backup Text5", 0, "Text5", label, true, pxRect(2160, 480, 7080, 690),
            "  Backup Corvix Data Files", "#c0ffff", 24, false);
        row("backup Text4", 0, "Text4", label, true, pxRect(240, 6960, 10560, 375),
            "Please make sure you read the instructions in the SUPPORT Link before commencing",
            "#ff0000", 12, false);
        row("backup Directory", 0, "Directory", field, true, pxRect(3000, 2760, 6135, 420),
            "Click Select and Choose your Backup Directory", "#000000", 12, true);
        // The ampersand is part of the button's text and marks S as its access key, the Alt+S that
        // accessKeyPressesSelect() sends.
        row("backup Change", 0, "Change", button, true, pxRect(1560, 2640, 1245, 675), "&Select",
            "", 9, true);
        row("backup Command1", 0, "Command1", button, true, pxRect(480, 240, 1065, 585), "&Quit",
            "", 9.75, true);
        row("backup Command2", 0, "Command2", button, false, pxRect(8520, 4920, 1830, 1215),
            " &Commence", "", 9.75, true);
        row("backup Drive1", 0, "Drive1", drives, false, pxRect(4320, 4200, 1815, 315), "", "", 0,
            false);
        row("backup Dir1", 0, "Dir1", folders, false, pxRect(4320, 4680, 2715, 1530), "", "", 8.25,
            false);
        row("backup Text1", 0, "Text1", label, false, pxRect(480, 3840, 3690, 375),
            "Select a Drive or Directory Location", "#400000", 9.75, true);
        row("backup Text3", 0, "Text3", label, false, pxRect(720, 4200, 3570, 375),
            "to Save your Data To    ----->", "#400000", 9.75, true);
        row("backup Text6", 0, "Text6", label, false, pxRect(3120, 5760, 1050, 375), "    ----->",
            "#400000", 9.75, true);
        row("backup Text9", 0, "Text9", label, false, pxRect(3720, 6360, 3810, 375),
            "(must double click with mouse)", "#0000ff", 12, true);
        row("backup Text7", 0, "Text7", label, false, pxRect(7920, 4440, 2970, 375),
            "Click Commence to Start", "#0000ff", 9.75, true);
        // The frames leave kind, colour and font unchecked; their place and visibility count here,
        // and window() checks that they lie lowest.
        row("backup Shape1", 0, "Shape1", none, true, pxRect(120, 0, 10935, 7605), "", "", 0,
            false);
        row("backup Shape2", 0, "Shape2", none, true, pxRect(120, 0, 10935, 7575), "", "", 0,
            false);
        // A default QRect is null, so no place is demanded of this list, only its class, its empty
        // text and that it starts hidden. startFixesWorkingFolder() reads its path.
        row("backup Dir2", 0, "Dir2", folders, false, QRect(), "", "", 0, false);
        // Restore program.
        row("restore Text5", 1, "Text5", label, true, pxRect(1815, 330, 8520, 690),
            "Restore the Corvix Backup Files", "#c0ffff", 18, true);
        row("restore Text4", 1, "Text4", label, true, pxRect(480, 7080, 10290, 375),
            "Please make sure you read the instructions in the SUPPORT Link before commencing     ",
            "#ff0000", 12, true);
        row("restore Directory", 1, "Directory", field, true, pxRect(3000, 2520, 6135, 420),
            "Click Select and Choose the Directory", "#000000", 12, true);
        // The same name does not mean the same values in both programs: this button is 1005 by 585
        // twips and not bold, the backup's is 1245 by 675 and bold. A change to one program's row
        // must not be copied to the other unchecked.
        row("restore Change", 1, "Change", button, true, pxRect(1920, 2400, 1005, 585), "&Select",
            "", 9, false);
        row("restore Command1", 1, "Command1", button, true, pxRect(480, 240, 1065, 585), "&Quit",
            "", 9.75, true);
        row("restore Command2", 1, "Command2", button, false, pxRect(8760, 4680, 1830, 1215),
            " &Commence", "", 9.75, true);
        row("restore Drive1", 1, "Drive1", drives, false, pxRect(4560, 3960, 1815, 315), "", "", 0,
            false);
        row("restore Dir1", 1, "Dir1", folders, false, pxRect(4560, 4320, 2715, 1530), "", "", 8.25,
            false);
        row("restore Text1", 1, "Text1", label, false, pxRect(480, 3600, 3570, 375),
            "Select the Drive or Directory        ", "#400000", 9.75, true);
        row("restore Text3", 1, "Text3", label, false, pxRect(240, 3960, 4170, 375),
            "where the corvix backup files are   --->", "#400000", 9.75, true);
        row("restore Text6", 1, "Text6", label, false, pxRect(3720, 5280, 645, 375), "  --->",
            "#400000", 9.75, true);
        row("restore Text9", 1, "Text9", label, false, pxRect(4080, 6240, 3810, 375),
            "(must double click with mouse)        ", "#8080ff", 12, true);
        row("restore Text7", 1, "Text7", label, false, pxRect(8280, 4200, 2610, 375),
            "Click Commence to Start", "#0000ff", 9.75, true);
        row("restore Shape1", 1, "Shape1", none, true, pxRect(60, 15, 11025, 7605), "", "", 0,
            false);
        row("restore Shape2", 1, "Shape2", none, true, pxRect(120, 0, 10935, 7575), "", "", 0,
            false);
        row("restore Dir2", 1, "Dir2", folders, false, QRect(), "", "", 0, false);
    }

    void elements()
    {
        QFETCH(int, variant);
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, visible);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QFETCH(double, points);
        QFETCH(bool, bold);

        Form1 window(profileFor(variant));
        window.show();
        // Visibility is read only after the window is shown, because isVisible() is false for
        // every child of a hidden window and the rows that expect true would fail.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto* element = window.findChild<QWidget*>(name);
        // A failed check returns from the test, so the lines below can use the pointer without
        // testing it again.
        QVERIFY2(element, qPrintable(name));
        if (!kind.isEmpty())
            QCOMPARE(QString::fromLatin1(element->metaObject()->className()), kind);
        QCOMPARE(element->isVisible(), visible);
        if (!geometry.isNull())
            QCOMPARE(element->geometry(), geometry);
        QCOMPARE(textOf(element), text);
        if (!colour.isEmpty()) {
            // A line edit draws its text with the Text role, a label with WindowText; reading the
            // wrong one would compare a colour that is not on screen. The name comes back as
            // lower-case #rrggbb, so the table has to use that form.
            const QPalette::ColorRole role
                = qobject_cast<QLineEdit*>(element) ? QPalette::Text : QPalette::WindowText;
            QCOMPARE(element->palette().color(role).name(), colour);
            // The background role differs by widget as well, so the widget is asked for its own.
            // Whichever role it is, the element must have the same grey as the window.
            QCOMPARE(element->palette().color(element->backgroundRole()).name(),
                QStringLiteral("#c0c0c0"));
        }
        if (points > 0) {
            // A font sized in pixels reports -1 here, so this also demands that the size was set
            // in points.
            QCOMPARE(element->font().pointSizeF(), points);
            QCOMPARE(element->font().bold(), bold);
            // Neither face exists here: the one metric-close substitute is what is drawn.
            QCOMPARE(QFontInfo(element->font()).family(), QStringLiteral("Liberation Sans"));
        }
        if (qobject_cast<QLabel*>(element))
            QCOMPARE(element->focusPolicy(), Qt::NoFocus);
    }

    void window_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("client");
        // Captions are compared whole, leading space included. At 96 dpi the sizes come to 744 by
        // 512 pixels here and 743 by 509 for the restore program.
        QTest::newRow("backup") << 0 << QStringLiteral(" Backup Accounting Data")
                                << QSize(px(11160), px(7680));
        QTest::newRow("restore") << 1 << QStringLiteral(" Restore your Data")
                                 << QSize(px(11145), px(7635));
    }

    void window()
    {
        QFETCH(int, variant);
        QFETCH(QString, caption);
        QFETCH(QSize, client);
        Form1 window(profileFor(variant));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.windowTitle(), caption);
        // size() leaves out the title bar and border the desktop adds, so it can be compared with
        // the client size.
        QCOMPARE(window.size(), client);
        QCOMPARE(window.palette().color(QPalette::Window).name(), QStringLiteral("#c0c0c0"));
        QVERIFY(!window.completionWindow());

        // The frames lie beneath every other element.
        const QObjectList children = window.children();
        // Qt stacks sibling widgets in the order of the child list, first at the bottom. Any
        // object given to the window as a child before the frames would shift these positions.
        QCOMPARE(children.at(0)->objectName(), QStringLiteral("Shape1"));
        QCOMPARE(children.at(1)->objectName(), QStringLiteral("Shape2"));

        // Focus starts on Quit, the first visible element in tab order, and moves on to Select.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Focus arrives through the event loop after activation, so the check is retried until it
        // holds or times out.
        QTRY_COMPARE(
            QApplication::focusWidget(), window.findChild<QWidget*>(QStringLiteral("Command1")));
        QTest::keyClick(&window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), window.findChild<QWidget*>(QStringLiteral("Change")));

        // A screen reader can name every control.
        for (const char* name :
            { "Dir1", "Drive1", "Directory", "Change", "Command1", "Command2" }) {
            auto* control = window.findChild<QWidget*>(QString::fromLatin1(name));
            // The lists have no text that textOf() can read, so they pass only with an accessible
            // name of their own; a button may rely on its caption. Hidden controls are checked
            // too, since they appear later.
            const QString spoken
                = control->accessibleName().isEmpty() ? textOf(control) : control->accessibleName();
            QVERIFY2(!spoken.trimmed().isEmpty(), name);
        }
    }

    void pathFieldTakesNoInput()
    {
        Form1 window(backupProfile());
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* field = window.findChild<QLineEdit*>(QStringLiteral("Directory"));
        const QString before = field->text();

        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClicks(field, QStringLiteral("/etc"));
        QTest::keyClick(field, Qt::Key_Backspace);
        // The clipboard is filled first so that Ctrl+V has something to insert; with an empty
        // clipboard the unchanged text would prove nothing about pasting.
        QApplication::clipboard()->setText(QStringLiteral("/tmp/elsewhere"));
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->text(), before);

        // Both events keep only a pointer to this data, so it has to outlive them. They are sent
        // straight to the field, with the enter event before the drop as in a real drag.
        QMimeData dropped;
        dropped.setText(QStringLiteral("/tmp/dropped"));
        QDragEnterEvent enter(
            QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        QCOMPARE(field->text(), before);

        // A screen reader reads it as text it can read and not edit, and has no way to set it.
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(field);
        // Qt owns and caches the interface, so the test must not delete it.
        QVERIFY(read);
        // The role names the kind of control, the state says what may be done with it: a read-only
        // line edit keeps the EditableText role, and the checks below show that editing is ruled
        // out.
        QCOMPARE(read->role(), QAccessible::EditableText);
        QCOMPARE(read->text(QAccessible::Name), QStringLiteral("Chosen folder"));
        QVERIFY(read->state().readOnly);
        QVERIFY(!read->state().editable);
        QVERIFY(!read->editableTextInterface());
        QVERIFY(read->textInterface());
        QCOMPARE(read->textInterface()->text(0, read->textInterface()->characterCount()), before);
        QCOMPARE(read->text(QAccessible::Value), before);
    }

    // A folder wider than the field shows its end, the folder's own name, and the whole of it
    // as the field's tooltip; one that fits has none. A screen reader reads it whole either way.
    void pathFieldShowsTheEndOfALongFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("fits");
        QTest::newRow("short") << QStringLiteral("/media/ann/STICK") << true;
        QTest::newRow("longer than the field") << QStringLiteral(
            "/media/ann/STICK/Accounts/The Company Ledger/Year end 2026/Backups "
            "kept for the auditors") << false;
        // Tooltips that look like markup are drawn as rich text, so the tag in this name would
        // vanish from the tip unless it was escaped.
        QTest::newRow("longer, with a name that looks like markup") << QStringLiteral(
            "/media/ann/STICK/Accounts/<b>Backups</b> of the company ledger for the "
            "year 2026") << false;
    }

    void pathFieldShowsTheEndOfALongFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, fits);
        Form1 window(backupProfile());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* field = window.findChild<PathField*>(QStringLiteral("Directory"));
        field->setText(folder);
        // The answer depends on the field's width, 6135 twips or 409 pixels at 96 dpi, and on its
        // font. The folders need not exist, as only their text is measured.
        QCOMPARE(field->showsWholeText(), fits);
        // A line edit keeps its caret in view: with the caret at the end, the end of the text
        // (the folder's own name) is what shows.
        QCOMPARE(field->cursorPosition(), int(folder.size()));
        if (fits) {
            QCOMPARE(field->toolTip(), QString());
        } else {
            QTextDocument tip;
            tip.setHtml(field->toolTip());
            // Compares what the user would see: a tip that Qt would treat as rich text is rendered
            // to plain text first, any other is taken as it stands. Either way the full folder has
            // to come out.
            QCOMPARE(Qt::mightBeRichText(field->toolTip()) ? tip.toPlainText() : field->toolTip(),
                folder);
        }
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(field);
        QCOMPARE(read->text(QAccessible::Value), folder);
        // Qt falls back to the tooltip when a widget has no accessible description, which would
        // make a screen reader speak a long folder twice. The description must stay empty even
        // when the tooltip is set.
        QCOMPARE(read->text(QAccessible::Description), QString());
    }

    // The working folder changes again after the window is built, so both lists can still show the
    // first folder only if the constructor fixed it. The window need not be shown for this.
    void startFixesWorkingFolder()
    {
        const QString started = work_.createDir(QStringLiteral("accounts"));
        QDir::setCurrent(started);
        Form1 window(restoreProfile());
        QDir::setCurrent(work_.createDir(QStringLiteral("elsewhere")));

        QCOMPARE(window.findChild<FolderList*>(QStringLiteral("Dir2"))->path(), started);
        QCOMPARE(window.findChild<FolderList*>(QStringLiteral("Dir1"))->path(), started);
    }

    void accessKeyPressesSelect()
    {
        Form1 window(backupProfile());
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The key goes to the native window, which exists only once the window has been shown. The
        // window must also be active, as shortcuts of an inactive window do not match.
        QTest::keyClick(window.windowHandle(), Qt::Key_S, Qt::AltModifier);
        // A shortcut presses the button the way a click would, after a short flash.
        QTRY_VERIFY(window.findChild<QWidget*>(QStringLiteral("Dir1"))->isVisible());
        // Checked once, without a retry: the label has to be hidden already by the time the list
        // is seen.
        QVERIFY(!window.findChild<QWidget*>(QStringLiteral("Text4"))->isVisible());
        // The keys go on to the list that appeared, not to the Quit button, where Enter would
        // end the program.
        QCOMPARE(QApplication::focusWidget(), window.findChild<QWidget*>(QStringLiteral("Dir1")));
    }

private:
    test::TestDir work_;
};

// Creates the QApplication before any test or data slot runs, which px() relies on. The moc file
// is included below because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
