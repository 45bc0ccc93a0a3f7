// The fault suite: real file systems made for the occasion, and the real copy run (through
// copy_probe) against them. Every case must leave the previous pair on the drive byte for byte as
// it was, with no temporary file behind, and tell the user why. It needs root, mounts, loop
// devices and FUSE; a case whose needs are missing is skipped with the reason, and a run with any
// case skipped counts as skipped, never as passed.
#include "platform/drives.h"
#include "tests/support/window.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace km;

namespace {

QStringList skipped;

// Skips the running case, and remembers which and why for the summary. A macro, because
// QSKIP must be used in the test function itself.
#define SKIP_CASE(reason)                                                                          \
    do {                                                                                           \
        const QString why = (reason);                                                              \
        skipped << QStringLiteral("%1: %2").arg(                                                   \
            QLatin1StringView(QTest::currentTestFunction()), why);                                 \
        QSKIP(qPrintable(why));                                                                    \
    } while (false)

#define NEED_MOUNTS()                                                                              \
    do {                                                                                           \
        if (!reason_.isEmpty())                                                                    \
            SKIP_CASE(reason_);                                                                    \
    } while (false)

int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return -1;
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Where a link leads, read from the link itself.
QByteArray linkText(const QByteArray& link)
{
    char text[4096];
    const ssize_t length = ::readlink(link.constData(), text, sizeof text);
    return length > 0 ? QByteArray(text, length) : QByteArray();
}

// Whether something is mounted at a folder, as the mount table tells it (asking the folder
// itself would wait on a drive that does not answer).
bool isMountPoint(const QString& folder)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray point = QFile::encodeName(folder);
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == point)
            return true;
    }
    return false;
}

