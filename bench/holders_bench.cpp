// Holders benchmark: what the check for other programs holding a data file costs on a machine
// with many processes. The bench makes the processes itself: children that each hold a few files
// open and sleep, one in fifty of them with a file of the data file's name open in another
// folder. With 250, 2,000 and 10,000 of them (or as many as can be made) it times the check of
// a pair that no one holds: by the lease, as a backup asks of its sources and a restore of the
// files it replaces, and by the scan of /proc alone, as where no lease can tell, reading mappings
// as the kernel answers them and as text, against the way it was done before (a stat of every
// descriptor of every process). Then one more child
// maps the ledger as shared and closes its descriptor, and the check must find it. Every child
// is killed by its pid at the end, and dies with the bench if the bench is killed first.
//   holders_bench [--runs N] [--disk FOLDER]
#include "bench/bench_support.h"
#include "engine/holders/holders.h"
#include "engine/sys/sys.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Children {
public:
    explicit Children(QByteArray folder)
        : folder_(std::move(folder))
    {
        if (::pipe2(ready_, O_CLOEXEC) != 0)
            std::exit(1);
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children()
    {
        for (const pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
        ::close(ready_[0]);
        ::close(ready_[1]);
    }

    // Makes children until there are `count`; false when the system would not make more.
    bool growTo(std::size_t count)
    {
        std::size_t asked = 0;
        while (pids_.size() < count) {
            const std::size_t number = pids_.size();
            const pid_t pid = ::fork();
            if (pid < 0)
                break;
            if (pid == 0)
                holdSome(number);
            pids_.push_back(pid);
            ++asked;
        }
        return waitReady(asked) && pids_.size() == count;
    }

    // One more child, with the ledger mapped as shared and its descriptor closed.
    pid_t mapLedger()
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open((folder_ + "/data.mdb").constData(), O_RDWR);
            void* map = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                : MAP_FAILED;
            ::close(fd);
            signalReady(map != MAP_FAILED ? 'y' : 'n');
        }
        if (pid > 0)
            pids_.push_back(pid);
        return pid > 0 && waitReady(1) ? pid : 0;
    }

    std::size_t size() const { return pids_.size(); }

private:
    [[noreturn]] void holdSome(std::size_t number)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::open((folder_ + "/work/journal.log").constData(), O_RDONLY);
        ::open((folder_ + "/work/notes.txt").constData(), O_RDONLY);
        ::open("/dev/null", O_RDONLY);
        if (number % 50 == 0)
            ::open((folder_ + "/elsewhere/data.mdb").constData(), O_RDONLY);
        signalReady('y');
    }

    [[noreturn]] void signalReady(char said)
    {
        (void)!::write(ready_[1], &said, 1);
        for (;;)
            ::pause();
    }

    // Waits, for a minute at most, until each new child says it holds its files.
    bool waitReady(std::size_t count)
    {
        QElapsedTimer timer;
        timer.start();
        while (count > 0 && timer.elapsed() < 60000) {
            pollfd ready { ready_[0], POLLIN, 0 };
            if (::poll(&ready, 1, 1000) <= 0)
                continue;
            char said[512];
            const ssize_t got = ::read(ready_[0], said, std::min<std::size_t>(count, sizeof said));
            for (ssize_t i = 0; i < got; ++i) {
                if (said[i] != 'y')
                    return false;
            }
            count -= std::size_t(std::max<ssize_t>(got, 0));
        }
        return count == 0;
    }

    QByteArray folder_;
    int ready_[2] {};
    std::vector<pid_t> pids_;
};

// The check as it was: every descriptor of every process stat'ed through its link.
bool heldTheOldWay(const std::vector<struct stat>& files)
{
    DIR* processes = ::opendir("/proc");
    bool found = false;
    const pid_t self = ::getpid();
    while (const dirent* process = processes ? ::readdir(processes) : nullptr) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9'
            || std::atoi(process->d_name) == self)
            continue;
        const int fdFolder = ::openat(::dirfd(processes),
            (QByteArray(process->d_name) + "/fd").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* fds = fdFolder >= 0 ? ::fdopendir(fdFolder) : nullptr;
        while (const dirent* fd = fds ? ::readdir(fds) : nullptr) {
            struct stat info { };
            if (fd->d_name[0] == '.' || ::fstatat(fdFolder, fd->d_name, &info, 0) != 0)
                continue;
            for (const struct stat& file : files)
                found = found || (info.st_dev == file.st_dev && info.st_ino == file.st_ino);
        }
        if (fds)
            ::closedir(fds);
    }
    if (processes)
        ::closedir(processes);
    return found;
}

double timedMs(const std::function<bool()>& check, bool& found)
{
    QElapsedTimer timer;
    timer.start();
    found = check();
    return double(timer.nsecsElapsed()) / 1e6;
}

