// Copy benchmark: the programs' file copy of a pair, checked (each copy read back from the
// device and compared) and unchecked, against the anchors a user would measure by hand: cp with
// the copies and their folder flushed, dd writing with O_DIRECT and a flush, and dd reading the
// copy back with O_DIRECT. The copiers take turns run by run, so drift on a shared machine moves
// them all alike; the data are random bytes. For each drive kind and size it prints the medians,
// the checked copy against cp + fsync + one device read of the copy, and where the checked
// copy's time went. Run as root, it also makes an ext4 "stick" on a loop device and an exFAT one
// through FUSE, and starts every run from a cold cache.
//   copy_bench [--runs N] [--disk FOLDER] [--other FOLDER] [--sizes-mib 1,64,1024] [--with-4g]
#include "bench/bench_support.h"
#include "core/copy_plan.h"
#include "platform/content_hash.h"
#include "platform/file_copy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;
    long peakKiB = 0;
    double copying = 0; // for the file copy: until the check began, and the check
    double checking = 0;
};

// Runs a command in a child process and measures it: wall time and the child's peak memory. The
// file copy's child reports where its time went on standard output.
Sample runChild(const std::vector<std::string>& command)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        std::exit(1);
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        std::vector<char*> argv;
        for (const std::string& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::string said;
    char chunk[256];
    ssize_t got = 0;
    while ((got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
        said.append(chunk, std::size_t(got));
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "copy_bench: %s failed\n", command[0].c_str());
        std::exit(1);
    }
    Sample sample { double(timer.nsecsElapsed()) / 1e9, usage.ru_maxrss };
    std::sscanf(said.c_str(), "%lf %lf", &sample.copying, &sample.checking);
    return sample;
}

// Notes when the check of the first file begins: before it, copying and flushing; after it, the
// check (and, between the files, the second file's copy, which is small).
class PhaseClock final : public km::CopyMonitor {
public:
    PhaseClock() { clock_.start(); }
    void progress(const km::CopyProgress& progress) override
    {
        if (progress.phase == km::CopyPhase::Checking && checkingFrom_ < 0)
            checkingFrom_ = clock_.nsecsElapsed();
    }
    double copying() const
    {
        return double(checkingFrom_ < 0 ? clock_.nsecsElapsed() : checkingFrom_) / 1e9;
    }
    double total() const { return double(clock_.nsecsElapsed()) / 1e9; }

private:
    QElapsedTimer clock_;
    qint64 checkingFrom_ = -1;
};

int copyOnce(char** argv)
{
    km::CopyOptions options;
    options.verify = std::strcmp(argv[4], "checked") == 0;
    PhaseClock clock;
    const km::CopyReport report
        = km::copyPair(km::planTransfers(km::CopyDirection::ToChosenFolder,
                           QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[2])),
            options, &clock);
    if (!report.outcome.ok()) {
        std::fprintf(stderr, "copy failed: %s\n", qPrintable(report.outcome.failure().reason));
        return 1;
    }
    std::printf("%f %f\n", clock.copying(), clock.total() - clock.copying());
    return 0;
}

void writeRandom(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        std::exit(1);
    std::vector<quint32> block(std::size_t(1 << 18));
    for (qint64 done = 0; done < bytes; done += qint64(block.size() * 4)) {
        QRandomGenerator::global()->fillRange(block.data(), qsizetype(block.size()));
        file.write(reinterpret_cast<const char*>(block.data()),
            std::min<qint64>(qint64(block.size() * 4), bytes - done));
    }
}

// What hashing the source as it is read and the copy as it is read back costs: twice the pair's
// size through the check's hash, in memory.
double hashingTime(qint64 bytes)
{
    std::vector<char> block(std::size_t(1) << 20, '\x5a');
    QElapsedTimer timer;
    timer.start();
    km::ContentHash hash;
    for (qint64 done = 0; done < 2 * bytes; done += qint64(block.size()))
        hash.add(block.data(), qint64(block.size()));
    const QByteArray sum = hash.result();
    return sum.isEmpty() ? 0 : double(timer.nsecsElapsed()) / 1e9;
}

int run(const QString& program, const QStringList& arguments)
{
    return QProcess::execute(program, arguments);
}

// A drive kind to copy onto: its name and a folder on it; torn down when the benchmark ends.
struct DriveKind {
    std::string name;
    QString folder;
    QString mountPoint; // to unmount, for the kinds the benchmark made
    QString loop;
};