bool found(const char* program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// The copy run in a process of its own, answered step by step.
class Probe {
public:
    Probe(const QStringList& arguments, const QStringList& prefix = {})
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QStringList all = prefix;
        all << QStringLiteral(COPY_PROBE_PATH) << arguments;
        process_.start(all.takeFirst(), all);
    }
    bool waitFor(const char* word)
    {
        while (!output_.contains(word)) {
            if (!process_.waitForReadyRead(30000))
                return false;
            output_ += process_.readAll();
        }
        return true;
    }
    void goOn() { process_.write("\n"); }
    QString finish()
    {
        process_.closeWriteChannel();
        process_.waitForFinished(60000);
        output_ += process_.readAll();
        return QString::fromUtf8(output_);
    }

private:
    QProcess process_;
    QByteArray output_;
};

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (geteuid() != 0) {
            reason_ = QStringLiteral("needs root to mount file systems");
            return;
        }
        probeMounts_.reset(new test::TestDir);
        const QString point = probeMounts_->createDir(QStringLiteral("m"));
        if (run(QStringLiteral("mount"),
                { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                    QStringLiteral("size=1m"), QStringLiteral("tmpfs"), point })
            != 0) {
            reason_ = QStringLiteral("mount is not allowed here");
            return;
        }
        run(QStringLiteral("umount"), { point });
        QByteArray loop;
        hasLoop_ = run(QStringLiteral("losetup"), { QStringLiteral("-f") }, &loop) == 0
            && found("mkfs.ext4");
        hasFuse_ = QFile::exists(QStringLiteral("/dev/fuse")) && found("fusermount");
    }

    void init()
    {
        dir_ = std::make_unique<test::TestDir>();
        // Another user must be able to reach the folders.
        ::chmod(QFile::encodeName(dir_->path()).constData(), 0755);
        working_ = dir_->createDir(QStringLiteral("accounts"));
        QByteArray ledger(3 << 20, '\0');
        for (qsizetype i = 0; i < ledger.size(); ++i)
            ledger[i] = char(i * 7 + (i >> 12));
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), ledger);
        dir_->createFile(working_ + QStringLiteral("/Datapay.mdb"), QByteArray(1 << 20, 'p'));
    }

    void cleanup()
    {
        for (auto it = mounts_.crbegin(); it != mounts_.crend(); ++it) {
            run(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), *it });
            run(QStringLiteral("umount"), { QStringLiteral("-l"), *it });
        }
        mounts_.clear();
        for (const QString& loop : std::as_const(loops_))
            run(QStringLiteral("losetup"), { QStringLiteral("-d"), loop });
        loops_.clear();
        for (const QString& file : std::as_const(immutable_))
            run(QStringLiteral("chattr"), { QStringLiteral("-i"), file });
        immutable_.clear();
        dir_.reset();
    }

    void cleanupTestCase()
    {
        if (!skipped.isEmpty())
            qInfo("Skipped cases:\n  %s", qPrintable(skipped.join(QStringLiteral("\n  "))));
    }

    void fullDrive()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString stick = mountImage(
            makeExt4(QStringLiteral("full.img"), QStringLiteral("4M")), QStringLiteral("full"));
        putOldPair(stick);
        expectRefused(stick, QStringLiteral("There is not enough free space"));
    }

    void driveFillsUpDuringCopy()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString stick
            = mountImage(makeExt4(QStringLiteral("filling.img"), QStringLiteral("16M")),
                QStringLiteral("filling"));
        putOldPair(stick);
        Probe probe(arguments(stick) << QStringLiteral("--hold"));
        QVERIFY(probe.waitFor("held"));
        // Something else takes the space once the room was checked.
        run(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("dd if=/dev/zero of='%1/other' bs=64k 2>/dev/null; true")
                    .arg(stick) });
        probe.goOn();
        const QString output = probe.finish();
        QVERIFY2(output.contains(QStringLiteral("the drive is full")), qPrintable(output));
        QFile::remove(stick + QStringLiteral("/other"));
        checkOldPair(stick);
    }

    void readOnlyDrive()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString stick
            = mountImage(makeExt4(QStringLiteral("locked.img"), QStringLiteral("16M")),
                QStringLiteral("locked"));
        putOldPair(stick);
        QCOMPARE(run(QStringLiteral("mount"),
                     { QStringLiteral("-o"), QStringLiteral("remount,ro"), stick }),
            0);
        expectRefused(stick, QStringLiteral("write-protected"));
    }

    // Two backups from one working folder at once, onto two sticks, from two windows: both read
    // the working folder and neither writes to it, so both run to the end, while each holds the
    // pair open; a restore into that folder started meanwhile is kept out.
    void twoBackupsAtOnce()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString first
            = mountImage(makeExt4(QStringLiteral("first.img")), QStringLiteral("first"));
        const QString second
            = mountImage(makeExt4(QStringLiteral("second.img")), QStringLiteral("second"));
        putOldPair(first);
        putOldPair(second);
        const QString backup = dir_->createDir(QStringLiteral("a backup"));
        putOldPair(backup);
        const QByteArray data = test::readFile(working_ + QStringLiteral("/data.mdb"));
        const QByteArray pay = test::readFile(working_ + QStringLiteral("/Datapay.mdb"));

        Probe one(arguments(first) << QStringLiteral("--hold"));
        QVERIFY(one.waitFor("held"));
        Probe two(arguments(second) << QStringLiteral("--hold"));
        QVERIFY(two.waitFor("held"));
        const QString restore = Probe({ QStringLiteral("restore"), backup, working_ }).finish();
        QVERIFY2(
            restore.contains(
                QStringLiteral("Another backup or restore is using \u201C%1\u201D").arg(working_)),
            qPrintable(restore));
        QVERIFY(!restore.contains(QStringLiteral("completed")));
        // The first ends while the second still holds the pair open, and the second after it.
        one.goOn();
        const QString oneSaid = one.finish();
        two.goOn();
        const QString twoSaid = two.finish();
        for (const QString& said : { oneSaid, twoSaid }) {
            QVERIFY2(said.contains(QStringLiteral("completed")), qPrintable(said));
            QVERIFY2(!said.contains(QStringLiteral("message:")), qPrintable(said));
        }
        for (const QString& stick : { first, second }) {
            QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")), data);
            QCOMPARE(test::readFile(stick + QStringLiteral("/Datapay.mdb")), pay);
            QVERIFY(test::sumsAgree(stick));
        }
        QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), data);
    }

    // A stick mounted read-only (its lock switch on): a backup onto it says so first, whatever
    // lock file a run of another computer left there; and a restore from it works, as no run
    // can write there, so no lock there, fresh or stale, is anyone's claim.
    void readOnlyStickAndItsLock_data()
    {
        QTest::addColumn<int>("lockAgeMinutes"); // -1: no lock file
        QTest::newRow("no lock file") << -1;
        QTest::newRow("another computer's lock, refreshed just now") << 0;
        QTest::newRow("another computer's lock, left two hours ago") << 120;
    }

    void readOnlyStickAndItsLock()
    {
        QFETCH(int, lockAgeMinutes);
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString stick
            = mountImage(makeExt4(QStringLiteral("switched.img"), QStringLiteral("16M")),
                QStringLiteral("switched"));
        putOldPair(stick);
        if (lockAgeMinutes >= 0)
            putOtherComputersLock(stick, lockAgeMinutes);
        QCOMPARE(run(QStringLiteral("mount"),
                     { QStringLiteral("-o"), QStringLiteral("remount,ro"), stick }),
            0);

        const QString backup = Probe(arguments(stick)).finish();
        // The folder as the window shows it, ending with a slash.
        QVERIFY2(backup.contains(QStringLiteral("message: \u201C%1/\u201D is on a drive that is "
                                                "write-protected or read-only. Nothing was "
                                                "written there, and nothing was copied.")
                                     .arg(stick))
                && backup.contains(QStringLiteral("slide it off, or choose another drive")),
            qPrintable(backup));
        for (const char* never :
            { "could not be locked", "Another backup or restore", "completed" })
            QVERIFY2(!backup.contains(QLatin1StringView(never)), qPrintable(backup));
        QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")), oldData());

        const QString restore = Probe({ QStringLiteral("restore"), stick, working_ }).finish();
        QVERIFY2(restore.contains(QStringLiteral("completed")), qPrintable(restore));
        QVERIFY2(!restore.contains(QStringLiteral("message:")), qPrintable(restore));
        QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), oldData());
        QCOMPARE(test::readFile(working_ + QStringLiteral("/Datapay.mdb")), oldPay());
    }

    // A stick another computer was backing up onto when it died keeps that computer's lock. On
    // a writable stick the lock keeps runs out while it is fresh, and the message says when it
    // will count as left over; once it has gone 30 minutes untouched, a backup takes it over and
    // says what it found, and a restore from the stick reads beside it.
    void anotherComputersLockOnAStick_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("lockAgeMinutes");
        QTest::newRow("a backup onto a stick with a fresh lock") << "backup" << 2;
        QTest::newRow("a restore from a stick with a fresh lock") << "restore" << 2;
        QTest::newRow("a backup onto a stick with a stale lock") << "backup" << 45;
        QTest::newRow("a restore from a stick with a stale lock") << "restore" << 45;
    }

    void anotherComputersLockOnAStick()
    {
        QFETCH(QString, direction);
        QFETCH(int, lockAgeMinutes);
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString stick = mountImage(
            makeExt4(QStringLiteral("left.img"), QStringLiteral("16M")), QStringLiteral("left"));
        putOldPair(stick);
        const QByteArray lock = putOtherComputersLock(stick, lockAgeMinutes);
        const QString lockPath = stick + QStringLiteral("/.data.mdb.lock");
        const QDateTime refreshed = QFileInfo(lockPath).lastModified();

        const QString output = Probe({ direction, stick, working_ }).finish();
        if (lockAgeMinutes < 30) {
            for (const QString& part :
                { QStringLiteral("Another backup or restore from computer "
                                 "\u201Cotherpc\u201D is using \u201C%1/\u201D")
                        .arg(stick),
                    QStringLiteral("30 minutes without being refreshed") })
                QVERIFY2(output.contains(part), qPrintable(output));
            QVERIFY(!output.contains(QStringLiteral("completed")));
            QCOMPARE(test::readFile(lockPath), lock);
            QCOMPARE(QFileInfo(lockPath).lastModified(), refreshed);
            QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")), oldData());
            return;
        }
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        if (direction == QLatin1StringView("restore")) {
            QVERIFY2(!output.contains(QStringLiteral("message:")), qPrintable(output));
            QCOMPARE(test::readFile(lockPath), lock);
            QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), oldData());
            return;
        }
        QVERIFY2(output.contains(QStringLiteral("\u201C%1/\u201D held the lock file "
                                                "\u201C.data.mdb.lock\u201D of a backup or "
                                                "restore from computer \u201Cotherpc\u201D")
                                     .arg(stick))
                && output.contains(QStringLiteral("took the lock over")),
            qPrintable(output));
        QVERIFY(!QFile::exists(lockPath));
        QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
    }

    // A drive held in memory keeps nothing past a power-off: no backup goes there, but a
    // restore may come from one.
    void ramDrive()
    {
        NEED_MOUNTS();
        const QString ram = mountTmpfs(QStringLiteral("ram"), QStringLiteral("size=16m"));
        putOldPair(ram);
        expectRefused(ram, QStringLiteral("held in the computer's memory"));
        const QString restored = Probe({ QStringLiteral("restore"), ram, working_ }).finish();
        QVERIFY2(restored.contains(QStringLiteral("completed")), qPrintable(restored));
        QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), oldData());
    }

    // A drive mounted where a restore keeps the pair it replaces would take the pair off the
    // working folder's drive: the restore is refused, and nothing is written to that drive.
    void keptFolderOnAnotherDrive()
    {
        NEED_MOUNTS();
        const QString chosen = dir_->createDir(QStringLiteral("chosen"));
        putOldPair(chosen);
        const QByteArray before = test::readFile(working_ + QStringLiteral("/data.mdb"));
        const QString other = mountTmpfs(
            QStringLiteral("accounts/Replaced by restore"), QStringLiteral("size=16m"));
        const QString output = Probe({ QStringLiteral("restore"), chosen, working_ }).finish();
        QVERIFY2(
            output.contains(QStringLiteral("is another drive mounted there")), qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), before);
        QCOMPARE(QDir(other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList {});
    }

    // The accounting program keeps its file open and may write to it at any moment: nothing is
    // copied or replaced under it, and the message names the program.
    void fileHeldOpenByAnotherProgram_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("opened"); // how the shell opens it: "<>" or, to read only, "<"
        QTest::addColumn<bool>("refused");
        QTest::newRow("backup of a working file held open") << "backup"
                                                            << "<>" << true;
        QTest::newRow("restore over a working file held open") << "restore"
                                                               << "<>" << true;
        // A restore replaces the file, so a program that only reads it counts; a backup only
        // reads it too, so there a reader counts for nothing.
        QTest::newRow("restore over a working file another program reads") << "restore"
                                                                           << "<" << true;
        QTest::newRow("backup of a working file another program reads") << "backup"
                                                                        << "<" << false;
    }

    void fileHeldOpenByAnotherProgram()
    {
        QFETCH(QString, direction);
        QFETCH(QString, opened);
        QFETCH(bool, refused);
        const QString chosen = dir_->createDir(QStringLiteral("chosen"));
        putOldPair(chosen);
        const QByteArray before = test::readFile(working_ + QStringLiteral("/data.mdb"));
        QProcess holder;
        holder.start(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("exec sleep 60 3%1'%2/data.mdb'").arg(opened, working_) });
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY(QFileInfo(QStringLiteral("/proc/%1/fd/3").arg(holder.processId())).exists());
        const QString output = Probe({ direction, chosen, working_ }).finish();
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(test::readFile(working_ + QStringLiteral("/data.mdb")), before);
        if (!refused) {
            QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
            QCOMPARE(test::readFile(chosen + QStringLiteral("/data.mdb")), before);
            return;
        }
        QVERIFY2(output.contains(QStringLiteral("is open in another program, \u201Csleep\u201D")),
            qPrintable(output));
        // Only of a file the run copies, which only a writer holds, is writing said: a restore
        // is refused for a reader too.
        QCOMPARE(output.contains(QStringLiteral("which may still be writing")),
            direction == QLatin1StringView("backup"));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        checkOldPair(chosen);
    }

    // A pipe under a data file's name never hangs the run.
    void pipesUnderTheDataFilesNames_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("says");
        QTest::newRow("a pipe for a source") << "source"
                                             << "could not be found";
        QTest::newRow("a pipe at the destination") << "destination"
                                                   << "special file (such as a pipe)";
    }

    void pipesUnderTheDataFilesNames()
    {
        QFETCH(QString, where);
        QFETCH(QString, says);
        const QString chosen = dir_->createDir(QStringLiteral("chosen"));
        putOldPair(chosen);
        const QString pipe = (where == QLatin1StringView("source") ? working_ : chosen)
            + QStringLiteral("/Datapay.mdb");
        QFile::remove(pipe);
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
        const QString output = Probe(arguments(chosen)).finish();
        QVERIFY2(output.contains(says), qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        QCOMPARE(test::readFile(chosen + QStringLiteral("/data.mdb")), oldData());
    }

    // Drives that cannot hold a mode, an owner or times still take the data, checked. So does
    // one whose driver gives no size (the driver says so of a small FAT32 stick): its space is
    // not known, which is not the same as full.
    void fatDriveTakesABackup_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<bool>("fat32");
        QTest::addColumn<bool>("sizeGiven");
        QTest::newRow("FAT16") << QStringLiteral("32M") << false << true;
        QTest::newRow("FAT32, no size given") << QStringLiteral("64M") << true << false;
    }

    void fatDriveTakesABackup()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("fusefat") || !found("mkfs.vfat"))
            SKIP_CASE(QStringLiteral("needs FUSE, fusefat and mkfs.vfat"));
        QFETCH(QString, size);
        QFETCH(bool, fat32);
        QFETCH(bool, sizeGiven);
        const QString stick = mountFat(QStringLiteral("fatstick"), size, fat32);
        struct ::statvfs space { };
        QCOMPARE(::statvfs(QFile::encodeName(stick).constData(), &space), 0);
        QVERIFY2((space.f_blocks != 0) == sizeGiven, "the stick is not the kind this row needs");
        putOldPair(stick);
        const QString output = Probe(arguments(stick)).finish();
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
    }

    // exFAT shows every file as 0777; restored files take the user's mask and never run.
    void restoreFromExfatKeepsModesSafe()
    {
        NEED_MOUNTS();
        if (!hasLoop_ || !hasFuse_ || !found("mkfs.exfat") || !found("mount.exfat-fuse"))
            SKIP_CASE(QStringLiteral("needs loop devices, FUSE, mkfs.exfat and mount.exfat-fuse"));
        const QString stick = mountExfat(QStringLiteral("exfatmodes"));
        putOldPair(stick);
        const QString fresh = dir_->createDir(QStringLiteral("fresh"));
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        // The umask is the one the program was started with.
        probe.start(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("umask 022 && exec '%1' restore '%2' '%3'")
                    .arg(QStringLiteral(COPY_PROBE_PATH), stick, fresh) });
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromUtf8(probe.readAll());
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        for (const QString& name : { QStringLiteral("data.mdb"), QStringLiteral("Datapay.mdb") }) {
            struct stat info { };
            QCOMPARE(
                ::stat(QFile::encodeName(fresh + QLatin1Char('/') + name).constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, mode_t(0644));
        }
    }

    // A folder that is a mount point opens on a double-click like any other, and the drive
    // list moves with it to that drive.
    void mountedFolderEnteredByDoubleClick()
    {
        NEED_MOUNTS();
        const QString parent = dir_->createDir(QStringLiteral("parent"));
        dir_->createDir(QStringLiteral("parent/plain"));
        const QString stick = mountTmpfs(QStringLiteral("parent/stick"), QStringLiteral("size=1m"));
        const QString output
            = Probe({ QStringLiteral("double-click"), parent, QStringLiteral("stick") }).finish();
        QVERIFY2(
            output.contains(QStringLiteral("path field: %1/\n").arg(stick)), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("drive: %1\n").arg(stick)), qPrintable(output));
    }

    // A drive whose FUSE daemon is stopped never answers: it counts as not ready once the time
    // limit has passed, and the event loop goes on running meanwhile.
    void driveThatStopsAnswering()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs"))
            SKIP_CASE(QStringLiteral("needs FUSE and bindfs"));
        const QString backing = dir_->createDir(QStringLiteral("backing"));
        const QString stick = dir_->createDir(QStringLiteral("hung"));
        QCOMPARE(run(QStringLiteral("bindfs"), { backing, stick }), 0);
        mounts_ << stick;
        const QString daemon = QStringLiteral("bindfs %1 %2").arg(backing, stick);
        QCOMPARE(
            run(QStringLiteral("pkill"), { QStringLiteral("-STOP"), QStringLiteral("-f"), daemon }),
            0);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(20);

        Drives drives(std::make_unique<SystemVolumeSource>());
        const auto entry = std::find_if(drives.volumes().begin(), drives.volumes().end(),
            [&](const Volume& volume) { return volume.mountPoint == stick; });
        const bool listed = entry != drives.volumes().end();
        const QString text = listed ? volumeText(*entry) : QString();
        const Outcome ready = drives.checkReady(stick);
        const int number = ready.ok() ? 0 : ready.failure().number;
        const int ticksWhileProbing = ticks;
        run(QStringLiteral("pkill"), { QStringLiteral("-CONT"), QStringLiteral("-f"), daemon });
        QVERIFY(listed);
        QVERIFY2(text.contains(QStringLiteral("not answering")), qPrintable(text));
        QCOMPARE(number, 68);
        // Two probes of two seconds each, with the loop turning all the while.
        QVERIFY2(ticksWhileProbing >= 50, qPrintable(QString::number(ticksWhileProbing)));
    }

    // A drive stops answering in the middle of a backup: Cancel, or closing the window, ends the
    // run within seconds all the same, and the previous backup there stays whole. What the run
    // left is removed by the next run once the drive answers again.
    void cancelOnADriveThatStopsAnswering_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "--cancel-when-held";
        QTest::newRow("closing the window") << "--close-when-held";
    }

    void cancelOnADriveThatStopsAnswering()
    {
        QFETCH(QString, how);
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs"))
            SKIP_CASE(QStringLiteral("needs FUSE and bindfs"));
        const QString backing = dir_->createDir(QStringLiteral("backing"));
        const QString stick = dir_->createDir(QStringLiteral("stick"));
        putOldPair(backing);
        QCOMPARE(run(QStringLiteral("bindfs"), { backing, stick }), 0);
        mounts_ << stick;
        const QString daemon = QStringLiteral("bindfs %1 %2").arg(backing, stick);
        // A large pair, so that the run is still writing when the drive stops.
        dir_->createFile(working_ + QStringLiteral("/data.mdb"), QByteArray(64 << 20, 'd'));

        Probe probe({ QStringLiteral("backup"), stick, working_, QStringLiteral("--hold"), how });
        QVERIFY(probe.waitFor("held"));
        QCOMPARE(
            run(QStringLiteral("pkill"), { QStringLiteral("-STOP"), QStringLiteral("-f"), daemon }),
            0);
        QElapsedTimer clock;
        clock.start();
        probe.goOn();
        // The run has ended for the user once its window has said so, or has gone. (The process
        // itself may only end once the drive answers: the kernel waits for the drive to close
        // the files left open on it.)
        const bool ended = probe.waitFor("ended");
        const qint64 took = clock.elapsed();
        run(QStringLiteral("pkill"), { QStringLiteral("-CONT"), QStringLiteral("-f"), daemon });
        const QString output = probe.finish();
        QVERIFY2(ended && took < 10000, qPrintable(QString::number(took) + output));
        QVERIFY2(!output.contains(QStringLiteral("completed")), qPrintable(output));
        if (how == QLatin1StringView("--cancel-when-held"))
            QVERIFY2(output.contains(QStringLiteral("Nothing was replaced")), qPrintable(output));
        QCOMPARE(test::readFile(backing + QStringLiteral("/data.mdb")), oldData());
        QCOMPARE(test::readFile(backing + QStringLiteral("/Datapay.mdb")), oldPay());

        const QString again = Probe({ QStringLiteral("backup"), stick, working_ }).finish();
        QVERIFY2(again.contains(QStringLiteral("completed")), qPrintable(again));
        QCOMPARE(test::namesIn(backing), test::backupNames());
    }

    // A program holds a file open on a FUSE drive whose daemon then stops answering; the drive
    // is none of the run's. A backup between two ordinary folders still completes at once: the
    // check for other programs holding the pair never asks that drive, even for a file there
    // that has the ledger's name. The daemon is started in the foreground, so that it, and
    // the holder, are stopped and ended by their own pids whatever the case's outcome.
    void driveStoppedElsewhereWhileAFileThereIsHeld()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs"))
            SKIP_CASE(QStringLiteral("needs FUSE and bindfs"));
        const QString backing = dir_->createDir(QStringLiteral("backing"));
        dir_->createFile(backing + QStringLiteral("/data.mdb"), "another program's ledger");
        const QString hung = dir_->createDir(QStringLiteral("hung"));
        QProcess daemon;
        QProcess holder;
        const auto release = qScopeGuard([&] {
            if (daemon.processId() > 0)
                ::kill(pid_t(daemon.processId()), SIGCONT);
            if (holder.processId() > 0) {
                ::kill(pid_t(holder.processId()), SIGKILL);
                holder.waitForFinished(5000);
            }
            run(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), hung });
            if (daemon.processId() > 0) {
                ::kill(pid_t(daemon.processId()), SIGKILL);
                daemon.waitForFinished(5000);
            }
        });
        daemon.start(QStringLiteral("bindfs"), { QStringLiteral("-f"), backing, hung });
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(isMountPoint(hung), 10000);
        holder.start(QStringLiteral("sh"),
            { QStringLiteral("-c"), QStringLiteral("exec sleep 60 3<'%1/data.mdb'").arg(hung) });
        QVERIFY(holder.waitForStarted());
        const QByteArray held
            = QFile::encodeName(QStringLiteral("/proc/%1/fd/3").arg(holder.processId()));
        QTRY_VERIFY_WITH_TIMEOUT(
            linkText(held) == QFile::encodeName(hung + QStringLiteral("/data.mdb")), 10000);
        QCOMPARE(::kill(pid_t(daemon.processId()), SIGSTOP), 0);
        // The attributes the drive gave when the file was opened are kept for a second; past
        // that, anything that asks about the file waits on the stopped daemon.
        QTest::qWait(1500);

        const QString chosen = dir_->createDir(QStringLiteral("chosen"));
        putOldPair(chosen);
        QElapsedTimer timer;
        timer.start();
        const QString output = Probe(arguments(chosen)).finish();
        const qint64 took = timer.elapsed();
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        QVERIFY2(took < 10000, qPrintable(QString::number(took)));
        QCOMPARE(test::readFile(chosen + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
    }

    // A drive list entry says what the drive is and how much room it has.
    void labelledStickInTheDriveList()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString image = dir_->path(QStringLiteral("labelled.img"));
        QCOMPARE(
            run(QStringLiteral("truncate"), { QStringLiteral("-s"), QStringLiteral("32M"), image }),
            0);
        QCOMPARE(
            run(QStringLiteral("mkfs.ext4"),
                { QStringLiteral("-q"), QStringLiteral("-L"), QStringLiteral("KMLABEL"), image }),
            0);
        const QString stick = mountImage(image, QStringLiteral("labelled"));
        const QString text = driveText(stick);
        QVERIFY2(text.startsWith(QStringLiteral("KMLABEL \u2014 ")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral(" free (%1)").arg(stick)), qPrintable(text));
    }

    // A share the desktop mounted through GVFS's FUSE bridge is a drive, by its share's name,
    // and takes a backup. The bridge is played by bindfs under GVFS's name.
    void networkShareTheDesktopMounted()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs"))
            SKIP_CASE(QStringLiteral("needs FUSE and bindfs"));
        const QString backing = dir_->createDir(QStringLiteral("gvfs-backing"));
        const QString shareFolder = QStringLiteral("smb-share:server=nas,share=backup");
        dir_->createDir(QStringLiteral("gvfs-backing/") + shareFolder);
        const QString bridge = QStringLiteral("/run/user/%1/gvfs").arg(::getuid());
        if (QFileInfo::exists(bridge) && !QDir(bridge).isEmpty())
            SKIP_CASE(QStringLiteral("a GVFS bridge is mounted here already"));
        QVERIFY(QDir().mkpath(bridge));
        QCOMPARE(
            run(QStringLiteral("bindfs"),
                { QStringLiteral("-o"), QStringLiteral("subtype=gvfsd-fuse"), backing, bridge }),
            0);
        mounts_ << bridge;

        const QString share = bridge + QLatin1Char('/') + shareFolder;
        const QString text = driveText(share);
        QVERIFY2(text.startsWith(QStringLiteral("backup on nas \u2014 ")), qPrintable(text));
        const QString output = Probe(arguments(share)).finish();
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        QCOMPARE(
            test::readFile(backing + QLatin1Char('/') + shareFolder + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
    }

    void permissionDenied()
    {
        if (geteuid() != 0 || !found("setpriv"))
            SKIP_CASE(QStringLiteral("needs root and setpriv to run as another user"));
        const QString folder = dir_->createDir(QStringLiteral("theirs"));
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        putOldPair(folder);
        Probe probe(arguments(folder),
            { QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") });
        const QString output = probe.finish();
        QVERIFY2(output.contains(QStringLiteral("you do not have permission")), qPrintable(output));
        checkOldPair(folder);
    }

    void folderThatCannotBeListed()
    {
        if (geteuid() != 0 || !found("setpriv"))
            SKIP_CASE(QStringLiteral("needs root and setpriv to run as another user"));
        const QString locked = dir_->createDir(QStringLiteral("locked"));
        dir_->createDir(QStringLiteral("locked/inside"));
        ::chmod(QFile::encodeName(locked).constData(), 0700);
        Probe probe({ QStringLiteral("list"), locked },
            { QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") });
        const QString output = probe.finish();
        // Entered and shown, with no subfolders, rather than refused or stuck.
        QVERIFY2(output.contains(QStringLiteral("folder: %1").arg(locked)), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("entry: locked\n")), qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("entry: inside")), qPrintable(output));
    }

    void fuseDriveDiesDuringCopy()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs"))
            SKIP_CASE(QStringLiteral("needs FUSE and bindfs"));
        const QString backing = dir_->createDir(QStringLiteral("backing"));
        const QString stick = dir_->createDir(QStringLiteral("fuse"));
        putOldPair(backing);
        QCOMPARE(run(QStringLiteral("bindfs"), { backing, stick }), 0);
        mounts_ << stick;
        Probe probe(arguments(stick) << QStringLiteral("--hold"));
        QVERIFY(probe.waitFor("held"));
        // The drive's driver goes away, as when a stick is pulled out.
        run(QStringLiteral("pkill"),
            { QStringLiteral("-KILL"), QStringLiteral("-f"),
                QStringLiteral("bindfs %1 %2").arg(backing, stick) });
        probe.goOn();
        const QString output = probe.finish();
        QVERIFY2(output.contains(QStringLiteral("connection to the drive was lost"))
                || output.contains(QStringLiteral("not there any more")),
            qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        QCOMPARE(test::readFile(backing + QStringLiteral("/data.mdb")), oldData());
        QCOMPARE(test::readFile(backing + QStringLiteral("/Datapay.mdb")), oldPay());

        // Plugged in again, the next run completes and takes away what the cut one left.
        run(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), stick });
        QCOMPARE(run(QStringLiteral("bindfs"), { backing, stick }), 0);
        const QString again = Probe(arguments(stick)).finish();
        QVERIFY2(again.contains(QStringLiteral("completed")), qPrintable(again));
        qInfo("%s", qPrintable(test::namesIn(backing).join(QLatin1Char(' '))));
        QCOMPARE(test::namesIn(backing), test::backupNames());
    }

    void driveDetachedDuringCopy()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString image = makeExt4(QStringLiteral("detached.img"));
        const QString stick = mountImage(image, QStringLiteral("detached"));
        putOldPair(stick);
        Probe probe(arguments(stick) << QStringLiteral("--hold"));
        QVERIFY(probe.waitFor("held"));
        QCOMPARE(run(QStringLiteral("umount"), { QStringLiteral("-l"), stick }), 0);
        probe.goOn();
        const QString output = probe.finish();
        // Detached: nothing is mounted where the drive was any more.
        QVERIFY2(output.contains(QStringLiteral("No drive is plugged in")), qPrintable(output));
        // Nothing landed on the disk beneath the mount point, and the drive holds its old pair.
        QCOMPARE(test::namesIn(stick), QStringList());
        mountImage(image, QStringLiteral("detached"));
        checkOldPair(stick);
    }

    void driveUnmountedBeforeCommence_data()
    {
        QTest::addColumn<QString>("stick");
        QTest::addColumn<QString>("direction");
        // Where desktops mount a stick, and straight under /media, as fstab lines and guides do.
        for (const char* direction : { "backup", "restore" }) {
            QTest::addRow("%s: /run/media/USER/NAME", direction)
                << QStringLiteral("/run/media/km-faults-%1/STICK").arg(getpid())
                << QString::fromLatin1(direction);
            QTest::addRow("%s: /media/NAME", direction)
                << QStringLiteral("/media/km-faults-%1").arg(getpid())
                << QString::fromLatin1(direction);
        }
    }

    // The stick pulled out after its folder was chosen: the run says so, then both lists and the
    // path field are on a drive that is there, in step, the stick no longer offered.
    void driveUnmountedBeforeCommence()
    {
        QFETCH(QString, stick);
        QFETCH(QString, direction);
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString image = makeExt4(QStringLiteral("media.img"));
        QDir().mkpath(stick);
        QCOMPARE(run(QStringLiteral("mount"),
                     { QStringLiteral("-o"), QStringLiteral("loop"), image, stick }),
            0);
        mounts_ << stick;
        putOldPair(stick);
        const test::Pair working = test::pairIn(working_);
        Probe probe({ direction, stick, working_, QStringLiteral("--select"),
            QStringLiteral("--wait-before-commence") });
        QVERIFY(probe.waitFor("chosen"));
        QCOMPARE(run(QStringLiteral("umount"), { stick }), 0);
        probe.goOn();
        const QString output = probe.finish();
        const QStringList messages = linesAfter(output, "message: ");
        QCOMPARE(messages.size(), 1);
        QVERIFY2(
            messages[0].startsWith(QStringLiteral("No drive is plugged in at \u201C%1").arg(stick)),
            qPrintable(output));
        const QString drive = linesAfter(output, "drive list: ").value(0);
        const QString folder = linesAfter(output, "folder list: ").value(0);
        QVERIFY2(!drive.isEmpty() && !isUnder(drive, stick)
                && (drive == QLatin1StringView("/") || isMountPoint(drive)),
            qPrintable(output));
        QVERIFY2(isUnder(folder, drive) && !isUnder(folder, stick) && QFileInfo(folder).isDir(),
            qPrintable(output));
        QCOMPARE(linesAfter(output, "path field: "), QStringList { folder });
        const QStringList entries = linesAfter(output, "drive entry: ");
        QVERIFY2(entries.contains(drive) && !entries.contains(stick), qPrintable(output));
        QCOMPARE(test::pairIn(working_), working);
        QCOMPARE(test::namesIn(stick), QStringList());
        QCOMPARE(run(QStringLiteral("mount"),
                     { QStringLiteral("-o"), QStringLiteral("loop"), image, stick }),
            0);
        checkOldPair(stick);
        run(QStringLiteral("umount"), { stick });
        mounts_.removeAll(stick);
        QDir().rmpath(stick);
    }

    // A stick mounted straight under /media: a folder inside it is an ordinary place to back up.
    void stickMountedStraightUnderMedia()
    {
        NEED_MOUNTS();
        if (!hasLoop_)
            SKIP_CASE(QStringLiteral("needs loop devices and mkfs.ext4"));
        const QString image = makeExt4(QStringLiteral("stick.img"));
        const QString stick = QStringLiteral("/media/km-faults-%1").arg(getpid());
        QDir().mkpath(stick);
        QCOMPARE(run(QStringLiteral("mount"),
                     { QStringLiteral("-o"), QStringLiteral("loop"), image, stick }),
            0);
        mounts_ << stick;
        const QString backups = stick + QStringLiteral("/backups");
        QVERIFY(QDir().mkpath(backups));
        const QString output = Probe(arguments(backups)).finish();
        QVERIFY2(output.contains(QStringLiteral("completed")), qPrintable(output));
        QCOMPARE(test::readFile(backups + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
        run(QStringLiteral("umount"), { stick });
        mounts_.removeAll(stick);
        QDir().rmdir(stick);
    }

    void fatDriveAndALargeFile()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("fusefat") || !found("mkfs.vfat"))
            SKIP_CASE(QStringLiteral("needs FUSE, fusefat and mkfs.vfat"));
        const QString stick = mountFat(QStringLiteral("fat"));
        putOldPair(stick);
        // A ledger of 4 GiB, sparse so that it takes no room here.
        QCOMPARE(run(QStringLiteral("truncate"),
                     { QStringLiteral("-s"), QStringLiteral("4G"),
                         working_ + QStringLiteral("/data.mdb") }),
            0);
        expectRefused(stick, QStringLiteral("formatted as FAT"));
    }

    // A stick pulled out in the middle of putting the pair in place: the previous "data.mdb"
    // is already set aside, and then nothing on the drive answers. The message says where each
    // file is; plugged in again, the next run puts the pair right first and then completes.
    void exfatStickPulledBetweenTheRenames()
    {
        NEED_MOUNTS();
        if (!hasLoop_ || !hasFuse_ || !found("mkfs.exfat") || !found("mount.exfat-fuse"))
            SKIP_CASE(QStringLiteral("needs loop devices, FUSE, mkfs.exfat and mount.exfat-fuse"));
        const QString stick = mountExfat(QStringLiteral("exfat"));
        putOldPair(stick);

        Probe probe(
            arguments(stick) << QStringLiteral("--hold-before-rename") << QStringLiteral("2"));
        QVERIFY(probe.waitFor("held"));
        run(QStringLiteral("pkill"),
            { QStringLiteral("-KILL"), QStringLiteral("-f"),
                QStringLiteral("mount.exfat-fuse %1 %2").arg(loops_.last(), stick) });
        probe.goOn();
        const QString output = probe.finish();
        QVERIFY(!output.contains(QStringLiteral("completed")));
        QVERIFY2(output.contains(QStringLiteral("could not be undone"))
                && output.contains(QStringLiteral("\u201Cdata.mdb\u201D is missing; the previous "
                                                  "one is kept as \u201CEarlier backups/")),
            qPrintable(output));

        run(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), stick });
        QCOMPARE(run(QStringLiteral("mount.exfat-fuse"), { loops_.last(), stick }), 0);
        const QString again = Probe(arguments(stick)).finish();
        QVERIFY2(again.contains(QStringLiteral("was cut off"))
                && again.contains(QStringLiteral("completed")),
            qPrintable(again));
        QCOMPARE(test::readFile(stick + QStringLiteral("/data.mdb")),
            test::readFile(working_ + QStringLiteral("/data.mdb")));
        QCOMPARE(test::readFile(stick + QStringLiteral("/Datapay.mdb")),
            test::readFile(working_ + QStringLiteral("/Datapay.mdb")));
        QCOMPARE(test::namesIn(stick), test::backupNames());
    }

    // A "Datapay.mdb" that may not be replaced, seen through a FUSE drive that cannot swap two
    // files: the new "data.mdb", already in place, is taken back out.
    void datapayThatCannotBeReplaced()
    {
        NEED_MOUNTS();
        if (!hasFuse_ || !found("bindfs") || !found("chattr"))
            SKIP_CASE(QStringLiteral("needs FUSE, bindfs and chattr"));
        const QString backing = dir_->createDir(QStringLiteral("backing"));
        putOldPair(backing);
        const QString pay = backing + QStringLiteral("/Datapay.mdb");
        if (run(QStringLiteral("chattr"), { QStringLiteral("+i"), pay }) != 0)
            SKIP_CASE(QStringLiteral("the test folder's file system has no immutable files"));
        immutable_ << pay;
        const QString stick = dir_->createDir(QStringLiteral("fuse"));
        QCOMPARE(run(QStringLiteral("bindfs"), { backing, stick }), 0);
        mounts_ << stick;

        const QString output = Probe(arguments(stick)).finish();
        QVERIFY2(output.contains(QStringLiteral("Could not write \u201CDatapay.mdb\u201D"))
                && output.contains(QStringLiteral("you do not have permission"))
                && output.contains(QStringLiteral("previous backup in that folder is unchanged")),
            qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        checkOldPair(stick);
    }

private:
    // What the probe printed after a word, a line each.
    static QStringList linesAfter(const QString& output, const char* word)
    {
        QStringList found;
        const QString start = QString::fromLatin1(word);
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(start))
                found << line.mid(start.size());
        }
        return found;
    }

    QStringList arguments(const QString& chosen) const
    {
        return { QStringLiteral("backup"), chosen, working_ };
    }

    static QByteArray oldData() { return QByteArray("last week's ledger"); }
    static QByteArray oldPay() { return QByteArray("last week's payroll"); }

    void putOldPair(const QString& folder)
    {
        dir_->createFile(folder + QStringLiteral("/data.mdb"), oldData());
        dir_->createFile(folder + QStringLiteral("/Datapay.mdb"), oldPay());
    }

    void checkOldPair(const QString& folder)
    {
        QCOMPARE(test::readFile(folder + QStringLiteral("/data.mdb")), oldData());
        QCOMPARE(test::readFile(folder + QStringLiteral("/Datapay.mdb")), oldPay());
        QStringList names = test::namesIn(folder);
        names.removeAll(QStringLiteral("lost+found"));
        QCOMPARE(
            names, (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    void expectRefused(const QString& stick, const QString& reason)
    {
        const QString output = Probe(arguments(stick)).finish();
        QVERIFY2(output.contains(reason), qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("completed")));
        checkOldPair(stick);
    }

    // The lock file a run on another computer leaves, last refreshed the given minutes ago.
    QByteArray putOtherComputersLock(const QString& folder, int minutesAgo)
    {
        const QByteArray line = "pair-lock host=otherpc machine=0b5d2e1a0000400080000000000000a1 "
                                "boot=7c1d9b1e-0000-4000-8000-000000000001 pid=4242 start=123456 "
                                "run=0123456789abcdef\n";
        const QString path = folder + QStringLiteral("/.data.mdb.lock");
        dir_->createFile(path, line);
        QFile file(path);
        [&] {
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo),
                QFileDevice::FileModificationTime));
        }();
        return line;
    }

    // What the drive list shows for the drive mounted at a point; empty when it lists none there.
    static QString driveText(const QString& mountPoint)
    {
        const Drives drives(std::make_unique<SystemVolumeSource>());
        for (const Volume& volume : drives.volumes()) {
            if (volume.mountPoint == mountPoint)
                return volumeText(volume);
        }
        return {};
    }

    // A FAT image through fusefat, with no volume label: fusefat lists one as if it were a file.
    QString mountFat(
        const QString& name, const QString& size = QStringLiteral("32M"), bool fat32 = false)
    {
        const QString image = dir_->path(name + QStringLiteral(".img"));
        const QString point = dir_->createDir(name);
        [&] {
            QCOMPARE(run(QStringLiteral("truncate"), { QStringLiteral("-s"), size, image }), 0);
            QStringList format;
            if (fat32)
                format << QStringLiteral("-F") << QStringLiteral("32");
            QCOMPARE(run(QStringLiteral("mkfs.vfat"), format << image), 0);
            QCOMPARE(run(QStringLiteral("fusefat"),
                         { QStringLiteral("-o"), QStringLiteral("rw+"), image, point }),
                0);
        }();
        mounts_ << point;
        return point;
    }

    // An exFAT stick: an image on a loop device (loops_.last()), through mount.exfat-fuse.
    QString mountExfat(const QString& name)
    {
        const QString image = dir_->path(name + QStringLiteral(".img"));
        const QString point = dir_->createDir(name);
        [&] {
            QCOMPARE(run(QStringLiteral("truncate"),
                         { QStringLiteral("-s"), QStringLiteral("32M"), image }),
                0);
            QByteArray device;
            QCOMPARE(run(QStringLiteral("losetup"),
                         { QStringLiteral("-f"), QStringLiteral("--show"), image }, &device),
                0);
            loops_ << QString::fromUtf8(device.trimmed());
            QCOMPARE(run(QStringLiteral("mkfs.exfat"), { loops_.last() }), 0);
            QCOMPARE(run(QStringLiteral("mount.exfat-fuse"), { loops_.last(), point }), 0);
        }();
        mounts_ << point;
        return point;
    }

    QString mountTmpfs(const QString& name, const QString& options)
    {
        const QString point = dir_->createDir(name);
        [&] {
            QCOMPARE(run(QStringLiteral("mount"),
                         { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                             options, QStringLiteral("tmpfs"), point }),
                0);
        }();
        mounts_ << point;
        return point;
    }

    QString makeExt4(const QString& name, const QString& size = QStringLiteral("32M"))
    {
        const QString image = dir_->path(name);
        run(QStringLiteral("truncate"), { QStringLiteral("-s"), size, image });
        run(QStringLiteral("mkfs.ext4"), { QStringLiteral("-q"), image });
        return image;
    }

    QString mountImage(const QString& image, const QString& name)
    {
        const QString point = dir_->createDir(name);
        [&] {
            QCOMPARE(run(QStringLiteral("mount"),
                         { QStringLiteral("-o"), QStringLiteral("loop"), image, point }),
                0);
        }();
        mounts_ << point;
        return point;
    }

    QString reason_;
    bool hasLoop_ = false;
    bool hasFuse_ = false;
    std::unique_ptr<test::TestDir> probeMounts_;
    std::unique_ptr<test::TestDir> dir_;
    QString working_;
    QStringList mounts_;
    QStringList loops_;
    QStringList immutable_;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FaultsTest suite;
    const int failures = QTest::qExec(&suite, argc, argv);
    // CTest counts exit code 77 as skipped.
    return failures == 0 && !skipped.isEmpty() ? 77 : failures;
}

#include "faults_test.moc"
