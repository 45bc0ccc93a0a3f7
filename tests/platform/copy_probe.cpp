// Runs the real copy run in a process of its own: the main window (offscreen) started in the
// working folder, the chosen folder picked in the folder list, Commence pressed. Tests use it to
// give the run what a test process itself must not have: a file-size limit, another user, a drive
// taken away at a chosen moment.
//   copy_probe backup|restore CHOSEN WORKING [--fsize BYTES] [--wait-before-commence] [--hold]
//                                            [--hold-before-rename K]
//                                            [--cancel-when-held | --close-when-held]
//                                            [--select]
// --wait-before-commence prints "chosen" and waits for a line on standard input before pressing
// Commence; --hold prints "held" when the copy has begun and waits for a line before it goes on;
// --hold-before-rename K does the same just before the K-th rename of the run.
// --cancel-when-held (with --hold) presses Cancel in the progress window a moment after the run
// goes on; --close-when-held closes the main window then instead.
// --select presses Select first, so that the lists are shown and filled.
// Prints "message: TEXT" for each message shown, where the lists and the path field are then
// ("path field: ", "folder list: ", "drive list: ", and with --select each "drive entry: "),
// "completed" when the run completed, then "ended". Exits 0 when the run completed, 1 when it did
// not, 2 on wrong use.
//   copy_probe list FOLDER
// moves a folder list to FOLDER and prints its entries, one a line.
//   copy_probe double-click FOLDER ENTRY
// moves the main window's folder list to FOLDER, double-clicks ENTRY and prints the path field
// and the drive list's drive.
#include "core/variant_profile.h"
#include "platform/drive_list.h"
#include "platform/folder_list.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/window.h"
#include "ui/form1.h"
#include "ui/pok.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/resource.h>

