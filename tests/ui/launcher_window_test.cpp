// The launcher's reading of the data folder settings and what it says for each, kept whole on
// its lines; and its folder choice, driven as a user drives it: the message, Qt's folder dialog,
// the question for a folder without data files, the setting kept and the program started.
#include "core/path_text.h"
#include "platform/data_folder_setting.h"
#include "tests/support/window.h"
#include "ui/launcher.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <unistd.h>

using namespace km;

Q_DECLARE_METATYPE(std::optional<km::FolderProblem>)

namespace {

// A fixture's two setting files and the folders they may name. What put() writes: "-" is no
// file, "DIR" a folder in the file's place, and any other text is the file's, with "FOLDER"
// standing for the fixture's own folder.
struct Fixture {
    test::TestDir dir;
    QString userFile() const
    {
        return dir.path(QStringLiteral("config/kestrune-morvane/data-folder"));
    }
    QString systemFile() const { return dir.path(QStringLiteral("etc/data-folder")); }

    Fixture()
    {
        dir.createDir(QStringLiteral("config/kestrune-morvane"));
        dir.createDir(QStringLiteral("etc"));
        dir.createDir(QStringLiteral("accounts"));
        dir.createDir(QStringLiteral("mine"));
        dir.createFile(QStringLiteral("a file"), "not a folder");
        // A link to itself: looking at it fails with ELOOP, as root too.
        ::symlink("loop", pathBytes(dir.path(QStringLiteral("loop"))).constData());
        ::symlink("/proc/self", pathBytes(dir.path(QStringLiteral("to-proc"))).constData());
        dir.createDir(QStringLiteral("kernel"));
    }

    // Mounts the kernel's process file system on the fixture's "kernel" folder, away from /proc:
    // false where this may not mount.
    bool mountKernelFileSystem()
    {
        const QString point = dir.path(QStringLiteral("kernel"));
        mounted = geteuid() == 0
            && QProcess::execute(QStringLiteral("mount"),
                   { QStringLiteral("-t"), QStringLiteral("proc"), QStringLiteral("proc"), point })
                == 0;
        return mounted;
    }

    ~Fixture()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), { dir.path(QStringLiteral("kernel")) });
    }

    bool mounted = false;

    void put(const QString& file, const QString& text) const
    {
        if (text == QLatin1StringView("-"))
            return;
        if (text == QLatin1StringView("DIR")) {
            QDir().mkpath(file);
            return;
        }
        QString filled = text;
        filled.replace(QStringLiteral("FOLDER"), dir.path());
        test::writeFile(file, filled.toUtf8());
    }
};

// Answers the launcher's windows in order, one step each time a window of the step's kind is
// shown. A script that is not played through in time closes every window, so the launcher
// returns and the test fails instead of hanging.
class Answers : public QObject {
public:
    enum class Step {
        Choose, // the message: "Choose the folder…"
        Close, // the message: Close
        Pick, // the folder dialog: go to the folder and accept
        CancelDialog,
        UseAnyway, // the question for a folder without data files
        ChooseAnother,
    };

    Answers(QList<Step> steps, QString folder)
        : steps_(std::move(steps))
        , folder_(std::move(folder))
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, &Answers::poll);
        timer_.start();
    }

    bool playedThrough() const { return next_ == steps_.size() && !timedOut_; }
    QStringList messages;
    QStringList buttons; // the text of the message's button that chooses the folder

private:
    void poll()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            if (deadline_.hasExpired()) {
                timedOut_ = true;
                if (auto* dialog = qobject_cast<QDialog*>(window))
                    dialog->reject();
                continue;
            }
            if (next_ >= steps_.size())
                continue;
            const Step step = steps_[next_];
            auto* box = qobject_cast<QMessageBox*>(window);
            auto* dialog = qobject_cast<QFileDialog*>(window);
            if (box && box->objectName() == QLatin1StringView("dataFolderMessage")
                && (step == Step::Choose || step == Step::Close)) {
                messages << box->text();
                buttons << box->findChild<QPushButton*>(QStringLiteral("chooseFolder"))->text();
                ++next_;
                if (step == Step::Choose)
                    box->findChild<QPushButton*>(QStringLiteral("chooseFolder"))->click();
                else
                    box->button(QMessageBox::Close)->click();
                return;
            }
            if (dialog && (step == Step::Pick || step == Step::CancelDialog)) {
                ++next_;
                if (step == Step::Pick) {
                    dialog->setDirectory(folder_);
                    static_cast<QDialog*>(dialog)->accept();
                } else {
                    dialog->reject();
                }
                return;
            }
            if (box && box->objectName() == QLatin1StringView("noDataFilesQuestion")
                && (step == Step::UseAnyway || step == Step::ChooseAnother)) {
                messages << box->text();
                ++next_;
                box->button(step == Step::UseAnyway ? QMessageBox::Yes : QMessageBox::No)->click();
                return;
            }
        }
    }

    QList<Step> steps_;
    QString folder_;
    qsizetype next_ = 0;
    bool timedOut_ = false;
    QDeadlineTimer deadline_ { 20000 };
    QTimer timer_;
};

