// The file copy of a run, on real files in temporary folders: both directions, missing sources,
// a copy onto itself, replaced files keeping their mode, links refused, and a write that fails
// midway.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace km;

namespace {

// Everything in a folder, names and contents, hidden files included: what "unchanged" means.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(it.fileName(), test::readFile(path));
    }
    return files;
}

mode_t modeOf(const QString& path)
{
    struct stat info { };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

CopyFailure failureOf(
    const TransferPair& pair, const CopyOptions& options = {}, CopyMonitor* monitor = nullptr)
{
    CopyReport report = copyPair(pair, options, monitor);
    if (!report.outcome.ok())
        return report.outcome.failure();
    CopyFailure none;
    none.number = 0;
    return none;
}

void copyOrFail(const TransferPair& pair)
{
    const CopyReport report = copyPair(pair);
    QVERIFY2(report.outcome.ok(),
        report.outcome.ok() ? "" : qPrintable(report.outcome.failure().reason));
}

// The share of a file's pages in the cache, from 0 to 1.
double cachedShare(const QString& path, qint64 from = 0, qint64 to = -1)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    struct stat info { };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return -1;
    const std::size_t size = std::size_t(info.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident((size + std::size_t(page) - 1) / std::size_t(page));
    const bool read = ::mincore(map, size, resident.data()) == 0;
    ::munmap(map, size);
    if (!read)
        return -1;
    const std::size_t first = std::size_t(from / page);
    const std::size_t last = to < 0 ? resident.size() : std::size_t(to / page);
    std::size_t cached = 0;
    for (std::size_t i = first; i < last; ++i)
        cached += resident[i] & 1;
    return double(cached) / double(last - first);
}

// Drops a file's pages from the cache, once they are on the disk.
void dropFromCache(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The clock at the first restore, where a test sets the clock.
QDateTime firstRestoreTime()
{
    return QDateTime(QDate(2026, 12, 18), QTime(15, 30));
}

// Runs a restore in a child process and ends that process at the first call of a kind that
// comes after the restore has made the folder for the pair it keeps: what a power cut there
// leaves behind.
void endRestoreAfterItsFolder(
    const TransferPair& transfers, CopyOptions options, SystemCalls::Call end)
{
    constexpr int ended = 42;
    const pid_t child = test::forkAlone();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The first call of that kind once a folder was made (rule 1 counts the folders made).
        test::FaultyCalls calls({
            { .call = end, .armedBy = 1, .exitCode = ended },
            { .call = SystemCalls::Call::MakeFolder },
        });
        options.hooks.calls = &calls;
        const CopyReport report = copyPair(transfers, options);
        ::_exit(report.outcome.ok() ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), ended);
}

const QString lockName = QStringLiteral("/.data.mdb.lock");

QByteArray systemText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QByteArray startTimeOf(qint64 pid)
{
    const QByteArray stat = systemText(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(22 - 3);
}

QByteArray hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A lock line as a run writes it; a field left out is missing from the line.
QByteArray lockLine(const QByteArray& host, const QByteArray& boot, qint64 pid,
    const QByteArray& start, const QByteArray& run = "0123456789abcdef")
{
    return "pair-lock host=" + host.toPercentEncoding() + " machine="
        + systemText(QStringLiteral("/etc/machine-id")).toPercentEncoding() + " boot=" + boot
        + " pid=" + QByteArray::number(pid) + " start=" + start + " run=" + run + '\n';
}

QByteArray thisBoot()
{
    return systemText(QStringLiteral("/proc/sys/kernel/random/boot_id"));
}

// A process that was there and has ended, and its start time.
std::pair<qint64, QByteArray> endedProcess()
{
    const pid_t child = test::forkAlone();
    if (child == 0)
        ::_exit(0);
    // Until it is waited for, its entry in /proc stays.
    ::usleep(20000);
    const QByteArray start = startTimeOf(child);
    ::waitpid(child, nullptr, 0);
    return { child, start };
}

// A process that stays while a test runs: another run on this computer, as a lock file sees it.
struct LiveProcess {
    LiveProcess()
    {
        process.start(QStringLiteral("sleep"), { QStringLiteral("60") });
        process.waitForStarted(5000);
    }
    ~LiveProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    qint64 pid() const { return process.processId(); }
    QProcess process;
};

// The lock file of a kind of run, written into a folder: for the rows of the tests of a folder
// held through another mount or left by a run that ended.
QByteArray lockOfKind(const QString& kind, const LiveProcess& live)
{
    const QByteArray host = hostName();
    if (kind == QLatin1StringView("other computer"))
        return lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
    if (kind == QLatin1StringView("unprintable name"))
        return lockLine("bad\x1b[31mname\x07" + QByteArray(300, 'x'),
            "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
    if (kind == QLatin1StringView("live here"))
        return lockLine(host, thisBoot(), live.pid(), startTimeOf(live.pid()));
    if (kind == QLatin1StringView("ended here")) {
        const auto [pid, start] = endedProcess();
        return lockLine(host, thisBoot(), pid, start);
    }
    if (kind == QLatin1StringView("earlier boot"))
        return lockLine(
            host, "7c1d9b1e-0000-4000-8000-000000000002", live.pid(), startTimeOf(live.pid()));
    if (kind == QLatin1StringView("pid reused"))
        return lockLine(host, thisBoot(), live.pid(), "1");
    if (kind == QLatin1StringView("this process"))
        return lockLine(host, thisBoot(), ::getpid(), startTimeOf(::getpid()));
    if (kind == QLatin1StringView("cut short here")) {
        const QByteArray line = lockLine(host, thisBoot(), 4242, "123456");
        return line.left(line.indexOf(" boot=") + 8);
    }
    if (kind == QLatin1StringView("cut short elsewhere"))
        return lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456")
            .left(50);
    if (kind == QLatin1StringView("garbage"))
        return QByteArray(3000, '\xff');
    return {}; // "empty": a run cut off between making the file and writing its line
}

// The folder calls of a run, some of the lock calls and opens failing with the given errnos.
// A run locks the source folder first, for writing and then for reading, then the destination:
// lock calls 1 and 2 are the source's, 3 the destination's. Empty locks: every lock call fails.
std::vector<test::FaultyCalls::Rule> failingLocks(
    int lockErr, const QList<int>& locks, int openErr, const QList<int>& opens)
{
    std::vector<test::FaultyCalls::Rule> rules {
        { .call = SystemCalls::Call::Lock, .at = { locks.begin(), locks.end() }, .err = lockErr },
    };
    // Opens of files in a folder; the folders themselves are opened by their paths.
    if (!opens.isEmpty())
        rules.push_back({ .call = SystemCalls::Call::Open,
            .when = [](const SystemCalls::Site& site) { return site.name[0] != '/'; },
            .at = { opens.begin(), opens.end() },
            .err = openErr });
    return rules;
}

// Watches for the lock files in both folders while the copy runs.
struct LockWatch final : CopyMonitor {
    QString source;
    QString destination;
    std::optional<std::pair<bool, bool>> seen;
    void progress(const CopyProgress&) override
    {
        if (!seen)
            seen = std::pair(
                QFile::exists(source + lockName), QFile::exists(destination + lockName));
    }
};

} // namespace

class CopyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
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

    void bothDirections()
    {
        QFETCH(int, direction);
        QFETCH(bool, replace);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString from = way == CopyDirection::ToChosenFolder ? working : chosen;
        const QString to = way == CopyDirection::ToChosenFolder ? chosen : working;
        // A byte pattern that is not one block long, so a short or shifted copy shows.
        QByteArray data(3 * 1024 * 1024 + 17, '\0');
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 3);
        const QByteArray pay("payroll\0records", 15);
        const QString dataSource = from + QStringLiteral("/data.mdb");
        const QString paySource = from + QStringLiteral("/Datapay.mdb");
        writeFile(dataSource, data);
        writeFile(paySource, pay);
        ::chmod(QFile::encodeName(dataSource).constData(), 0640);
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        setModified(dataSource, stamp);
        if (replace) {
            writeFile(to + QStringLiteral("/data.mdb"), QByteArray("old data, longer than before"));
            writeFile(to + QStringLiteral("/Datapay.mdb"), QByteArray("old pay"));
            ::chmod(QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), 0604);
        }
        // Where this test may give files away, a replaced file must keep its owner and group.
        const bool keepsOwner = replace
            && ::chown(
                   QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), 65534, 65534)
                == 0;

        copyOrFail(planTransfers(way, chosen, working));

        QCOMPARE(test::readFile(to + QStringLiteral("/data.mdb")), data);
        QCOMPARE(test::readFile(to + QStringLiteral("/Datapay.mdb")), pay);
        QCOMPARE(test::readFile(dataSource), data);
        // A replaced file keeps its own mode; a new one takes the source's.
        QCOMPARE(modeOf(to + QStringLiteral("/data.mdb")), replace ? mode_t(0604) : mode_t(0640));
        QCOMPARE(QFileInfo(to + QStringLiteral("/data.mdb")).lastModified(), stamp);
        if (keepsOwner) {
            struct stat info { };
            QCOMPARE(
                ::stat(QFile::encodeName(to + QStringLiteral("/data.mdb")).constData(), &info), 0);
            QCOMPARE(info.st_uid, uid_t(65534));
            QCOMPARE(info.st_gid, gid_t(65534));
        }
        QCOMPARE(snapshot(to).keys(),
            (way == CopyDirection::ToChosenFolder
                    ? test::backupNames()
                    : QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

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
        QTest::newRow("the working folder through a link")
            << backup << "same-link" << int(CopyFailureKind::SameFile) << 75;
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

    void refusedRuns()
    {
        QFETCH(int, direction);
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(int, number);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString from = way == CopyDirection::ToChosenFolder ? working : chosen;
        for (const QString& folder : { working, chosen }) {
            writeFile(folder + QStringLiteral("/data.mdb"), folder.toUtf8() + " data");
            writeFile(folder + QStringLiteral("/Datapay.mdb"), folder.toUtf8() + " pay");
        }
        if (setup == QLatin1StringView("no-data"))
            QFile::remove(from + QStringLiteral("/data.mdb"));
        if (setup == QLatin1StringView("no-pay"))
            QFile::remove(from + QStringLiteral("/Datapay.mdb"));
        if (setup == QLatin1StringView("data-is-folder")) {
            QFile::remove(from + QStringLiteral("/data.mdb"));
            QDir().mkpath(from + QStringLiteral("/data.mdb"));
        }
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
            writeFile(chosen, "not a folder");
        }
        const QString to = way == CopyDirection::ToChosenFolder ? chosen : working;
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        writeFile(elsewhere + QStringLiteral("/ledger"), "the only copy");
        if (setup.startsWith(QLatin1StringView("link-"))) {
            QFile::remove(to + QStringLiteral("/data.mdb"));
            QVERIFY(QFile::link(setup == QLatin1StringView("link-to-pay")
                    ? QStringLiteral("Datapay.mdb")
                    : elsewhere + QStringLiteral("/ledger"),
                to + QStringLiteral("/data.mdb")));
        }
        const auto chosenBefore = snapshot(dir.path(QStringLiteral("chosen")));
        const auto workingBefore = snapshot(working);

        const CopyFailure failure = failureOf(planTransfers(way, chosen, working));
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(failure.number, number);
        QCOMPARE(snapshot(dir.path(QStringLiteral("chosen"))), chosenBefore);
        QCOMPARE(snapshot(working), workingBefore);
        QCOMPARE(
            test::readFile(elsewhere + QStringLiteral("/ledger")), QByteArray("the only copy"));
        if (setup.startsWith(QLatin1StringView("link-"))) {
            QVERIFY(QFileInfo(to + QStringLiteral("/data.mdb")).isSymLink());
            const QString message = failureMessage(
                failure, way == CopyDirection::ToChosenFolder ? backupProfile() : restoreProfile());
            QVERIFY2(message.contains(setup == QLatin1StringView("link-to-pay")
                             ? QStringLiteral("\u201CDatapay.mdb\u201D")
                             : elsewhere + QStringLiteral("/ledger")),
                qPrintable(message));
        }
    }

    // A checked copy leaves the cache as it found it: the user's cached half of a source stays,
    // what the copy alone read of the source goes, and nothing of the copies stays.
    void cacheLeftAsFound()
    {
        test::TestDir dir;
        const QString working = dir.path(QStringLiteral("working"));
        const QString chosen = dir.path(QStringLiteral("chosen"));
        constexpr qint64 size = 48 << 20;
        pairOverOldBackup(dir, size, 3 << 20);
        const QString source = working + QStringLiteral("/data.mdb");
        for (const QString& name : { QStringLiteral("/data.mdb"), QStringLiteral("/Datapay.mdb") })
            dropFromCache(working + name);
        {
            // The user has read the first half lately, and nothing ahead of it: a read ahead
            // still under way when the copy begins would be in the cache as the copy found it.
            QFile first(source);
            QVERIFY(first.open(QIODevice::ReadOnly));
            ::posix_fadvise(first.handle(), 0, 0, POSIX_FADV_RANDOM);
            QCOMPARE(first.read(size / 2).size(), size / 2);
            ::posix_fadvise(first.handle(), size / 2, 0, POSIX_FADV_DONTNEED);
        }
        QVERIFY(cachedShare(source, 0, size / 2) > 0.95);
        QVERIFY(cachedShare(source, size / 2) < 0.05);

        copyOrFail(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QVERIFY2(cachedShare(source, 0, size / 2) > 0.95,
            qPrintable(QString::number(cachedShare(source, 0, size / 2))));
        QVERIFY2(cachedShare(source, size / 2) < 0.05,
            qPrintable(QString::number(cachedShare(source, size / 2))));
        for (const QString& name : { QStringLiteral("/data.mdb"), QStringLiteral("/Datapay.mdb") })
            QVERIFY2(cachedShare(chosen + name) < 0.05,
                qPrintable(name + QString::number(cachedShare(chosen + name))));
    }

    // A run its window has left to end on its own is refused the commit: it replaces nothing and
    // leaves nothing, in either direction.
    void aRunRefusedItsCommitReplacesNothing_data()
    {
        QTest::addColumn<int>("direction");
        QTest::newRow("backup") << int(CopyDirection::ToChosenFolder);
        QTest::newRow("restore") << int(CopyDirection::ToWorkingFolder);
    }

    void aRunRefusedItsCommitReplacesNothing()
    {
        QFETCH(int, direction);
        const auto way = CopyDirection(direction);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        for (const QString& folder : { working, chosen }) {
            writeFile(folder + QStringLiteral("/data.mdb"), folder.toUtf8() + " data");
            writeFile(folder + QStringLiteral("/Datapay.mdb"), folder.toUtf8() + " pay");
        }
        const auto workingBefore = snapshot(working);
        const auto chosenBefore = snapshot(chosen);
        struct Left final : CopyMonitor {
            int asked = 0;
            bool mayCommit() override
            {
                ++asked;
                return false;
            }
        } left;
        CopyOptions options;
        options.keepReplacedIn = QStringLiteral("Replaced by restore");
        const CopyFailure failure = failureOf(planTransfers(way, chosen, working), options, &left);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::Cancelled));
        QCOMPARE(left.asked, 1);
        QCOMPARE(snapshot(working), workingBefore);
        QCOMPARE(snapshot(chosen), chosenBefore);
        QCOMPARE(QDir(working).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    }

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
    }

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
        pairOverOldBackup(dir, (40 << 20) + 12345, (3 << 20) + 777);
        const auto before = snapshot(chosen);

        // Acts once, when the copy of the given file has begun: the accounting program writing
        // to its file, or the user pressing Cancel.
        struct Interference final : CopyMonitor {
            QString action;
            int file = 0;
            QString path;
            mutable bool cancel = false;
            bool done = false;
            QString folder;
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
                    if (midway ? p.phase != CopyPhase::Copying || p.pairDone == 0
                               : p.phase != CopyPhase::Checking)
                        return;
                    done = true;
                    const QString name = p.fileName == QLatin1StringView("data.mdb")
                        ? QStringLiteral(".data.mdb.partial-*")
                        : QStringLiteral(".Datapay.mdb.partial-*");
                    const QStringList partial
                        = QDir(folder).entryList({ name }, QDir::Files | QDir::Hidden);
                    QCOMPARE(partial.size(), 1);
                    QFile copy(folder + QLatin1Char('/') + partial.first());
                    QVERIFY(copy.open(QIODevice::ReadWrite));
                    if (truncate) {
                        QVERIFY(copy.resize(p.pairDone / 2));
                        return;
                    }
                    QVERIFY(copy.seek(midway ? p.pairDone : copy.size() - 1));
                    QCOMPARE(copy.write("!"), 1);
                    return;
                }
                done = true;
                if (action == QLatin1StringView("cancel")) {
                    cancel = true;
                    return;
                }
                if (action == QLatin1StringView("pipe-other")) {
                    // Opening a pipe for reading would wait for a writer that never comes.
                    QVERIFY(QFile::remove(path));
                    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
                    return;
                }
                QFile source(path);
                QVERIFY(source.open(action == QLatin1StringView("touch") ? QIODevice::ReadWrite
                                                                         : QIODevice::Append));
                source.write("x");
                source.close();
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
        monitor.path = working
            + ((file == 0) != other ? QStringLiteral("/data.mdb") : QStringLiteral("/Datapay.mdb"));
        monitor.folder = chosen;
        CopyOptions options;
        options.chosenFolder = chosen;
        options.chosenDevice = deviceOf(chosen);
        if (action == QLatin1StringView("other-drive"))
            *options.chosenDevice += 1;

        const CopyFailure failure = failureOf(
            planTransfers(CopyDirection::ToChosenFolder, chosen, working), options, &monitor);
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(snapshot(chosen), before);
        QVERIFY(!failureMessage(failure, backupProfile()).isEmpty()
            || kind == int(CopyFailureKind::Cancelled));
    }

    // Two runs into one folder at once, from two windows or both programs, or from two computers
    // through one network folder: the second is kept out while the first holds the folder, and
    // leaves the first's temporary copy and its lock alone.
    void aSecondRunIsKeptOut_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("by"); // "flock", or the kind of lock file found there
        QTest::addColumn<QString>("computer"); // as the message names it
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("backup into a folder another run writes into") << backup << "chosen"
                                                                      << "flock" << QString();
        QTest::newRow("restore from a folder another run writes into") << restore << "chosen"
                                                                       << "flock" << QString();
        QTest::newRow("restore into a folder another run reads from") << restore << "working"
                                                                      << "flock" << QString();
        QTest::newRow("backup into a folder another computer writes into") << backup << "chosen"
                                                                           << "other computer"
                                                                           << "office-pc";
        QTest::newRow("restore from a folder another computer writes into") << restore << "chosen"
                                                                            << "other computer"
                                                                            << "office-pc";
        QTest::newRow("restore into a folder another computer writes into") << restore << "working"
                                                                            << "other computer"
                                                                            << "office-pc";
        QTest::newRow("a computer's name that cannot be shown as it is")
            << backup << "chosen"
            << "unprintable name"
            << QStringLiteral("bad[31mname") + QString(64 - 11, QLatin1Char('x')) + QChar(0x2026);
        QTest::newRow("backup into a folder a run here writes into through another mount")
            << backup << "chosen"
            << "live here" << QString();
        QTest::newRow("restore from a folder a run here writes into through another mount")
            << restore << "chosen"
            << "live here" << QString();
    }

    void aSecondRunIsKeptOut()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(QString, by);
        QFETCH(QString, computer);
        test::TestDir dir;
        pairOverOldBackup(dir, 1000, 100);
        const QString working = dir.path(QStringLiteral("working"));
        const QString chosen = dir.path(QStringLiteral("chosen"));
        const QString busy = dir.path(held);
        writeFile(busy + QStringLiteral("/.data.mdb.partial-00beef"), "the other run's copy");
        const int other = ::open(QFile::encodeName(busy).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(other >= 0);
        const LiveProcess live;
        if (by == QLatin1StringView("flock"))
            QCOMPARE(::flock(other, held == QLatin1StringView("working") ? LOCK_SH : LOCK_EX), 0);
        else
            writeFile(busy + lockName, lockOfKind(by, live));
        const auto before = snapshot(busy);

        const CopyFailure failure
            = failureOf(planTransfers(CopyDirection(direction), chosen, working));
        ::close(other);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(failure.computer, computer);
        const QString message = failureMessage(failure, backupProfile());
        if (computer.isEmpty()) {
            QVERIFY2(message.contains(QStringLiteral("Another backup or restore is using")),
                qPrintable(message));
        } else {
            QVERIFY2(message.contains(QStringLiteral("Another backup or restore from computer "
                                                     "\u201C%1\u201D is using \u201C%2\u201D")
                                          .arg(computer, busy)),
                qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("delete the file \u201C.data.mdb.lock\u201D")),
                qPrintable(message));
        }
        QCOMPARE(snapshot(busy), before);
        // The folder not held was not left with a lock of this run.
        QVERIFY(
            !QFile::exists(dir.path(held == QLatin1StringView("chosen") ? QStringLiteral("working")
                                                                        : QStringLiteral("chosen"))
                + lockName));
    }

    // A lock file that no live run holds: the run takes it over, completes, and leaves none.
    void aStaleLockIsTakenOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a run on this computer whose process has ended") << "ended here";
        QTest::newRow("a run before this computer last started") << "earlier boot";
        QTest::newRow("a process ID now used by another process") << "pid reused";
        QTest::newRow("an earlier run of this process that could not remove it") << "this process";
        QTest::newRow("empty, cut off between making it and writing it") << "empty";
        QTest::newRow("cut short by a power cut, naming this computer") << "cut short here";
        QTest::newRow("cut short by a power cut, naming another computer") << "cut short elsewhere";
        QTest::newRow("not a lock at all, and longer than one") << "garbage";
    }

    void aStaleLockIsTakenOver()
    {
        QFETCH(QString, kind);
        const OverOldBackup run(1000, 100);
        const LiveProcess live;
        writeFile(run.chosen + lockName, lockOfKind(kind, live));
        LockWatch watch;
        watch.source = run.working;
        watch.destination = run.chosen;

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {}, &watch);
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        QCOMPARE(test::readFile(run.chosen + QStringLiteral("/data.mdb")), QByteArray(1000, 'd'));
        // The run held the folder by its own lock file, and removed it at its end.
        QVERIFY(watch.seen);
        QCOMPARE(*watch.seen, std::pair(false, true));
        QCOMPARE(test::namesIn(run.chosen), test::backupNames());
    }

    // A run ended while it took over a stale lock leaves its new lock under a name of its own.
    // The next run that holds the lock removes it when it is a lock of a run that is gone, and
    // leaves anything else under such a name alone.
    void aTakeoverCutOffIsClearedAway_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a run on this computer whose process has ended") << "ended here" << true;
        QTest::newRow("a run before this computer last started") << "earlier boot" << true;
        QTest::newRow("a run that is still going") << "live here" << false;
        QTest::newRow("a run on another computer") << "other computer" << false;
        QTest::newRow("cut short") << "cut short here" << false;
        QTest::newRow("a user's file under that name") << "garbage" << false;
    }

    void aTakeoverCutOffIsClearedAway()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        const OverOldBackup run(1000, 100);
        const LiveProcess live;
        QByteArray text = lockOfKind(kind, live);
        const QByteArray token = "0123456789abcdef";
        text.replace("run=0123456789abcdef", "run=" + token);
        const QString name = lockName + QStringLiteral(".new-") + QString::fromLatin1(token);
        writeFile(run.chosen + name, text);
        // A folder under such a name is never the program's.
        QVERIFY(QDir().mkdir(run.chosen + lockName + QStringLiteral(".new-notes")));

        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {});
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        QCOMPARE(!QFile::exists(run.chosen + name), removed);
        if (!removed)
            QCOMPARE(test::readFile(run.chosen + name), text);
        QVERIFY(QFileInfo(run.chosen + lockName + QStringLiteral(".new-notes")).isDir());
    }

    // A lock error never lets a run go on unlocked: where flock is refused, the run stops, or
    // where the drive keeps no flock locks, the lock file holds the folder. The folder read from
    // is read without the lock for writing only when no half-replaced pair waits there.
    void lockErrors_data()
    {
        QTest::addColumn<int>("lockErr");
        QTest::addColumn<QList<int>>("locks"); // the lock calls that fail; empty: every one
        QTest::addColumn<QList<int>>("opens"); // the opens that fail, with openErr
        QTest::addColumn<int>("openErr");
        QTest::addColumn<bool>("record"); // a half-replaced pair waits in the source folder
        QTest::addColumn<int>("kind"); // -1: the run completes
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("sourceLockFile"); // the run held the source by a lock file
        const int done = -1;
        const int source = int(CopySide::Source);
        const int destination = int(CopySide::Destination);
        const int lockFailed = int(CopyFailureKind::LockFailed);
        const int repairFailed = int(CopyFailureKind::RepairFailed);
        const QList<int> all;
        const QList<int> none;
        QTest::newRow("a pair waits in the source, put right under its lock file")
            << 0 << none << none << EROFS << true << done << source << false;
        QTest::newRow("the source refuses the lock for writing")
            << EACCES << QList<int> { 1 } << none << EROFS << false << done << source << false;
        QTest::newRow("the source refuses the lock for writing, a pair waits there")
            << EACCES << QList<int> { 1 } << none << EROFS << true << repairFailed << source
            << false;
        QTest::newRow("the source refuses both locks")
            << EACCES << QList<int> { 1, 2 } << none << EROFS << false << lockFailed << source
            << false;
        QTest::newRow("the destination refuses its lock")
            << EACCES << QList<int> { 3 } << none << EROFS << false << lockFailed << destination
            << false;
        QTest::newRow("the destination refuses its lock, a pair waits in the source")
            << EACCES << QList<int> { 3 } << none << EROFS << true << lockFailed << destination
            << false;
        QTest::newRow("no flock on either drive")
            << ENOLCK << all << none << EROFS << false << done << source << true;
        QTest::newRow("no flock on either drive, a pair waits in the source")
            << ENOLCK << all << none << EROFS << true << done << source << true;
        QTest::newRow("no flock on the source, a pair waits there")
            << ENOLCK << QList<int> { 1, 2 } << none << EROFS << true << done << source << true;
        QTest::newRow("no flock on the destination")
            << EOPNOTSUPP << QList<int> { 3 } << none << EROFS << false << done << source << false;
        // The source's first open makes its lock file: what stands under the lock file's name
        // is looked at without opening it.
        QTest::newRow("a read-only source without flock")
            << ENOLCK << all << QList<int> { 1 } << EROFS << false << done << source << false;
        QTest::newRow("a read-only source without flock, a pair waits there")
            << ENOLCK << all << QList<int> { 1 } << EROFS << true << repairFailed << source
            << false;
        QTest::newRow("a source without flock that fails to make its lock file")
            << ENOLCK << all << QList<int> { 1 } << EIO << false << lockFailed << source << false;
    }

    void lockErrors()
    {
        QFETCH(int, lockErr);
        QFETCH(QList<int>, locks);
        QFETCH(QList<int>, opens);
        QFETCH(int, openErr);
        QFETCH(bool, record);
        QFETCH(int, kind);
        QFETCH(int, side);
        QFETCH(bool, sourceLockFile);
        const OverOldBackup run(1000, 100);
        if (record)
            halfReplace(run.working);
        const auto sourceBefore = snapshot(run.working);
        test::FaultyCalls calls(failingLocks(lockErr, locks, openErr, opens));
        CopyOptions options;
        options.hooks.calls = &calls;
        LockWatch watch;
        watch.source = run.working;
        watch.destination = run.chosen;

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options, &watch);
        QCOMPARE(test::namesIn(run.chosen),
            (report.outcome.ok()
                    ? test::backupNames()
                    : QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        if (kind == -1) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QVERIFY(watch.seen);
            QCOMPARE(*watch.seen, std::pair(sourceLockFile, true));
            // A pair put right first, then read whole.
            QCOMPARE(report.repairs.size(), record ? 1 : 0);
            QCOMPARE(
                test::readFile(run.chosen + QStringLiteral("/data.mdb")), QByteArray(1000, 'd'));
            // What the repair leaves of the earlier run is tidied by the next run that writes
            // there; no lock of this run is left.
            QVERIFY(!QFile::exists(run.working + lockName));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(int(failure.side), side);
        QCOMPARE(snapshot(run.chosen), run.before);
        const QString message = failureMessage(failure, backupProfile());
        QVERIFY2(message.contains(QStringLiteral("Nothing was copied")), qPrintable(message));
        if (kind == int(CopyFailureKind::RepairFailed)) {
            // The half-replaced pair is neither read nor touched.
            QCOMPARE(snapshot(run.working), sourceBefore);
            QVERIFY2(message.contains(QStringLiteral("left half replaced"))
                    && message.contains(QStringLiteral("cannot be locked for writing")),
                qPrintable(message));
        } else {
            QVERIFY2(message.contains(QStringLiteral("could not be locked")), qPrintable(message));
        }
    }

    // A run on another mount that takes the destination's lock while a copy runs (it judged the
    // lock stale) stops this run before anything is replaced, and this run leaves its lock alone.
    void aLockTakenMidwayStopsTheRun()
    {
        const OverOldBackup run(4 << 20, 100);
        const QByteArray theirs
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        struct TakeOver final : CopyMonitor {
            QString lock;
            QByteArray theirs;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (std::exchange(done, true))
                    return;
                const QString temporary = lock + QStringLiteral(".new-test");
                writeFile(temporary, theirs);
                QVERIFY(QFile::exists(lock));
                QCOMPARE(::rename(QFile::encodeName(temporary).constData(),
                             QFile::encodeName(lock).constData()),
                    0);
            }
        } monitor;
        monitor.lock = run.chosen + lockName;
        monitor.theirs = theirs;

        const CopyFailure failure = failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), {}, &monitor);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(failure.computer, QStringLiteral("office-pc"));
        // The run's note stays for the next run that holds the folder to tidy.
        auto after = snapshot(run.chosen);
        QVERIFY(after.remove(QStringLiteral(".data.mdb.runs")));
        auto expected = run.before;
        expected.insert(QStringLiteral(".data.mdb.lock"), theirs);
        QCOMPARE(after, expected);
    }

    // Two backups from one working folder at once, from two windows: both only read it, so both
    // run to the end, each into its own folder, each leaving the whole pair and its sums there. A
    // restore into that folder started meanwhile is kept out, and changes nothing.
    void twoBackupsFromOneWorkingFolder()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString first = dir.createDir(QStringLiteral("first stick"));
        const QString second = dir.createDir(QStringLiteral("second stick"));
        const QString backup = dir.createDir(QStringLiteral("a backup"));
        const test::Pair pair { QByteArray(2 << 20, 'd'), QByteArray(300, 'p') };
        test::putPair(working, pair);
        test::putPair(backup, test::oldPair);
        struct Meanwhile final : CopyMonitor {
            std::function<void()> work;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (!std::exchange(done, true))
                    work();
            }
        } meanwhile;
        CopyReport other;
        CopyReport restore;
        meanwhile.work = [&] {
            other = copyPair(planTransfers(CopyDirection::ToChosenFolder, second, working));
            restore = copyPair(planTransfers(CopyDirection::ToWorkingFolder, backup, working));
        };

        const CopyReport report = copyPair(
            planTransfers(CopyDirection::ToChosenFolder, first, working), {}, &meanwhile);
        QVERIFY(meanwhile.done);
        for (const CopyReport* run : { &report, &std::as_const(other) })
            QVERIFY2(run->outcome.ok(),
                run->outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(run->outcome.failure(), backupProfile())));
        for (const QString& stick : { first, second }) {
            QCOMPARE(test::pairIn(stick), pair);
            QCOMPARE(test::namesIn(stick), test::backupNames());
            QVERIFY(test::sumsAgree(stick));
        }
        QVERIFY(!restore.outcome.ok());
        const CopyFailure& refused = restore.outcome.failure();
        QCOMPARE(int(refused.kind), int(CopyFailureKind::FolderBusy));
        QVERIFY(refused.computer.isEmpty());
        const QString message = failureMessage(refused, restoreProfile());
        QVERIFY2(
            message.contains(
                QStringLiteral("Another backup or restore is using \u201C%1\u201D").arg(working)),
            qPrintable(message));
        QCOMPARE(test::pairIn(working), pair);
        QCOMPARE(test::namesIn(working),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // A run that only reads a folder shares it with another that only reads it, but not with
    // one that writes there. Where a pair an earlier run left half replaced waits there, it
    // cannot be put right while the other reads, and the message says so; nothing in the folder
    // is touched.
    void readersShareAFolder_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("byWriter"); // the other run writes there
        QTest::addColumn<bool>("halfReplaced");
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("a backup beside another backup of the working folder")
            << backup << "working" << false << false;
        QTest::newRow("a restore beside another restore from the backup folder")
            << restore << "chosen" << false << false;
        QTest::newRow("a backup beside another, a half-replaced pair waiting in the working folder")
            << backup << "working" << false << true;
        QTest::newRow("a backup of a working folder a restore writes into")
            << backup << "working" << true << false;
    }

    void readersShareAFolder()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(bool, byWriter);
        QFETCH(bool, halfReplaced);
        const OverOldBackup run(1000, 100);
        const QString shared = run.dir.path(held);
        if (halfReplaced)
            halfReplace(shared);
        const auto before = snapshot(shared);
        const FileHandle other(
            ::open(QFile::encodeName(shared).constData(), O_RDONLY | O_DIRECTORY));
        QVERIFY(other.valid());
        QCOMPARE(::flock(other.get(), (byWriter ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);

        const CopyReport report
            = copyPair(planTransfers(CopyDirection(direction), run.chosen, run.working));
        QCOMPARE(snapshot(shared), before);
        if (byWriter) {
            QVERIFY(!report.outcome.ok());
            QCOMPARE(int(report.outcome.failure().kind), int(CopyFailureKind::FolderBusy));
            QVERIFY(!report.outcome.failure().repairWaits);
            QCOMPARE(snapshot(run.chosen), run.before);
            return;
        }
        if (!halfReplaced) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QCOMPARE(test::readFile(run.working + QStringLiteral("/data.mdb")),
                test::readFile(run.chosen + QStringLiteral("/data.mdb")));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QVERIFY(failure.repairWaits);
        QCOMPARE(snapshot(run.chosen), run.before);
        const QString message = failureMessage(failure, backupProfile());
        for (const QString& part :
            { QStringLiteral("\u201C%1\u201D holds a pair of data files that an earlier backup or "
                             "restore left half replaced")
                    .arg(shared),
                QStringLiteral("another backup or restore is reading from that folder right now"),
                QStringLiteral("Nothing was copied"),
                QStringLiteral("Wait until it has finished") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // Another computer's lock is a live claim only while its run keeps it fresh. One refreshed
    // within 30 minutes keeps a run out, and the message says when it would count as left over;
    // one left untouched for longer (its computer was turned off in the middle of a run), by this
    // version or an earlier one that never refreshed its lock, is taken over by a run that
    // writes there, with a note of what was found. A run that only reads goes on beside it and
    // leaves it as it is. A lock dated ahead of this computer's clock counts as fresh.
    void otherComputersLocks_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("untouchedMinutes"); // negative: ahead of this clock
        QTest::addColumn<bool>("earlierVersion");
        QTest::addColumn<QString>("outcome"); // "kept out", "taken over" or "read beside"
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("backup into a folder whose lock another computer refreshed just now")
            << backup << "chosen" << 0 << false << "kept out";
        QTest::newRow("backup into a folder whose lock another computer refreshed 29 minutes ago")
            << backup << "chosen" << 29 << false << "kept out";
        QTest::newRow("backup into a folder whose lock another computer left 31 minutes ago")
            << backup << "chosen" << 31 << false << "taken over";
        QTest::newRow("backup into a folder an earlier version locked 10 minutes ago")
            << backup << "chosen" << 10 << true << "kept out";
        QTest::newRow("backup into a folder an earlier version locked three hours ago")
            << backup << "chosen" << 180 << true << "taken over";
        QTest::newRow("backup into a folder whose lock is dated two hours ahead of this clock")
            << backup << "chosen" << -120 << false << "kept out";
        QTest::newRow("restore from a backup folder whose lock another computer left an hour ago")
            << restore << "chosen" << 60 << false << "read beside";
        QTest::newRow("restore into a working folder whose lock another computer left an hour ago")
            << restore << "working" << 60 << false << "taken over";
    }

    void otherComputersLocks()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(int, untouchedMinutes);
        QFETCH(bool, earlierVersion);
        QFETCH(QString, outcome);
        const OverOldBackup run(1000, 100);
        const QString folder = run.dir.path(held);
        QByteArray line
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        if (earlierVersion)
            line.replace(" run=0123456789abcdef", "");
        writeFile(folder + lockName, line);
        const QDateTime refreshed = QDateTime::fromSecsSinceEpoch(
            QDateTime::currentSecsSinceEpoch() - qint64(untouchedMinutes) * 60);
        setModified(folder + lockName, refreshed);
        LockWatch watch;
        watch.source = direction == int(CopyDirection::ToChosenFolder) ? run.working : run.chosen;
        watch.destination
            = direction == int(CopyDirection::ToChosenFolder) ? run.chosen : run.working;
        const VariantProfile& profile
            = direction == int(CopyDirection::ToChosenFolder) ? backupProfile() : restoreProfile();

        const CopyReport report = copyPair(
            planTransfers(CopyDirection(direction), run.chosen, run.working), {}, &watch);
        if (outcome == QLatin1StringView("kept out")) {
            QVERIFY(!report.outcome.ok());
            const CopyFailure& failure = report.outcome.failure();
            QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
            QCOMPARE(failure.computer, QStringLiteral("office-pc"));
            QCOMPARE(failure.lockRefreshed, refreshed);
            QCOMPARE(test::readFile(folder + lockName), line);
            QCOMPARE(QFileInfo(folder + lockName).lastModified(), refreshed);
            const QString message = failureMessage(failure, profile);
            const QString after
                = QLocale::system().toString(refreshed.addSecs(30 * 60), QLocale::ShortFormat);
            for (const QString& part :
                { QStringLiteral("from computer \u201Coffice-pc\u201D is using \u201C%1\u201D")
                        .arg(folder),
                    QStringLiteral("once it has gone 30 minutes without being refreshed (after "
                                   "%1), and the next backup or restore then takes it over by "
                                   "itself")
                        .arg(after),
                    QStringLiteral("delete the file \u201C.data.mdb.lock\u201D") })
                QVERIFY2(message.contains(part), qPrintable(message));
            return;
        }
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok() ? ""
                                : qPrintable(failureMessage(report.outcome.failure(), profile)));
        QCOMPARE(test::readFile(run.working + QStringLiteral("/data.mdb")),
            test::readFile(run.chosen + QStringLiteral("/data.mdb")));
        if (outcome == QLatin1StringView("read beside")) {
            QVERIFY(report.repairs.isEmpty());
            QCOMPARE(test::readFile(folder + lockName), line);
            QCOMPARE(QFileInfo(folder + lockName).lastModified(), refreshed);
            return;
        }
        // The run held the folder by its own lock file, and removed it at its end.
        QVERIFY(watch.seen);
        QCOMPARE(watch.seen->second, true);
        QVERIFY(!QFile::exists(folder + lockName));
        QCOMPARE(report.repairs.size(), 1);
        const RepairNote& note = report.repairs.first();
        QCOMPARE(int(note.action), int(RepairAction::LockTakenOver));
        QCOMPARE(note.folder, folder);
        QCOMPARE(note.computer, QStringLiteral("office-pc"));
        QCOMPARE(note.lockRefreshed, refreshed);
        QVERIFY(letsRunGoOn(note.action));
        const QString message = repairMessage(note);
        for (const QString& part :
            { QStringLiteral("\u201C%1\u201D held the lock file \u201C.data.mdb.lock\u201D of a "
                             "backup or restore from computer \u201Coffice-pc\u201D, last "
                             "refreshed %2")
                    .arg(folder, QLocale::system().toString(refreshed, QLocale::ShortFormat)),
                QStringLiteral("refreshes its lock every 5 minutes"),
                QStringLiteral("This backup or restore took the lock over.") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // While a run holds a lock file it keeps it fresh, so that another computer sees the run is
    // still going; once another run has taken the lock over, it is never touched again.
    void aRunKeepsItsLockFresh()
    {
        const OverOldBackup run(4 << 20, 100);
        struct Watch final : CopyMonitor {
            QString lock;
            QByteArray theirs;
            bool refreshed = false;
            bool leftAlone = false;
            bool done = false;
            void progress(const CopyProgress&) override
            {
                if (std::exchange(done, true))
                    return;
                const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-2 * 3600);
                setModified(lock, longAgo);
                QDeadlineTimer deadline(10000);
                while (!deadline.hasExpired() && QFileInfo(lock).lastModified() <= longAgo)
                    QThread::msleep(5);
                refreshed = QFileInfo(lock).lastModified() > longAgo;
                // Another run takes the lock over, as a run on another mount that judged it stale.
                const QString temporary = lock + QStringLiteral(".new-test");
                writeFile(temporary, theirs);
                setModified(temporary, longAgo);
                QCOMPARE(::rename(QFile::encodeName(temporary).constData(),
                             QFile::encodeName(lock).constData()),
                    0);
                // Many refresh intervals go by.
                QThread::msleep(300);
                leftAlone
                    = QFileInfo(lock).lastModified() == longAgo && test::readFile(lock) == theirs;
            }
        } watch;
        watch.lock = run.chosen + lockName;
        watch.theirs
            = lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456");
        CopyOptions options;
        options.hooks.lockRefreshMs = 20;

        const CopyFailure failure = failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options, &watch);
        QVERIFY(watch.done);
        QVERIFY(watch.refreshed);
        QVERIFY(watch.leftAlone);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::FolderBusy));
        QCOMPARE(test::readFile(watch.lock), watch.theirs);
    }

    // A drive that stops answering while the lock file is refreshed holds up only the refresh:
    // the run completes, and ends without waiting for it.
    void aHungRefreshNeverHoldsUpTheRun()
    {
        // Held past the test's own end by the refresh left waiting, as long as the process lives.
        struct HangingRefresh final : SystemCalls {
            std::thread::id runThread = std::this_thread::get_id();
            std::mutex mutex;
            std::condition_variable changed;
            bool hanging = false;
            bool answer = false;
            bool returned = false;
            int before(const Site& site) override
            {
                if (site.call != Call::SetTimes || std::this_thread::get_id() == runThread)
                    return 0;
                std::unique_lock guard(mutex);
                hanging = true;
                changed.notify_all();
                changed.wait_for(guard, std::chrono::seconds(60), [&] { return answer; });
                return 0;
            }
            void after(const Site& site, long long) override
            {
                if (site.call != Call::SetTimes || std::this_thread::get_id() == runThread)
                    return;
                const std::lock_guard guard(mutex);
                returned = true;
                changed.notify_all();
            }
        };
        static HangingRefresh calls;
        struct WaitForHang final : CopyMonitor {
            HangingRefresh* calls = nullptr;
            bool hung = false;
            void progress(const CopyProgress&) override
            {
                std::unique_lock guard(calls->mutex);
                hung = hung || calls->changed.wait_for(guard, std::chrono::seconds(10), [&] {
                    return calls->hanging;
                });
            }
        } monitor;
        monitor.calls = &calls;
        const OverOldBackup run(1 << 20, 100);
        CopyOptions options;
        options.hooks.calls = &calls;
        options.hooks.lockRefreshMs = 10;

        QElapsedTimer clock;
        clock.start();
        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working),
                options, &monitor);
        const qint64 took = clock.elapsed();
        QVERIFY(monitor.hung);
        QVERIFY2(report.outcome.ok(),
            report.outcome.ok()
                ? ""
                : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
        {
            std::unique_lock guard(calls.mutex);
            QVERIFY(!calls.returned);
            calls.answer = true;
            calls.changed.notify_all();
            QVERIFY(calls.changed.wait_for(
                guard, std::chrono::seconds(10), [&] { return calls.returned; }));
        }
        QVERIFY2(took < 30000, qPrintable(QString::number(took)));
        QCOMPARE(test::namesIn(run.chosen), test::backupNames());
    }

    // Something that is not a plain file under the lock file's name is no lock of the program's.
    // A run that must make its lock there is refused with what stands there and where, that it
    // is not the program's and what to do (a retry changes nothing); a pipe is never opened and
    // a link never followed. A run that only reads the folder needs no lock file, and goes on.
    void somethingElseUnderTheLockName_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("what"); // "folder", "link", "dangling link" or "pipe"
        QTest::addColumn<bool>("halfReplaced"); // a pair waits in the working folder
        QTest::addColumn<bool>("refused");
        const int backup = int(CopyDirection::ToChosenFolder);
        const int restore = int(CopyDirection::ToWorkingFolder);
        QTest::newRow("a folder where a backup writes") << backup << "chosen"
                                                        << "folder" << false << true;
        QTest::newRow("a link to a lock elsewhere where a backup writes")
            << backup << "chosen"
            << "link" << false << true;
        QTest::newRow("a link to nothing where a backup writes")
            << backup << "chosen"
            << "dangling link" << false << true;
        QTest::newRow("a pipe where a backup writes") << backup << "chosen"
                                                      << "pipe" << false << true;
        QTest::newRow("a pipe in the working folder a restore writes into")
            << restore << "working"
            << "pipe" << false << true;
        QTest::newRow("a pipe in the working folder a backup reads") << backup << "working"
                                                                     << "pipe" << false << false;
        QTest::newRow("a folder in the backup folder a restore reads")
            << restore << "chosen"
            << "folder" << false << false;
        QTest::newRow("a pipe in the working folder a backup must put right first")
            << backup << "working"
            << "pipe" << true << true;
    }

    void somethingElseUnderTheLockName()
    {
        QFETCH(int, direction);
        QFETCH(QString, held);
        QFETCH(QString, what);
        QFETCH(bool, halfReplaced);
        QFETCH(bool, refused);
        OverOldBackup run(1000, 100);
        const QString folder = run.dir.path(held);
        // The run the half-replaced pair was left by left its lock too, which anything put there
        // stands in place of.
        if (halfReplaced) {
            halfReplace(folder);
            QVERIFY(QFile::remove(folder + lockName));
        }
        const QString elsewhere = run.dir.createFile(QStringLiteral("elsewhere/lock"),
            lockLine("office-pc", "7c1d9b1e-0000-4000-8000-000000000001", 4242, "123456"));
        const QByteArray standing = QFile::encodeName(folder + lockName);
        if (what == QLatin1StringView("folder"))
            QVERIFY(QDir().mkdir(folder + lockName));
        else if (what == QLatin1StringView("link"))
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), standing.constData()), 0);
        else if (what == QLatin1StringView("dangling link"))
            QCOMPARE(::symlink("nowhere", standing.constData()), 0);
        else
            QCOMPARE(::mkfifo(standing.constData(), 0644), 0);
        struct stat before { };
        QCOMPARE(::lstat(standing.constData(), &before), 0);
        const QByteArray lockBefore = test::readFile(elsewhere);
        // Every open of what stands under the lock file's name in that folder, but the one that
        // only makes a new file there and fails where anything stands.
        struct stat folderInfo { };
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &folderInfo), 0);
        const ino_t folderNode = folderInfo.st_ino;
        QList<int> flags;
        test::FaultyCalls calls;
        calls.add({ .call = SystemCalls::Call::Open,
            .when =
                [folderNode](const SystemCalls::Site& site) {
                    struct stat in { };
                    return site.name && std::strcmp(site.name, ".data.mdb.lock") == 0
                        && (site.flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)
                        && ::fstat(site.fd, &in) == 0 && in.st_ino == folderNode;
                },
            .run =
                [&flags](const SystemCalls::Site& site) {
                    flags << site.flags;
                    return 0;
                } });
        CopyOptions options;
        options.hooks.calls = &calls;
        const VariantProfile& profile
            = direction == int(CopyDirection::ToChosenFolder) ? backupProfile() : restoreProfile();

        const CopyReport report
            = copyPair(planTransfers(CopyDirection(direction), run.chosen, run.working), options);
        QVERIFY(flags.isEmpty());
        struct stat after { };
        QCOMPARE(::lstat(standing.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(test::readFile(elsewhere), lockBefore);
        if (!refused) {
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), profile)));
            return;
        }
        QVERIFY(!report.outcome.ok());
        const CopyFailure& failure = report.outcome.failure();
        QCOMPARE(int(failure.kind), int(CopyFailureKind::LockNameTaken));
        const QString message = failureMessage(failure, profile);
        const QString kind = what == QLatin1StringView("folder") ? QStringLiteral("a folder")
            : what == QLatin1StringView("link")
            ? QStringLiteral("a link to \u201C%1\u201D").arg(elsewhere)
            : what == QLatin1StringView("dangling link")
            ? QStringLiteral("a link to \u201Cnowhere\u201D")
            : QStringLiteral("a pipe (FIFO)");
        for (const QString& part :
            { QStringLiteral("In \u201C%1\u201D, \u201C.data.mdb.lock\u201D is %2, not the lock "
                             "file this program makes there")
                    .arg(folder, kind),
                QStringLiteral("something else put it there; it was left as it is"),
                QStringLiteral("Nothing was copied"), QStringLiteral("Rename or remove it") })
            QVERIFY2(message.contains(part), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("try again")), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("could not be locked")), qPrintable(message));
        if (held == QLatin1StringView("working"))
            QCOMPARE(snapshot(run.chosen), run.before);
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
        while (chosen.size() < 4086)
            chosen += QLatin1Char('/')
                + QString(std::min<qsizetype>(200, 4086 - chosen.size() - 1), QLatin1Char('d'));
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
        QVERIFY(QDir::setCurrent(start));

        copyOrFail(planTransfers(CopyDirection(direction), chosen, working));
        QVERIFY(QDir::setCurrent(to));
        const QByteArray data = test::readFile(QStringLiteral("data.mdb"));
        const QByteArray pay = test::readFile(QStringLiteral("Datapay.mdb"));
        QVERIFY(QDir::setCurrent(start));
        QCOMPARE(data, QByteArray("the ledger"));
        QCOMPARE(pay, QByteArray("the payroll"));
    }

    // A restore keeps the pair it replaces, one folder a restore; the pairs of the last three
    // restores that kept one stay, whatever the clock says and whatever earlier runs left. A
    // first restore into an empty folder keeps nothing, nor does a restore of the very pair
    // that is there already.
    void restoresKeepWhatTheyReplace_data()
    {
        QTest::addColumn<bool>("startEmpty");
        QTest::addColumn<QList<int>>("backups"); // the pair each restore brings, in turn
        QTest::addColumn<QList<int>>("minutes"); // the clock at each restore; empty: the system's
        QTest::addColumn<QString>("setup"); // what happens after the first restore
        QTest::addColumn<QList<int>>("kept"); // the pairs kept in the end
        const QList<int> now;
        // Two restores ten minutes apart, then the clock battery goes flat: back to 2000.
        const int yearsBack
            = int(firstRestoreTime().secsTo(QDateTime(QDate(2000, 1, 1), QTime(0, 0))) / 60);
        QTest::newRow("a first restore onto a new computer")
            << true << QList<int> { 1 } << now << "" << QList<int> {};
        QTest::newRow("two restores")
            << false << QList<int> { 1, 2 } << now << "" << QList<int> { 0, 1 };
        QTest::newRow("four restores keep three")
            << false << QList<int> { 1, 2, 3, 4 } << now << "" << QList<int> { 1, 2, 3 };
        QTest::newRow("the clock set back between restores keeps the newest")
            << false << QList<int> { 1, 2, 3, 4 } << QList<int> { 0, 10, yearsBack, yearsBack + 10 }
            << "" << QList<int> { 1, 2, 3 };
        QTest::newRow("restores in one minute")
            << false << QList<int> { 1, 2, 3, 4, 5 } << QList<int> { 0, 0, 0, 0, 0 } << ""
            << QList<int> { 2, 3, 4 };
        QTest::newRow("four restores of one backup keep the user's pair once")
            << false << QList<int> { 1, 1, 1, 1 } << now << "" << QList<int> { 0 };
        // Pair 11 has the ledger of pair 1 and a payroll of its own.
        QTest::newRow("a pair with one file the same is kept")
            << false << QList<int> { 1, 11 } << now << "" << QList<int> { 0, 1 };
        QTest::newRow("restores killed on the way count for nothing")
            << false << QList<int> { 1, 2, 3 } << now << "killed" << QList<int> { 0, 1, 2 };
        QTest::newRow("a folder like a kept one made by hand stays")
            << false << QList<int> { 1, 2, 3, 4 } << now << "by hand" << QList<int> { 1, 2, 3, 9 };
        QTest::newRow("a kept folder with a file of the user's stays")
            << false << QList<int> { 1, 2, 3, 4 } << now << "user's file"
            << QList<int> { 0, 1, 2, 3 };
    }

    void restoresKeepWhatTheyReplace()
    {
        QFETCH(bool, startEmpty);
        QFETCH(QList<int>, backups);
        QFETCH(QList<int>, minutes);
        QFETCH(QString, setup);
        QFETCH(QList<int>, kept);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = working + QStringLiteral("/Replaced by restore");
        auto pair = [](int n) {
            return std::pair(QByteArray("ledger ") + QByteArray::number(n % 10),
                QByteArray("payroll ") + QByteArray::number(n));
        };
        auto pairIn = [&pair](const QString& folder) {
            for (int n = 0; n < 100; ++n) {
                if (test::readFile(folder + QStringLiteral("/data.mdb")) == pair(n).first
                    && test::readFile(folder + QStringLiteral("/Datapay.mdb")) == pair(n).second)
                    return n;
            }
            return -1;
        };
        if (!startEmpty) {
            writeFile(working + QStringLiteral("/data.mdb"), pair(0).first);
            writeFile(working + QStringLiteral("/Datapay.mdb"), pair(0).second);
        }
        const QDateTime start = firstRestoreTime();
        QStringList stamps;
        if (setup == QLatin1StringView("by hand")) {
            // Named as a restore names it, with a pair in it, but not kept by a restore.
            const QString own = dir.createDir(keep + QStringLiteral("/2020-01-01 10.00"));
            writeFile(own + QStringLiteral("/data.mdb"), pair(9).first);
            writeFile(own + QStringLiteral("/Datapay.mdb"), pair(9).second);
        }
        CopyOptions options;
        options.keepReplacedIn = QStringLiteral("Replaced by restore");
        for (qsizetype i = 0; i < backups.size(); ++i) {
            writeFile(chosen + QStringLiteral("/data.mdb"), pair(backups[i]).first);
            writeFile(chosen + QStringLiteral("/Datapay.mdb"), pair(backups[i]).second);
            if (!minutes.isEmpty()) {
                const QDateTime now = start.addSecs(qint64(minutes[i]) * 60);
                stamps << now.toString(QStringLiteral("yyyy-MM-dd HH.mm"));
                options.now = [now] { return now; };
            }
            const TransferPair transfers
                = planTransfers(CopyDirection::ToWorkingFolder, chosen, working);
            if (i == 1 && setup == QLatin1StringView("killed")) {
                // One restore ended as its commit began, one as soon as its folder was made.
                for (const auto end : { SystemCalls::Call::Rename, SystemCalls::Call::Open })
                    endRestoreAfterItsFolder(transfers, options, end);
                QCOMPARE(pairIn(working), backups[0]);
                // The first restore's folder, and one folder of each killed one.
                QCOMPARE(QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 3);
            }
            if (i == 1 && setup == QLatin1StringView("user's file")) {
                const QStringList runs = QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
                QCOMPARE(runs.size(), 1);
                writeFile(keep + QLatin1Char('/') + runs[0] + QStringLiteral("/notes.txt"),
                    "why this pair matters");
            }
            const CopyReport report = copyPair(transfers, options);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), restoreProfile())));
        }
        QCOMPARE(pairIn(working), backups.last());
        QCOMPARE(snapshot(working).keys(),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        if (kept.isEmpty()) {
            QVERIFY(!QFileInfo::exists(keep));
            return;
        }
        QList<int> found;
        for (const QString& run : QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}\\.\\d{2}"))
                         .match(run)
                         .hasMatch(),
                qPrintable(run));
            if (!stamps.isEmpty())
                QVERIFY2(stamps.contains(run.left(16)), qPrintable(run));
            const QString folder = keep + QLatin1Char('/') + run;
            found << pairIn(folder);
            const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
            if (setup == QLatin1StringView("user's file") && found.last() == 0) {
                QCOMPARE(test::readFile(folder + QStringLiteral("/notes.txt")),
                    QByteArray("why this pair matters"));
                QCOMPARE(files.size(), 3);
            } else {
                QCOMPARE(files,
                    (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
            }
        }
        std::sort(found.begin(), found.end());
        QCOMPARE(found, kept);
    }

    // A backup keeps the pair it replaces in "Earlier backups", the last five of them, as room
    // allows: ordered by the sequence each was kept with, a pair identical to the new one not
    // kept again, and the oldest removed first when the drive is short of room.
    void backupsKeepEarlierBackups_data()
    {
        QTest::addColumn<QList<int>>("backups"); // the working pair of each backup in turn
        QTest::addColumn<int>("roomInPairs"); // what the drive holds; 0: plenty
        QTest::addColumn<QList<int>>("kept"); // the earlier backups there at the end
        QTest::newRow("a first backup keeps nothing") << QList<int> { 1 } << 0 << QList<int> {};
        QTest::newRow("two keep one") << QList<int> { 1, 2 } << 0 << QList<int> { 1 };
        QTest::newRow("seven keep five")
            << QList<int> { 1, 2, 3, 4, 5, 6, 7 } << 0 << QList<int> { 2, 3, 4, 5, 6 };
        QTest::newRow("an identical pair is not kept twice")
            << QList<int> { 1, 2, 2, 2 } << 0 << QList<int> { 1 };
        QTest::newRow("a drive with room for one more pair keeps only the newest")
            << QList<int> { 1, 2, 3, 4 } << 2 << QList<int> { 3 };
        QTest::newRow("a drive with room for three more pairs keeps three")
            << QList<int> { 1, 2, 3, 4, 5 } << 4 << QList<int> { 2, 3, 4 };
    }

    void backupsKeepEarlierBackups()
    {
        QFETCH(QList<int>, backups);
        QFETCH(int, roomInPairs);
        QFETCH(QList<int>, kept);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = chosen + QStringLiteral("/Earlier backups");
        constexpr qsizetype fileSize = 8192;
        auto pair = [](int n) {
            return std::pair(
                QByteArray(fileSize, char('a' + n)), QByteArray(fileSize, char('A' + n)));
        };
        auto pairIn = [&pair](const QString& folder) {
            for (int n = 0; n < 26; ++n) {
                if (test::readFile(folder + QStringLiteral("/data.mdb")) == pair(n).first
                    && test::readFile(folder + QStringLiteral("/Datapay.mdb")) == pair(n).second)
                    return n;
            }
            return -1;
        };
        CopyOptions options;
        options.keepReplacedIn = toQString(backupProfile().replacedFolderName);
        options.keepCount = backupProfile().keptPairs;
        if (roomInPairs > 0) {
            // A drive that holds that many pairs, and a little more for the program's small files.
            const qint64 capacity = qint64(roomInPairs) * 2 * fileSize + 4096;
            options.hooks.freeBytes = [chosen, capacity]() -> std::optional<qint64> {
                qint64 used = 0;
                QDirIterator it(chosen, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    used += it.fileInfo().size();
                }
                return capacity - used;
            };
        }
        for (const int backup : backups) {
            writeFile(working + QStringLiteral("/data.mdb"), pair(backup).first);
            writeFile(working + QStringLiteral("/Datapay.mdb"), pair(backup).second);
            const CopyReport report
                = copyPair(planTransfers(CopyDirection::ToChosenFolder, chosen, working), options);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            QCOMPARE(pairIn(chosen), backup);
        }
        QCOMPARE(test::namesIn(chosen), test::backupNames());
        QList<int> found;
        for (const QString& run : QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString folder = keep + QLatin1Char('/') + run;
            found << pairIn(folder);
            // What a restore from there reads: the pair, and the program's hidden mark.
            QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
        }
        std::sort(found.begin(), found.end());
        QCOMPARE(found, kept);
    }

    // An earlier backup is named by when that backup was made: the time its sums file records,
    // or for a backup made before backups kept one, the later change of its two files. What a
    // sums file says is read from the drive: a time that cannot be read, one no name can hold,
    // or the sums of a pair that is no longer there fall back to the files' times, and no name
    // ever leads out of the folder. Two made in one minute are told apart by " (2)". Which to
    // keep is still told by the order they were kept in, whatever their names say.
    void earlierBackupsAreNamedByWhenTheyWereMade_data()
    {
        QTest::addColumn<QList<int>>("minutes"); // the clock at each backup, after the first's
        QTest::addColumn<QString>("sums"); // what becomes of the first backup's sums file
        QTest::addColumn<QStringList>("names"); // the earlier backups' folders at the end
        const QList<int> aDayApart { 0, 24 * 60 };
        QTest::newRow("two backups a day apart: the kept one is named by its own day")
            << aDayApart << "" << QStringList { QStringLiteral("2026-12-14 09.05") };
        QTest::newRow("three backups, the first two in one minute")
            << QList<int> { 0, 0, 5 } << ""
            << QStringList { QStringLiteral("2026-12-14 09.05"),
                   QStringLiteral("2026-12-14 09.05 (2)") };
        QTest::newRow("a backup made before backups kept sums: its files' later change")
            << aDayApart << "none" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time that cannot be read")
            << aDayApart << "unreadable time" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time that would name a path out of the folder")
            << aDayApart << "path" << QStringList { QStringLiteral("files") };
        QTest::newRow("a sums time of a year no name can hold")
            << aDayApart << "far year" << QStringList { QStringLiteral("files") };
        QTest::newRow("the sums of another pair than the one kept")
            << aDayApart << "other pair" << QStringList { QStringLiteral("files") };
        // Each backup a day before the one before it: by name the newest look oldest.
        QTest::newRow("the clock going back a day at each backup keeps the last five")
            << QList<int> { 0, -1440, -2880, -4320, -5760, -7200, -8640 } << ""
            << QStringList { QStringLiteral("2026-12-09 09.05"), QStringLiteral("2026-12-10 09.05"),
                   QStringLiteral("2026-12-11 09.05"), QStringLiteral("2026-12-12 09.05"),
                   QStringLiteral("2026-12-13 09.05") };
    }

    void earlierBackupsAreNamedByWhenTheyWereMade()
    {
        QFETCH(QList<int>, minutes);
        QFETCH(QString, sums);
        QFETCH(QStringList, names);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString keep = chosen + QStringLiteral("/Earlier backups");
        const QDateTime first(QDate(2026, 12, 14), QTime(9, 5));
        CopyOptions options;
        options.keepReplacedIn = toQString(backupProfile().replacedFolderName);
        options.keepCount = backupProfile().keptPairs;
        // The files of the first backup, as they were last changed.
        const QDateTime ledgerChanged(QDate(2026, 12, 11), QTime(17, 42));
        const QDateTime payrollChanged(QDate(2026, 12, 13), QTime(8, 1));
        for (qsizetype i = 0; i < minutes.size(); ++i) {
            test::putPair(working,
                { QByteArray("ledger ") + QByteArray::number(i),
                    QByteArray("payroll ") + QByteArray::number(i) });
            const QDateTime now = first.addSecs(qint64(minutes[i]) * 60 + 10 * i);
            options.now = [now] { return now; };
            const CopyReport report
                = copyPair(planTransfers(CopyDirection::ToChosenFolder, chosen, working), options);
            QVERIFY2(report.outcome.ok(),
                report.outcome.ok()
                    ? ""
                    : qPrintable(failureMessage(report.outcome.failure(), backupProfile())));
            if (i > 0)
                continue;
            setModified(chosen + QStringLiteral("/data.mdb"), ledgerChanged);
            setModified(chosen + QStringLiteral("/Datapay.mdb"), payrollChanged);
            const QString sumsPath = chosen + QStringLiteral("/.data.mdb.sums");
            QByteArray text = test::readFile(sumsPath);
            const QByteArray made = first.toUTC().toString(Qt::ISODate).toLatin1();
            QVERIFY(text.contains(made));
            if (sums == QLatin1StringView("none"))
                QVERIFY(QFile::remove(sumsPath));
            else if (sums == QLatin1StringView("unreadable time"))
                writeFile(sumsPath, text.replace(made, "last Monday"));
            else if (sums == QLatin1StringView("path"))
                writeFile(sumsPath, text.replace(made, "../../../../tmp/x"));
            else if (sums == QLatin1StringView("far year"))
                writeFile(sumsPath, text.replace(made, "12026-12-14T09:05:10Z"));
            else if (sums == QLatin1StringView("other pair"))
                writeFile(sumsPath, text.replace("\t8\t", "\t9\t"));
        }
        const QString byFiles = payrollChanged.toString(QStringLiteral("yyyy-MM-dd HH.mm"));
        names.replaceInStrings(QStringLiteral("files"), byFiles);
        QCOMPARE(QDir(keep).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), names);
        // Nothing was made beside the folders the program names.
        QCOMPARE(QDir(chosen).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("Earlier backups") });
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList { QStringLiteral("chosen"), QStringLiteral("working") }));
        // The first backup's pair is what the folder named by it holds.
        const QString firstKept = keep + QLatin1Char('/') + names.first();
        if (minutes.first() >= minutes.last())
            return;
        QCOMPARE(test::pairIn(firstKept), (test::Pair { "ledger 0", "payroll 0" }));
    }

    // A drive that lacks room for the new pair even without the earlier backups: nothing is
    // removed, and the message says what they hold.
    void aDriveTooSmallEvenWithoutEarlierBackups()
    {
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        CopyOptions options;
        options.keepReplacedIn = toQString(backupProfile().replacedFolderName);
        options.keepCount = backupProfile().keptPairs;
        for (const char* day : { "Monday", "Tuesday", "Wednesday" }) {
            writeFile(working + QStringLiteral("/data.mdb"), QByteArray(8192, day[0]));
            writeFile(working + QStringLiteral("/Datapay.mdb"), QByteArray(8192, day[1]));
            QVERIFY(copyPair(planTransfers(CopyDirection::ToChosenFolder, chosen, working), options)
                        .outcome.ok());
        }
        const auto before = snapshot(chosen);
        writeFile(working + QStringLiteral("/data.mdb"), QByteArray(200000, 'T'));
        options.hooks.freeBytes = [] { return std::optional<qint64>(1000); };
        const CopyFailure failure
            = failureOf(planTransfers(CopyDirection::ToChosenFolder, chosen, working), options);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::NoRoom));
        QCOMPARE(snapshot(chosen), before);
        const QString message = failureMessage(failure, backupProfile());
        for (const QString& part :
            { QStringLiteral("The pairs kept in \u201CEarlier backups\u201D there hold"),
                QStringLiteral("even without them the new pair would not fit"),
                QStringLiteral("Nothing was copied") })
            QVERIFY2(message.contains(part), qPrintable(message));
    }

    // A place for the kept pair that cannot be used stops the run before anything is replaced,
    // and says what stands in the way; nothing is written where a link leads.
    void aKeptPairThatCannotBeWrittenStopsTheRun_data()
    {
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("stands"); // what stands under the keep folder's name
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("says");
        const int keepFailed = int(CopyFailureKind::KeepFailed);
        const int unusable = int(CopyFailureKind::KeepFolderUnusable);
        QTest::newRow("a folder that cannot be written")
            << false << "locked folder" << keepFailed
            << QStringList { QStringLiteral("kept in \u201CReplaced by restore\u201D"),
                   QStringLiteral("Nothing was replaced") };
        QTest::newRow("a link to another folder")
            << false << "link" << unusable
            << QStringList { QStringLiteral("\u201CReplaced by restore\u201D in \u201C"),
                   QStringLiteral("is a link to another place"),
                   QStringLiteral("Rename or remove that link") };
        QTest::newRow("a link that leads nowhere")
            << false << "dangling link" << unusable
            << QStringList { QStringLiteral("is a link to another place") };
        QTest::newRow("a file") << false << "file" << unusable
                                << QStringList { QStringLiteral("is a file, not a folder"),
                                       QStringLiteral("Rename or move that file") };
        QTest::newRow("a backup, a folder that cannot be written")
            << true << "locked folder" << keepFailed
            << QStringList { QStringLiteral("kept in \u201CEarlier backups\u201D"),
                   QStringLiteral("Nothing was replaced") };
        QTest::newRow("a backup, a link to another folder")
            << true << "link" << unusable
            << QStringList { QStringLiteral("\u201CEarlier backups\u201D in \u201C"),
                   QStringLiteral("is a link to another place"),
                   QStringLiteral("Nothing was backed up") };
        QTest::newRow("a backup, a file in the way")
            << true << "file" << unusable
            << QStringList { QStringLiteral("\u201CEarlier backups\u201D in \u201C"),
                   QStringLiteral("is a file, not a folder"),
                   QStringLiteral("Rename or move that file") };
    }

    void aKeptPairThatCannotBeWrittenStopsTheRun()
    {
        QFETCH(bool, backup);
        QFETCH(QString, stands);
        QFETCH(int, kind);
        QFETCH(QStringList, says);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        writeFile(working + QStringLiteral("/data.mdb"), "today's ledger");
        writeFile(working + QStringLiteral("/Datapay.mdb"), "today's payroll");
        writeFile(chosen + QStringLiteral("/data.mdb"), "old ledger");
        writeFile(chosen + QStringLiteral("/Datapay.mdb"), "old payroll");
        writeFile(elsewhere + QStringLiteral("/letter.txt"), "the user's letter");
        const VariantProfile& profile = backup ? backupProfile() : restoreProfile();
        const QString target = backup ? chosen : working;
        const QString keep = target + QLatin1Char('/') + toQString(profile.replacedFolderName);
        bool immutable = false;
        if (stands == QLatin1StringView("locked folder")) {
            dir.createDir(keep);
            ::chmod(QFile::encodeName(keep).constData(), 0555);
            immutable
                = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), keep }) == 0;
            if (::geteuid() == 0 && !immutable)
                QSKIP("root may write anywhere, and this file system has no immutable folders");
        } else if (stands == QLatin1StringView("link")) {
            QVERIFY(QFile::link(elsewhere, keep));
        } else if (stands == QLatin1StringView("dangling link")) {
            QVERIFY(QFile::link(dir.path(QStringLiteral("gone")), keep));
        } else {
            writeFile(keep, "a file of the user's");
        }
        const auto workingBefore = snapshot(working);
        const auto chosenBefore = snapshot(chosen);
        CopyOptions options;
        options.keepReplacedIn = toQString(profile.replacedFolderName);
        options.keepCount = profile.keptPairs;
        const CopyFailure failure
            = failureOf(planTransfers(profile.direction, chosen, working), options);
        if (immutable)
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), keep });
        QCOMPARE(int(failure.kind), kind);
        QCOMPARE(snapshot(working), workingBefore);
        QCOMPARE(snapshot(chosen), chosenBefore);
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("letter.txt") });
        QVERIFY(!QFileInfo::exists(dir.path(QStringLiteral("gone"))));
        const QString message = failureMessage(failure, profile);
        for (const QString& part : says)
            QVERIFY2(message.contains(part), qPrintable(message));
        QVERIFY2(message.contains(toQString(profile.unchangedText).chopped(1), Qt::CaseInsensitive),
            qPrintable(message));
        if (CopyFailureKind(kind) == CopyFailureKind::KeepFolderUnusable)
            QVERIFY2(!message.contains(QStringLiteral("Press Commence to try again")),
                qPrintable(message));
    }

    // The drive fails while a copy is read back: on the check's own thread while a large file is
    // still being written, or for a small file read back once it is flushed. The run fails with
    // the drive's error and the old backup stays.
    void readBackFailing_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<bool>("onItsThread"); // only the reads of the check's own thread fail
        QTest::newRow("while the first file is still being written") << 3 << true;
        QTest::newRow("in the second file, read back once it is written") << 42 << false;
    }

    void readBackFailing()
    {
        QFETCH(int, from);
        QFETCH(bool, onItsThread);
        const OverOldBackup run(40 << 20, 3 << 20);
        // Every read back from the given one on fails, as a drive that went bad does.
        const std::thread::id copying = std::this_thread::get_id();
        test::FaultyCalls calls;
        calls.add({ .call = SystemCalls::Call::ReadBack,
            .when =
                [onItsThread, copying](const SystemCalls::Site&) {
                    return !onItsThread || std::this_thread::get_id() != copying;
                },
            .from = from,
            .err = EIO });
        CopyOptions options;
        options.hooks.calls = &calls;
        const CopyFailure failure = failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::System));
        QCOMPARE(failure.err, EIO);
        QCOMPARE(failure.side, CopySide::Destination);
        QCOMPARE(snapshot(run.chosen), run.before);
        QVERIFY(failureMessage(failure, backupProfile()).contains(QStringLiteral("unchanged")));
    }

    // A restore cut off halfway by a drive that went away: "data.mdb" is the restored copy,
    // "Datapay.mdb" still the previous one. What happened to the working folder since decides
    // what the repair at the next start may do; whatever it is, nothing the user or another
    // program made is moved or removed, and at most one message later runs work again.
    void cutOffRestoreRepaired_data()
    {
        QTest::addColumn<QString>("since");
        QTest::addColumn<int>("action");
        QTest::addColumn<QByteArray>("dataAfter"); // "data.mdb" after the repair
        QTest::addColumn<QByteArray>("payAfter");
        QTest::addColumn<QStringList>("setAside"); // what the repair moved out of the way
        const int putBack = int(RepairAction::PutBack);
        const int setAside = int(RepairAction::SetAside);
        const int held = int(RepairAction::Held);
        QTest::newRow("nothing") << "nothing" << putBack << QByteArray("working data")
                                 << QByteArray("working pay") << QStringList {};
        QTest::newRow("data.mdb held open by another program")
            << "held" << held << QByteArray("backup data") << QByteArray("working pay")
            << QStringList {};
        QTest::newRow("data.mdb written to by another program")
            << "written" << setAside << QByteArray("backup data and this morning's work")
            << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
        QTest::newRow("data.mdb rewritten at its size, its time kept")
            << "rewritten" << setAside << QByteArray("BACKUP DATA") << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
        QTest::newRow("the kept pair put back by hand")
            << "put-back-by-hand" << setAside << QByteArray("working data")
            << QByteArray("working pay")
            << QStringList { QStringLiteral("Datapay.mdb (new copy, not used)") };
    }

    void cutOffRestoreRepaired()
    {
        QFETCH(QString, since);
        QFETCH(int, action);
        QFETCH(QByteArray, dataAfter);
        QFETCH(QByteArray, payAfter);
        QFETCH(QStringList, setAside);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString backup = dir.createDir(QStringLiteral("backup"));
        writeFile(working + QStringLiteral("/data.mdb"), "working data");
        writeFile(working + QStringLiteral("/Datapay.mdb"), "working pay");
        writeFile(backup + QStringLiteral("/data.mdb"), "backup data");
        writeFile(backup + QStringLiteral("/Datapay.mdb"), "backup pay");
        const QDateTime sourceTime = QDateTime::currentDateTime().addDays(-3);
        setModified(backup + QStringLiteral("/data.mdb"), sourceTime);
        setModified(backup + QStringLiteral("/Datapay.mdb"), sourceTime);

        // The drive goes away after the first file is in place: every later call fails.
        // Every call fails once rule 1 has counted two renames.
        test::FaultyCalls gone({
            { .armedBy = 1, .armedAfter = 2, .err = EIO },
            { .call = SystemCalls::Call::Rename },
        });
        CopyOptions options;
        options.keepReplacedIn = QStringLiteral("Replaced by restore");
        options.hooks.calls = &gone;
        const TransferPair pair = planTransfers(CopyDirection::ToWorkingFolder, backup, working);
        const CopyFailure cut = failureOf(pair, options);
        QCOMPARE(cut.err, EIO);
        QCOMPARE(cut.left.size(), 2);
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("backup data"));
        const QStringList kept = QDir(working + QStringLiteral("/Replaced by restore"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        const QString keptData = working + QStringLiteral("/Replaced by restore/") + kept[0]
            + QStringLiteral("/data.mdb");

        QProcess holder;
        if (since == QLatin1StringView("held")) {
            holder.setWorkingDirectory(working);
            holder.start(QStringLiteral("sh"),
                { QStringLiteral("-c"),
                    QStringLiteral("exec 3<data.mdb; echo open; exec sleep 60") });
            QVERIFY(holder.waitForReadyRead(10000));
        }
        if (since == QLatin1StringView("written")) {
            QFile file(working + QStringLiteral("/data.mdb"));
            QVERIFY(file.open(QIODevice::Append));
            file.write(" and this morning's work");
        }
        if (since == QLatin1StringView("rewritten")) {
            QFile file(working + QStringLiteral("/data.mdb"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("BACKUP DATA");
            file.close();
            setModified(working + QStringLiteral("/data.mdb"), sourceTime);
        }
        if (since == QLatin1StringView("put-back-by-hand")) {
            QFile::remove(working + QStringLiteral("/data.mdb"));
            QVERIFY(QFile::copy(keptData, working + QStringLiteral("/data.mdb")));
        }
        // A lock the cut-off run could not remove is its own, taken over by the repair.
        auto before = snapshot(working);
        before.remove(QStringLiteral(".data.mdb.lock"));

        const std::optional<RepairNote> note = repairFolderAtStart(working);
        QVERIFY(note);
        QCOMPARE(int(note->action), action);
        const QString message = repairMessage(*note);
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), dataAfter);
        QCOMPARE(test::readFile(working + QStringLiteral("/Datapay.mdb")), payAfter);
        if (note->action == RepairAction::Held) {
            QVERIFY2(message.contains(QStringLiteral("\u201Csleep\u201D")), qPrintable(message));
            QCOMPARE(snapshot(working), before);
            holder.kill();
            holder.waitForFinished();
            // Once the other program has let go, the repair is decided again from what is there.
            const std::optional<RepairNote> again = repairFolderAtStart(working);
            QVERIFY(again);
            QCOMPARE(int(again->action), int(RepairAction::PutBack));
            QCOMPARE(
                test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("working data"));
        }
        if (note->action == RepairAction::SetAside) {
            const QString aside = working + QLatin1Char('/') + note->movedTo;
            QStringList expected = setAside;
            expected << QStringLiteral("record of an unfinished change");
            QCOMPARE(test::namesIn(aside), expected);
            QVERIFY2(message.contains(note->movedTo), qPrintable(message));
            QCOMPARE(test::readFile(aside + QStringLiteral("/Datapay.mdb (new copy, not used)")),
                QByteArray("backup pay"));
        }
        // The next start finds nothing to do, and the next restore completes and leaves only
        // the pair (and the program's visible folders).
        QVERIFY(!repairFolderAtStart(working));
        options.hooks.calls = nullptr;
        const CopyReport again = copyPair(pair, options);
        QVERIFY(again.outcome.ok());
        QVERIFY(again.repairs.isEmpty());
        QCOMPARE(test::readFile(working + QStringLiteral("/data.mdb")), QByteArray("backup data"));
        QCOMPARE(test::namesIn(working),
            (QStringList { QStringLiteral("Datapay.mdb"), QStringLiteral("data.mdb") }));
    }

    // A record that names anything but the pair's own files, in its own folder, for one run, is
    // not the program's: the files it names are never touched, and the run goes on.
    void foreignRecordsTouchNothing_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<int>("action");
        const int foreign = int(RepairAction::Foreign);
        const QByteArray pay = ".\tDatapay.mdb\t.Datapay.mdb.partial-00ff00\t"
                               ".Datapay.mdb.previous-00ff00\t1\n";
        auto record = [&](const QByteArray& first) {
            return "pair-commit 1\n" + first + '\n' + pay + "end\n";
        };
        QTest::newRow("another folder, by its absolute path")
            << record("@ELSEWHERE@\tledger\t.ledger.partial-00ff00\t.ledger.previous-00ff00\t1")
            << foreign;
        QTest::newRow("a file above the folder")
            << record(".\tdata.mdb\t../elsewhere/ledger\t.data.mdb.previous-00ff00\t0") << foreign;
        QTest::newRow("a file by its absolute path")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\t@ELSEWHERE@/ledger\t1") << foreign;
        QTest::newRow("another file of the folder")
            << record(".\tletter.odt\t.letter.odt.partial-00ff00\t.letter.odt.previous-00ff00\t0")
            << foreign;
        // As if data.mdb were in place and its previous one kept in the user's own folder: put
        // back, the user's file would be moved in and its folder removed.
        QTest::newRow("a user's folder as the one the previous file is kept in")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\tMine/2024/data.mdb\t1") << foreign;
        QTest::newRow("a user's folder named as a run names its, without a run's mark")
            << record(".\tdata.mdb\t.data.mdb.partial-00ff00\tMine/2024-01-02 10.00/data.mdb\t1")
            << int(RepairAction::SetAside);
        QTest::newRow("a folder in place of the record") << QByteArray("@FOLDER@") << foreign;
        QTest::newRow("a link in place of the record") << QByteArray("@LINK@") << foreign;
    }

    void foreignRecordsTouchNothing()
    {
        QFETCH(QByteArray, record);
        QFETCH(int, action);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        const QString elsewhere = dir.createDir(QStringLiteral("elsewhere"));
        writeFile(working + QStringLiteral("/data.mdb"), "new data");
        writeFile(working + QStringLiteral("/Datapay.mdb"), "new pay");
        writeFile(chosen + QStringLiteral("/data.mdb"), "old data");
        writeFile(chosen + QStringLiteral("/Datapay.mdb"), "old pay");
        writeFile(chosen + QStringLiteral("/.Datapay.mdb.partial-00ff00"), "a staged copy");
        writeFile(chosen + QStringLiteral("/letter.odt"), "a letter");
        writeFile(chosen + QStringLiteral("/.letter.odt.partial-00ff00"), "a hidden letter");
        for (const char* mine : { "/Mine/2024", "/Mine/2024-01-02 10.00" }) {
            dir.createDir(QStringLiteral("chosen") + QLatin1StringView(mine));
            writeFile(chosen + QLatin1StringView(mine) + QStringLiteral("/data.mdb"), "the user's");
        }
        writeFile(elsewhere + QStringLiteral("/ledger"), "the only copy");
        writeFile(elsewhere + QStringLiteral("/.ledger.partial-00ff00"), "its draft");
        record.replace("@ELSEWHERE@", QFile::encodeName(elsewhere));
        const QString recordPath = chosen + QStringLiteral("/.data.mdb.commit");
        if (record == "@FOLDER@")
            QVERIFY(QDir().mkdir(recordPath));
        else if (record == "@LINK@")
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/ledger"), recordPath));
        else
            writeFile(recordPath, record);
        const auto elsewhereBefore = snapshot(elsewhere);

        const CopyReport report
            = copyPair(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QVERIFY(report.outcome.ok());
        QCOMPARE(report.repairs.size(), 1);
        const RepairNote& note = report.repairs[0];
        QCOMPARE(int(note.action), action);
        if (note.action == RepairAction::Foreign)
            QVERIFY2(repairMessage(note).contains(QStringLiteral("Nothing was done to any file")),
                qPrintable(repairMessage(note)));
        QCOMPARE(snapshot(elsewhere), elsewhereBefore);
        QCOMPARE(test::readFile(chosen + QStringLiteral("/letter.odt")), QByteArray("a letter"));
        QCOMPARE(test::readFile(chosen + QStringLiteral("/.letter.odt.partial-00ff00")),
            QByteArray("a hidden letter"));
        for (const char* mine : { "/Mine/2024", "/Mine/2024-01-02 10.00" }) {
            QCOMPARE(test::readFile(chosen + QLatin1StringView(mine) + QStringLiteral("/data.mdb")),
                QByteArray("the user's"));
        }
        QCOMPARE(test::readFile(chosen + QStringLiteral("/data.mdb")), QByteArray("new data"));
        if (!record.startsWith('@'))
            QCOMPARE(test::readFile(chosen + QLatin1Char('/') + note.movedTo
                         + QStringLiteral("/record of an unfinished change")),
                record);
    }

    // The note of runs is read whatever it holds: lines that are no run's ID are dropped, and
    // neither they nor the note's size keep what the noted runs left from being removed.
    void runNotesOfAnyShapeAreCleared_data()
    {
        QTest::addColumn<QByteArray>("note");
        QTest::newRow("a run noted") << QByteArray("00ff00\n");
        QTest::newRow("a junk line first") << QByteArray("not a run\n00ff00\n");
        QTest::newRow("longer than a page") << QByteArray(5000, 'x') + "\n00ff00\n";
        QTest::newRow("cut short after a run") << QByteArray("00ff00\n00f");
    }

    void runNotesOfAnyShapeAreCleared()
    {
        QFETCH(QByteArray, note);
        test::TestDir dir;
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        writeFile(working + QStringLiteral("/data.mdb"), "new data");
        writeFile(working + QStringLiteral("/Datapay.mdb"), "new pay");
        writeFile(chosen + QStringLiteral("/.data.mdb.runs"), note);
        writeFile(chosen + QStringLiteral("/.data.mdb.partial-00ff00"), "a killed run's copy");
        writeFile(chosen + QStringLiteral("/notes.txt"), "the user's");
        copyOrFail(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QCOMPARE(test::namesIn(chosen), (test::backupNames() << QStringLiteral("notes.txt")));
    }

    void writeFailingMidwayKeepsTheOldPair_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::newRow("inside the first file") << qint64(1 << 20);
        QTest::newRow("inside the second file") << qint64(5 << 20);
    }

    void writeFailingMidwayKeepsTheOldPair()
    {
        QFETCH(qint64, limit);
        // Different file systems are not needed: a file-size limit stops any write path.
        const OverOldBackup run(4 << 20, 6 << 20);

        QProcess probe;
        probe.start(QStringLiteral(COPY_PROBE_PATH),
            { QStringLiteral("backup"), run.chosen, run.working, QStringLiteral("--fsize"),
                QString::number(limit) });
        QVERIFY(probe.waitForFinished(30000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        QCOMPARE(probe.exitCode(), 1);
        QVERIFY2(output.contains(QStringLiteral("message: Could not write")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("too large")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("previous backup in that folder is unchanged")),
            qPrintable(output));
        QCOMPARE(snapshot(run.chosen), run.before);
    }

private:
    static void writeFile(const QString& path, const QByteArray& contents)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(contents), contents.size());
    }
    static void writeFile(const QString& path, const char* contents)
    {
        writeFile(path, QByteArray(contents));
    }

    // Leaves the pair in a folder half replaced, as a restore into it that was ended between its
    // renames does: the record of the change is there, the previous "data.mdb" set aside.
    static void halfReplace(const QString& folder)
    {
        test::TestDir other;
        writeFile(other.path() + QStringLiteral("/data.mdb"), "a restored ledger");
        writeFile(other.path() + QStringLiteral("/Datapay.mdb"), "a restored payroll");
        const pid_t child = test::forkAlone();
        QVERIFY(child >= 0);
        if (child == 0) {
            test::FaultyCalls calls(
                { { .call = SystemCalls::Call::Rename, .at = { 2 }, .exitCode = 42 } });
            CopyOptions options;
            options.hooks.calls = &calls;
            (void)copyPair(
                planTransfers(CopyDirection::ToWorkingFolder, other.path(), folder), options);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        QVERIFY(QFile::exists(folder + QStringLiteral("/.data.mdb.commit")));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/data.mdb")));
    }

    // A working folder with a new pair of the given sizes, and a chosen folder holding an old one.
    static void pairOverOldBackup(test::TestDir& dir, qsizetype dataBytes, qsizetype payBytes)
    {
        const QString working = dir.createDir(QStringLiteral("working"));
        const QString chosen = dir.createDir(QStringLiteral("chosen"));
        writeFile(working + QStringLiteral("/data.mdb"), QByteArray(dataBytes, 'd'));
        writeFile(working + QStringLiteral("/Datapay.mdb"), QByteArray(payBytes, 'p'));
        writeFile(chosen + QStringLiteral("/data.mdb"), "old data");
        writeFile(chosen + QStringLiteral("/Datapay.mdb"), "old pay");
    }

    // A new pair in the working folder, an old backup in the chosen one, and what the chosen
    // folder held before the run.
    struct OverOldBackup {
        OverOldBackup(qsizetype dataBytes, qsizetype payBytes)
        {
            pairOverOldBackup(dir, dataBytes, payBytes);
            before = snapshot(chosen);
        }
        test::TestDir dir;
        QString working = dir.path(QStringLiteral("working"));
        QString chosen = dir.path(QStringLiteral("chosen"));
        QMap<QString, QByteArray> before;
    };

    static void setModified(const QString& path, const QDateTime& when)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
};

QTEST_GUILESS_MAIN(CopyTest)
#include "copy_test.moc"
