// Whole runs on real files in temporary folders: both directions, missing sources, a copy onto
// itself, replaced files keeping their mode, links refused, runs interrupted at every step, and
// long paths.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

// Gives only the permission bits, with setuid, setgid and sticky: the mask 07777 drops the file
// type that st_mode also carries, so the result can be compared with a plain value such as 0640. A
// link is followed to what it leads to.
mode_t modeOf(const QString& path)
{
    // Zeroed first, so a path that cannot be looked up gives mode 0, which matches neither mode
    // the tests expect.
    struct stat info { };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

} // namespace

// Each test function runs once for every row its _data partner adds, and builds its own temporary
// folders, so no row sees the files of another. The one thing rows share is the process's current
// folder, which longPaths moves and puts back.
class RunTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The direction travels as an int and is turned back into a CopyDirection by the test. The
    // replace column decides whether the destination already holds a pair.
    void bothDirections_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("replace");
        QTest::newRow("backup into an empty folder") << int(CopyDirection::ToChosenFolder) << false;
        QTest::newRow("backup over an earlier backup")
            << int(CopyDirection::ToChosenFolder) << true;
        QTest::newRow("restore into an empty folder")
            << int(CopyDirection::ToWorkingFolder) << false;
        QTest::newRow("restore over the working files")
            << int(CopyDirection::ToWorkingFolder) << true;
    }

    // Builds a source pair, and for the replace rows an older pair under the same names, runs the
    // copy, then checks bytes, mode, time, owner and the exact list of files at the destination.
    void bothDirections()
    {
        QFETCH(int, direction);
        QFETCH(bool, replace);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        // The chosen folder is the destination of a backup and the source of a restore. Everything
        // below speaks of from and to, so one body serves both directions.
        const QString from = way == CopyDirection::ToChosenFolder ? working : chosen;
        const QString to = way == CopyDirection::ToChosenFolder ? chosen : working;
        // A byte pattern that is not one block long, so a short or shifted copy shows.
        QByteArray data(3 * 1024 * 1024 + 17, '\0');
        // The index is a qsizetype because the product grows to about 24.9 billion at the last
        // byte, far past 32 bits. The first bytes come out as 0, 221 and 187 (989 and 1979 cut to
        // eight bits).
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 3);
        // The length is given because the text has a zero byte inside: 7 + 1 + 7 = 15. Without it
        // the array would end at "payroll", and a copy that stops at a zero byte would pass.
        const QByteArray pay("payroll\0records", 15);
        const QString dataSource = from + QStringLiteral("/data.mdb");
        const QString paySource = from + QStringLiteral("/Datapay.mdb");
        test::writeFileOrFail(dataSource, data);
        test::writeFileOrFail(paySource, pay);
        ::chmod(QFile::encodeName(dataSource).constData(), 0640);
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        // Set after the file is written, since writing would move the time again. A time well in
        // the past cannot be mistaken for one the copy got just by being created.
        test::setModified(dataSource, stamp);
        // The old data.mdb gets mode 0604 and the source has 0640, so the check after the run can
        // tell which of the two the new file carries.
        if (replace) {
            test::writeFileOrFail(
                to + QStringLiteral("/data.mdb"), QByteArray("old data, longer than before"));
            test::writeFileOrFail(to + QStringLiteral("/Datapay.mdb"), QByteArray("old pay"));
            ::chmod(QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), 0604);
        }
        // Where this test may give files away, a replaced file must keep its owner and group.
        const bool keepsOwner = replace
            && ::chown(
                   QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), 65534, 65534)
                == 0;

        // The chosen folder comes before the working one in both directions; the direction alone
        // says which is read and which is written.
        test::copyOrFail(planTransfers(way, chosen, working));

        QCOMPARE(test::readFile(to + QStringLiteral("/data.mdb")), data);
        QCOMPARE(test::readFile(to + QStringLiteral("/Datapay.mdb")), pay);
        // The source is read again too: a run must leave it as it was.
        QCOMPARE(test::readFile(dataSource), data);
        // A replaced file keeps its own mode; a new one takes the source's.
        QCOMPARE(modeOf(to + QStringLiteral("/data.mdb")), replace ? mode_t(0604) : mode_t(0640));
        // The source's time is expected on a replaced file as well as on a new one, unlike the
        // mode, which a replaced file keeps.
        QCOMPARE(QFileInfo(to + QStringLiteral("/data.mdb")).lastModified(), stamp);
        if (keepsOwner) {
            struct stat info { };
            QCOMPARE(
                ::stat(QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), &info), 0);
            QCOMPARE(info.st_uid, uid_t(65534));
            QCOMPARE(info.st_gid, gid_t(65534));
        }
        // The names must match exactly, so a temporary file left behind fails the test. A backup
        // is held to backupNames(), a restore to the two data files alone. Order counts as well:
        // "Datapay.mdb" stands first because capitals sort before small letters.
        QCOMPARE(test::snapshot(to).keys(),
            (way == CopyDirection::ToChosenFolder
                    ? test::backupNames()
                    : QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // The setup column names the one thing refusedRuns breaks before the run. Both kind and number
    // are checked, since failures of one kind can differ in number: a missing source gives 53, a
    // name too long to use gives 52.
    void refusedRuns_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("number");
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        const int missing = int(CopyFailureKind::MissingSource);
        QTest::newRow("backup, first source missing") << backup << "no-data" << missing << 53;
        QTest::newRow("backup, second source missing") << backup << "no-pay" << missing << 53;
        QTest::newRow("restore, first source missing") << restore << "no-data" << missing << 53;
        QTest::newRow("restore, second source missing") << restore << "no-pay" << missing << 53;
        QTest::newRow("a folder where the data file should be")
            << backup << "data-is-folder" << missing << 53;
        QTest::newRow("a chosen name too long to use") << backup << "long-name" << missing << 52;
        QTest::newRow("backup into the working folder")
            << backup << "same" << int(CopyFailureKind::SameFile) << 75;
        QTest::newRow("restore from the working folder")
            << restore << "same" << int(CopyFailureKind::SameFile) << 75;
        // Here the two paths differ as text yet lead to one folder, so comparing the path strings
        // would not be enough to notice it.
        QTest::newRow("the working folder through a link")
            << backup << "same-link" << int(CopyFailureKind::SameFile) << 75;
        // The same setup fails differently by direction. For a backup the missing folder is the
        // destination, a System failure with 76; for a restore it is the source, reported below as
        // a missing source with 53.
        QTest::newRow("the chosen folder is gone")
            << backup << "no-folder" << int(CopyFailureKind::System) << 76;
        QTest::newRow("a file in place of the chosen folder")
            << backup << "folder-is-file" << int(CopyFailureKind::System) << 76;
        // A source folder that is not there, or cannot be named, holds no data files.
        QTest::newRow("restore from a folder that is gone")
            << restore << "no-folder" << missing << 53;
        QTest::newRow("restore from a file in place of the folder")
            << restore << "folder-is-file" << missing << 53;
        QTest::newRow("restore from a name too long to use")
            << restore << "long-name" << missing << 52;
        // A destination file that is a link: what it leads to is never replaced nor removed.
        const int link = int(CopyFailureKind::DestinationIsLink);
        QTest::newRow("backup over a link into another folder")
            << backup << "link-elsewhere" << link << 75;
        QTest::newRow("restore over a link into another folder")
            << restore << "link-elsewhere" << link << 75;
        QTest::newRow("backup over data.mdb linked to Datapay.mdb")
            << backup << "link-to-pay" << link << 75;
        QTest::newRow("restore over data.mdb linked to Datapay.mdb")
            << restore << "link-to-pay" << link << 75;
    }

    // Starts from two complete pairs, breaks one thing, and takes snapshots. The run must then
    // fail with the expected kind and number and leave both folders exactly as the snapshots show
    // them.
    void refusedRuns()
    {
        QFETCH(int, direction);
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(int, number);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        // Not const, unlike working: several setups point it at another path after the real folder
        // has been made and filled.
        QString chosen = dir.createDir(QStringLiteral("chosen"));
        // Fixed before any setup moves chosen, so the removals below act on the real folder.
        const QString from = way == CopyDirection::ToChosenFolder ? working : chosen;
        // Each file holds its own folder's path and a different ending, so all four differ and a
        // copy in either direction would show in the snapshots.
        for (const QString& folder : { working, chosen }) {
            test::writeFileOrFail(folder + QStringLiteral("/data.mdb"), folder.toUtf8() + " data");
            test::writeFileOrFail(
                folder + QStringLiteral("/Datapay.mdb"), folder.toUtf8() + " pay");
        }
        if (setup == QLatin1StringView("no-data"))
            QFile::remove(from + QStringLiteral("/data.mdb"));
        if (setup == QLatin1StringView("no-pay"))
            QFile::remove(from + QStringLiteral("/Datapay.mdb"));
        // The file has to go first, because a folder cannot be made under a name that is taken.
        if (setup == QLatin1StringView("data-is-folder")) {
            QFile::remove(from + QStringLiteral("/data.mdb"));
            QDir().mkpath(from + QStringLiteral("/data.mdb"));
        }
        // Linux file systems commonly allow 255 bytes in one name; 300 letters go past that, so
        // this folder is only named and not created.
        if (setup == QLatin1StringView("long-name"))
            chosen = chosen + QLatin1Char('/') + QString(300, QLatin1Char('n'));
        if (setup == QLatin1StringView("same"))
            chosen = working;
        if (setup == QLatin1StringView("same-link")) {
            chosen = dir.path(QStringLiteral("link"));
            QFile::link(working, chosen);
        }
        if (setup == QLatin1StringView("no-folder"))
            chosen = dir.path(QStringLiteral("gone"));
        if (setup == QLatin1StringView("folder-is-file")) {
            chosen = dir.path(QStringLiteral("plain"));
            test::writeFileOrFail(chosen, "not a folder");
        }
        // Worked out after the setups, so that it follows chosen to wherever they pointed it.
        const QString to = way == CopyDirection::ToChosenFolder ? chosen : working;
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        test::writeFileOrFail(elsewhere + QStringLiteral("/ledger"), "the only copy");
        // The prefix picks "link-elsewhere" and "link-to-pay" but not "same-link", which ends in
        // the word. The real data.mdb is removed first because a link cannot be made over an
        // existing name. The target "Datapay.mdb" is relative, so it leads to the file beside the
        // link.
        if (setup.startsWith(QLatin1StringView("link-"))) {
            QFile::remove(to + QStringLiteral("/data.mdb"));
            QVERIFY(QFile::link(setup == QLatin1StringView("link-to-pay")
                    ? QStringLiteral("Datapay.mdb")
                    : elsewhere + QStringLiteral("/ledger"),
                to + QStringLiteral("/data.mdb")));
        }
        // Taken after the setup, so that only changes made by the run count. The folder is named
        // afresh because chosen may by now be a path with nothing behind it.
        const auto chosenBefore = test::snapshot(dir.path(QStringLiteral("chosen")));
        const auto workingBefore = test::snapshot(working);

        const CopyFailure failure = test::failureOf(planTransfers(way, chosen, working));
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(failure.number, number);
        QCOMPARE(test::snapshot(dir.path(QStringLiteral("chosen"))), chosenBefore);
        QCOMPARE(test::snapshot(working), workingBefore);
        // The snapshots do not include this third folder, so the file a link may lead to is
        // checked by itself.
        QCOMPARE(
            test::readFile(elsewhere + QStringLiteral("/ledger")), QByteArray("the only copy"));
        if (setup.startsWith(QLatin1StringView("link-"))) {
            // The link must still be a link: a run that renamed its copy over it would have left a
            // plain file here.
            QVERIFY(QFileInfo(to + QStringLiteral("/data.mdb")).isSymLink());
            const QString message = failureMessage(
                failure, way == CopyDirection::ToChosenFolder ? backupProfile() : restoreProfile());
            // The message must say where the link leads: the bare name in curly quotes for the
            // file beside it, the full path for the one in another folder.
            QVERIFY2(message.contains(setup == QLatin1StringView("link-to-pay")
                             ? QStringLiteral("\u201CDatapay.mdb\u201D")
                             : elsewhere + QStringLiteral("/ledger")),
                qPrintable(message));
        }
    }

    // The file column says during which file's copy the action happens, counted from 0. For the
    // "-other" actions the file touched is the other one of the pair.
    void interruptedRuns_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("file");
        QTest::addColumn<int>("kind");
        QTest::newRow("the first source grows")
            << "grow" << 0 << int(CopyFailureKind::SourceChanged);
        QTest::newRow("the second source grows")
            << "grow" << 1 << int(CopyFailureKind::SourceChanged);
        QTest::newRow("a source rewritten at its size")
            << "touch" << 0 << int(CopyFailureKind::SourceChanged);
        QTest::newRow("cancelled in the first file")
            << "cancel" << 0 << int(CopyFailureKind::Cancelled);
        QTest::newRow("cancelled in the second file")
            << "cancel" << 1 << int(CopyFailureKind::Cancelled);
        QTest::newRow("the first copy differs on the drive at its end")
            << "corrupt" << 0 << int(CopyFailureKind::VerifyMismatch);
        QTest::newRow("the second copy differs on the drive at its end")
            << "corrupt" << 1 << int(CopyFailureKind::VerifyMismatch);
        QTest::newRow("the first copy differs on the drive while it is copied")
            << "corrupt-midway" << 0 << int(CopyFailureKind::VerifyMismatch);
        QTest::newRow("the first copy cut short on the drive while it is copied")
            << "corrupt-truncate" << 0 << int(CopyFailureKind::VerifyMismatch);
        QTest::newRow("the chosen folder moved to another drive")
            << "other-drive" << 0 << int(CopyFailureKind::DriveChanged);
        QTest::newRow("the first source grows while the second is copied")
            << "grow-other" << 1 << int(CopyFailureKind::SourceChanged);
        QTest::newRow("a pipe swapped in for the second source")
            << "pipe-other" << 0 << int(CopyFailureKind::MissingSource);
        QTest::newRow("a program opens the first source for writing, writing nothing")
            << "open-for-writing" << 0 << int(CopyFailureKind::SourceOpenedForWriting);
        QTest::newRow("a program opens the second source for writing, writing nothing")
            << "open-for-writing" << 1 << int(CopyFailureKind::SourceOpenedForWriting);
    }

    // The monitor's progress calls are the way in: they come while the copy is under way, so the
    // interference lands at a known point. Whatever the action, the chosen folder must end up as
    // it was before the run.
    void interruptedRuns()
    {
        QFETCH(QString, action);
        QFETCH(int, file);
        QFETCH(int, kind);
        test::TestDir dir;
        const QString working = dir.path(QStringLiteral("working"));
        const QString chosen = dir.path(QStringLiteral("chosen"));
        // Sizes that are no whole number of blocks, so the last part of each copy is read back
        // once the copy is done.
        test::pairOverOldBackup(dir, (40 << 20) + 12345, (3 << 20) + 777);
        // The earlier backup as it stands before the run. Comparing against it at the end also
        // catches partial copies left behind.
        const auto before = test::snapshot(chosen);

        // Acts once, when the copy of the given file has begun: the accounting program writing
        // to its file, or the user pressing Cancel.
        struct Interference final : CopyMonitor {
            QString action;
            int file = 0;
            QString path;
            mutable bool cancel = false;
            // Set once the action has been carried out, so later progress calls do nothing.
            bool done = false;
            QString folder;
            // Stays at -1 if the open was not reached or failed, so one check for zero or more
            // covers both.
            qint64 openedInMs = -1;
            // A QVERIFY or QCOMPARE that fails in here returns from this call only. The failure is
            // recorded, but the run and the rest of the test go on.
            void progress(const CopyProgress& p) override
            {
                if (done || p.fileIndex != file)
                    return;
                if (action.startsWith(QLatin1StringView("corrupt"))) {
                    // A byte that reached the drive wrong, as a failing stick returns it: in the
                    // last part of the copy, read back once the copy is done, or in a part
                    // written but not yet read back while the copy goes on.
                    const bool truncate = action == QLatin1StringView("corrupt-truncate");
                    const bool midway = truncate || action == QLatin1StringView("corrupt-midway");
                    // Returns without setting done, so the next progress call tries again until
                    // the phase fits. The midway actions also wait for some bytes to be done, as
                    // before that there is nothing to spoil.
                    if (midway ? p.phase != CopyPhase::Copying || p.pairDone == 0
                               : p.phase != CopyPhase::Checking)
                        return;
                    done = true;
                    const QString name = p.fileName == QLatin1StringView("data.mdb")
                        ? QStringLiteral(".data.mdb.partial-*")
                        : QStringLiteral(".Datapay.mdb.partial-*");
                    // The names start with a dot, so they are listed only with QDir::Hidden. The
                    // part after "partial-" is left to the wildcard.
                    const QStringList partial
                        = QDir(folder).entryList({ name }, QDir::Files | QDir::Hidden);
                    QCOMPARE(partial.size(), 1);
                    QFile copy(folder + QLatin1Char('/') + partial.first());
                    // ReadWrite keeps the bytes already there; opening for writing alone would
                    // empty the copy and test something else.
                    QVERIFY(copy.open(QIODevice::ReadWrite));
                    if (truncate) {
                        // Cuts into bytes already reported as done: with 1,048,576 done, 524,288
                        // are left. pairDone can serve as a position in this copy because the
                        // midway rows all use file 0.
                        QVERIFY(copy.resize(p.pairDone / 2));
                        return;
                    }
                    // At the end of the first copy, 41,955,385 bytes long, this is offset
                    // 41,955,384, inside its last incomplete block. QFile may hold the byte in its
                    // buffer until the file object is destroyed as this call returns.
                    QVERIFY(copy.seek(midway ? p.pairDone : copy.size() - 1));
                    QCOMPARE(copy.write("!"), 1);
                    return;
                }
                done = true;
                // Nothing is stopped here; the run learns of it the next time it asks
                // cancelRequested().
                if (action == QLatin1StringView("cancel")) {
                    cancel = true;
                    return;
                }
                if (action == QLatin1StringView("open-for-writing")) {
                    // The accounting program opening its file while the copy holds its lease:
                    // the open goes on at once, and nothing is written.
                    QElapsedTimer opening;
                    opening.start();
                    // This open waits for as long as the lease is held, and progress has not
                    // returned meanwhile. The lease must therefore be given up while this call is
                    // still waiting, and the time measured shows how soon that happened.
                    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
                    openedInMs = fd >= 0 ? opening.elapsed() : -1;
                    if (fd >= 0)
                        ::close(fd);
                    return;
                }
                if (action == QLatin1StringView("pipe-other")) {
                    // Opening a pipe for reading would wait for a writer that never comes.
                    QVERIFY(QFile::remove(path));
                    // mkfifo refuses a name that exists, hence the removal before it. The run then
                    // finds something other than a regular file under the source's name and must
                    // report it as missing.
                    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
                    return;
                }
                // What is left is a plain change to a source: Append makes the file one byte
                // longer, while ReadWrite overwrites its first byte and keeps its size.
                QFile source(path);
                QVERIFY(source.open(action == QLatin1StringView("touch") ? QIODevice::ReadWrite
                                                                         : QIODevice::Append));
                source.write("x");
                source.close();
                // With the size unchanged, the time has to show the rewrite. It is set five
                // seconds ahead so that it surely differs from the old one, and only after the
                // close, as a later write would move it again.
                if (action == QLatin1StringView("touch"))
                    QVERIFY(source.open(QIODevice::ReadWrite)
                        && source.setFileTime(QDateTime::currentDateTime().addSecs(5),
                            QFileDevice::FileModificationTime));
            }
            bool cancelRequested() const override { return cancel; }
        } monitor;
        monitor.action = action;
        monitor.file = file;
        // The file acted on: the one being copied, or for "-other" the other one of the pair.
        const bool other = action.endsWith(QLatin1StringView("-other"));
        // For "grow" with file 0 this is data.mdb. For "grow-other" with file 1 it is data.mdb
        // too, changed after its own copy is done; for "pipe-other" with file 0 it is Datapay.mdb,
        // swapped before its copy begins.
        monitor.path = working
            + ((file == 0) != other ? QStringLiteral("/data.mdb") : QStringLiteral("/Datapay.mdb"));
        monitor.folder = chosen;
        ChosenFolder picked { chosen, deviceOf(chosen), {}, {} };
        // The folder itself stays where it is. The device number noted for it is made one too
        // high, so it no longer matches the drive the folder is on.
        if (action == QLatin1StringView("other-drive"))
            *picked.device += 1;

        const CopyFailure failure
            = test::failureOf(requestFor(backupProfile(), picked, working), &monitor);
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(test::snapshot(chosen), before);
        // Only a cancelled run may have an empty message; every other failure has to tell the user
        // something.
        QVERIFY(!failureMessage(failure, backupProfile()).isEmpty()
            || kind == int(CopyFailureKind::Cancelled));
        if (action == QLatin1StringView("open-for-writing")) {
            // Not the kernel's break time of 45 seconds: the lease was given up at once.
            QVERIFY(monitor.openedInMs >= 0);
            // Ten seconds leave room for a slow machine and are still far below the 45 that would
            // mean the kernel had to break the lease.
            QVERIFY2(monitor.openedInMs < 10000, qPrintable(QString::number(monitor.openedInMs)));
            const QString name
                = file == 0 ? QStringLiteral("data.mdb") : QStringLiteral("Datapay.mdb");
            // The whole text is compared, so a change of wording in the message has to be made
            // here as well.
            QCOMPARE(failureMessage(failure, backupProfile()),
                QStringLiteral("\u201C%1\u201D in \u201C%2\u201D was opened for writing by another "
                               "program while it was being copied, so the copy was not kept. The "
                               "previous backup in that folder is unchanged.\n\nThe accounting "
                               "program may be writing to its data files: close it, then press "
                               "Commence again.")
                    .arg(name, working));
        }
    }

    // A program that reads the pair, as a viewer, an indexer or another backup does, stops no
    // backup: neither one that holds it open from before the run, nor one that opens it while
    // it is copied.
    void readerDuringBackup()
    {
        test::OverOldBackup fixture((8 << 20) + 123, (1 << 20) + 45);
        const QByteArray data = QFile::encodeName(fixture.working + QStringLiteral("/data.mdb"));
        // Opened before the fork so that the child inherits it. Once the parent closes its own
        // descriptor, the file is held open by another process alone, as it would be by a viewer.
        const int before = ::open(data.constData(), O_RDONLY);
        QVERIFY(before >= 0);
        const pid_t reader = test::forkAlone();
        if (reader == 0) {
            ::pause();
            ::_exit(0);
        }
        // Runs however the test ends, also when a check returns early, so the paused child is
        // neither left running nor left as a zombie.
        const auto end = qScopeGuard([&] {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, nullptr, 0);
        });
        ::close(before);
        struct Reading final : CopyMonitor {
            QByteArray path;
            bool opened = false;
            void progress(const CopyProgress& p) override
            {
                // Waits until bytes of the pair have been copied, so the open surely falls inside
                // the copy. If the open or the read fails, opened stays false and the next call
                // tries again.
                if (opened || p.phase != CopyPhase::Copying || p.pairDone == 0)
                    return;
                const int fd = ::open(path.constData(), O_RDONLY);
                opened = fd >= 0;
                char byte = 0;
                opened = opened && ::read(fd, &byte, 1) == 1;
                if (fd >= 0)
                    ::close(fd);
            }
        } monitor;
        monitor.path = data;
        CopyOptions options;
        options.chosenFolder = fixture.chosen;
        options.chosenDevice = deviceOf(fixture.chosen);
        const CopyFailure failure = test::failureOf(
            planTransfers(CopyDirection::ToChosenFolder, fixture.chosen, fixture.working), options,
            &monitor);
        // A number of 0 here means that the run did not fail.
        QVERIFY2(failure.number == 0, qPrintable(failureMessage(failure, backupProfile())));
        // Without this the test would also pass if the second reader never got to the file.
        QVERIFY(monitor.opened);
        QCOMPARE(test::pairIn(fixture.chosen), test::pairIn(fixture.working));
    }

    // A chosen folder whose path is close to the system's limit: every file is reached from its
    // opened folder, so no whole path grows past the limit.
    void longPaths_data()
    {
        QTest::addColumn<int>("direction");
        QTest::newRow("backup into a deep folder") << int(CopyDirection::ToChosenFolder);
        QTest::newRow("restore from a deep folder") << int(CopyDirection::ToWorkingFolder);
    }

    void longPaths()
    {
        QFETCH(int, direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        // 4,086 characters: the folder itself is within the limit, its "Datapay.mdb" is not.
        QString chosen = dir.path();
        // Adds folders of at most 200 letters, short enough for one name, until the length is met.
        // The 1 taken off is for the slash: from 3,985 characters, a slash and 100 letters give
        // 4,086.
        while (chosen.size() < 4086)
            chosen += QLatin1Char('/')
                + QString(std::min<qsizetype>(200, 4086 - chosen.size() - 1), QLatin1Char('d'));
        // Linux takes paths of up to 4,095 bytes and a closing zero. "/data.mdb" brings this one
        // to exactly 4,095 and just fits; "/Datapay.mdb" brings it to 4,098 and does not.
        QCOMPARE(chosen.size(), 4086);
        QVERIFY(QDir().mkpath(chosen));
        const bool backup = CopyDirection(direction) == CopyDirection::ToChosenFolder;
        const QString from = backup ? working : chosen;
        const QString to = backup ? chosen : working;
        // The test reaches the deep folder's files by name from inside it, as the copy does.
        const QString start = QDir::currentPath();
        QVERIFY(QDir::setCurrent(from));
        test::writeFile(QStringLiteral("data.mdb"), "the ledger");
        test::writeFile(QStringLiteral("Datapay.mdb"), "the payroll");
        // Back to the starting folder before the run, so the copy gets no help from a current
        // folder that is already deep inside.
        QVERIFY(QDir::setCurrent(start));

        test::copyOrFail(planTransfers(CopyDirection(direction), chosen, working));
        QVERIFY(QDir::setCurrent(to));
        const QByteArray data = test::readFile(QStringLiteral("data.mdb"));
        const QByteArray pay = test::readFile(QStringLiteral("Datapay.mdb"));
        // Both files are read and the folder is put back before anything is compared: a failed
        // comparison returns at once and would leave the tests that follow in the wrong folder.
        QVERIFY(QDir::setCurrent(start));
        QCOMPARE(data, QByteArray("the ledger"));
        QCOMPARE(pay, QByteArray("the payroll"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(RunTest)
#include "run_test.moc"
