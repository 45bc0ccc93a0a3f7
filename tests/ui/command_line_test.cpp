// The programs with no window: the command line read, each outcome of a backup and a restore run
// from it (done, and each refusal with the window's own message), its exit statuses, --check on
// whole and damaged backups, and the notification of a failed run through a notification service
// on a private session bus. The programs themselves are run with no display where what they do
// must not depend on one.
#include "core/variant_profile.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"
#include "ui/command_line.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

#include <QScopeGuard>

#include <initializer_list>
#include <memory>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;
using namespace km::test;

namespace {

// As long as oldPair's texts, 18 and 19 bytes, so a size alone does not tell this pair from the
// old one; the contents have to be compared.
const Pair pair { "this week's ledger", "this week's payroll" };

// What a run told through the callbacks of its world, kept apart by channel: said for messages
// such as refusals and repairs, results for the completion text and the lines of a check, notices
// for the summary and body of a notification.
struct Told {
    QStringList said;
    QStringList results;
    QList<QPair<QString, QString>> notices;
};

// The callbacks hold told by reference, so it must outlive the world and any run made with it. The
// hooks stay at their defaults; a test that needs one sets it on the world returned.
CommandLineWorld worldFor(const QString& working, Told& told)
{
    CommandLineWorld world;
    world.workingFolder = working;
    world.say = [&told](const QString& text) { told.said << text; };
    world.result = [&told](const QString& text) { told.results << text; };
    world.notify = [&told](const QString& summary, const QString& body) {
        told.notices << qMakePair(summary, body);
    };
    return world;
}

// notify is on unless a test says otherwise, so a completed run that leaves told.notices empty
// shows that success sends no notice, not that none was asked for.
CommandLine copyLine(const QString& folder, bool notify = true)
{
    return CommandLine { CommandLine::Action::Copy, folder, notify, {} };
}

QString userName()
{
    // getpwuid gives null for a user id with no account entry, as can happen in a container; the
    // name is then empty.
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// A program run as a process of its own, with no display: what it said and how it ended.
struct Ran {
    // Stays -1 for a program that did not start, ran too long or crashed. An exit code lies
    // between 0 and 255, so -1 matches no expected status.
    int status = -1;
    QString out;
    QString err;
};

// Runs a program to its end in the given folder. The tests pass the working folder here and name
// it nowhere in the arguments, so the current directory is how the program comes to know it.
Ran runProgram(const QString& program, const QStringList& arguments, const QString& folder,
    const QProcessEnvironment& extra = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    // Put in after the removal, so a caller can set one of the display variables again or replace
    // an inherited value.
    for (const QString& key : extra.keys())
        environment.insert(key, extra.value(key));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // False both for a program that could not be started and for one still running after a minute.
    // The default Ran then gives status -1, and QProcess's destructor kills what still runs.
    if (!process.waitForFinished(60000))
        return {};
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError()) };
}

// The desktop's notification service as a test stands it up on a bus of its own: it keeps what it
// was asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The three arguments of a Notify call that the tests compare; the others are dropped.
    struct Notice {
        QString program;
        QString summary;
        QString body;
    };
    QList<Notice> notices;

public Q_SLOTS:
    // The parameter types make up the D-Bus signature susssasa{sv}i of the desktop's Notify call.
    // With another type in one place, a call with that signature would no longer find this slot.
    // The unnamed ones are the id to replace, the icon, the actions, the hints and the time to
    // show it.
    uint Notify(const QString& program, uint, const QString&, const QString& summary,
        const QString& body, const QStringList&, const QVariantMap&, int)
    {
        notices << Notice { program, summary, body };
        // The reply is the notice's id. It is taken after the append, so the first is 1: the
        // notification standard does not allow 0 as an id.
        return uint(notices.size());
    }
};

// A session bus of the test's own, which ends with it.
struct PrivateBus {
    QProcess daemon;
    QString address;

    bool start()
    {
        // With --nofork the daemon stays the child QProcess started, so terminate() reaches it.
        // With --print-address it writes its address to standard output once it listens, which is
        // what start() waits for.
        daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address") });
        if (!daemon.waitForStarted() || !daemon.waitForReadyRead(10000))
            return false;
        // The address is one line; its line break has to go before it can serve as an address. An
        // empty one counts as a failed start.
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        return !address.isEmpty();
    }

    // In a test that did not start the bus there is no process, and both calls have nothing to do.
    // Otherwise the wait lets the daemon end before its QProcess is destroyed.
    ~PrivateBus()
    {
        daemon.terminate();
        daemon.waitForFinished();
    }
};

// kestrune makes backups and takes --to; morvane restores and takes --from. Both take --check.
const QString kestrune = QStringLiteral(KESTRUNE_PATH);
const QString morvane = QStringLiteral(MORVANE_PATH);

} // namespace

