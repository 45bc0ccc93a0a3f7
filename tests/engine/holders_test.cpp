// Who else holds a data file open, on real files and real processes: open, locked by record or by
// an open-file lock, mapped as shared, by another name of the same file, and one holder among
// many processes.
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"
#include "tests/support/faulty_calls.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <memory>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using namespace km;

namespace {

// A process of the test's that holds a file as `how` says and then waits to be killed: "reader",
// "writer", "read-write", "mapped for writing" and "mapped to read" (each mapping shared, its
// descriptor closed), "running" (the file run as a program), "fifo" (a pipe held open).
class Holder {
public:
    Holder(const QByteArray& path, const QString& how)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = test::forkAlone();
        if (pid_ == 0) {
            ::close(ready[0]);
            bool done = false;
            // A program started: the pipe closes when it starts, and a failed start says so.
            const auto start = [&](const char* program) {
                char* const args[]
                    = { const_cast<char*>(program), const_cast<char*>("1000"), nullptr };
                ::execv(program, args);
                (void)!::write(ready[1], "n", 1);
                ::_exit(1);
            };
            if (how == QLatin1StringView("running"))
                start(path.constData());
            if (how == QLatin1StringView("reader")) {
                // Another program than this one: a run of this program reading a data file
                // counts for nothing.
                const int fd = ::open(path.constData(), O_RDONLY);
                if (fd >= 0 && ::dup2(fd, 0) == 0)
                    start("/bin/sleep");
                (void)!::write(ready[1], "n", 1);
                ::_exit(1);
            }
            const int mode = how == QLatin1StringView("writer") ? O_WRONLY
                : how == QLatin1StringView("reader") || how == QLatin1StringView("mapped to read")
                ? O_RDONLY
                : O_RDWR;
            const int fd = ::open(path.constData(), mode);
            done = fd >= 0;
            if (done && how.startsWith(QLatin1StringView("mapped"))) {
                const int access = mode == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
                done = ::mmap(nullptr, 4096, access, MAP_SHARED, fd, 0) != MAP_FAILED
                    && ::close(fd) == 0;
            }
            (void)!::write(ready[1], done ? "y" : "n", 1);
            ::close(ready[1]);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char said = 0;
        const ssize_t got = ::read(ready[0], &said, 1);
        started_ = how == QLatin1StringView("running") || how == QLatin1StringView("reader");
        if (started_)
            command_ = how == QLatin1StringView("reader") ? QStringLiteral("sleep")
                                                          : QStringLiteral("data.mdb");
        ready_ = started_ ? got == 0 : got == 1 && said == 'y';
        ::close(ready[0]);
    }
    ~Holder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // The holder's command name: this test's, or that of the program it started.
    QString command() const { return command_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    bool started_ = false;
    QString command_ = QStringLiteral("holders_test");
};

// A file in a folder of the test's, as a check is asked about it.
struct Watched {
    explicit Watched(const QString& folder, HeldFor asked = HeldFor::Anything)
        : handle(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY))
    {
        file = { handle.get(), "data.mdb", {}, asked };
        stated = ::fstatat(handle.get(), "data.mdb", &file.info, 0) == 0;
    }
    FileHandle handle;
    WatchedFile file;
    bool stated = false;
};

} // namespace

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

    // What the kernel's lease says of each kind of holder, on tmpfs: a backup asks whether any
    // program writes to the file, so a reader or a program mapping it to read does not stop it;
    // a restore, replacing the file, asks whether anything holds it at all. A holder is named,
    // and /proc is read only once the lease found one.
    void holderKinds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("stopsBackup");
        QTest::addColumn<bool>("stopsRestore");
        QTest::newRow("a reader") << "reader" << false << true;
        QTest::newRow("a writer") << "writer" << true << true;
        QTest::newRow("open to read and write") << "read-write" << true << true;
        QTest::newRow("mapped for writing, its descriptor closed")
            << "mapped for writing" << true << true;
        QTest::newRow("mapped to read, its descriptor closed") << "mapped to read" << false << true;
        QTest::newRow("run as a program") << "running" << false << true;
    }

    void holderKinds()
    {
        QFETCH(QString, how);
        QFETCH(bool, stopsBackup);
        QFETCH(bool, stopsRestore);
        QTemporaryDir folder(QStringLiteral("/dev/shm/holders-XXXXXX"));
        if (!folder.isValid())
            QSKIP("needs /dev/shm");
        const QString path = folder.filePath(QStringLiteral("data.mdb"));
        if (how == QLatin1StringView("running")) {
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), path));
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            test::writeFile(path, QByteArray(8192, 'L'));
        }
        const Holder holder(QFile::encodeName(path), how);
        if (!holder.ready() && how == QLatin1StringView("running"))
            QSKIP("/dev/shm does not run programs here");
        QVERIFY(holder.ready());
        for (const HeldFor asked : { HeldFor::Writing, HeldFor::Anything }) {
            const bool stops = asked == HeldFor::Writing ? stopsBackup : stopsRestore;
            Watched watched(folder.path(), asked);
            QVERIFY(watched.stated);
            // Shared with the readers: those the check did not wait for, once it found the
            // holder, may still be starting after it has returned.
            const auto readers = std::make_shared<std::atomic<int>>(0);
            HolderHooks hooks;
            hooks.readerStarts = [readers] { ++*readers; };
            const std::optional<FileHolder> found
                = otherHolder({ watched.file }, MappingsRead::Asked, systemCalls(), hooks);
            QCOMPARE(bool(found), stops);
            if (!stops) {
                QCOMPARE(readers->load(), 0);
                continue;
            }
            QCOMPARE(found->file, 0);
            QCOMPARE(found->pid, holder.pid());
            QCOMPARE(found->command, holder.command());
        }
    }

    // Where a lease cannot tell, /proc answers as it always has, and finds the holder: a lease
    // refused as to a user who does not own the file (EACCES) or for any other reason, a pipe,
    // and an overlay, whose lease misses a mapping made through it.
    void holderWhereNoLeaseTells_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("leaseError");
        QTest::newRow("a lease refused: not the owner") << "here"
                                                        << "reader" << EACCES;
        QTest::newRow("a lease refused for another reason") << "here"
                                                            << "reader" << ENOLCK;
        QTest::newRow("a pipe held open") << "fifo"
                                          << "read-write" << 0;
        QTest::newRow("an overlay, mapped through it") << "overlay"
                                                       << "mapped for writing" << 0;
    }

    void holderWhereNoLeaseTells()
    {
        QFETCH(QString, where);
        QFETCH(QString, how);
        QFETCH(int, leaseError);
        test::TestDir dir;
        QString folder = dir.createDir(QStringLiteral("working"));
        bool mounted = false;
        const auto unmount = qScopeGuard([&] {
            if (mounted)
                ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
        });
        if (where == QLatin1StringView("overlay")) {
            const QString lower = dir.createDir(QStringLiteral("lower"));
            test::writeFile(lower + QStringLiteral("/data.mdb"), QByteArray(8192, 'L'));
            const QByteArray options = "lowerdir=" + QFile::encodeName(lower)
                + ",upperdir=" + QFile::encodeName(dir.createDir(QStringLiteral("upper")))
                + ",workdir=" + QFile::encodeName(dir.createDir(QStringLiteral("work")));
            mounted = ::mount("overlay", QFile::encodeName(folder).constData(), "overlay", 0,
                          options.constData())
                == 0;
            if (!mounted)
                QSKIP("needs to mount an overlay (root)");
        } else if (where == QLatin1StringView("fifo")) {
            QCOMPARE(
                ::mkfifo(QFile::encodeName(folder + QStringLiteral("/data.mdb")).constData(), 0600),
                0);
        } else {
            test::writeFile(folder + QStringLiteral("/data.mdb"), QByteArray(8192, 'L'));
        }
        Watched watched(folder, HeldFor::Writing);
        QVERIFY(watched.stated);
        test::FaultyCalls calls;
        if (leaseError != 0)
            calls.add({ .call = SystemCalls::Call::Lease, .err = leaseError });
        QVERIFY(!otherHolder({ watched.file }, MappingsRead::Asked, calls));
        const Holder holder(QFile::encodeName(folder + QStringLiteral("/data.mdb")), how);
        QVERIFY(holder.ready());
        const std::optional<FileHolder> found
            = otherHolder({ watched.file }, MappingsRead::Asked, calls);
        QVERIFY(found);
        QCOMPARE(found->pid, holder.pid());
        QCOMPARE(found->command, holder.command());
    }

    // A writer of another user's, whose tables this user may not read, is found all the same:
    // the lease sees every process. /proc cannot name it, so the holder is told without a name.
    void anotherUsersWriter()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to be two users");
        QTemporaryDir folder(QStringLiteral("/dev/shm/holders-XXXXXX"));
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("data.mdb"));
        test::writeFile(path, QByteArray(8192, 'L'));
        const uid_t nobody = 65534;
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0);
        const Holder writer(QFile::encodeName(path), QStringLiteral("writer"));
        QVERIFY(writer.ready());
        Watched watched(folder.path(), HeldFor::Writing);
        QVERIFY(watched.stated);
        const pid_t checker = test::forkAlone();
        if (checker == 0) {
            if (::setresgid(nobody, nobody, nobody) != 0
                || ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(3);
            const std::optional<FileHolder> found = otherHolder({ watched.file });
            ::_exit(!found ? 1 : found->pid == 0 && found->command.isEmpty() ? 0 : 2);
        }
        int status = 0;
        QCOMPARE(::waitpid(checker, &status, 0), checker);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A program that opens the file for writing in the instant the check holds its lease breaks
    // it: the kernel's signal does not end this program, the other one's open goes on at once
    // rather than after the kernel's break time (45 seconds by default), and the check counts
    // it as the holder it now is.
    void writerOpensDuringTheCheck_data()
    {
        QTest::addColumn<int>("asked");
        QTest::newRow("asked as a backup asks") << int(HeldFor::Writing);
        QTest::newRow("asked as a restore asks") << int(HeldFor::Anything);
    }

    void writerOpensDuringTheCheck()
    {
        QFETCH(int, asked);
        test::TestDir dir;
        const QString folder = dir.createDir(QStringLiteral("working"));
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/data.mdb"));
        test::writeFile(QString::fromUtf8(path), QByteArray(8192, 'L'));
        Watched watched(folder, HeldFor(asked));
        QVERIFY(watched.stated);
        pid_t writer = -1;
        qint64 openedInMs = -1;
        const auto end = qScopeGuard([&] {
            if (writer > 0) {
                ::kill(writer, SIGKILL);
                ::waitpid(writer, nullptr, 0);
            }
        });
        test::FaultyCalls calls;
        // F_GETLEASE comes while the lease is held.
        calls.add({ .call = SystemCalls::Call::Lease,
            .when = [](const SystemCalls::Site& site) { return site.flags == -1; },
            .at = { 1 },
            .run =
                [&](const SystemCalls::Site&) {
                    int said[2];
                    if (::pipe(said) != 0)
                        return 0;
                    writer = ::fork();
                    if (writer == 0) {
                        QElapsedTimer opening;
                        opening.start();
                        const int fd = ::open(path.constData(), O_WRONLY);
                        const qint64 ms = fd >= 0 ? opening.elapsed() : -1;
                        (void)!::write(said[1], &ms, sizeof ms);
                        ::pause();
                        ::_exit(0);
                    }
                    ::close(said[1]);
                    if (::read(said[0], &openedInMs, sizeof openedInMs) != sizeof openedInMs)
                        openedInMs = -1;
                    ::close(said[0]);
                    return 0;
                } });
        const std::optional<FileHolder> found
            = otherHolder({ watched.file }, MappingsRead::Asked, calls);
        QCOMPARE(calls.counted(0), 1);
        QVERIFY(openedInMs >= 0);
        QVERIFY2(openedInMs < 10000, qPrintable(QString::number(openedInMs)));
        QVERIFY(found);
        QCOMPARE(found->pid, writer);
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