std::vector<DriveKind> driveKinds(const QString& disk, const QString& other, QTemporaryDir& scratch)
{
    std::vector<DriveKind> kinds { { "same ext4", disk, {}, {} }, { "tmpfs", other, {}, {} } };
    if (::geteuid() != 0)
        return kinds;
    for (const char* kind : { "ext4 stick (loop)", "exFAT (FUSE)" }) {
        const bool exfat = std::strcmp(kind, "exFAT (FUSE)") == 0;
        const QString image
            = scratch.filePath(exfat ? QStringLiteral("exfat.img") : QStringLiteral("ext4.img"));
        const QString point
            = scratch.filePath(exfat ? QStringLiteral("exfat") : QStringLiteral("ext4"));
        QDir().mkpath(point);
        run(QStringLiteral("truncate"), { QStringLiteral("-s"), QStringLiteral("10G"), image });
        QProcess losetup;
        losetup.start(
            QStringLiteral("losetup"), { QStringLiteral("-f"), QStringLiteral("--show"), image });
        losetup.waitForFinished();
        const QString loop = QString::fromUtf8(losetup.readAllStandardOutput().trimmed());
        if (loop.isEmpty())
            continue;
        const bool made = exfat
            ? run(QStringLiteral("mkfs.exfat"), { loop }) == 0
                && run(QStringLiteral("mount.exfat-fuse"), { loop, point }) == 0
            : run(QStringLiteral("mkfs.ext4"), { QStringLiteral("-q"), loop }) == 0
                && run(QStringLiteral("mount"), { loop, point }) == 0;
        if (!made) {
            run(QStringLiteral("losetup"), { QStringLiteral("-d"), loop });
            continue;
        }
        kinds.push_back({ kind, point, point, loop });
    }
    return kinds;
}