// The slots work in two ways. Some call readCommandLine, copyFromCommandLine or
// checkFromCommandLine in this process, with a Told in place of the terminal and the desktop;
// others start the built programs and look at exit status and output. A slot ending in _data fills
// the table whose rows the slot of the same name then runs through, one call a row.
class CommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheCommandLine_data()
    {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("hint");
        using A = CommandLine::Action;
        // folder and hint default to empty, and the test compares them in each row, so a row that
        // leaves them out also states that nothing was put there. The action goes in as an int,
        // which Qt Test can store and print without the enum being registered.
        const auto row = [](const char* tag, bool backup, std::initializer_list<const char*> given,
                             A action, const char* folder = "", const char* hint = "") {
            QStringList arguments;
            for (const char* argument : given)
                arguments << QString::fromUtf8(argument);
            QTest::newRow(tag) << backup << arguments << int(action) << QString::fromUtf8(folder)
                               << QString::fromUtf8(hint);
        };
        row("no argument opens the window", true, {}, A::Window);
        row("--to", true, { "--to", "/media/u/S" }, A::Copy, "/media/u/S");
        row("--to=", true, { "--to=/media/u/S" }, A::Copy, "/media/u/S");
        row("--from", false, { "--from", "/b" }, A::Copy, "/b");
        row("--check of kestrune", true, { "--check", "/b" }, A::Check, "/b");
        row("--check of morvane", false, { "--check=/b" }, A::Check, "/b");
        row("-h", true, { "-h" }, A::Help);
        // Help wins over a run already read, and the folder read before it is dropped: this row
        // expects an empty one. --version is stricter, as the rows below show.
        row("--help after others", false, { "--from", "/b", "--help" }, A::Help);
        row("--version", true, { "--version" }, A::Version);
        row("unknown option", true, { "--frobnicate" }, A::Usage, "",
            "unknown option \u201C--frobnicate\u201D");
        // The same words can be right for one program and unknown to the other: the profile
        // decides which of --to and --from exists.
        row("restore's option to the backup", true, { "--from", "/b" }, A::Usage, "",
            "unknown option \u201C--from\u201D");
        row("backup's option to the restore", false, { "--to", "/b" }, A::Usage, "",
            "unknown option \u201C--to\u201D");
        row("a folder alone", true, { "/media/u/S" }, A::Usage, "",
            "unexpected argument \u201C/media/u/S\u201D");
        // Three ways to give no folder end in the same hint: nothing after the option, an empty
        // argument after it, and nothing behind the equals sign.
        row("--to with no folder", true, { "--to" }, A::Usage, "", "--to needs a folder");
        row("--to with an empty folder", true, { "--to", "" }, A::Usage, "", "--to needs a folder");
        row("--to= with no folder", true, { "--to=" }, A::Usage, "", "--to needs a folder");
        row("two runs", true, { "--to", "/a", "--check", "/b" }, A::Usage, "",
            "only one of --to and --check, once");
        // Refused in both orders: this row has the run first, the next has --version first. A
        // reader that stopped at the first option would pass just one of them.
        row("--version after a run", true, { "--to", "/a", "--version" }, A::Usage, "",
            "--version goes alone");
        row("a run after --version", false, { "--version", "--from", "/a" }, A::Usage, "",
            "--version goes alone");
        row("--notify alone", false, { "--notify" }, A::Usage, "",
            "--notify goes with --from or --check");
    }

    void readsTheCommandLine()
    {
        QFETCH(bool, backup);
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, folder);
        QFETCH(QString, hint);
        const CommandLine line
            = readCommandLine(arguments, backup ? backupProfile() : restoreProfile());
        // The enum is compared as the int the table holds.
        QCOMPARE(int(line.action), action);
        QCOMPARE(line.folder, folder);
        QCOMPARE(line.hint, hint);
    }

    // Each outcome of a run from the command line: its status, the message the window would show
    // for it, and, for a refusal, both folders exactly as they were.
    void copyOutcomes_data()
    {
        // scene is the key by which copyOutcomes prepares the disk, so its text has to match a
        // branch there. "done" matches none and leaves the folders as first made. says is a part
        // of the message, not the whole.
        QTest::addColumn<QString>("scene");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        const auto row
            = [](const char* tag, const char* scene, ExitStatus status, const char* says) {
                  QTest::newRow(tag)
                      << QString::fromUtf8(scene) << int(status) << QString::fromUtf8(says);
              };
        row("backup done", "done", ExitStatus::Done, "");
        row("a data file missing", "missing", ExitStatus::Refused,
            "The Data files could not be found.");
        row("a data file held open", "held", ExitStatus::Refused,
            "is open in another program, \u201Csleep\u201D");
        row("a full drive", "full", ExitStatus::Refused, "There is not enough free space in");
        row("a drive held in memory", "memory", ExitStatus::Refused,
            "on a drive held in the computer's memory");
        row("an empty mount point under /media", "empty mount point", ExitStatus::Refused,
            "No drive is plugged in at");
        row("a stick that is not plugged in", "no stick", ExitStatus::Refused,
            "No drive is plugged in at");
        row("restore of a damaged backup", "damaged", ExitStatus::Refused,
            "differs from what it held");
    }

    void copyOutcomes()
    {
        QFETCH(QString, scene);
        QFETCH(int, status);
        QFETCH(QString, says);
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        QString chosen = dir.createDir(QStringLiteral("chosen"));
        putPair(working, pair);
        const VariantProfile* profile = &backupProfile();
        // The same hooks go to the command line's run and to the window's request further down, so
        // both meet the same free space.
        CopyHooks hooks;
        QProcess holder;
        std::unique_ptr<QTemporaryDir> elsewhere;
        // The random part, in hexadecimal, keeps test processes that run side by side from sharing
        // a folder under /media.
        const QString media = QStringLiteral("/media/t35-cli-test-%1")
                                  .arg(QRandomGenerator::global()->generate(), 0, 16);
        // Made before the scenes, because QVERIFY, QCOMPARE and QSKIP return from the middle of
        // the function and the folder under /media has to go then too. In a scene that made none
        // there is nothing to remove.
        const auto removeMedia = qScopeGuard([&] { QDir(media).removeRecursively(); });
        if (scene == QLatin1StringView("missing")) {
            QFile::remove(working + QStringLiteral("/Datapay.mdb"));
        } else if (scene == QLatin1StringView("held")) {
            // Open for writing, as the accounting program holds it: a program that only reads
            // a working file does not stop a backup.
            holder.start(QStringLiteral("sh"),
                { QStringLiteral("-c"),
                    QStringLiteral("exec sleep 60 3<>'%1/data.mdb'").arg(working) });
            // exec puts sleep in the shell's place under the same process id, so the id asked for
            // below is the holder's own and the refusal names "sleep". The 3<> opens the file for
            // reading and writing without emptying it.
            QVERIFY(holder.waitForStarted());
            // The shell having started does not mean it has opened the file yet. The descriptor
            // showing under /proc does; without this wait the backup could run first and complete.
            QTRY_VERIFY(
                QFileInfo(QStringLiteral("/proc/%1/fd/3").arg(holder.processId())).exists());
        } else if (scene == QLatin1StringView("full")) {
            // Ten bytes free, where the pair needs 18 + 19 = 37.
            hooks.freeBytes = [] { return std::optional<qint64>(10); };
        } else if (scene == QLatin1StringView("memory")) {
            // On Linux /dev/shm is normally a file system in memory. The pointer lives outside the
            // branch, since the folder is removed with its QTemporaryDir and has to last through
            // the run.
            elsewhere = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/t35-cli-XXXXXX"));
            QVERIFY(elsewhere->isValid());
            chosen = elsewhere->path();
        } else if (scene == QLatin1StringView("empty mount point")) {
            // A plain folder directly under /media with nothing mounted on it. Making it often
            // takes root, so a user who cannot skips the row.
            if (!QDir().mkpath(media))
                QSKIP("/media cannot be written here");
            chosen = media;
        } else if (scene == QLatin1StringView("no stick")) {
            // Built like the path a desktop mounts a stick at, /media, user and label, but not
            // created. The check below makes sure the row does not run against a real drive.
            chosen = QStringLiteral("/media/%1/T35-CLI-NO-STICK/backup").arg(userName());
            QVERIFY(!QFileInfo::exists(chosen));
        } else if (scene == QLatin1StringView("damaged")) {
            // The sums are written first, over the undamaged pair. Then one letter changes case,
            // "ledger" to "ledgeR": the size is still 18 bytes, so the hash is what gives the
            // damage away.
            profile = &restoreProfile();
            putPair(chosen, oldPair);
            putSums(chosen, oldPair);
            writeFile(chosen + QStringLiteral("/data.mdb"), "last week's ledgeR");
        }
        // Taken once the scene is set, so that a refusal is measured against the state it found.
        // For the stick that is not there, the chosen folder gives an empty map before and after.
        const QMap<QString, QByteArray> workingBefore = snapshot(working);
        const QMap<QString, QByteArray> chosenBefore = snapshot(chosen);

        Told told;
        CommandLineWorld world = worldFor(working, told);
        world.hooks = hooks;
        const ExitStatus ended = copyFromCommandLine(*profile, copyLine(chosen), world);
        QCOMPARE(int(ended), status);
        if (status == int(ExitStatus::Done)) {
            // Completion goes to results and leaves said empty: the two channels are not mixed.
            QCOMPARE(told.results, QStringList { toQString(profile->completionText) });
            QVERIFY(told.said.isEmpty());
            QVERIFY(told.notices.isEmpty());
            QCOMPARE(pairIn(chosen), pair);
            QVERIFY(sumsAgree(chosen));
            return;
        }
        QCOMPARE(told.said.size(), 1);
        // Read only after the size is known to be 1; QCOMPARE returns when it is not, so the index
        // is within the list.
        QVERIFY2(told.said[0].contains(says), qPrintable(told.said[0]));
        // The notice is the message's first line, under the program's name.
        QCOMPARE(told.notices.size(), 1);
        QCOMPARE(told.notices[0].first,
            QStringLiteral("%1 failed").arg(toQString(profile->programTitle)));
        QCOMPARE(told.notices[0].second, told.said[0].section(QLatin1Char('\n'), 0, 0));
        QCOMPARE(snapshot(working), workingBefore);
        QCOMPARE(snapshot(chosen), chosenBefore);
        // Where the window's own request reaches the same failure, the text is the window's.
        if (scene != QLatin1StringView("empty mount point")
            && scene != QLatin1StringView("no stick")) {
            // The copy is tried a second time, now through the window's request, and has to fail
            // for the same reason. So the cause must still be there: the holder is killed only
            // after this, and the hook for the free space is set again.
            RunRequest request = requestFor(*profile, ChosenFolder { chosen, {}, {}, {} }, working);
            request.options.hooks = hooks;
            QCOMPARE(
                told.said[0], failureMessage(failureOf(request.pair, request.options), *profile));
        }
        // Just the "held" scene has a process here. When a check above returns early, QProcess's
        // destructor kills it instead.
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished();
        }
    }

    // The programs themselves, with no display: each status and where its text goes, and no
    // window for a command line they do not take.
    void programStatuses_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // The words CHOSEN, MEMORY and MISSING stand for folders that do not exist yet when the
        // table is filled; programStatuses puts the real paths in. An empty out or err means that
        // stream must stay empty, and other text has to occur somewhere in it.
        const auto row
            = [](const char* tag, const QString& program, std::initializer_list<const char*> given,
                  ExitStatus status, const char* out, const char* err) {
                  QStringList arguments;
                  for (const char* argument : given)
                      arguments << QString::fromUtf8(argument);
                  QTest::newRow(tag) << program << arguments << int(status)
                                     << QString::fromUtf8(out) << QString::fromUtf8(err);
              };
        row("backup done", kestrune, { "--to", "CHOSEN" }, ExitStatus::Done,
            "Quendal  Backup  Completed\n", "");
        row("restore done", morvane, { "--from", "CHOSEN" }, ExitStatus::Done, "Data  Restored\n",
            "");
        row("backup refused", kestrune, { "--to", "MEMORY" }, ExitStatus::Refused, "",
            "on a drive held in the computer's memory");
        row("unknown option", kestrune, { "--frobnicate" }, ExitStatus::Usage, "",
            "kestrune: unknown option “--frobnicate”; see kestrune --help\n");
        row("unknown option of morvane", morvane, { "-x" }, ExitStatus::Usage, "",
            "morvane: unknown option “-x”; see morvane --help\n");
        row("--help", kestrune, { "--help" }, ExitStatus::Done,
            "  3  failed after it may have changed something", "");
        row("-h", morvane, { "-h" }, ExitStatus::Done, "  --from FOLDER", "");
        row("check of a whole backup", morvane, { "--check", "CHOSEN" }, ExitStatus::Done,
            "The backup is whole.\n", "");
        row("check of a folder that is not there", kestrune, { "--check", "MISSING" },
            ExitStatus::Refused, "", "cannot be read");
    }

    void programStatuses()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        putPair(working, pair);
        // The chosen folder starts with a whole backup, sums included, so that one setup serves
        // the restore, the check and the backup that replaces it.
        putPair(chosen, oldPair);
        putSums(chosen, oldPair);
        QTemporaryDir memory(QStringLiteral("/dev/shm/t35-cli-XXXXXX"));
        QVERIFY(memory.isValid());
        // An argument is replaced when it is exactly one of the three words, so options pass
        // through untouched.
        for (QString& argument : arguments) {
            if (argument == QLatin1StringView("CHOSEN"))
                argument = chosen;
            else if (argument == QLatin1StringView("MEMORY"))
                argument = memory.path();
            else if (argument == QLatin1StringView("MISSING"))
                argument = dir.path(QStringLiteral("missing"));
        }
        const Ran ran = runProgram(program, arguments, working);
        QCOMPARE(ran.status, status);
        // The empty case needs its own test, because contains() with an empty string is true for
        // whatever was printed.
        QVERIFY2(out.isEmpty() ? ran.out.isEmpty() : ran.out.contains(out), qPrintable(ran.out));
        QVERIFY2(err.isEmpty() ? ran.err.isEmpty() : ran.err.contains(err), qPrintable(ran.err));
        // Not a word about a display: none was asked for.
        QVERIFY(!ran.err.contains(QStringLiteral("display")));
    }

    // A run from the command line first puts right a change an earlier run left unfinished in the
    // working folder, as the window does when it starts, tells it in the repair's own words, then
    // runs.
    void repairsTheWorkingFolderFirst()
    {
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString restored = dir.createDir(QStringLiteral("restored"));
        // The two folders differ in both files, so the end of the test can tell whether the old
        // pair came back or the restored one stayed.
        putPair(working, oldPair);
        putPair(restored, pair);
        // A restore into the working folder, its process ended at its second rename.
        const pid_t child = forkAlone();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The rule counts renames alone: the first goes through, and at the second the process
            // ends with 42. The child needs this, since the cut has to be the end of a real
            // process, with no destructor left to tidy up.
            FaultyCalls calls(
                { { .call = SystemCalls::Call::Rename, .at = { 2 }, .exitCode = 42 } });
            RunRequest cut
                = requestFor(restoreProfile(), ChosenFolder { restored, {}, {}, {} }, working);
            // calls is handed over by address; it lives in the child until the child's end.
            cut.options.hooks.calls = &calls;
            (void)copyPair(cut);
            ::_exit(0);
        }
        int ended = 0;
        // waitpid has to give this child's id before ended means something.
        QCOMPARE(::waitpid(child, &ended, 0), child);
        // 42 shows the rule struck. A copy that ran through or failed earlier would reach the
        // _exit(0) and show here as 0.
        QVERIFY(WIFEXITED(ended) && WEXITSTATUS(ended) == 42);
        // This file in the working folder marks the change as unfinished. Were it not there, the
        // run below would not be tested on a repair, and the test stops here.
        QVERIFY(QFile::exists(working + QStringLiteral("/.data.mdb.commit")));

        Told told;
        QCOMPARE(copyFromCommandLine(backupProfile(), copyLine(chosen), worldFor(working, told)),
            ExitStatus::Done);
        // The run is Done and still says one thing, the repair. It comes through say, as a refusal
        // does, but brings no notice.
        QCOMPARE(told.said.size(), 1);
        QVERIFY2(told.said[0].startsWith(QStringLiteral("An earlier backup or restore into")),
            qPrintable(told.said[0]));
        QVERIFY(told.notices.isEmpty());
        // The pair the cut-off restore was replacing is back, and that is what was backed up.
        QCOMPARE(pairIn(working), oldPair);
        QCOMPARE(pairIn(chosen), oldPair);
        QVERIFY(!QFile::exists(working + QStringLiteral("/.data.mdb.commit")));
    }

    // A backup into a folder the user may not write to, as a user who is not root: refused with
    // the window's message, nothing changed.
    void refusedWithoutPermission()
    {
        // Root may write whatever the permission bits say, so the program has to run as another
        // user for the refusal to come up, and root is needed to switch to one.
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv, to run the program as user nobody");
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        putPair(working, pair);
        putPair(chosen, oldPair);
        // QTemporaryDir makes its folder for the owner alone, and nobody could not even pass
        // through it. Others get reading and passing on all three folders but not writing, so what
        // is left to refuse is the write into the chosen folder.
        for (const QString& path : { dir.path(), working, chosen })
            QVERIFY(QFile::setPermissions(path,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The files to be copied must be readable too, or the run would stop at the working folder
        // and not at the chosen one.
        for (const QString& file : namesIn(working))
            QVERIFY(QFile::setPermissions(working + QLatin1Char('/') + file,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        const QMap<QString, QByteArray> before = snapshot(chosen);
        // setpriv changes user, group and extra groups, then becomes kestrune, so the status seen
        // here is kestrune's own.
        const Ran ran = runProgram(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups"), kestrune, QStringLiteral("--to"), chosen },
            working);
        QCOMPARE(ran.status, int(ExitStatus::Refused));
        QVERIFY2(
            ran.err.contains(QStringLiteral("you do not have permission")), qPrintable(ran.err));
        // The message also has to say that nothing was copied, and the snapshot below confirms it
        // for the files in the chosen folder.
        QVERIFY(ran.err.contains(QStringLiteral("Nothing was copied.")));
        QCOMPARE(snapshot(chosen), before);
    }

    // A window run and a run from the command line on the same folders keep each other out: the
    // folder's lock is the same for both.
    void windowAndCommandLineKeepApart()
    {
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        putPair(working, pair);
        putPair(chosen, oldPair);
        putSums(chosen, oldPair);

        // The window's run, held while it copies: the command line is refused.
        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The probe runs on Qt's offscreen platform, so this half needs no display either.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        window.setProcessEnvironment(environment);
        window.start(QStringLiteral(COPY_PROBE_PATH),
            { QStringLiteral("backup"), chosen, working, QStringLiteral("--hold") });
        QVERIFY(window.waitForStarted());
        QByteArray seen;
        // Output can arrive in pieces, so it is gathered until the whole word and its line break
        // are there. The loop also ends when the probe exits or stays silent for 30 seconds, and
        // the check below then fails with what was seen.
        while (!seen.contains("held\n") && window.waitForReadyRead(30000))
            seen += window.readAllStandardOutput();
        QVERIFY2(seen.contains("held\n"), seen.constData());
        const Ran refused = runProgram(kestrune, { QStringLiteral("--to"), chosen }, working);
        QCOMPARE(refused.status, int(ExitStatus::Refused));
        QVERIFY2(refused.err.startsWith(QStringLiteral("Another backup or restore is using")),
            qPrintable(refused.err));
        // The line break on its standard input lets the held probe go on. This comes after the
        // refusal is in hand, or the backup could be over before kestrune tried the folder.
        window.write("\n");
        window.closeWriteChannel();
        QVERIFY(window.waitForFinished(60000));
        QVERIFY(window.readAllStandardOutput().contains("completed"));
        // The refused run did not disturb the one that held the folder: this week's pair arrived.
        QCOMPARE(pairIn(chosen), pair);

        // The command line's run, held while it copies: the window's run is refused.
        putPair(working, oldPair);
        Told told;
        CommandLineWorld world = worldFor(working, told);
        QByteArray windowSaid;
        bool asked = false;
        // Called during the copy, so what runs in here runs while the command line holds the
        // folder. The first call starts the probe and waits for it to end; asked turns later calls
        // into nothing, so one probe runs, not one for each step of the copy.
        world.hooks.pace = [&](const CopyProgress&) {
            if (asked)
                return;
            asked = true;
            QProcess other;
            other.setProcessEnvironment(environment);
            other.start(
                QStringLiteral(COPY_PROBE_PATH), { QStringLiteral("backup"), chosen, working });
            other.waitForFinished(60000);
            windowSaid = other.readAllStandardOutput();
        };
        QCOMPARE(copyFromCommandLine(backupProfile(), copyLine(chosen), world), ExitStatus::Done);
        QVERIFY2(windowSaid.contains("message: Another backup or restore is using"),
            windowSaid.constData());
        // The message alone would not show that the probe stopped there, so its completion must be
        // absent as well.
        QVERIFY(!windowSaid.contains("completed"));
        // The working folder was set back to oldPair before this half, so finding it here shows
        // that the command line's copy completed.
        QCOMPARE(pairIn(chosen), oldPair);
    }

    // --check reads each backup in the folder against its sums, and writes nothing.
    void checks_data()
    {
        // harm is the key by which checks() does the damage, and an empty one does none. The lines
        // are pieces its output must hold, in which CHOSEN, EARLIER and MADE are filled in or cut
        // out by the test. Their order is not compared.
        QTest::addColumn<QString>("harm");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");
        const auto row = [](const char* tag, const char* harm, ExitStatus status,
                             std::initializer_list<const char*> given) {
            QStringList lines;
            for (const char* line : given)
                lines << QString::fromUtf8(line);
            QTest::newRow(tag) << QString::fromUtf8(harm) << int(status) << lines;
        };
        row("whole", "", ExitStatus::Done,
            { "Whole: CHOSEN (made", "Whole: EARLIER (made", "All 2 backups are whole." });
        row("a byte flipped in data.mdb", "data.mdb", ExitStatus::NotWhole,
            { "Damaged: CHOSEN (made MADE): data.mdb differs from its sums", "Whole: EARLIER" });
        row("a byte flipped in Datapay.mdb", "Datapay.mdb", ExitStatus::NotWhole,
            { "Damaged: CHOSEN (made MADE): Datapay.mdb differs from its sums", "Whole: EARLIER" });
        // The file is overwritten with "this week", 9 bytes where the sums give 18, so the size
        // already tells.
        row("a file cut short", "short", ExitStatus::NotWhole,
            { "Damaged: CHOSEN (made MADE): data.mdb is not the size its sums give" });
        row("a file missing", "missing", ExitStatus::NotWhole,
            { "Damaged: CHOSEN (made MADE): Datapay.mdb is missing" });
        // The link leads to the working folder's data.mdb, whose bytes are the very ones that were
        // backed up. The contents would agree; being a link is what is told.
        row("a file replaced by a link", "link", ExitStatus::NotWhole,
            { "Damaged: CHOSEN (made MADE): data.mdb is a link or not a plain file" });
        row("no sums file", "no sums", ExitStatus::NotWhole,
            { "Without sums: CHOSEN: made before backups kept sums", "Whole: EARLIER" });
        row("a sums file not the program's", "bad sums", ExitStatus::NotWhole,
            { "Cannot be checked: CHOSEN: .data.mdb.sums" });
        // The name holds a line break, which the output shows as "?". Printed as it is, it would
        // start a line "Whole: forged" that no check stands behind; the loop at the end of
        // checks() looks for just that.
        row("an earlier backups folder named with a line break", "odd name", ExitStatus::Done,
            { "Whole: CHOSEN/Earlier?Whole: forged/", "All 2 backups are whole." });
        row("an earlier backup damaged", "earlier", ExitStatus::NotWhole,
            { "Whole: CHOSEN", "Damaged: EARLIER (made MADE): data.mdb differs from its sums",
                "1 of the 2 backups in" });
    }

    void checks()
    {
        QFETCH(QString, harm);
        QFETCH(int, status);
        QFETCH(QStringList, lines);
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        // Two real backups, the second keeping the first as an earlier backup.
        Told made;
        // The order counts: oldPair goes in first and moves to the earlier backups when the second
        // run replaces it, so CHOSEN ends with this week's pair and EARLIER with last week's.
        putPair(working, oldPair);
        QCOMPARE(copyFromCommandLine(backupProfile(), copyLine(chosen), worldFor(working, made)),
            ExitStatus::Done);
        putPair(working, pair);
        QCOMPARE(copyFromCommandLine(backupProfile(), copyLine(chosen), worldFor(working, made)),
            ExitStatus::Done);
        const QString keep = chosen + QStringLiteral("/Earlier backups");
        const QStringList kept = QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Exactly one folder must have been kept, or kept[0] below would name nothing, or not
        // surely the first backup.
        QCOMPARE(kept.size(), 1);
        const QString earlier = keep + QLatin1Char('/') + kept[0];
        // Changes the lowest bit of the fourth byte and leaves the length alone, so that the hash
        // has to find it: "this" becomes "thir" (0x73 to 0x72), and "last" becomes "lasu" (0x74 to
        // 0x75). The file must hold at least four bytes.
        const auto flip = [](const QString& file) {
            QByteArray bytes = readFile(file);
            bytes[3] = char(bytes[3] ^ 0x01);
            writeFile(file, bytes);
        };
        if (harm == QLatin1StringView("data.mdb") || harm == QLatin1StringView("Datapay.mdb"))
            flip(chosen + QLatin1Char('/') + harm);
        else if (harm == QLatin1StringView("short"))
            writeFile(chosen + QStringLiteral("/data.mdb"), "this week");
        else if (harm == QLatin1StringView("missing"))
            QVERIFY(QFile::remove(chosen + QStringLiteral("/Datapay.mdb")));
        else if (harm == QLatin1StringView("link")) {
            QVERIFY(QFile::remove(chosen + QStringLiteral("/data.mdb")));
            QVERIFY(QFile::link(
                working + QStringLiteral("/data.mdb"), chosen + QStringLiteral("/data.mdb")));
        } else if (harm == QLatin1StringView("no sums"))
            QVERIFY(QFile::remove(chosen + QStringLiteral("/.data.mdb.sums")));
        else if (harm == QLatin1StringView("bad sums"))
            writeFile(chosen + QStringLiteral("/.data.mdb.sums"), "data.mdb 18 0\n");
        else if (harm == QLatin1StringView("earlier"))
            flip(earlier + QStringLiteral("/data.mdb"));
        else if (harm == QLatin1StringView("odd name"))
            QVERIFY(QDir(chosen).rename(
                QStringLiteral("Earlier backups"), QStringLiteral("Earlier\nWhole: forged")));
        // Taken after the damage, so it shows whether the check itself changed a file in the
        // chosen folder.
        const QMap<QString, QByteArray> before = snapshot(chosen);

        // A new Told, so that what the two backups said is not taken for the check's output.
        Told told;
        const ExitStatus ended = checkFromCommandLine(
            CommandLine { CommandLine::Action::Check, chosen, true, {} }, worldFor(working, told));
        QCOMPARE(int(ended), status);
        QCOMPARE(snapshot(chosen), before);
        // Findings can come by either channel, so both are searched as one text.
        const QString all = (told.results + told.said).join(QLatin1Char('\n'));
        for (QString line : lines) {
            line.replace(QStringLiteral("CHOSEN"), chosen)
                .replace(QStringLiteral("EARLIER"), earlier);
            // The time a backup was made, as the line gives it: to the minute, any minute.
            const qsizetype at = line.indexOf(QStringLiteral("MADE"));
            // The line is cut at the word and its two parts are looked for separately, with 4 the
            // length of MADE: "Damaged: X (made MADE): data.mdb is missing" gives "Damaged: X
            // (made " and "): data.mdb is missing".
            if (at >= 0) {
                QVERIFY2(all.contains(line.left(at)), qPrintable(all));
                QVERIFY2(all.contains(line.mid(at + 4)), qPrintable(all));
                continue;
            }
            QVERIFY2(all.contains(line), qPrintable(all));
        }
        for (const QString& line : told.results)
            QVERIFY2(!line.startsWith(QStringLiteral("Whole: forged")), qPrintable(line));
        // A check that finds a backup not whole is a failure a timer's run tells.
        QCOMPARE(told.notices.size(), status == int(ExitStatus::Done) ? 0 : 1);
    }

    // A failed run no one watches is told through the desktop's notification service, with the
    // message's first line; a run that completed is not; and with no service, or no bus at all,
    // the run ends as it would have.
    void notifiesAFailure_data()
    {
        // bus says what the program finds at its bus address: "service" a bus with the
        // notification service, "empty" a bus without it, "none" an address where nothing listens.
        // notices is how many the service is to have received.
        QTest::addColumn<QString>("bus");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("notices");
        QTest::newRow("a failure, with the service") << "service" << true << 1;
        QTest::newRow("a success, with the service") << "service" << false << 0;
        QTest::newRow("a failure, no service on the bus") << "empty" << true << 0;
        QTest::newRow("a failure, no bus") << "none" << true << 0;
    }

    void notifiesAFailure()
    {
        QFETCH(QString, bus);
        QFETCH(bool, fails);
        QFETCH(int, notices);
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed");
        // The order of these declarations is the order of the end, reversed: the guard below
        // disconnects first, then the service object goes, then the bus. The connection thus does
        // not outlive the object registered on it or the daemon behind it.
        PrivateBus privateBus;
        FakeNotifications service;
        // The program is given this dead address rather than no address, so that the row without a
        // bus does not reach the real desktop session of whoever runs the tests.
        QString address = QStringLiteral("unix:path=/nonexistent/t35-cli-bus");
        if (bus != QLatin1StringView("none")) {
            QVERIFY(privateBus.start());
            address = privateBus.address;
        }
        // Connections are kept by name, and connectToBus hands back the one already open under a
        // name. The row's tag in it gives each row a connection to its own bus.
        const QString connectionName
            = QStringLiteral("notifications-%1").arg(QString::fromUtf8(QTest::currentDataTag()));
        const auto disconnect
            = qScopeGuard([&] { QDBusConnection::disconnectFromBus(connectionName); });
        if (bus == QLatin1StringView("service")) {
            QDBusConnection connection = QDBusConnection::connectToBus(address, connectionName);
            QVERIFY(connection.isConnected());
            // The object is registered before the name is claimed, so a caller that finds the
            // service also finds the object. ExportAllSlots is needed because Notify is not marked
            // scriptable.
            QVERIFY(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                &service, QDBusConnection::ExportAllSlots));
            QVERIFY(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
        }
        TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        putPair(working, pair);
        // A folder held in memory is refused as a place for a backup, which gives the failing rows
        // a failure that needs no damage.
        QTemporaryDir memory(QStringLiteral("/dev/shm/t35-cli-XXXXXX"));
        QVERIFY(memory.isValid());
        // Started here and not through runProgram, whose blocking wait would keep this process
        // from answering Notify while the program waits for the reply.
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        run.setProcessEnvironment(environment);
        run.setWorkingDirectory(working);
        QElapsedTimer clock;
        clock.start();
        run.start(kestrune,
            { QStringLiteral("--notify"), QStringLiteral("--to"), fails ? memory.path() : chosen });
        // The test's own loop answers the service's calls meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(run.state(), QProcess::NotRunning, 30000);
        // The status depends on the run alone: the same Refused is expected with a service,
        // without one and without a bus.
        QCOMPARE(run.exitCode(), int(fails ? ExitStatus::Refused : ExitStatus::Done));
        const QString said = QString::fromUtf8(run.readAllStandardError());
        QCOMPARE(service.notices.size(), notices);
        if (notices > 0) {
            QCOMPARE(service.notices[0].program, QStringLiteral("kestrune"));
            QCOMPARE(service.notices[0].summary, QStringLiteral("kestrune failed"));
            // The notice must carry the first line of what went to standard error, and nothing of
            // the lines after it.
            QCOMPARE(service.notices[0].body, said.section(QLatin1Char('\n'), 0, 0));
            QVERIFY(
                service.notices[0].body.contains(QStringLiteral("held in the computer's memory")));
        }
        // A bus with no service answers at once, and none at all is found out at once.
        QVERIFY(clock.elapsed() < 20000);
    }
};

// A QCoreApplication without a GUI: its event loop is what QTRY_COMPARE and the D-Bus service
// need, and no display is asked for.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