// The first line a piece of text lies on in a laid-out document, and its last; -1 when the
// document does not hold it.
std::pair<int, int> linesOf(QTextDocument& document, const QString& piece)
{
    document.size(); // lays the document out
    const QTextCursor found = document.find(piece);
    if (found.isNull())
        return { -1, -1 };
    const auto lineAt = [&](int position) {
        const QTextBlock block = document.findBlock(position);
        const QTextLine line = block.layout()->lineForTextPosition(position - block.position());
        return line.isValid() ? int(block.layout()->position().y() + line.y()) : -1;
    };
    return { lineAt(found.selectionStart()), lineAt(found.selectionEnd() - 1) };
}

} // namespace

class LauncherWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Which setting is read, what is found wrong with it, and what the message then names: the
    // setting's file, and the fix that works for that setting.
    void settingStates_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("system");
        QTest::addColumn<int>("owner");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<std::optional<FolderProblem>>("problem");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<QStringList>("notSaid");
        const int user = int(SettingOwner::User);
        const int system = int(SettingOwner::System);
        const QString command = QString::fromLatin1(reconfigureCommand);
        const std::optional<FolderProblem> usable;
        QTest::newRow("none: neither file")
            << "-"
            << "-" << system << "" << std::optional(FolderProblem::NotSet)
            << QStringList { QStringLiteral("No folder is set for the accounting data"),
                   QStringLiteral("kestrune was not started"), command,
                   QStringLiteral("config/kestrune-morvane/data-folder") }
            << QStringList {};
        QTest::newRow("none: only comments and blanks")
            << "# mine\n\n"
            << "# set at install time\n   \n"
            << system << "" << std::optional(FolderProblem::NotSet)
            << QStringList { QStringLiteral("No folder is set"), command } << QStringList {};
        QTest::newRow("system only")
            << "-"
            << "# install\nFOLDER/accounts\n"
            << system << "FOLDER/accounts" << usable << QStringList {} << QStringList {};
        QTest::newRow("user only")
            << "FOLDER/mine"
            << "-" << user << "FOLDER/mine" << usable << QStringList {} << QStringList {};
        QTest::newRow("both: the user's comes first") << "  FOLDER/mine  \n"
                                                      << "FOLDER/accounts" << user << "FOLDER/mine"
                                                      << usable << QStringList {} << QStringList {};
        QTest::newRow("both, the user's naming no folder: the system's")
            << "# my own, some day\n"
            << "FOLDER/accounts" << system << "FOLDER/accounts" << usable << QStringList {}
            << QStringList {};
        QTest::newRow("system relative: a home folder")
            << "-"
            << "~/Accounts\n"
            << system << "~/Accounts" << std::optional(FolderProblem::Relative)
            << QStringList { QStringLiteral("etc/data-folder"), QStringLiteral("~/Accounts"),
                   QStringLiteral("not a full path"), QStringLiteral("setting for every user"),
                   command }
            << QStringList { QStringLiteral("No folder is set") };
        QTest::newRow("system missing") << "-"
                                        << "/no/such/folder" << system << "/no/such/folder"
                                        << std::optional(FolderProblem::Missing)
                                        << QStringList { QStringLiteral("/no/such/folder"),
                                               QStringLiteral("does not exist"), command }
                                        << QStringList {};
        QTest::newRow("system names a file")
            << "-"
            << "FOLDER/a file" << system << "FOLDER/a file"
            << std::optional(FolderProblem::NotAFolder)
            << QStringList { QStringLiteral("not a folder"), command } << QStringList {};
        QTest::newRow("system folder cannot be opened")
            << "-"
            << "FOLDER/loop" << system << "FOLDER/loop" << std::optional(FolderProblem::Unreadable)
            << QStringList { QStringLiteral("cannot be opened"), command } << QStringList {};
        // A NUL byte ends a name for the system, which would use what stands before it.
        const QChar nul(0);
        QTest::newRow("system line holding a NUL byte")
            << "-" << QStringLiteral("FOLDER/accounts") + nul + QStringLiteral("/elsewhere\n")
            << system << "FOLDER/accounts\\0/elsewhere" << std::optional(FolderProblem::NulInName)
            << QStringList { QStringLiteral("holds a NUL byte"),
                   QStringLiteral("accounts\\0/elsewhere"), command }
            << QStringList {};
        QTest::newRow("user line holding a NUL byte, system set")
            << nul + QStringLiteral("FOLDER/mine") << "FOLDER/accounts" << user << "\\0FOLDER/mine"
            << std::optional(FolderProblem::NulInName)
            << QStringList { QStringLiteral("holds a NUL byte"),
                   QStringLiteral("your own setting") }
            << QStringList { command };
        // The kernel's folders, by where they are and by their file system, wherever it is
        // mounted or a link leads.
        const QStringList kernel { QStringLiteral("one of the system's own"),
            QStringLiteral("/proc, /sys and /dev"), QStringLiteral("cannot be kept there") };
        QTest::newRow("system names /proc/self")
            << "-"
            << "/proc/self" << system << "/proc/self" << std::optional(FolderProblem::KernelFolder)
            << (kernel + QStringList { command }) << QStringList {};
        QTest::newRow("system names /dev")
            << "-"
            << "/dev" << system << "/dev" << std::optional(FolderProblem::KernelFolder) << kernel
            << QStringList {};
        QTest::newRow("system names a memory drive in /dev")
            << "-"
            << "/dev/shm" << system << "/dev/shm" << std::optional(FolderProblem::KernelFolder)
            << kernel << QStringList {};
        QTest::newRow("user names /sys/kernel")
            << "/sys/kernel"
            << "FOLDER/accounts" << user << "/sys/kernel"
            << std::optional(FolderProblem::KernelFolder)
            << (kernel + QStringList { QStringLiteral("your own setting") })
            << QStringList { command };
        QTest::newRow("system names a link into /proc")
            << "-"
            << "FOLDER/to-proc" << system << "FOLDER/to-proc"
            << std::optional(FolderProblem::KernelFolder) << kernel << QStringList {};
        QTest::newRow("system names the process file system mounted elsewhere")
            << "-"
            << "FOLDER/kernel" << system << "FOLDER/kernel"
            << std::optional(FolderProblem::KernelFolder) << kernel << QStringList {};
        QTest::newRow("system names a folder of its own by way of /proc")
            << "-"
            << "/proc/..FOLDER/accounts" << system << "/proc/..FOLDER/accounts" << usable
            << QStringList {} << QStringList {};
        QTest::newRow("system setting cannot be read")
            << "-"
            << "DIR" << system << "" << std::optional(FolderProblem::SettingUnreadable)
            << QStringList { QStringLiteral("cannot be read"), command } << QStringList {};
        // The user's own setting comes first even when it cannot be used, and only the user can
        // put it right: the system's command would not help.
        QTest::newRow("user missing, system set")
            << "/no/such/folder"
            << "FOLDER/accounts" << user << "/no/such/folder"
            << std::optional(FolderProblem::Missing)
            << QStringList { QStringLiteral("config/kestrune-morvane/data-folder"),
                   QStringLiteral("does not exist"), QStringLiteral("your own setting"),
                   QStringLiteral("Choose the folder again"), QStringLiteral("remove it") }
            << QStringList { command };
        QTest::newRow("user relative")
            << "Accounts"
            << "-" << user << "Accounts" << std::optional(FolderProblem::Relative)
            << QStringList { QStringLiteral("not a full path"), QStringLiteral("your own setting") }
            << QStringList { command };
        QTest::newRow("user names a file")
            << "FOLDER/a file"
            << "-" << user << "FOLDER/a file" << std::optional(FolderProblem::NotAFolder)
            << QStringList { QStringLiteral("not a folder"), QStringLiteral("edit") }
            << QStringList { command };
        QTest::newRow("user folder cannot be opened")
            << "FOLDER/loop"
            << "FOLDER/accounts" << user << "FOLDER/loop"
            << std::optional(FolderProblem::Unreadable)
            << QStringList { QStringLiteral("cannot be opened"), QStringLiteral("remove it") }
            << QStringList { command };
        QTest::newRow("user setting cannot be read")
            << "DIR"
            << "FOLDER/accounts" << user << "" << std::optional(FolderProblem::SettingUnreadable)
            << QStringList { QStringLiteral("cannot be read"), QStringLiteral("your own setting") }
            << QStringList { command };
    }

    void settingStates()
    {
        QFETCH(QString, user);
        QFETCH(QString, system);
        QFETCH(int, owner);
        QFETCH(QString, folder);
        QFETCH(std::optional<FolderProblem>, problem);
        QFETCH(QStringList, said);
        QFETCH(QStringList, notSaid);
        Fixture fixture;
        if (system.contains(QStringLiteral("FOLDER/kernel")) && !fixture.mountKernelFileSystem())
            QSKIP("needs root to mount the process file system elsewhere");
        fixture.put(fixture.userFile(), user);
        fixture.put(fixture.systemFile(), system);
        const DataFolderSetting setting
            = chosenDataFolderSetting(fixture.userFile(), fixture.systemFile());
        QCOMPARE(int(setting.owner), owner);
        QCOMPARE(
            setting.folder, QString(folder).replace(QStringLiteral("FOLDER"), fixture.dir.path()));
        QCOMPARE(setting.problem, problem);
        if (!problem)
            return;
        const LauncherText text
            = dataFolderProblemText(QStringLiteral("kestrune"), setting, fixture.userFile());
        for (const QString& words : said)
            QVERIFY2(text.plain.contains(words, Qt::CaseInsensitive), qPrintable(text.plain));
        for (const QString& words : notSaid)
            QVERIFY2(!text.plain.contains(words, Qt::CaseInsensitive), qPrintable(text.plain));
        // The rich form says the same.
        QTextDocument document;
        document.setHtml(text.rich);
        QCOMPARE(document.toPlainText().simplified(), QString(text.plain).simplified());
    }

    // Laid out in a box far narrower than they are, the command and the paths stay whole on one
    // line each, while the words around them wrap.
    void commandsAndPathsStayWhole_data()
    {
        QTest::addColumn<QString>("systemSetting");
        QTest::newRow("nothing set") << "";
        QTest::newRow("a long missing path")
            << "/srv/accounting/the company ledger/year-end 2026/data";
    }

    void commandsAndPathsStayWhole()
    {
        QFETCH(QString, systemSetting);
        Fixture fixture;
        test::writeFile(fixture.systemFile(), systemSetting.toUtf8());
        const DataFolderSetting setting
            = chosenDataFolderSetting(fixture.userFile(), fixture.systemFile());
        const LauncherText text
            = dataFolderProblemText(QStringLiteral("morvane"), setting, fixture.userFile());
        QTextDocument document;
        document.setHtml(text.rich);
        document.setTextWidth(120);
        QStringList pieces { QString::fromLatin1(reconfigureCommand), fixture.userFile() };
        if (!systemSetting.isEmpty())
            pieces << systemSetting << fixture.systemFile();
        for (const QString& piece : pieces) {
            const auto [first, last] = linesOf(document, piece);
            QVERIFY2(first >= 0, qPrintable(piece));
            QVERIFY2(last == first, qPrintable(piece));
        }
    }

    // The folder choice as a user makes it, from a launcher that found nothing set: what is
    // kept in the user's setting and where the program is started.
    void choosingTheFolder_data()
    {
        using Step = Answers::Step;
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QList<Answers::Step>>("steps");
        QTest::addColumn<bool>("started");
        QTest::newRow("a folder with the data files")
            << "accounts" << QList { Step::Choose, Step::Pick } << true;
        QTest::newRow("a folder with only Datapay.mdb")
            << "pay only" << QList { Step::Choose, Step::Pick } << true;
        QTest::newRow("an empty folder, confirmed")
            << "mine" << QList { Step::Choose, Step::Pick, Step::UseAnyway } << true;
        QTest::newRow("an empty folder, then another")
            << "accounts"
            << QList { Step::Choose, Step::Pick, Step::ChooseAnother, Step::CancelDialog } << false;
        QTest::newRow("the dialog cancelled")
            << "accounts" << QList { Step::Choose, Step::CancelDialog } << false;
        QTest::newRow("the message closed") << "accounts" << QList { Step::Close } << false;
    }

    void choosingTheFolder()
    {
        QFETCH(QString, chosen);
        QFETCH(QList<Answers::Step>, steps);
        QFETCH(bool, started);
        Fixture fixture;
        test::putPair(fixture.dir.path(QStringLiteral("accounts")), { "data", "pay" });
        fixture.dir.createFile(QStringLiteral("pay only/Datapay.mdb"), "pay");
        const QString folder = fixture.dir.path(chosen);
        // Steps that choose the empty folder first go there; a second pick is not reached.
        const QString picked = steps.contains(Answers::Step::ChooseAnother)
            ? fixture.dir.path(QStringLiteral("mine"))
            : folder;
        Answers answers(steps, picked);
        QStringList startedIn;
        const int exitCode = launch(
            QStringLiteral("kestrune"), { fixture.userFile(), fixture.systemFile() }, [] {},
            [&](const QString& where) {
                startedIn << where;
                return SysResult<void>();
            });
        QVERIFY(answers.playedThrough());
        QVERIFY(answers.messages.first().contains(QStringLiteral("No folder is set")));
        QCOMPARE(answers.buttons.first(), QStringLiteral("Choose the folder\u2026"));
        if (!started) {
            QCOMPARE(exitCode, 1);
            QCOMPARE(startedIn, QStringList());
            QVERIFY(!QFile::exists(fixture.userFile()));
            QCOMPARE(test::namesIn(QFileInfo(fixture.userFile()).absolutePath()), QStringList());
            return;
        }
        QCOMPARE(exitCode, 0);
        QCOMPARE(startedIn, QStringList { folder });
        // The setting the launcher reads next time names the folder, and no temporary file is
        // left beside it.
        const DataFolderSetting kept
            = readDataFolderSetting(fixture.userFile(), SettingOwner::User);
        QCOMPARE(kept.folder, folder);
        QCOMPARE(kept.problem, std::optional<FolderProblem>());
        QCOMPARE(test::namesIn(QFileInfo(fixture.userFile()).absolutePath()),
            QStringList { QStringLiteral("data-folder") });
    }

    // A user whose own setting names a folder that is gone chooses again: the new folder
    // replaces the old setting, and the setting's folder is made where it was missing.
    void choosingAgainReplacesTheUsersSetting_data()
    {
        QTest::addColumn<bool>("settingFolderExists");
        QTest::newRow("over the old setting") << true;
        QTest::newRow("with no config folder yet") << false;
    }

    void choosingAgainReplacesTheUsersSetting()
    {
        QFETCH(bool, settingFolderExists);
        Fixture fixture;
        test::putPair(fixture.dir.path(QStringLiteral("accounts")), { "data", "pay" });
        const QString userFile = settingFolderExists
            ? fixture.userFile()
            : fixture.dir.path(QStringLiteral("fresh/config/kestrune-morvane/data-folder"));
        if (settingFolderExists)
            test::writeFile(userFile, "/no/such/folder\n");
        Answers answers({ Answers::Step::Choose, Answers::Step::Pick },
            fixture.dir.path(QStringLiteral("accounts")));
        QStringList startedIn;
        QCOMPARE(launch(
                     QStringLiteral("morvane"), { userFile, fixture.systemFile() }, [] {},
                     [&](const QString& where) {
                         startedIn << where;
                         return SysResult<void>();
                     }),
            0);
        QVERIFY(answers.playedThrough());
        if (settingFolderExists)
            QVERIFY(answers.messages.first().contains(
                QStringLiteral("your own setting"), Qt::CaseInsensitive));
        QCOMPARE(startedIn, QStringList { fixture.dir.path(QStringLiteral("accounts")) });
        QCOMPARE(readDataFolderSetting(userFile, SettingOwner::User).folder,
            fixture.dir.path(QStringLiteral("accounts")));
    }

    // Names the setting file could not give back as they are are refused before anything is
    // written.
    void namesASettingCanKeep_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("kept");
        QTest::newRow("plain") << "/srv/accounts" << true;
        QTest::newRow("inner blanks") << "/srv/the accounts" << true;
        QTest::newRow("a marker in the name") << "/srv/100%2 done" << true;
        QTest::newRow("a trailing blank") << "/srv/accounts " << false;
        QTest::newRow("a leading blank in the last name stays") << "/srv/ accounts" << true;
        QTest::newRow("a line break") << "/srv/a\nb" << false;
        QTest::newRow("relative") << "srv/accounts" << false;
    }

    void namesASettingCanKeep()
    {
        QFETCH(QString, folder);
        QFETCH(bool, kept);
        QCOMPARE(canBeKept(folder), kept);
        if (!kept)
            return;
        Fixture fixture;
        QCOMPARE(keepUserDataFolder(fixture.userFile(), folder).error(), 0);
        QCOMPARE(readDataFolderSetting(fixture.userFile(), SettingOwner::User).folder, folder);
    }
};

QTEST_MAIN(LauncherWindowTest)
#include "launcher_window_test.moc"