void dropCaches()
{
    if (::geteuid() != 0)
        return;
    ::sync();
    QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
    if (drop.open(QIODevice::WriteOnly))
        drop.write("3\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Re-entered as a child to copy once, so its memory is measured on its own.
    if (argc == 5 && std::strcmp(argv[1], "--copy-once") == 0) {
        QCoreApplication app(argc, argv);
        return copyOnce(argv);
    }

    QCoreApplication app(argc, argv);
    const km::bench::Options options = km::bench::parseOptions(
        argc, argv, { 0, 5, QDir::currentPath(), QStringLiteral("/dev/shm") }, "--other");
    std::vector<qint64> sizes { 1, 64, 1024 };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sizes-mib") == 0 && i + 1 < argc) {
            sizes.clear();
            for (const QByteArray& size : QByteArray(argv[i + 1]).split(','))
                sizes.push_back(size.toLongLong());
        }
        if (std::strcmp(argv[i], "--with-4g") == 0)
            sizes.push_back(4096);
    }
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    QTemporaryDir scratch(options.disk + QStringLiteral("/copy-bench-drives-XXXXXX"));
    const std::vector<DriveKind> kinds = driveKinds(options.disk, options.other, scratch);
    const bool cold = ::geteuid() == 0;

    for (const qint64 sizeMiB : sizes) {
        QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-XXXXXX"));
        const QString source = sourceDir.path();
        const qint64 total = sizeMiB << 20;
        writeRandom(source + QStringLiteral("/data.mdb"), total * 7 / 10);
        writeRandom(source + QStringLiteral("/Datapay.mdb"), total - total * 7 / 10);
        const double hashSeconds = hashingTime(total);
        std::printf("\npair of %lld MiB (random bytes), median of %d alternating runs%s\n",
            static_cast<long long>(sizeMiB), options.runs, cold ? ", each from a cold cache" : "");
        std::printf(
            "%-20s %-26s %9s %9s %10s\n", "drive", "copier", "seconds", "MiB/s", "peak KiB");
        for (const DriveKind& kind : kinds) {
            QTemporaryDir targetDir(kind.folder + QStringLiteral("/copy-bench-target-XXXXXX"));
            const std::string from = source.toStdString();
            const std::string to = targetDir.path().toStdString();
            const std::string data = "/data.mdb";
            const std::string pay = "/Datapay.mdb";
            const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> copiers
                = {
                      { "file copy (checked)", { { self, "--copy-once", from, to, "checked" } } },
                      { "file copy (unchecked)",
                          { { self, "--copy-once", from, to, "unchecked" } } },
                      { "cp + fsync (files, folder)",
                          { { "cp", from + data, from + pay, to },
                              { "sync", to + data, to + pay, to } } },
                      { "dd write, O_DIRECT + fsync",
                          { { "dd", "if=" + from + data, "of=" + to + data, "bs=4M", "oflag=direct",
                                "conv=fsync", "status=none" },
                              { "dd", "if=" + from + pay, "of=" + to + pay, "bs=4M", "oflag=direct",
                                  "conv=fsync", "status=none" } } },
                      { "dd read of the copy, O_DIRECT",
                          { { "dd", "if=" + to + data, "of=/dev/null", "bs=4M", "iflag=direct",
                                "status=none" },
                              { "dd", "if=" + to + pay, "of=/dev/null", "bs=4M", "iflag=direct",
                                  "status=none" } } },
                  };
            std::vector<std::vector<double>> times(copiers.size());
            std::vector<long> peaks(copiers.size(), 0);
            std::vector<double> copying;
            std::vector<double> checking;
            bool directRead = true;
            for (int round = 0; round < options.runs; ++round) {
                for (std::size_t c = 0; c < copiers.size(); ++c) {
                    // The read anchor reads the copy the copier before it left.
                    const bool readsCopy = c == copiers.size() - 1;
                    if (!readsCopy) {
                        QFile::remove(QString::fromStdString(to + data));
                        QFile::remove(QString::fromStdString(to + pay));
                    }
                    dropCaches();
                    double seconds = 0;
                    for (const auto& step : copiers[c].second) {
                        if (readsCopy && directRead
                            && QProcess::execute(QString::fromStdString(step[0]),
                                   { QStringLiteral("if=") + QString::fromStdString(to + data),
                                       QStringLiteral("of=/dev/null"), QStringLiteral("count=0"),
                                       QStringLiteral("iflag=direct"),
                                       QStringLiteral("status=none") })
                                != 0)
                            directRead = false; // the drive takes no O_DIRECT; reading from the
                                                // cold cache is next best
                        std::vector<std::string> command = step;
                        if (!directRead)
                            command.erase(std::remove(command.begin(), command.end(),
                                              std::string("iflag=direct")),
                                command.end());
                        if (!directRead)
                            command.erase(std::remove(command.begin(), command.end(),
                                              std::string("oflag=direct")),
                                command.end());
                        const Sample sample = runChild(command);
                        seconds += sample.seconds;
                        peaks[c] = std::max(peaks[c], sample.peakKiB);
                        if (c == 0) {
                            copying.push_back(sample.copying);
                            checking.push_back(sample.checking);
                        }
                    }
                    times[c].push_back(seconds);
                }
            }
            std::vector<double> medians;
            for (std::size_t c = 0; c < copiers.size(); ++c) {
                medians.push_back(km::bench::median(times[c]));
                std::printf("%-20s %-26s %9.3f %9.0f %10ld\n", kind.name.c_str(), copiers[c].first,
                    medians[c], double(sizeMiB) / medians[c], peaks[c]);
            }
            const double floor = medians[2] + medians[4];
            const double inProcess = km::bench::median(copying) + km::bench::median(checking);
            std::printf(
                "%-20s checked / (cp + fsync + read) = %.2f, unchecked / (cp + fsync) = %.2f\n",
                kind.name.c_str(), medians[0] / floor, medians[1] / medians[2]);
            std::printf("%-20s checked copy within its process %.1f ms against cp + fsync "
                        "%.1f ms: %+.1f ms; against cp + fsync + read: %.2f\n",
                kind.name.c_str(), inProcess * 1000, medians[2] * 1000,
                (inProcess - medians[2]) * 1000, inProcess / floor);
            std::printf("%-20s checked copy's time: copying and flushing %.3f s (the unchecked "
                        "copy), checking %.3f s more (one device read of the copy takes %.3f s, "
                        "hashing both sides %.3f s), starting the process %.3f s\n",
                kind.name.c_str(), medians[1] - (medians[0] - inProcess), medians[0] - medians[1],
                medians[4], hashSeconds, medians[0] - inProcess);
        }
    }
    // A run's cost does not grow with the number of files in the folder it writes into.
    {
        QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-XXXXXX"));
        QTemporaryDir emptyDir(options.disk + QStringLiteral("/copy-bench-empty-XXXXXX"));
        QTemporaryDir fullDir(options.disk + QStringLiteral("/copy-bench-full-XXXXXX"));
        writeRandom(sourceDir.filePath(QStringLiteral("data.mdb")), 700 << 10);
        writeRandom(sourceDir.filePath(QStringLiteral("Datapay.mdb")), 300 << 10);
        constexpr int crowd = 100000;
        for (int i = 0; i < crowd; ++i)
            QFile(fullDir.filePath(QStringLiteral("other-%1").arg(i))).open(QIODevice::WriteOnly);
        std::vector<double> empty;
        std::vector<double> full;
        const std::string from = sourceDir.path().toStdString();
        for (int round = 0; round < options.runs; ++round) {
            for (auto* times : { &empty, &full }) {
                const std::string to
                    = (times == &empty ? emptyDir.path() : fullDir.path()).toStdString();
                const Sample sample = runChild({ self, "--copy-once", from, to, "checked" });
                times->push_back((sample.copying + sample.checking) * 1000);
            }
        }
        std::printf("\n1 MiB pair, checked, within its process, median of %d alternating runs "
                    "(warm cache)\n",
            options.runs);
        std::printf("into an empty folder              %7.1f ms\n", km::bench::median(empty));
        std::printf("into a folder of %d files     %7.1f ms\n", crowd, km::bench::median(full));
    }
    for (const DriveKind& kind : kinds) {
        if (kind.mountPoint.isEmpty())
            continue;
        run(QStringLiteral("umount"), { kind.mountPoint });
        run(QStringLiteral("losetup"), { QStringLiteral("-d"), kind.loop });
    }
    return 0;
}
