// Who else holds a data file open, on real files and real processes: open, locked by record or by
// an open-file lock, mapped as shared, by another name of the same file, and one holder among
// many processes.
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using namespace km;

class HoldersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Another process that has a data file: open, locked by record as programs that share
    // their files lock them (beyond its end, too), under an open-file lock, which names no
    // process and so shows that the lock itself was found, or mapped as shared with its
    // descriptor closed, which only the process's mappings show; open by another name of the
    // same file counts too. A process that holds a file of the same name in another folder, or
    // one of the same name and inode number on another drive, holds something else; so does one
    // that mapped the file privately, since nothing written there reaches the file.
    void otherHolders_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("mappings");
        QTest::addColumn<bool>("held");
        const int asked = int(MappingsRead::Asked);
        const int text = int(MappingsRead::AsText);
        QTest::newRow("held open") << "open"
                                   << "here" << asked << true;
        QTest::newRow("a record locked beyond the file's end") << "record"
                                                               << "here" << asked << true;
        QTest::newRow("an open-file lock") << "open-file"
                                           << "here" << asked << true;
        QTest::newRow("mapped as shared, its descriptor closed") << "shared"
                                                                 << "here" << asked << true;
        QTest::newRow("mapped as shared, its descriptor closed, maps read as text")
            << "shared"
            << "here" << text << true;
        QTest::newRow("mapped privately, its descriptor closed") << "private"
                                                                 << "here" << asked << false;
        QTest::newRow("mapped privately, maps read as text") << "private"
                                                             << "here" << text << false;
        QTest::newRow("held open by another of its names") << "open"
                                                           << "another name" << asked << true;
        QTest::newRow("the same name held open in another folder")
            << "open"
            << "another folder" << asked << false;
        QTest::newRow("the same name mapped as shared in another folder")
            << "shared"
            << "another folder" << asked << false;
        QTest::newRow("the same name and inode held open on another drive")
            << "open"
            << "another drive" << asked << false;
        QTest::newRow("the same name and inode mapped as shared on another drive")
            << "shared"
            << "another drive" << asked << false;
        QTest::newRow("the same name and inode mapped on another drive, maps read as text")
            << "shared"
            << "another drive" << text << false;
    }

    void otherHolders()
    {
        QFETCH(QString, how);
        QFETCH(QString, where);
        QFETCH(int, mappings);
        QFETCH(bool, held);
        const MappingsRead read = MappingsRead(mappings);
        test::TestDir dir;
        dir.createFile(QStringLiteral("data.mdb"), "ledger");
        QString path = dir.createFile(QStringLiteral("elsewhere/data.mdb"), "other ledger");
        std::unique_ptr<QTemporaryDir> otherDrive;
        if (where == QLatin1StringView("another drive")) {
            otherDrive = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/holders-XXXXXX"));
            if (!otherDrive->isValid())
                QSKIP("needs /dev/shm as a second drive");
            path = otherDrive->filePath(QStringLiteral("data.mdb"));
            test::writeFile(path, "ledger on another drive");
        } else if (where == QLatin1StringView("here")) {
            path = dir.path(QStringLiteral("data.mdb"));
        } else if (where == QLatin1StringView("another name")) {
            path = dir.path(QStringLiteral("elsewhere/ledger of March.mdb"));
            QCOMPARE(::link(QFile::encodeName(dir.path(QStringLiteral("data.mdb"))).constData(),
                         QFile::encodeName(path).constData()),
                0);
        }
        const FileHandle folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY));
        WatchedFile file { folder.get(), "data.mdb", {} };
        QCOMPARE(::fstatat(folder.get(), "data.mdb", &file.info, 0), 0);
        if (otherDrive) {
            // Another drive numbers its files on its own, so the same inode number there is
            // easily met; a test cannot choose one, so the watched file is told as having it.
            struct stat other { };
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &other), 0);
            QVERIFY(other.st_dev != file.info.st_dev);
            file.info.st_ino = other.st_ino;
        }
        QVERIFY(!otherHolder({ file }, read));

        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const QByteArray name = QFile::encodeName(path);
        const pid_t child = test::forkAlone();
        if (child == 0) {
            const int fd = ::open(name.constData(), O_RDWR);
            struct flock lock { };
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0x7FFFFF00;
            lock.l_len = 1;
            bool done = fd >= 0;
            if (how == QLatin1StringView("record"))
                done = ::fcntl(fd, F_SETLK, &lock) == 0;
            else if (how == QLatin1StringView("open-file"))
                done = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
            else if (how == QLatin1StringView("shared") || how == QLatin1StringView("private")) {
                const int sharing = how == QLatin1StringView("shared") ? MAP_SHARED : MAP_PRIVATE;
                done = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, sharing, fd, 0) != MAP_FAILED
                    && ::close(fd) == 0;
            }
            const char said = done ? 'y' : 'n';
            (void)::write(ready[1], &said, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char said = 0;
        const bool childReady = ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
        const std::optional<FileHolder> holder = otherHolder({ file }, read);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QVERIFY(childReady);
        QCOMPARE(bool(holder), held);
        if (!held)
            return;
        QCOMPARE(holder->file, 0);
        if (how == QLatin1StringView("open-file")) {
            QCOMPARE(holder->pid, 0);
            QVERIFY(holder->command.isEmpty());
        } else {
            QCOMPARE(holder->pid, child);
            QCOMPARE(holder->command, QStringLiteral("holders_test"));
        }
        QVERIFY(!otherHolder({ file }, read));
    }

    // The holder is found wherever it lies in what the check reads: the last of several hundred
    // processes, also while this program may open only a few more files, when the check runs
    // on one core and so its one reader must close what it opened many times over before it
    // comes to the holder (the kernel's own threads alone come before any other process); or
    // with its descriptor of the file after thousands of others, more than one read of its
    // descriptor list gives. Before the holder starts and after it ends, none of the others
    // counts.
    void holderAmongManyProcesses_data()
    {
        QTest::addColumn<int>("others");
        QTest::addColumn<bool>("fewFilesLeft");
        QTest::addColumn<int>("descriptorsBefore");
        QTest::addColumn<bool>("mapped");
        QTest::newRow("held open by the last of many processes") << 300 << false << 0 << false;
        QTest::newRow("mapped as shared by the last of many processes")
            << 300 << false << 0 << true;
        QTest::newRow("held open by the last of many, few files left to open")
            << 300 << true << 0 << false;
        QTest::newRow("mapped by the last of many, few files left to open")
            << 300 << true << 0 << true;
        QTest::newRow("held open after thousands of other descriptors")
            << 0 << false << 3000 << false;
    }

    void holderAmongManyProcesses()
    {
        QFETCH(int, others);
        QFETCH(bool, fewFilesLeft);
        QFETCH(int, descriptorsBefore);
        QFETCH(bool, mapped);
        test::TestDir dir;
        dir.createFile(QStringLiteral("data.mdb"), "ledger");
        const FileHandle folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY));
        WatchedFile file { folder.get(), "data.mdb", {} };
        QCOMPARE(::fstatat(folder.get(), "data.mdb", &file.info, 0), 0);
        const QByteArray name = QFile::encodeName(dir.path(QStringLiteral("data.mdb")));

        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        std::vector<pid_t> children;
        const auto end = qScopeGuard([&] {
            for (const pid_t child : children)
                ::kill(child, SIGKILL);
            for (const pid_t child : children)
                ::waitpid(child, nullptr, 0);
            ::close(ready[0]);
            ::close(ready[1]);
        });
        const auto waitReady = [&](int count) {
            for (; count > 0; --count) {
                pollfd said { ready[0], POLLIN, 0 };
                char answer = 0;
                if (::poll(&said, 1, 10000) != 1 || ::read(ready[0], &answer, 1) != 1
                    || answer != 'y')
                    return false;
            }
            return true;
        };
        for (int i = 0; i < others; ++i) {
            const pid_t child = test::forkAlone();
            if (child == 0) {
                (void)!::write(ready[1], "y", 1);
                ::pause();
                ::_exit(0);
            }
            QVERIFY(child > 0);
            children.push_back(child);
        }
        QVERIFY(waitReady(others));

        cpu_set_t cores;
        QCOMPARE(::sched_getaffinity(0, sizeof cores, &cores), 0);
        const auto allCores = qScopeGuard([&] { ::sched_setaffinity(0, sizeof cores, &cores); });
        // Only a few more files than this program has open now may be opened during the checks.
        rlimit limit {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit before = limit;
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
        if (fewFilesLeft) {
            // New descriptors take the lowest numbers free, so a dozen more than are open now.
            const qsizetype open
                = QDir(QStringLiteral("/proc/self/fd"))
                      .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                      .size();
            limit.rlim_cur = rlim_t(open) + 12;
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            int first = 0;
            while (!CPU_ISSET(first, &cores))
                ++first;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            QCOMPARE(::sched_setaffinity(0, sizeof one, &one), 0);
        }
        QVERIFY(!otherHolder({ file }));

        const pid_t holder = test::forkAlone();
        if (holder == 0) {
            rlimit more { rlim_t(descriptorsBefore) + 64, rlim_t(descriptorsBefore) + 64 };
            bool done = descriptorsBefore == 0 || ::setrlimit(RLIMIT_NOFILE, &more) == 0;
            for (int i = 0; done && i < descriptorsBefore; ++i)
                done = ::open("/dev/null", O_RDONLY) >= 0;
            const int fd = done ? ::open(name.constData(), O_RDWR) : -1;
            done = fd >= 0;
            if (done && mapped)
                done
                    = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED
                    && ::close(fd) == 0;
            (void)!::write(ready[1], done ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        QVERIFY(holder > 0);
        children.push_back(holder);
        QVERIFY(waitReady(1));
        const std::optional<FileHolder> found = otherHolder({ file });
        QVERIFY(found);
        QCOMPARE(found->pid, holder);
        QCOMPARE(found->file, 0);

        ::kill(holder, SIGKILL);
        QCOMPARE(::waitpid(holder, nullptr, 0), holder);
        children.pop_back();
        QVERIFY(!otherHolder({ file }));
    }
};

QTEST_GUILESS_MAIN(HoldersTest)
#include "holders_test.moc"
