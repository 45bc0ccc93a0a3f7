// The whole road in the real window: Select, a drive, Commence, the completion window, and the
// ways the program ends; with the failures a user meets on the way.
#include "core/message_words.h"
#include "core/path_text.h"
#include "core/variant_profile.h"
#include "platform/drive_list.h"
#include "platform/folder_list.h"
#include "tests/support/window.h"
#include "ui/form1.h"
#include "ui/pok.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>
#include <unistd.h>

using namespace km;

namespace {

// Converts twips, 1440 to the inch, to pixels at the primary screen's logical resolution. At 96
// dpi a pixel is 15 twips, so 570 gives 38; at 100 dpi the same 570 gives 39.58, which rounds to
// 40. It needs a running application, since it asks for the screen.
int px(int twips)
{
    return qRound(twips * QGuiApplication::primaryScreen()->logicalDotsPerInch() / 1440.0);
}

// Runs the event loop until the program ends, with a code that tells a hang from an end.
int runUntilEnd(const std::function<void()>& action)
{
    // Queued rather than called here, so the action runs inside exec(). A quit requested before
    // the loop had started would be lost and the loop would go on until the guard fired.
    QTimer::singleShot(0, qApp, action);
    QTimer guard;
    guard.setSingleShot(true);
    // The guard ends a loop that nothing else ends, after ten seconds and with 99, while the
    // endings under test give 0. It is a local object, so it goes when this function returns and
    // cannot end a later loop.
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    return QCoreApplication::exec();
}

} // namespace