void makeRoomForProcesses()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0) {
        // Root may lift the limit; anyone may raise it to its hard limit.
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
            limit.rlim_cur = limit.rlim_max = hard;
            ::setrlimit(RLIMIT_NPROC, &limit);
        }
        ::getrlimit(RLIMIT_NPROC, &limit);
    }
    QFile pidMax(QStringLiteral("/proc/sys/kernel/pid_max"));
    const long long most
        = pidMax.open(QIODevice::ReadOnly) ? pidMax.readAll().trimmed().toLongLong() : 0;
    std::printf("process limit %s, pid_max %lld\n",
        limit.rlim_cur == RLIM_INFINITY ? "none" : qPrintable(QString::number(limit.rlim_cur)),
        most);
}

int processCount()
{
    int count = 0;
    DIR* processes = ::opendir("/proc");
    while (const dirent* process = processes ? ::readdir(processes) : nullptr)
        count += process->d_name[0] >= '0' && process->d_name[0] <= '9';
    if (processes)
        ::closedir(processes);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const km::bench::Options options
        = km::bench::parseOptions(argc, argv, { 1, 9, QDir::currentPath(), {} }, "--unused");
    QTemporaryDir dir(options.disk + QStringLiteral("/holders-bench-XXXXXX"));
    QDir(dir.path()).mkpath(QStringLiteral("work"));
    QDir(dir.path()).mkpath(QStringLiteral("elsewhere"));
    for (const char* name :
        { "data.mdb", "Datapay.mdb", "work/journal.log", "work/notes.txt", "elsewhere/data.mdb" })
        km::bench::writeSample(dir.filePath(QString::fromLatin1(name)), 65536);
    const QByteArray folderPath = QFile::encodeName(dir.path());
    const km::FileHandle folder(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QList<km::WatchedFile> watched;
    std::vector<struct stat> infos;
    for (const char* name : { "data.mdb", "Datapay.mdb" }) {
        km::WatchedFile file { folder.get(), name, {} };
        if (::fstatat(folder.get(), name, &file.info, 0) != 0)
            return 1;
        watched << file;
        infos.push_back(file.info);
    }
    makeRoomForProcesses();

    Children children(folderPath);
    std::printf("the check of a pair no one holds, median of %d runs each (ms)\n", options.runs);
    std::printf("  processes   lease:  backup  restore   scan:  asked   as text   stat of each "
                "descriptor (before)\n");
    bool wrong = false;
    // The scan alone, as where no lease can tell (an overlay, a file of another user's).
    km::HolderHooks scanOnly;
    scanOnly.askLease = false;
    QList<km::WatchedFile> sources = watched;
    for (km::WatchedFile& file : sources)
        file.asked = km::HeldFor::Writing;
    for (const std::size_t wanted : { 250, 2000, 10000 }) {
        const bool made = children.growTo(wanted);
        std::vector<double> backup;
        std::vector<double> restore;
        std::vector<double> asked;
        std::vector<double> text;
        std::vector<double> before;
        for (int run = 0; run < options.runs; ++run) {
            bool found = false;
            backup.push_back(timedMs([&] { return bool(km::otherHolder(sources)); }, found));
            wrong = wrong || found;
            restore.push_back(timedMs([&] { return bool(km::otherHolder(watched)); }, found));
            wrong = wrong || found;
            asked.push_back(timedMs(
                [&] {
                    return bool(km::otherHolder(
                        watched, km::MappingsRead::Asked, km::systemCalls(), scanOnly));
                },
                found));
            wrong = wrong || found;
            text.push_back(timedMs(
                [&] {
                    return bool(km::otherHolder(
                        watched, km::MappingsRead::AsText, km::systemCalls(), scanOnly));
                },
                found));
            wrong = wrong || found;
            before.push_back(timedMs([&] { return heldTheOldWay(infos); }, found));
            wrong = wrong || found;
        }
        std::printf("  %9d          %6.3f  %7.3f        %6.2f  %8.2f  %8.2f%s\n", processCount(),
            km::bench::median(backup), km::bench::median(restore), km::bench::median(asked),
            km::bench::median(text), km::bench::median(before),
            made ? "" : "   (no more processes could be made)");
        if (!made)
            break;
    }
    if (wrong)
        std::printf("wrong: a holder was found where there is none\n");

    const pid_t mapper = children.mapLedger();
    bool foundAsked = false;
    bool foundText = false;
    bool foundBefore = false;
    double askedMs = 0;
    double textMs = 0;
    if (mapper > 0) {
        const auto foundMapper = [&](km::MappingsRead how) {
            const std::optional<km::FileHolder> holder = km::otherHolder(watched, how);
            return holder && holder->pid == mapper && holder->file == 0;
        };
        askedMs = timedMs([&] { return foundMapper(km::MappingsRead::Asked); }, foundAsked);
        textMs = timedMs([&] { return foundMapper(km::MappingsRead::AsText); }, foundText);
        timedMs([&] { return heldTheOldWay(infos); }, foundBefore);
    }
    std::printf("the ledger mapped as shared by process %d, its descriptor closed:\n", int(mapper));
    std::printf("  found asked %s (%.2f ms), as text %s (%.2f ms), before %s\n",
        foundAsked ? "yes" : "NO", askedMs, foundText ? "yes" : "NO", textMs,
        foundBefore ? "yes" : "no");
    return foundAsked && foundText && !wrong ? 0 : 1;
}
