// The file copy of a run, on real files in temporary folders: the cache left as it was found, a
// read-back that fails, and a write that fails midway.
#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QProcess>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace km;

namespace {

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

} // namespace

class CopyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A checked copy leaves the cache as it found it: the user's cached half of a source stays,
    // what the copy alone read of the source goes, and nothing of the copies stays.
    void cacheLeftAsFound()
    {
        test::TestDir dir;
        const QString working = dir.path(QStringLiteral("working"));
        const QString chosen = dir.path(QStringLiteral("chosen"));
        constexpr qint64 size = 48 << 20;
        test::pairOverOldBackup(dir, size, 3 << 20);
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

        test::copyOrFail(planTransfers(CopyDirection::ToChosenFolder, chosen, working));
        QVERIFY2(cachedShare(source, 0, size / 2) > 0.95,
            qPrintable(QString::number(cachedShare(source, 0, size / 2))));
        QVERIFY2(cachedShare(source, size / 2) < 0.05,
            qPrintable(QString::number(cachedShare(source, size / 2))));
        for (const QString& name : { QStringLiteral("/data.mdb"), QStringLiteral("/Datapay.mdb") })
            QVERIFY2(cachedShare(chosen + name) < 0.05,
                qPrintable(name + QString::number(cachedShare(chosen + name))));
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
        const test::OverOldBackup run(40 << 20, 3 << 20);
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
        const CopyFailure failure = test::failureOf(
            planTransfers(CopyDirection::ToChosenFolder, run.chosen, run.working), options);
        QCOMPARE(int(failure.kind), int(CopyFailureKind::System));
        QCOMPARE(failure.err, EIO);
        QCOMPARE(failure.side, CopySide::Destination);
        QCOMPARE(test::snapshot(run.chosen), run.before);
        QVERIFY(failureMessage(failure, backupProfile()).contains(QStringLiteral("unchanged")));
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
        const test::OverOldBackup run(4 << 20, 6 << 20);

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
        QCOMPARE(test::snapshot(run.chosen), run.before);
    }
};

QTEST_GUILESS_MAIN(CopyTest)
#include "copy_test.moc"