// Each test row works on a fresh pair of folders: "A/accounts" is the working folder and "B" the
// root of the stick. A test first puts its files in place, then calls open(), then drives the
// window by its widgets' object names and checks the files on disk. That order matters, because
// the window may already repair the working folder when it starts.
class RoadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each data row, not just once for a test function, so no row sees
    // the files of another.
    void init()
    {
        dir_ = std::make_unique<test::TestDir>();
        working_ = dir_->createDir(QStringLiteral("A/accounts"));
        stick_ = dir_->createDir(QStringLiteral("B"));
        // The state is shared with the volumes object that open() hands to the window. A test can
        // therefore still add a drive after this point, as halfReplacedPairsArePutRight() does.
        state_ = std::make_shared<test::FolderVolumes::State>();
        state_->volumes
            = { { dir_->path(QStringLiteral("A")), {} }, { stick_, QStringLiteral("STICK") } };
        // The window is given no working folder; it takes the process's current one. This has to
        // be set before open().
        QDir::setCurrent(working_);
    }

    void cleanup()
    {
        // The window goes first, while the folders it works on still exist.
        window_.reset();
        dir_.reset();
    }

    // One row for each direction of the copy. The two completion windows differ in the label's
    // text and in its place, so both are columns; the rest of the window is checked with the same
    // values for both.
    void copiesAndShowsCompletionOnce_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QRect>("labelGeometry");
        // At 96 dpi this is 38, 40, 319 by 34 pixels, and the restore row's label is 104, 40, 199
        // by 34.
        QTest::newRow("backup") << 0 << QStringLiteral("Quendal  Backup  Completed")
                                << QRect(px(570), px(600), px(4785), px(510));
        QTest::newRow("restore") << 1 << QStringLiteral("Data  Restored")
                                 << QRect(px(1560), px(600), px(2985), px(510));
    }

    void copiesAndShowsCompletionOnce()
    {
        QFETCH(int, variant);
        QFETCH(QString, label);
        QFETCH(QRect, labelGeometry);
        const bool backup = variant == 0;
        // A restore is the same road with the ends swapped: the stick is read and the working
        // folder is written.
        const QString from = backup ? working_ : stick_;
        const QString to = backup ? stick_ : working_;
        dir_->createFile(from + QStringLiteral("/data.mdb"), "the ledger");
        dir_->createFile(from + QStringLiteral("/Datapay.mdb"), "the payroll");
        // Only one of the two files exists at the destination, so a single run covers both
        // replacing a file and creating one.
        dir_->createFile(to + QStringLiteral("/data.mdb"), "last week");
        open(backup ? backupProfile() : restoreProfile());

        test::MessageWatcher watcher;
        chooseStick();
        // The stick's root ends in a separator, so the joined paths hold two in a row.
        QCOMPARE(text("Directory"), stick_ + QLatin1Char('/'));
        // press() returns only when the run has ended, so the files can be read straight away.
        press("Command2");
        QCOMPARE(test::readFile(to + QStringLiteral("/data.mdb")), QByteArray("the ledger"));
        QCOMPARE(test::readFile(to + QStringLiteral("/Datapay.mdb")), QByteArray("the payroll"));
        // A backup leaves more than the pair on the stick, and test::backupNames() lists what is
        // expected there. A restore must leave exactly the two data files in the working folder.
        QCOMPARE(test::namesIn(to),
            (backup ? test::backupNames()
                    : QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));

        POk* completion = window_->completionWindow();
        QVERIFY(completion);
        QVERIFY(QTest::qWaitForWindowActive(completion));
        QCOMPARE(
            completion->windowTitle(), QStringLiteral("File Copied to your selected location"));
        // It belongs to the main window (WM_TRANSIENT_FOR).
        QCOMPARE(completion->windowHandle()->transientParent(), window_->windowHandle());
        // 382 by 170 pixels at 96 dpi.
        QCOMPARE(completion->size(), QSize(px(5730), px(2550)));
        auto* labelField = completion->findChild<QLabel*>(QStringLiteral("Text1"));
        QCOMPARE(labelField->text(), label);
        QCOMPARE(labelField->geometry(), labelGeometry);
        QCOMPARE(
            labelField->palette().color(QPalette::WindowText).name(), QStringLiteral("#800080"));
        QCOMPARE(labelField->palette().color(QPalette::Window).name(), QStringLiteral("#008080"));
        QCOMPARE(labelField->font().pointSizeF(), 18.0);
        auto* ok = completion->findChild<QPushButton*>(QStringLiteral("Command1"));
        QCOMPARE(ok->text(), QStringLiteral("&OK"));
        QCOMPARE(ok->geometry(), QRect(px(2280), px(1575), px(1110), px(660)));
        // Focus arrives through events and may come after the window is active, so this retries
        // instead of comparing once.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ok));

        // A second run copies again and leaves the one completion window shown.
        dir_->createFile(from + QStringLiteral("/data.mdb"), "the ledger, later");
        // The first completion window is still open here. The changed ledger proves that the
        // second press really copied, and the pointer comparison that the same window object was
        // kept.
        press("Command2");
        QCOMPARE(window_->completionWindow(), completion);
        QVERIFY(completion->isVisible());
        QCOMPARE(test::readFile(to + QStringLiteral("/data.mdb")), QByteArray("the ledger, later"));
        // The watcher has been listening since before the stick was chosen, so this covers both
        // runs.
        QCOMPARE(watcher.texts, QStringList());
        QVERIFY(window_->isVisible());
    }

    // The message column holds a part of the expected text, not all of it, so the rest of a
    // message, such as a path, may vary.
    void failuresAreReported_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("first file missing") << "no-data"
                                            << "The Data files could not be found.  You may have "
                                               "major data loss.  Check the location of the files";
        QTest::newRow("second file missing") << "no-pay"
                                             << "The Data files could not be found.  You may have "
                                                "major data loss.  Check the location of the files";
        QTest::newRow("chosen folder removed since") << "folder-gone"
                                                     << "Could not use the folder";
        QTest::newRow("the working folder chosen") << "same"
                                                   << "it is the working folder itself";
    }

    void failuresAreReported()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), "the ledger");
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "the payroll");
        // The destination holds a complete older pair, so a run that fails after touching anything
        // would show in the names or in the contents.
        const QString target = dir_->createDir(QStringLiteral("B/backups"));
        dir_->createFile(target + QStringLiteral("/data.mdb"), "last week");
        dir_->createFile(target + QStringLiteral("/Datapay.mdb"), "last week's pay");
        if (setup == QLatin1StringView("no-data"))
            QFile::remove(working_ + QStringLiteral("/data.mdb"));
        if (setup == QLatin1StringView("no-pay"))
            QFile::remove(working_ + QStringLiteral("/Datapay.mdb"));
        open(backupProfile());

        test::MessageWatcher watcher;
        // The working folder is reached through the folder list alone, with no drive chosen: first
        // the entry for the root of "A", listed by its full path, then "accounts" by its bare
        // name.
        if (setup == QLatin1StringView("same")) {
            press("Change");
            doubleClick(dir_->path(QStringLiteral("A")));
            doubleClick(QStringLiteral("accounts"));
        } else {
            chooseStick();
            doubleClick(QStringLiteral("backups"));
        }
        // Removed only after it was chosen, so the window holds a folder that was there when
        // picked and is gone when Commence is pressed.
        if (setup == QLatin1StringView("folder-gone"))
            QVERIFY(QDir(target).removeRecursively());
        // Taken after the removal above, so the later comparison measures only what the run itself
        // changes.
        const QStringList before = test::namesIn(target);
        press("Command2");

        // Exactly one message: a failure must neither pass in silence nor be reported twice.
        QCOMPARE(watcher.texts.size(), 1);
        QVERIFY2(
            watcher.texts.first().startsWith(message) || watcher.texts.first().contains(message),
            qPrintable(watcher.texts.first()));
        QVERIFY(!window_->completionWindow());
        QCOMPARE(test::namesIn(target), before);
        if (setup != QLatin1StringView("folder-gone"))
            QCOMPARE(test::readFile(target + QStringLiteral("/data.mdb")), QByteArray("last week"));
        // The drive list is back on the folder list's drive and the window still works.
        auto* drives = window_->findChild<DriveList*>(QStringLiteral("Drive1"));
        // In the "same" row the stick was never chosen, so the drive expected is "A"; in the other
        // rows it is the stick.
        QCOMPARE(drives->drive(),
            setup == QLatin1StringView("same") ? dir_->path(QStringLiteral("A")) : stick_);
        QVERIFY(window_->findChild<QWidget*>(QStringLiteral("Command2"))->isEnabled());
    }

    // Enter and Return press the focused button; the focus frame shows from the start.
    void enterPressesTheFocusedButton()
    {
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), "the ledger");
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "the payroll");
        open(backupProfile());
        auto* quit = window_->findChild<QPushButton*>(QStringLiteral("Command1"));
        // Quit has the focus at the start, so the test moves it by hand before each key press
        // below.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(quit));
        QVERIFY(window_->testAttribute(Qt::WA_KeyboardFocusChange));
        auto* select = window_->findChild<QPushButton*>(QStringLiteral("Change"));
        select->setFocus(Qt::TabFocusReason);
        QTest::keyClick(select, Qt::Key_Return);
        QVERIFY(window_->findChild<QWidget*>(QStringLiteral("Dir1"))->isVisible());
        QVERIFY(
            test::chooseDrive(*window_->findChild<DriveList*>(QStringLiteral("Drive1")), stick_));
        auto* commence = window_->findChild<QPushButton*>(QStringLiteral("Command2"));
        commence->setFocus(Qt::TabFocusReason);
        // Qt has two keys here: Key_Return on the main block and Key_Enter on the keypad. Select
        // is pressed with the one and Commence with the other, so both are covered.
        QTest::keyClick(commence, Qt::Key_Enter, Qt::KeypadModifier);
        // A key click does not wait for the copy as press() does, so the wait is written out.
        QVERIFY(test::waitUntilIdle(*window_));
        QVERIFY(window_->completionWindow());
        QCOMPARE(test::readFile(stick_ + QStringLiteral("/data.mdb")), QByteArray("the ledger"));
    }

    void halfReplacedPairsArePutRight_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("the working folder, when the program starts") << "working";
        QTest::newRow("the working folder at a drive's root, when the program starts")
            << "working drive";
        QTest::newRow("the chosen folder, before a restore reads from it") << "chosen";
    }

    // A run cut off between its renames: "data.mdb" is new, "Datapay.mdb" still old, and the
    // record of the change names where the other two copies are.
    void halfReplacedPairsArePutRight()
    {
        QFETCH(QString, where);
        // True for both "working" and "working drive". In those rows the repair is expected from
        // opening the window alone; in the "chosen" row it comes only with Commence.
        const bool atStart = where.startsWith(QLatin1StringView("working"));
        const QString folder = atStart ? working_ : stick_;
        // The window names a drive's root (the stick is one) with its trailing separator, and so
        // does the message about it, though the repair at start begins before the drives are read.
        const bool atRoot = where != QLatin1StringView("working");
        // Listing the working folder as a volume of its own makes it a drive's root, which changes
        // how the message names it. This must come before open().
        if (where == QLatin1StringView("working drive"))
            state_->volumes.append(Volume(working_));
        // Going back means that the "previous" copy returns to the place of data.mdb, Datapay.mdb
        // stays as it is, and the "partial" copy is dropped. The contents tell the four files
        // apart afterwards.
        dir_->createFile(folder + QStringLiteral("/data.mdb"), "new ledger");
        dir_->createFile(folder + QStringLiteral("/.data.mdb.previous-0a0b0c"), "old ledger");
        dir_->createFile(folder + QStringLiteral("/Datapay.mdb"), "old payroll");
        dir_->createFile(folder + QStringLiteral("/.Datapay.mdb.partial-0a0b0c"), "new payroll");
        // The record proves data.mdb is still the run's new copy by its size and time: only then
        // may going back take it out of its place.
        const qint64 madeMs
            = QFileInfo(folder + QStringLiteral("/data.mdb")).lastModified().toMSecsSinceEpoch();
        // The size, then the time as seconds and nanoseconds. "new ledger" is 10 bytes long, so
        // changing that text means changing the 10 here. A time of 1700000000123 ms gives
        // "10:1700000000.123000000". The part after the point is a count, not a decimal fraction:
        // 5 ms is written 5000000, without leading zeros.
        const QByteArray identity = "10:" + QByteArray::number(madeMs / 1000) + '.'
            + QByteArray::number(madeMs % 1000 * 1000000);
        // One line for each file, its fields separated by tabs, between a heading and a closing
        // "end". The data.mdb line carries the identity made above; the Datapay.mdb line has "-"
        // in that place, since its new copy never got there. The names must match the files
        // created above to the letter.
        dir_->createFile(folder + QStringLiteral("/.data.mdb.commit"),
            "pair-commit 2\n"
            ".\tdata.mdb\t.data.mdb.partial-0a0b0c\t.data.mdb.previous-0a0b0c\t1\t"
                + identity
                + "\n"
                  ".\tDatapay.mdb\t.Datapay.mdb.partial-0a0b0c\t.Datapay.mdb.previous-0a0b0c\t1\t-"
                  "\n"
                  "end\n");
        // A restore writes into the working folder, so that gets a whole pair of its own, with
        // contents that differ from both pairs on the stick.
        if (!atStart) {
            dir_->createFile(working_ + QStringLiteral("/data.mdb"), "today's ledger");
            dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "today's payroll");
        }
        // Set up before open(), because in the rows that repair at the start the message comes
        // while the window opens.
        test::MessageWatcher watcher;
        open(restoreProfile());
        // Opening the window must not report anything about the stick; its broken pair comes to
        // light only when the restore is about to read it.
        if (!atStart) {
            QCOMPARE(watcher.texts, QStringList());
            chooseStick();
            press("Command2");
        }
        QVERIFY(!watcher.texts.isEmpty());
        // The folder is named with a trailing separator in the "working drive" and "chosen" rows
        // and without one in the "working" row.
        QVERIFY2(watcher.texts.first().contains(QStringLiteral("was cut off"))
                && watcher.texts.first().contains(QStringLiteral("previous pair"))
                && watcher.texts.first().contains(
                    words::quoted(atRoot ? folder + QLatin1Char('/') : folder)),
            qPrintable(watcher.texts.first()));
        QCOMPARE(test::readFile(folder + QStringLiteral("/data.mdb")), QByteArray("old ledger"));
        QCOMPARE(
            test::readFile(folder + QStringLiteral("/Datapay.mdb")), QByteArray("old payroll"));
        // The record and both temporary copies must be gone too, not only the contents put right.
        QCOMPARE(test::namesIn(folder),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        if (!atStart) {
            // The restore then copied the whole pair that was put back, never the mixed one.
            QCOMPARE(
                test::readFile(working_ + QStringLiteral("/data.mdb")), QByteArray("old ledger"));
            QCOMPARE(test::readFile(working_ + QStringLiteral("/Datapay.mdb")),
                QByteArray("old payroll"));
            QVERIFY(window_->completionWindow());
        }
    }

    // Folder names from older systems are Latin-1, not UTF-8: "caf\xE9". Such a folder is listed,
    // can be entered, and its data files are found, as the working folder and as the chosen one.
    void foldersWithLatin1Names_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("the working folder") << "working";
        QTest::newRow("the chosen folder") << "chosen";
    }

    void foldersWithLatin1Names()
    {
        QFETCH(QString, which);
        const bool working = which == QLatin1StringView("working");
        const QByteArray parent = pathBytes(working ? dir_->path(QStringLiteral("A")) : stick_);
        // Put together as bytes, because the byte E9 followed by nothing is not valid UTF-8 and
        // the usual conversion from a QString would write "é" as two bytes. The folder is then
        // made with mkdir(), which takes the name as it is.
        const QByteArray folder = parent + "/caf\xE9";
        QCOMPARE(::mkdir(folder.constData(), 0755), 0);
        const QString folderText = pathText(folder);
        // The name must survive the way into text and back unchanged; if it did not, the window
        // would look for a folder that does not exist.
        QCOMPARE(pathBytes(folderText), folder);
        // The test reaches the files inside by name, from within the folder.
        QCOMPARE(::chdir(folder.constData()), 0);
        // In this branch the process stays inside the folder, which makes it the working folder of
        // the window opened below. The other branch goes back to the ordinary one.
        if (working) {
            test::writeFile(QStringLiteral("data.mdb"), "the ledger");
            test::writeFile(QStringLiteral("Datapay.mdb"), "the payroll");
        } else {
            QVERIFY(QDir::setCurrent(working_));
            dir_->createFile(working_ + QStringLiteral("/data.mdb"), "the ledger");
            dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "the payroll");
        }
        open(backupProfile());
        test::MessageWatcher watcher;
        chooseStick();
        // As the working folder it needs no choosing; as the destination it must be found in the
        // list and entered.
        if (!working)
            doubleClick(pathText("caf\xE9"));
        press("Command2");
        QVERIFY2(watcher.texts.isEmpty(), qPrintable(watcher.texts.join(QLatin1Char('\n'))));
        QVERIFY(window_->completionWindow());
        // Goes to where the copies were written: the root of the stick when the odd folder was the
        // source, the odd folder itself when it was the destination. The files are then read by
        // bare name.
        QCOMPARE(::chdir(working ? pathBytes(stick_).constData() : folder.constData()), 0);
        QCOMPARE(test::readFile(QStringLiteral("data.mdb")), QByteArray("the ledger"));
        QCOMPARE(test::readFile(QStringLiteral("Datapay.mdb")), QByteArray("the payroll"));
        // QTemporaryDir cannot name this folder to remove it.
        QCOMPARE(::chdir(folder.constData()), 0);
        // The results are not checked, since not every name need exist in both rows. The rmdir()
        // below succeeds only on an empty folder, so a file left under another name fails the test
        // there.
        for (const char* name : { "data.mdb", "Datapay.mdb", ".data.mdb.sums" })
            ::unlink(name);
        // Steps out first, so that the process does not stand in a folder that has been removed.
        QVERIFY(QDir::setCurrent(working_));
        QCOMPARE(::rmdir(folder.constData()), 0);
    }

    void endings_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Quit at start") << "quit";
        QTest::newRow("Alt+Q at start") << "alt-q";
        QTest::newRow("OK on the completion window") << "ok";
        QTest::newRow("closing the main window, then the completion window") << "close-both";
        QTest::newRow("Enter on Quit, focused at start") << "enter-quit";
        QTest::newRow("Return on OK, focused when the window opens") << "return-ok";
    }

    void endings()
    {
        QFETCH(QString, how);
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), "the ledger");
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "the payroll");
        open(backupProfile());
        // These three rows need a completion window, so a whole copy runs before the event loop
        // starts. The other three end the program without copying.
        if (how == QLatin1StringView("ok") || how == QLatin1StringView("close-both")
            || how == QLatin1StringView("return-ok")) {
            chooseStick();
            press("Command2");
            QVERIFY(window_->completionWindow());
        }
        bool aloneWithCompletion = false;
        // The flag is captured by reference, which works because runUntilEnd() blocks until the
        // program's loop has ended.
        const int code = runUntilEnd([this, how, &aloneWithCompletion] {
            if (how == QLatin1StringView("quit"))
                press("Command1");
            else if (how == QLatin1StringView("alt-q"))
                QTest::keyClick(window_->windowHandle(), Qt::Key_Q, Qt::AltModifier);
            else if (how == QLatin1StringView("enter-quit"))
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
            else if (how == QLatin1StringView("return-ok"))
                QTest::keyClick(window_->completionWindow()->findChild<QPushButton*>(
                                    QStringLiteral("Command1")),
                    Qt::Key_Return);
            else if (how == QLatin1StringView("ok"))
                window_->completionWindow()
                    ->findChild<QPushButton*>(QStringLiteral("Command1"))
                    ->click();
            else {
                // This is the "close-both" row. If closing the main window ended the program, the
                // loop would return before the delayed step ran, and the flag would stay false and
                // fail the check below.
                window_->close();
                // The completion window alone keeps the program running.
                QTimer::singleShot(50, qApp, [this, &aloneWithCompletion] {
                    // Read before the close on the next line, which is what should end the
                    // program.
                    aloneWithCompletion = window_->completionWindow()->isVisible();
                    window_->completionWindow()->close();
                });
            }
        });
        // 99 would mean that the guard had to end the loop.
        QCOMPARE(code, 0);
        QVERIFY(!window_->isVisible());
        if (how == QLatin1StringView("close-both"))
            QVERIFY(aloneWithCompletion);
        // Quitting without Commence must leave nothing at all on the stick.
        if (how == QLatin1StringView("quit") || how == QLatin1StringView("alt-q")
            || how == QLatin1StringView("enter-quit"))
            QCOMPARE(test::namesIn(stick_), QStringList());
        // The rows that never copied have no completion window. Where there is one, it must be
        // gone from the screen as well, whichever window ended the program.
        if (window_->completionWindow())
            QVERIFY(!window_->completionWindow()->isVisible());
    }

    void closedCompletionWindowComesBack()
    {
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), "the ledger");
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), "the payroll");
        open(backupProfile());
        chooseStick();
        press("Command2");
        POk* completion = window_->completionWindow();
        QVERIFY(completion->isVisible());
        // Closing only hides this window. The pointer is used again below, and the next run must
        // show the same object, so it must not be deleted on close.
        completion->close();
        QVERIFY(window_->isVisible());
        press("Command2");
        QCOMPARE(window_->completionWindow(), completion);
        QVERIFY(completion->isVisible());
    }

