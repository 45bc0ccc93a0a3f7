// Choosing where the other copy lives: Select, the folder list and the drive list, over
// temporary folders offered as drives, one of them not ready.
#include "core/variant_profile.h"
#include "platform/accessibility.h"
#include "platform/drive_list.h"
#include "platform/folder_list.h"
#include "tests/support/window.h"
#include "ui/form1.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>

using namespace km;

// Drives a real Form1 with mouse and keys, over folders in a temporary directory that
// FolderVolumes offers as drives, and checks what its lists, fields and message boxes then show.
// Before a test function or data row runs, init() builds the folders, the drive state and the
// window, and cleanup() takes the window and folders away again. The state is shared with the
// window's FolderVolumes, so a test can relabel a drive, make it fail or remove it while the
// window is open. Table rows name drives as "{A}" to "{D}", which expand() turns into real paths,
// and perform() turns the worded steps into clicks and keys.
class SelectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first init(), so the accessibility support is in place before a window
    // exists.
    void initTestCase() { installAccessibility(); }

    // What a screen reader is told: the drive list by its name, each folder entry with its
    // depth and whether it is open, and the arrows not at all.
    void screenReadersHearNamesAndDepths()
    {
        // The lists are filled when Select is pressed, so there is nothing to read out before this
        // click.
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
        auto* drives = window_->findChild<DriveList*>(QStringLiteral("Drive1"));
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(drives);
        QVERIFY(list);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Drive list"));
        QCOMPARE(list->text(QAccessible::Value), drives->currentText());

        QAccessibleInterface* arrow = QAccessible::queryAccessibleInterface(
            window_->findChild<QLabel*>(QStringLiteral("Text6")));
        // The arrows are only a picture of the move, so their label is marked invisible to a
        // screen reader and its name is empty, although it is drawn on the screen.
        QVERIFY(arrow->state().invisible);
        QCOMPARE(arrow->text(QAccessible::Name), QString());
        QAccessibleInterface* prompt = QAccessible::queryAccessibleInterface(
            window_->findChild<QLabel*>(QStringLiteral("Text3")));
        QCOMPARE(prompt->text(QAccessible::Name), QStringLiteral("to Save your Data To"));

        auto* folders = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        QStringList described;
        // The five rows are drive A, accounts, alpha, Beta and Gamma. The spoken level counts from
        // 1, while the depth stored in the item counts from 0, so accounts is "level 2" here and 1
        // in folderListShowsChainAndSubfolders(). Only the chain down to the current folder is
        // open.
        for (int row = 0; row < folders->count(); ++row)
            described << folders->item(row)->data(Qt::AccessibleDescriptionRole).toString();
        QCOMPARE(described,
            (QStringList { QStringLiteral("level 1, open"), QStringLiteral("level 2, open"),
                QStringLiteral("level 3, closed"), QStringLiteral("level 3, closed"),
                QStringLiteral("level 3, closed") }));
    }

    // The closed list's entry, made to fit a width: the whole entry while it fits, then the free
    // space in whole units, the mount point shortened in its middle, left out, and at the last
    // the name alone, shortened in its middle. A "*" stands for a part shortened with "\u2026".
    void closedEntryFitsItsWidth_data()
    {
        // The order of the columns is the order in which the rows stream their values. A free of
        // -1 stands for no known free space, and widthOf is a text whose drawn width becomes the
        // room allowed, so no row depends on a count of pixels.
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QString>("widthOf");
        QTest::addColumn<QString>("shown");
        // Sizes are written by the system locale, so the expected texts have to be built with it
        // too: a fixed "84.2" would fail where the decimal sign is a comma.
        const auto size = [](qint64 bytes, int decimals) {
            return QLocale::system().formattedDataSize(bytes, decimals, QLocale::DataSizeSIFormat);
        };
        const QString dash = QStringLiteral(" \u2014 ");
        const QString whole
            = QStringLiteral("/") + dash + size(84'200'000'000, 1) + QStringLiteral(" free (/)");
        QTest::newRow("room for the whole entry")
            << ""
            << "/" << qint64(84'200'000'000) << true << whole << whole;
        // Built from 84 billion bytes with no decimals, while the row's volume has 84.2 billion.
        // The room is that of this shorter text, so the entry with the tenth is too wide and the
        // tenth has to go.
        const QString units
            = QStringLiteral("/") + dash + size(84'000'000'000, 0) + QStringLiteral(" free (/)");
        QTest::newRow("the free space in whole units")
            << ""
            << "/" << qint64(84'200'000'000) << true << units << units;
        // 84.96 would round to 85 and promise more space than there is. The expected text still
        // says 84, so the fraction has to be cut off and not rounded.
        QTest::newRow("whole units, never rounded up")
            << ""
            << "/" << qint64(84'960'000'000) << true << units << units;
        // 5.37 is written as 5.4 with one decimal. Below ten, dropping the tenth would lose too
        // much of the figure, so the mount point is given up first: the room holds the name and
        // the free space and no more.
        const QString tenth
            = QStringLiteral("STICK") + dash + size(5'370'000'000, 1) + QStringLiteral(" free");
        QTest::newRow("under ten units the tenth stays, the mount point goes")
            << "STICK"
            << "/media/ann/STICK" << qint64(5'370'000'000) << true << tenth << tenth;
        // The room is measured with one possible shortening of the mount point, but the result
        // need only begin with this head and " (/" and end with ")". Where exactly the path is cut
        // is left open.
        const QString head
            = QStringLiteral("STICK") + dash + size(14'000'000'000, 0) + QStringLiteral(" free");
        QTest::newRow("a long mount point shortened in its middle")
            << "STICK"
            << "/media/anna-maria/BACKUP-STICK-2026" << qint64(14'200'000'000) << true
            << head + QStringLiteral(" (/media/\u2026-2026)") << head + QStringLiteral(" (/*)");
        QTest::newRow("the name alone, shortened in its middle")
            << "THE COMPANY LEDGER BACKUPS"
            << "/media/ann/LEDGER" << qint64(14'200'000'000) << true << "THE COMPANY"
            << "THE*";
        // With an empty label the name is the last part of the mount point, so "/media/ann/NAS" is
        // shown as "NAS". The next row has no free space either, but its drive answers, so it gets
        // its mount point and no complaint.
        QTest::newRow("a drive that did not answer")
            << ""
            << "/media/ann/NAS" << qint64(-1) << false << "NAS \u2014 not answering"
            << "NAS \u2014 not answering";
        QTest::newRow("no free space told")
            << ""
            << "/media/ann/PHONE" << qint64(-1) << true << "PHONE (/media/ann/PHONE)"
            << "PHONE (/media/ann/PHONE)";
    }

    void closedEntryFitsItsWidth()
    {
        QFETCH(QString, label);
        QFETCH(QString, mountPoint);
        QFETCH(qint64, free);
        QFETCH(bool, answering);
        QFETCH(QString, widthOf);
        QFETCH(QString, shown);
        // The same metrics measure the room, are handed to volumeTextWithin() and check its
        // result, so the three agree whatever font the desktop uses.
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(12);
        const QFontMetrics metrics(font);
        const int width = metrics.horizontalAdvance(widthOf);
        // The table cannot hold an empty optional, so its -1 becomes one here; passed on as it is,
        // it would count as a known size.
        Volume volume(mountPoint, label, {}, free < 0 ? std::nullopt : std::optional(free));
        volume.answering = answering;
        const QString text = volumeTextWithin(volume, metrics, width);
        // The width is checked for every row before the wording, since a text with the right words
        // is still wrong if it runs out of its box.
        QVERIFY2(metrics.horizontalAdvance(text) <= width, qPrintable(text));
        const qsizetype cut = shown.indexOf(QLatin1Char('*'));
        if (cut < 0) {
            QCOMPARE(text, shown);
        } else {
            QVERIFY2(text.startsWith(shown.left(cut)) && text.endsWith(shown.mid(cut + 1))
                    && text.contains(QChar(0x2026)),
                qPrintable(text));
        }
    }

    // In the window, the closed list draws each drive's entry within its width; the whole entry
    // is its tooltip and what a screen reader reads, and the open list is as wide as its longest.
    void closedListShowsEntriesThatFit()
    {
        // Changed through the shared state and before Select, because that click is when the
        // drives are read; a change made after it would not be in the list.
        state_->volumes[0].label = QStringLiteral("THE COMPANY LEDGER BACKUPS");
        state_->volumes[0].freeBytes = qint64(84'200'000'000);
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
        auto* drives = window_->findChild<DriveList*>(QStringLiteral("Drive1"));
        drives->showPopup();
        // The popup may take a moment to appear, and the width of its view means nothing until it
        // has been laid out and shown.
        QTRY_VERIFY(drives->view()->isVisible());
        int widest = 0;
        for (int row = 0; row < drives->count(); ++row)
            widest = std::max(
                widest, drives->view()->fontMetrics().horizontalAdvance(drives->itemText(row)));
        QVERIFY2(drives->view()->width() > widest, qPrintable(QString::number(widest)));
        drives->hidePopup();
        // Only drives that can be opened are chosen. C would fail as not ready, bring up a message
        // and put the list back on A.
        for (const char* letter : { "A", "B" }) {
            QVERIFY(test::chooseDrive(*drives, drive(letter)));
            const QString closed = drives->closedText();
            QVERIFY2(
                drives->fontMetrics().horizontalAdvance(closed) <= drives->closedTextRect().width(),
                qPrintable(closed));
            // Makes sure the case is a real one: the full entry has to be too wide for the box, or
            // the checks on its shortened form would prove nothing. Drive A is too long by its
            // label, B by its temporary path.
            QVERIFY2(drives->fontMetrics().horizontalAdvance(drives->currentText())
                    > drives->closedTextRect().width(),
                qPrintable(drives->currentText()));
            QVERIFY2(closed.contains(QChar(0x2026)), qPrintable(closed));
            QCOMPARE(drives->toolTip(), drives->currentText());
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(drives);
            QCOMPARE(read->text(QAccessible::Value), drives->currentText());
            // Qt offers the tooltip as the description when no other is set. Here that would make
            // a screen reader read the same entry twice, so the description has to stay empty.
            QCOMPARE(read->text(QAccessible::Description), QString());
        }
    }

    // Runs anew for each data row as well as each plain test, so no row sees the folders, failures
    // or choices of another. The folders, the state and the working folder must all be ready
    // before Form1 is made.
    void init()
    {
        dir_ = std::make_unique<test::TestDir>();
        // The names are picked for the sort: by character code "Beta" and "Gamma" would come
        // before "alpha". The folder .hidden is there to be left out, and stick gives drive B
        // something to open.
        for (const char* sub : { "A/accounts/alpha", "A/accounts/Beta", "A/accounts/Gamma",
                 "A/accounts/.hidden", "B/stick", "C/D" })
            dir_->createDir(QString::fromLatin1(sub));
        state_ = std::make_shared<test::FolderVolumes::State>();
        state_->volumes = { { drive("A"), {} }, { drive("B"), QStringLiteral("STICK") },
            { drive("C"), {} }, { drive("D"), {} } };
        // Failures are kept by mount point, so only C itself is not ready. D lies inside C but is
        // a drive of its own and can still be chosen.
        state_->failures.insert(drive("C"), ENOMEDIUM);
        // The folder list starts on the process's working folder, so this has to come before the
        // window is made.
        QDir::setCurrent(dir_->path(QStringLiteral("A/accounts")));
        window_ = std::make_unique<Form1>(
            backupProfile(), std::make_unique<test::FolderVolumes>(state_));
        window_->show();
        // Child widgets report isVisible() only once their window is shown, and the steps send it
        // clicks and keys, so nothing goes on until it is up and active.
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    // The window goes first, while the folders its lists point into still exist. The state is left
    // for the next init() to replace.
    void cleanup()
    {
        window_.reset();
        dir_.reset();
    }

    // Nothing is asked of the drives before the window is drawn, not even which are mounted;
    // Select reads them once for both lists, and the folder list starts on the working folder.
    void drivesAreReadOnceSelectShowsThem()
    {
        // Lets events still waiting after the window was shown run first, so that a read put off
        // until then would be counted too.
        QCoreApplication::processEvents();
        QCOMPARE(state_->reads, 0);
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
        // One read has to serve both lists. A second could give a different answer if a drive came
        // or went in between, and would ask a slow drive twice.
        QCOMPARE(state_->reads, 1);
        QCOMPARE(window_->findChild<DriveList*>(QStringLiteral("Drive1"))->drive(), drive("A"));
        QCOMPARE(window_->findChild<FolderList*>(QStringLiteral("Dir1"))->path(),
            dir_->path(QStringLiteral("A/accounts")));
    }

    // The lists as they are shown once Select is pressed.
    void folderListShowsChainAndSubfolders()
    {
        QTest::mouseClick(
            window_->findChild<QPushButton*>(QStringLiteral("Change")), Qt::LeftButton);
        auto* list = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        QStringList shown;
        QList<int> levels;
        for (int row = 0; row < list->count(); ++row) {
            shown << list->item(row)->text();
            // The depth counts from the drive at 0, so the current folder is at 1 and its three
            // subfolders share 2.
            levels << list->item(row)->data(Qt::UserRole + 1).toInt();
        }
        // Subfolders sorted without regard to case, dot folders left out.
        QCOMPARE(shown,
            (QStringList { drive("A"), QStringLiteral("accounts"), QStringLiteral("alpha"),
                QStringLiteral("Beta"), QStringLiteral("Gamma") }));
        QCOMPARE(levels, (QList<int> { 0, 1, 2, 2, 2 }));
        QCOMPARE(list->currentItem()->text(), QStringLiteral("accounts"));

        auto* drives = window_->findChild<DriveList*>(QStringLiteral("Drive1"));
        QCOMPARE(drives->drive(), drive("A"));
        // B has a label and no known free space, so its entry is the label and the mount point
        // with nothing between them.
        QCOMPARE(drives->itemText(1), QStringLiteral("STICK (%1)").arg(drive("B")));
    }

    // Qt Test calls this before init(), when there is no temporary folder yet. That is why the
    // rows hold "{A}" and bare letters and leave the real paths to steps().
    void steps_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("driveShown");
        QTest::addColumn<bool>("commence");
        QTest::addColumn<bool>("hint");
        QTest::addColumn<QStringList>("messages");

        // This stands in the Directory field until a folder is chosen, so a row that still expects
        // it says that its steps chose nothing.
        const QString prompt = QStringLiteral("Click Select and Choose your Backup Directory");
        const QString notReady = QStringLiteral("Drive not ready. Please insert disk in drive.");
        const QString appError = QStringLiteral("Application error.");
        // The words of a step are split at spaces in perform(), so a step can only name entries
        // without a space in them.
        auto steps = [](std::initializer_list<const char*> list) {
            QStringList out;
            for (const char* step : list)
                out << QString::fromLatin1(step);
            return out;
        };
        QTest::newRow("select shows the lists and hint")
            << steps({ "select" }) << prompt << "{A}/accounts"
            << "A" << false << true << QStringList();
        QTest::newRow("select twice looks like once")
            << steps({ "select", "select" }) << prompt << "{A}/accounts"
            << "A" << false << true << QStringList();
        QTest::newRow("single click only highlights")
            << steps({ "select", "click alpha" }) << prompt << "{A}/accounts"
            << "A" << false << true << QStringList();
        QTest::newRow("double-click into a subfolder")
            << steps({ "select", "dclick alpha" }) << "{A}/accounts/alpha"
            << "{A}/accounts/alpha"
            << "A" << true << false << QStringList();
        // The topmost row of the list shows the drive's path, so "{A}" finds it once expanded. A
        // drive's root is written with a closing slash, unlike the folders below it.
        QTest::newRow("double-click up to the drive root")
            << steps({ "select", "dclick {A}" }) << "{A}/"
            << "{A}/"
            << "A" << true << false << QStringList();
        QTest::newRow("double-click the current folder changes nothing")
            << steps({ "select", "dclick accounts" }) << prompt << "{A}/accounts"
            << "A" << false << true << QStringList();
        QTest::newRow("enter opens the highlighted folder")
            << steps({ "select", "enter Gamma" }) << "{A}/accounts/Gamma"
            << "{A}/accounts/Gamma"
            << "A" << true << false << QStringList();
        QTest::newRow("another ready drive moves without a double-click")
            << steps({ "select", "drive B" }) << "{B}/"
            << "{B}/"
            << "B" << true << false << QStringList();
        QTest::newRow("the same drive runs nothing")
            << steps({ "select", "drive A" }) << prompt << "{A}/accounts"
            << "A" << false << true << QStringList();
        // The failed choice puts the current folder in the Directory field in place of the prompt,
        // but it does not count as a choice: Commence stays hidden and the hint stays.
        QTest::newRow("a drive that is not ready is reported and the list returns")
            << steps({ "select", "drive C" }) << "{A}/accounts"
            << "{A}/accounts"
            << "A" << false << true << QStringList { notReady };
        QTest::newRow("not ready after a choice returns to that drive's folder")
            << steps({ "select", "dclick Beta", "drive C" }) << "{A}/accounts/Beta"
            << "{A}/accounts/Beta"
            << "A" << true << false << QStringList { notReady };
        // Beta is chosen on A, then stick on B. Going back to A lands in Beta and not in A's root,
        // so the folder is remembered for each drive; B opened at its root because nothing had
        // been chosen there.
        QTest::newRow("the drive's own current folder is kept")
            << steps({ "select", "dclick Beta", "drive B", "dclick stick", "drive A" })
            << "{A}/accounts/Beta"
            << "{A}/accounts/Beta"
            << "A" << true << false << QStringList();
        // The step puts ELOOP in place of the ENOMEDIUM that init() set for C. Only the missing
        // medium has a message of its own.
        QTest::newRow("any other failure is an application error")
            << steps({ "select", "fail C loop", "drive C" }) << "{A}/accounts"
            << "{A}/accounts"
            << "A" << false << true << QStringList { appError };
        // The missing files (the working folder holds none), then the return to the folder
        // list's drive: where that drive has gone, to a drive that is there.
        const QString missing = toQString(backupProfile().missingFilesMessage);
        QTest::newRow("missing files: the lists stay on the drive that is there")
            << steps({ "select", "drive B", "dclick stick", "commence" }) << "{B}/stick"
            << "{B}/stick"
            << "B" << true << false << QStringList { missing };
        QTest::newRow("missing files on a drive pulled out: the working folder's drive")
            << steps({ "select", "drive B", "dclick stick", "pull B", "commence" })
            << "{A}/accounts"
            << "{A}/accounts"
            << "A" << true << false << QStringList { missing };
        // D's folder was C/D, so once D is pulled that path falls to C, which is not ready. The
        // order of the messages matters: first the missing files, then one report of the drive,
        // and the lists end on A.
        QTest::newRow("pulled out of a drive not ready: told once, then a drive that is there")
            << steps({ "select", "drive D", "pull D", "commence" }) << "{A}/accounts"
            << "{A}/accounts"
            << "A" << true << false << QStringList { missing, notReady };
        // The one row where the hint and Commence are both showing: pressing Select again brings
        // the hint back but does not undo the choice.
        QTest::newRow("select after a choice shows the hint again and keeps Commence")
            << steps({ "select", "dclick alpha", "select" }) << "{A}/accounts/alpha"
            << "{A}/accounts/alpha"
            << "A" << true << true << QStringList();
    }

    // The state is compared only after the last step, so a row describes where its steps end up
    // and not what shows on the way.
    void steps()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, directory);
        QFETCH(QString, folder);
        QFETCH(QString, driveShown);
        QFETCH(bool, commence);
        QFETCH(bool, hint);
        QFETCH(QStringList, messages);

        // Has to exist before the first step, because the messages come up while the steps are
        // running.
        test::MessageWatcher watcher;
        for (const QString& step : steps)
            QVERIFY2(perform(step), qPrintable(step));

        // Both a path and the plain prompt pass through expand(); the prompt has no braces and
        // comes out unchanged.
        QCOMPARE(field("Directory")->text(), expand(directory));
        QCOMPARE(window_->findChild<FolderList*>(QStringLiteral("Dir1"))->path(), expand(folder));
        QCOMPARE(
            window_->findChild<DriveList*>(QStringLiteral("Drive1"))->drive(), drive(driveShown));
        QCOMPARE(widget("Command2")->isVisible(), commence);
        QCOMPARE(widget("Text7")->isVisible(), commence);
        QCOMPARE(widget("Text9")->isVisible(), hint);
        for (const char* shown : { "Dir1", "Drive1", "Text1", "Text3", "Text6" })
            QVERIFY2(widget(shown)->isVisible(), shown);
        QVERIFY(!widget("Text4")->isVisible());
        // Compares the number and order of the messages as well as their wording, so one shown
        // twice fails the row.
        QCOMPARE(watcher.texts, messages);
        for (const QString& caption : std::as_const(watcher.captions))
            QCOMPARE(caption, QCoreApplication::applicationName());
        for (int icon : std::as_const(watcher.icons))
            QCOMPARE(icon, int(QMessageBox::Warning));
        // The hidden working folder never moves.
        QCOMPARE(window_->findChild<FolderList*>(QStringLiteral("Dir2"))->path(),
            dir_->path(QStringLiteral("A/accounts")));
    }

    // A move the lists cannot make comes back as its error number and what failed, and leaves
    // both lists where they were, with no change announced.
    void failedMovesSayWhyAndStay_data()
    {
        // A number of 0 with an empty detail means that the move succeeds. The last two columns
        // say where the lists stand afterwards, moved or not.
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("driveShown");
        QTest::newRow("a subfolder") << "folder"
                                     << "{A}/accounts/alpha" << 0 << ""
                                     << "{A}/accounts/alpha"
                                     << "A";
        // The folder list is given a folder on another drive, and the drive list has to follow it
        // to B.
        QTest::newRow("a ready drive") << "folder"
                                       << "{B}" << 0 << ""
                                       << "{B}/"
                                       << "B";
        QTest::newRow("a drive that is not ready") << "folder"
                                                   << "{C}" << 68 << "{C}"
                                                   << "{A}/accounts"
                                                   << "A";
        QTest::newRow("a folder that is gone") << "folder"
                                               << "{A}/accounts/gone" << 76 << "{A}/accounts/gone"
                                               << "{A}/accounts"
                                               << "A";
        // The detail comes back as a full path under accounts, so the caller can name the place
        // even though it passed only "nowhere".
        QTest::newRow("a relative name that is gone") << "folder"
                                                      << "nowhere" << 76 << "{A}/accounts/nowhere"
                                                      << "{A}/accounts"
                                                      << "A";
        // "/" lies above the temporary folders and so on none of the offered drives. The folder
        // list answers 76 for it, while the drive list, in the last row, answers 68 for the same
        // place.
        QTest::newRow("a folder on no drive") << "folder"
                                              << "/" << 76 << "/"
                                              << "{A}/accounts"
                                              << "A";
        // The drive list takes any folder and looks for the drive that holds it. It opens B at its
        // root and not in stick.
        QTest::newRow("the drive of a folder") << "drive"
                                               << "{B}/stick" << 0 << ""
                                               << "{B}/"
                                               << "B";
        QTest::newRow("the drive of a place on no drive") << "drive"
                                                          << "/" << 68 << "/"
                                                          << "{A}/accounts"
                                                          << "A";
    }

    void failedMovesSayWhyAndStay()
    {
        QFETCH(QString, list);
        QFETCH(QString, target);
        QFETCH(int, number);
        QFETCH(QString, detail);
        QFETCH(QString, folder);
        QFETCH(QString, driveShown);
        auto* folders = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        auto* drives = window_->findChild<DriveList*>(QStringLiteral("Drive1"));
        // The spies are attached before the move, so a signal sent during the call itself is
        // counted.
        QSignalSpy folderMoved(folders, &FolderList::changed);
        QSignalSpy driveMoved(drives, &DriveList::changed);

        test::MessageWatcher watcher;
        const Outcome moved = list == QLatin1StringView("folder")
            ? folders->setPath(expand(target))
            : drives->setDrive(expand(target));
        // failure() is asked only when the move did not succeed; a success is turned into the
        // table's 0.
        QCOMPARE(moved.ok() ? 0 : moved.failure().number, number);
        if (!moved.ok())
            QCOMPARE(moved.failure().chosenFolder, expand(detail));
        QCOMPARE(folders->path(), expand(folder));
        QCOMPARE(drives->drive(), drive(driveShown));
        if (!moved.ok()) {
            QCOMPARE(folderMoved.count(), 0);
            QCOMPARE(driveMoved.count(), 0);
        }
        // The lists tell the caller; only a window handler shows a message.
        QCOMPARE(watcher.texts, QStringList());
    }

private:
    // Drive D is mounted inside drive C, which is not ready.
    QString drive(const QString& letter) const
    {
        // A, B and C are folders named by their letter right under the temporary folder; only D
        // needs a path of its own.
        return dir_->path(letter == QLatin1StringView("D") ? QStringLiteral("C/D") : letter);
    }
    QString drive(const char* letter) const { return drive(QString::fromLatin1(letter)); }

    // Takes its text by value because the replacing is done in place. "{B}/stick" becomes the
    // temporary path of B followed by "/stick".
    QString expand(QString text) const
    {
        for (const char* letter : { "A", "B", "C", "D" })
            text.replace(QStringLiteral("{%1}").arg(QLatin1StringView(letter)), drive(letter));
        return text;
    }

    QWidget* widget(const char* name) const
    {
        return window_->findChild<QWidget*>(QString::fromLatin1(name));
    }
    QLineEdit* field(const char* name) const
    {
        return window_->findChild<QLineEdit*>(QString::fromLatin1(name));
    }

    // Looks for the whole text of a row, after expanding it so that "{A}" finds the drive's row.
    // Gives nullptr when there is no such row, which perform() reports as a failed step.
    QListWidgetItem* entry(const QString& text) const
    {
        auto* list = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        const QList<QListWidgetItem*> found = list->findItems(expand(text), Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first();
    }

    // Carries out one worded step and returns false when it could not be done, or when the verb is
    // unknown, so that steps() fails with the step's own words.
    bool perform(const QString& step)
    {
        const QStringList words = step.split(QLatin1Char(' '));
        const QString& verb = words.at(0);
        auto* list = window_->findChild<FolderList*>(QStringLiteral("Dir1"));
        if (verb == QLatin1StringView("select")) {
            QTest::mouseClick(widget("Change"), Qt::LeftButton);
            return true;
        }
        if (verb == QLatin1StringView("drive")) {
            return test::chooseDrive(
                *window_->findChild<DriveList*>(QStringLiteral("Drive1")), drive(words.at(1)));
        }
        if (verb == QLatin1StringView("commence")) {
            QTest::mouseClick(widget("Command2"), Qt::LeftButton);
            // The work goes on after the click has returned, so the next step or check has to wait
            // for the window to finish.
            return test::waitUntilIdle(*window_);
        }
        if (verb == QLatin1StringView("pull")) {
            // The drive is gone, and so is its mount point.
            state_->volumes.removeIf(
                [&](const Volume& volume) { return volume.mountPoint == drive(words.at(1)); });
            // For "pull D" only C/D is removed; C stays in the list of drives and still fails.
            return QDir(drive(words.at(1))).removeRecursively();
        }
        if (verb == QLatin1StringView("fail")) {
            state_->failures.insert(
                drive(words.at(1)), words.at(2) == QLatin1StringView("loop") ? ELOOP : 0);
            return true;
        }
        // The verbs from here on act on a row of the folder list and need a second word. A verb
        // without one, like "select", has to be handled above this line.
        QListWidgetItem* item = entry(words.at(1));
        if (!item)
            return false;
        // The rectangle is in the coordinates of the viewport, so the clicks go there and not to
        // the list. It is worked out before the first click, since opening a folder can refill the
        // list and leave item dangling.
        const QPoint centre = list->visualItemRect(item).center();
        if (verb == QLatin1StringView("click")) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
            // The click has to make the row current, or "only highlights" would also pass for a
            // click that did nothing.
            return list->currentItem() == item;
        }
        if (verb == QLatin1StringView("dclick")) {
            // A real double-click: the first press and release, then the second press.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
            return true;
        }
        if (verb == QLatin1StringView("enter")) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
            // The click before it makes the row current; the key then goes to the list itself,
            // which handles the keyboard, and not to the viewport.
            QTest::keyClick(list, Qt::Key_Return);
            return true;
        }
        return false;
    }

    // Declared so that the window, the last of the three, would be destroyed first even without
    // cleanup().
    std::unique_ptr<test::TestDir> dir_;
    std::shared_ptr<test::FolderVolumes::State> state_;
    std::unique_ptr<Form1> window_;
};

QTEST_MAIN(SelectionTest)
#include "selection_test.moc"