namespace {

void say(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void awaitLine()
{
    std::string line;
    std::getline(std::cin, line);
}

QString failureText(const km::CopyFailure& failure)
{
    return QStringLiteral("error %1: %2").arg(failure.number).arg(failure.chosenFolder);
}

} // namespace

int listFolder(int argc, char** argv)
{
    QApplication app(argc, argv);
    km::Drives drives(std::make_unique<km::SystemVolumeSource>());
    km::FolderList list(drives, QDir::currentPath());
    // A list is listed once it is shown.
    list.show();
    if (const km::Outcome moved = list.setPath(QString::fromLocal8Bit(argv[2])); !moved.ok()) {
        std::printf("cannot move there: %s\n", qUtf8Printable(failureText(moved.failure())));
        return 1;
    }
    for (int row = 0; row < list.count(); ++row)
        std::printf("entry: %s\n", qUtf8Printable(list.item(row)->text()));
    std::printf("folder: %s\n", qUtf8Printable(list.path()));
    return 0;
}

// Double-clicks an entry of the folder list, as the user does, and prints the path field.
int openByDoubleClick(int argc, char** argv)
{
    QApplication app(argc, argv);
    km::Form1 window(km::backupProfile());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 2;
    window.findChild<QPushButton*>(QStringLiteral("Change"))->click();
    auto* list = window.findChild<km::FolderList*>(QStringLiteral("Dir1"));
    if (const km::Outcome moved = list->setPath(QString::fromLocal8Bit(argv[2])); !moved.ok()) {
        std::printf("cannot move there: %s\n", qUtf8Printable(failureText(moved.failure())));
        return 1;
    }
    const QList<QListWidgetItem*> found
        = list->findItems(QString::fromLocal8Bit(argv[3]), Qt::MatchExactly);
    if (found.isEmpty()) {
        std::printf("no entry %s\n", argv[3]);
        return 1;
    }
    const QPoint centre = list->visualItemRect(found.first()).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    std::printf("path field: %s\n",
        qUtf8Printable(window.findChild<QLineEdit*>(QStringLiteral("Directory"))->text()));
    std::printf("drive: %s\n",
        qUtf8Printable(window.findChild<km::DriveList*>(QStringLiteral("Drive1"))->drive()));
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "list") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return listFolder(argc, argv);
    }
    if (argc == 4 && std::string(argv[1]) == "double-click") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return openByDoubleClick(argc, argv);
    }
    if (argc < 4)
        return 2;
    bool waitBeforeCommence = false;
    bool select = false;
    bool hold = false;
    int holdBeforeRename = 0;
    std::string whenHeld;
    for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--fsize" && i + 1 < argc) {
            // As the programs do, a write past the limit then fails instead of ending the process.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
            const rlimit limit { bytes, bytes };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 2;
        } else if (flag == "--wait-before-commence") {
            waitBeforeCommence = true;
        } else if (flag == "--select") {
            select = true;
        } else if (flag == "--hold") {
            hold = true;
        } else if (flag == "--cancel-when-held" || flag == "--close-when-held") {
            whenHeld = flag;
        } else if (flag == "--hold-before-rename" && i + 1 < argc) {
            holdBeforeRename = std::atoi(argv[++i]);
        } else {
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("copy_probe"));
    const bool backup = std::string(argv[1]) == "backup";
    const km::VariantProfile& profile = backup ? km::backupProfile() : km::restoreProfile();

    QDir::setCurrent(QString::fromLocal8Bit(argv[3]));
    // Before the window: the repair of the working folder at its start may have something to say.
    km::test::MessageWatcher watcher;
    km::Form1 window(profile);
    window.show();
    if (select)
        window.findChild<QPushButton*>(QStringLiteral("Change"))->click();
    auto* folders = window.findChild<km::FolderList*>(QStringLiteral("Dir1"));
    auto* drives = window.findChild<km::DriveList*>(QStringLiteral("Drive1"));
    if (const km::Outcome chosen = folders->setPath(QString::fromLocal8Bit(argv[2]));
        !chosen.ok()) {
        std::printf(
            "cannot choose the folder: %s\n", qUtf8Printable(failureText(chosen.failure())));
        return 2;
    }
    bool held = false;
    // Holds the run just before one of its renames, so a test can pull the drive right there.
    km::test::FaultyCalls holding;
    holding.add({ .call = km::SystemCalls::Call::Rename,
        .at = { holdBeforeRename },
        .run = [](const km::SystemCalls::Site&) {
            say("held");
            awaitLine();
            return 0;
        } });
    km::CopyHooks hooks;
    if (hold) {
        hooks.revealDelayMs = whenHeld.empty() ? hooks.revealDelayMs : 0;
        hooks.pace = [&held, &whenHeld, &window](const km::CopyProgress&) {
            if (held)
                return;
            held = true;
            say("held");
            awaitLine();
            if (whenHeld.empty())
                return;
            const bool close = whenHeld == "--close-when-held";
            QMetaObject::invokeMethod(
                qApp,
                [close, &window] {
                    QTimer::singleShot(300, qApp, [close, &window] {
                        if (close) {
                            window.close();
                            say("closed");
                            return;
                        }
                        for (QWidget* top : QApplication::topLevelWidgets()) {
                            if (top->objectName() == QLatin1StringView("progressWindow")
                                && top->isVisible()) {
                                top->findChild<QPushButton*>(QStringLiteral("cancelButton"))
                                    ->click();
                                say("cancelled");
                            }
                        }
                    });
                },
                Qt::QueuedConnection);
        };
    }
    if (holdBeforeRename > 0)
        hooks.calls = &holding;
    window.setCopyHooks(hooks);
    if (waitBeforeCommence) {
        say("chosen");
        awaitLine();
    }

    window.findChild<QPushButton*>(QStringLiteral("Command2"))->click();
    (void)km::test::waitUntilIdle(window);
    for (const QString& text : std::as_const(watcher.texts))
        std::printf("message: %s\n",
            qUtf8Printable(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::printf("path field: %s\n",
        qUtf8Printable(window.findChild<QLineEdit*>(QStringLiteral("Directory"))->text()));
    std::printf("folder list: %s\n", qUtf8Printable(folders->path()));
    std::printf("drive list: %s\n", qUtf8Printable(drives->drive()));
    if (select) {
        for (int row = 0; row < drives->count(); ++row)
            std::printf("drive entry: %s\n", qUtf8Printable(drives->itemData(row).toString()));
    }
    const bool completed = window.completionWindow() && window.completionWindow()->isVisible();
    if (completed)
        say("completed");
    say("ended");
    return completed ? 0 : 1;
}