private:
    // Call this once the files, the volumes and the current folder are as the test wants them.
    // Each window gets a volumes object of its own over the shared state.
    void open(const VariantProfile& profile)
    {
        window_ = std::make_unique<Form1>(profile, std::make_unique<test::FolderVolumes>(state_));
        window_->show();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    // Presses a button; for Commence, returns once the run and what it shows have ended.
    void press(const char* name)
    {
        // The click goes to the middle of the button. The wait also follows buttons that start no
        // run.
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QString::fromLatin1(name)), Qt::LeftButton);
        QVERIFY(test::waitUntilIdle(*window_));
    }

    QString text(const char* name) const
    {
        return window_->findChild<QLineEdit*>(QString::fromLatin1(name))->text();
    }

    void chooseStick()
    {
        // Select comes first, as it brings up the lists from which the drive is then chosen.
        press("Change");
        QVERIFY(
            test::chooseDrive(*window_->findChild<DriveList*>(QStringLiteral("Drive1")), stick_));
    }

    void doubleClick(const QString& entry)
    {
        auto* list = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        // The match is exact, so callers pass an entry as it is listed: a full path for a drive's
        // root, a bare name for a folder inside it.
        const QList<QListWidgetItem*> found = list->findItems(entry, Qt::MatchExactly);
        QVERIFY2(!found.isEmpty(), qPrintable(entry));
        // visualItemRect() gives viewport coordinates, which is why the clicks go to the viewport
        // and not to the list itself.
        const QPoint centre = list->visualItemRect(found.first()).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    }

    // Members are destroyed in reverse order, so the window, declared last, would go before the
    // folders even without cleanup().
    std::unique_ptr<test::TestDir> dir_;
    QString working_;
    QString stick_;
    std::shared_ptr<test::FolderVolumes::State> state_;
    std::unique_ptr<Form1> window_;
};

// Supplies main() with an application object, which px() and the widgets need. The moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(RoadTest)
#include "road_test.moc"
