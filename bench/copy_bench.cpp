// Copy benchmark: the programs' file copy of a pair, checked (each copy read back from the
// device and compared) and unchecked, against the anchors a user would measure by hand: cp with
// the copies and their folder flushed, dd writing with O_DIRECT and a flush, and dd reading the
// copy back with O_DIRECT. Every copier is a process of its own, timed from fork to exit: the
// file copy is copy_once, built beside this bench, which runs one backup and exits. The copiers
// take turns run by run, so drift on a shared machine moves them all alike; the data are random
// bytes. For each drive kind and size it prints the medians, the checked copy against cp + sync
// and against cp + sync + one device read of the copy, and where the checked copy's time went
// (copy_once's own clock, labelled as within its process). Then, for a 1 MiB pair, many more
// alternating runs with a warm cache of the checked backup and of the floor (cp + sync, then one
// O_DIRECT read of each copy, all whole processes), and the difference.
// Run as root, it also makes an ext4 "stick" on a loop device and an exFAT one through FUSE,
// both with direct I/O on the loop device so that a read past the cache reaches the image file
// on the disk and not the host's cache of it, and starts every run of the sizes from a cold cache.
// With --programs warm the runs of the sizes start with only the pair's data out of the cache:
// each copier's program is started once after the cache is emptied, as on a computer where the
// backup program and cp have run before, so that what is timed is the copy of cold data and not
// the loading of each program's libraries from the disk.
// With --restore-against COPY_ONCE it only times a checked restore of a backup that carries its
// sums, against that other copy_once, run by run in turn.
//   copy_bench [--runs N] [--small-runs N] [--disk FOLDER] [--other FOLDER]
//              [--sizes-mib 1,64,1024] [--with-4g] [--programs cold|warm]
//              [--restore-against COPY_ONCE]
#include "bench/bench_support.h"
#include "engine/sys/sys.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;
    long peakKiB = 0;
    double copying = 0; // for the file copy, within its process: until the check began, and the
    double checking = 0; // check
};

// Runs a command in a child process and measures it: wall time from fork to exit and the child's
// peak memory. The file copy's child reports where its time went within it on standard output.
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
    std::string note; // how the loop device reads and writes its image
};

// Whether the kernel does direct I/O for a loop device ("/dev/loop3"): it may accept the switch
// and still go through the cache when the image's file system cannot.
bool loopDoesDirectIo(const QString& loop)
{
    QFile dio(QStringLiteral("/sys/block/%1/loop/dio").arg(loop.section(QLatin1Char('/'), -1)));
    return dio.open(QIODevice::ReadOnly) && dio.readAll().trimmed() == "1";
}

// A loop device for an image, with direct I/O when the kernel takes it.
QString attachLoop(const QString& image, std::string& note)
{
    for (const bool direct : { true, false }) {
        QStringList arguments { QStringLiteral("-f"), QStringLiteral("--show") };
        if (direct)
            arguments << QStringLiteral("--direct-io=on");
        QProcess losetup;
        losetup.start(QStringLiteral("losetup"), arguments << image);
        if (!losetup.waitForFinished(30000)) {
            losetup.kill();
            losetup.waitForFinished(5000);
        }
        const QString loop = QString::fromUtf8(losetup.readAllStandardOutput().trimmed());
        if (loop.isEmpty())
            continue;
        note = loopDoesDirectIo(loop)
            ? "direct I/O on the loop device"
            : (direct ? "direct I/O refused: the loop device goes through the host's cache"
                      : "direct I/O refused by losetup: the loop device goes through the host's "
                        "cache");
        return loop;
    }
    return {};
}

std::vector<DriveKind> driveKinds(const QString& disk, const QString& other, QTemporaryDir& scratch)
{
    std::vector<DriveKind> kinds { { "same ext4", disk, {}, {}, {} },
        { "tmpfs", other, {}, {}, {} } };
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
        std::string note;
        const QString loop = attachLoop(image, note);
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
        std::printf("%s: %s on %s, %s\n", kind, qPrintable(loop), qPrintable(image), note.c_str());
        kinds.push_back({ kind, point, point, loop, note });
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

// Starts a program once, doing nothing (copy_once without arguments, a tool with --version),
// so that its libraries are in the cache for the run timed after it.
void loadProgram(const std::string& program, bool isCopyOnce)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        if (isCopyOnce)
            execlp(program.c_str(), program.c_str(), nullptr);
        else
            execlp(program.c_str(), program.c_str(), "--version", nullptr);
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// How busy the machine is: the kernel's load averages over 1, 5 and 15 minutes.
std::string loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    if (!load.open(QIODevice::ReadOnly))
        return "unknown";
    return load.readAll().split(' ').mid(0, 3).join(' ').toStdString();
}

double quantile(std::vector<double> values, double at)
{
    std::sort(values.begin(), values.end());
    return values[std::size_t(at * double(values.size() - 1) + 0.5)];
}

void removePair(const std::string& folder)
{
    QFile::remove(QString::fromStdString(folder + "/data.mdb"));
    QFile::remove(QString::fromStdString(folder + "/Datapay.mdb"));
}

// The sizes: each copier from a cold cache (as root), a few runs each, taking turns.
void compareSizes(const std::vector<DriveKind>& kinds, const km::bench::Options& options,
    const std::vector<qint64>& sizes, const std::string& copyOnce, bool programsWarm)
{
    const bool cold = ::geteuid() == 0;
    const char* coldText = !cold ? ""
        : programsWarm           ? ", each with the pair out of the cache and the programs in it"
                                 : ", each from a cold cache";
    for (const qint64 sizeMiB : sizes) {
        QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-XXXXXX"));
        const QString source = sourceDir.path();
        const qint64 total = sizeMiB << 20;
        writeRandom(source + QStringLiteral("/data.mdb"), total * 7 / 10);
        writeRandom(source + QStringLiteral("/Datapay.mdb"), total - total * 7 / 10);
        const double hashSeconds = hashingTime(total);
        std::printf("\npair of %lld MiB (random bytes), whole processes, median of %d alternating "
                    "runs%s\n",
            static_cast<long long>(sizeMiB), options.runs, coldText);
        std::printf(
            "%-20s %-30s %9s %9s %10s\n", "drive", "copier", "seconds", "MiB/s", "peak KiB");
        for (const DriveKind& kind : kinds) {
            QTemporaryDir targetDir(kind.folder + QStringLiteral("/copy-bench-target-XXXXXX"));
            const std::string from = source.toStdString();
            const std::string to = targetDir.path().toStdString();
            const std::string data = "/data.mdb";
            const std::string pay = "/Datapay.mdb";
            const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> copiers
                = {
                      { "copy_once (checked)", { { copyOnce, from, to, "checked" } } },
                      { "copy_once (unchecked)", { { copyOnce, from, to, "unchecked" } } },
                      { "cp + sync (files, folder)",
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
                    if (!readsCopy)
                        removePair(to);
                    dropCaches();
                    if (cold && programsWarm) {
                        for (const char* tool : { "cp", "sync", "dd" })
                            loadProgram(tool, false);
                        loadProgram(copyOnce, true);
                    }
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
                std::printf("%-20s %-30s %9.3f %9.0f %10ld\n", kind.name.c_str(), copiers[c].first,
                    medians[c], double(sizeMiB) / medians[c], peaks[c]);
            }
            const double floor = medians[2] + medians[4];
            const double inProcess = km::bench::median(copying) + km::bench::median(checking);
            std::printf("%-20s whole processes: checked / (cp + sync + read) = %.2f, checked / "
                        "(cp + sync) = %.2f (%+.1f ms), unchecked / (cp + sync) = %.2f\n",
                kind.name.c_str(), medians[0] / floor, medians[0] / medians[2],
                (medians[0] - medians[2]) * 1000, medians[1] / medians[2]);
            std::printf("%-20s within its process (copy_once's own clock, not comparable with the "
                        "anchors): checked copy %.1f ms; outside it (starting, loading, ending) "
                        "%.1f ms\n",
                kind.name.c_str(), inProcess * 1000, (medians[0] - inProcess) * 1000);
            std::printf("%-20s checked copy's time: copying and flushing %.3f s (the unchecked "
                        "copy), checking %.3f s more (one device read of the copy takes %.3f s, "
                        "hashing both sides %.3f s)\n",
                kind.name.c_str(), medians[1], medians[0] - medians[1], medians[4], hashSeconds);
        }
    }
}

// Whether a drive reads a file past the cache (O_DIRECT): tmpfs and some FUSE drives refuse it,
// and there reading the cold copy is next best.
bool readsDirect(const std::string& file)
{
    return QProcess::execute(QStringLiteral("dd"),
               { QStringLiteral("if=") + QString::fromStdString(file),
                   QStringLiteral("of=/dev/null"), QStringLiteral("count=0"),
                   QStringLiteral("iflag=direct"), QStringLiteral("status=none") })
        == 0;
}

// A small pair, many runs with a warm cache: what a checked backup costs over the floor a user
// would measure by hand, cp + sync of the two copies and their folder followed by one read of
// each copy past the cache (dd with O_DIRECT), every one of them timed as whole processes. Each
// round runs the four in turn, starting with a different one; the read reads the copy the
// copier before it left.
void compareSmallPair(const std::vector<DriveKind>& kinds, const km::bench::Options& options,
    int runs, const std::string& copyOnce)
{
    QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-small-XXXXXX"));
    writeRandom(sourceDir.filePath(QStringLiteral("data.mdb")), 700 << 10);
    writeRandom(sourceDir.filePath(QStringLiteral("Datapay.mdb")), (1 << 20) - (700 << 10));
    const std::string from = sourceDir.path().toStdString();
    std::printf("\n1 MiB pair (700 KiB + 324 KiB), whole processes from fork to exit, median of %d "
                "runs taking turns, warm cache; ms. The floor is cp + sync, then one O_DIRECT read "
                "of each copy (dd)\n",
        runs);
    std::printf("%-20s %-24s %8s %9s %8s %8s %8s %8s %19s %11s\n", "drive", "destination",
        "checked", "unchecked", "cp+sync", "dd read", "floor", "checked", "checked - floor",
        "in process");
    std::printf("%-20s %-24s %8s %9s %8s %8s %8s %8s %19s %11s\n", "", "", "", "", "", "", "",
        "- floor", "per round, IQR", "(checked)");
    for (const DriveKind& kind : kinds) {
        for (const bool replacing : { false, true }) {
            QTemporaryDir targetDir(kind.folder + QStringLiteral("/copy-bench-small-XXXXXX"));
            const std::string to = targetDir.path().toStdString();
            std::vector<std::vector<std::vector<std::string>>> copiers = {
                { { copyOnce, from, to, "checked" } },
                { { copyOnce, from, to, "unchecked" } },
                { { "cp", from + "/data.mdb", from + "/Datapay.mdb", to },
                    { "sync", to + "/data.mdb", to + "/Datapay.mdb", to } },
                { { "dd", "if=" + to + "/data.mdb", "of=/dev/null", "bs=4M", "iflag=direct",
                      "status=none" },
                    { "dd", "if=" + to + "/Datapay.mdb", "of=/dev/null", "bs=4M", "iflag=direct",
                        "status=none" } },
            };
            constexpr std::size_t readCopy = 3;
            std::vector<std::vector<double>> times(copiers.size());
            std::vector<double> differences;
            std::vector<double> inProcess;
            bool direct = true;
            // One round unmeasured: the libraries and the source come into the cache, and the
            // read, last in it, finds a copy to read.
            for (int round = -1; round < runs; ++round) {
                std::vector<double> seconds(copiers.size());
                for (std::size_t turn = 0; turn < copiers.size(); ++turn) {
                    const std::size_t c = (turn + std::size_t(std::max(round, 0))) % copiers.size();
                    if (!replacing && c != readCopy)
                        removePair(to);
                    if (c == readCopy && round < 0 && !readsDirect(to + "/data.mdb")) {
                        direct = false;
                        for (auto& step : copiers[c])
                            step.erase(
                                std::remove(step.begin(), step.end(), std::string("iflag=direct")),
                                step.end());
                    }
                    for (const auto& step : copiers[c]) {
                        const Sample sample = runChild(step);
                        seconds[c] += sample.seconds;
                        if (c == 0)
                            inProcess.push_back(sample.copying + sample.checking);
                    }
                }
                if (round < 0) {
                    inProcess.clear();
                    continue;
                }
                for (std::size_t c = 0; c < copiers.size(); ++c)
                    times[c].push_back(seconds[c] * 1000);
                differences.push_back((seconds[0] - seconds[2] - seconds[readCopy]) * 1000);
            }
            std::vector<double> floors;
            for (std::size_t run = 0; run < times[2].size(); ++run)
                floors.push_back(times[2][run] + times[readCopy][run]);
            char spread[40];
            std::snprintf(spread, sizeof spread, "%+.1f (%+.1f..%+.1f)",
                km::bench::median(differences), quantile(differences, 0.25),
                quantile(differences, 0.75));
            std::printf("%-20s %-24s %8.1f %9.1f %8.1f %8.1f %8.1f %+8.1f %19s %11.1f%s\n",
                kind.name.c_str(), replacing ? "replacing the last pair" : "empty folder",
                km::bench::median(times[0]), km::bench::median(times[1]),
                km::bench::median(times[2]), km::bench::median(times[readCopy]),
                km::bench::median(floors), km::bench::median(times[0]) - km::bench::median(floors),
                spread, km::bench::median(inProcess) * 1000,
                direct ? "" : "  (read through the cache)");
        }
    }
}

// A run's cost does not grow with the number of files in the folder it writes into.
void compareCrowdedFolder(const km::bench::Options& options, const std::string& copyOnce)
{
    QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-XXXXXX"));
    QTemporaryDir emptyDir(options.disk + QStringLiteral("/copy-bench-empty-XXXXXX"));
    QTemporaryDir fullDir(options.disk + QStringLiteral("/copy-bench-full-XXXXXX"));
    writeRandom(sourceDir.filePath(QStringLiteral("data.mdb")), 700 << 10);
    writeRandom(sourceDir.filePath(QStringLiteral("Datapay.mdb")), 300 << 10);
    constexpr int crowd = 100000;
    for (int i = 0; i < crowd; ++i)
        QFile(fullDir.filePath(QStringLiteral("other-%1").arg(i))).open(QIODevice::WriteOnly);
    std::vector<double> empty[2];
    std::vector<double> full[2];
    const std::string from = sourceDir.path().toStdString();
    for (int round = 0; round < options.runs; ++round) {
        for (auto* times : { empty, full }) {
            const std::string to
                = (times == empty ? emptyDir.path() : fullDir.path()).toStdString();
            const Sample sample = runChild({ copyOnce, from, to, "checked" });
            times[0].push_back(sample.seconds * 1000);
            times[1].push_back((sample.copying + sample.checking) * 1000);
        }
    }
    std::printf("\n1 MiB pair, checked, median of %d alternating runs (warm cache): whole process, "
                "and within it\n",
        options.runs);
    std::printf("into an empty folder              %7.1f ms %7.1f ms\n",
        km::bench::median(empty[0]), km::bench::median(empty[1]));
    std::printf("into a folder of %d files     %7.1f ms %7.1f ms\n", crowd,
        km::bench::median(full[0]), km::bench::median(full[1]));
}

// A checked restore of a backup that carries its sums (so the restore checks it against them)
// from a folder on the disk into a working folder there, against another copy_once given with
// --restore-against (one built from a tree before that check, say), run by run in turn: the
// check must cost next to nothing, as it uses the hashes of the one read the copy makes.
void compareRestore(const km::bench::Options& options, const std::string& copyOnce,
    const std::string& against, const std::vector<qint64>& sizes)
{
    std::printf("\nchecked restore, median of %d alternating runs (warm cache), whole process\n",
        options.runs);
    std::printf("%-10s %12s %12s %8s\n", "pair", "this", "against", "ratio");
    for (const qint64 mib : sizes) {
        QTemporaryDir sourceDir(options.disk + QStringLiteral("/copy-bench-XXXXXX"));
        QTemporaryDir backupDir(options.disk + QStringLiteral("/copy-bench-backup-XXXXXX"));
        QTemporaryDir workingDir(options.disk + QStringLiteral("/copy-bench-working-XXXXXX"));
        const qint64 total = mib << 20;
        writeRandom(sourceDir.filePath(QStringLiteral("data.mdb")), total * 7 / 10);
        writeRandom(sourceDir.filePath(QStringLiteral("Datapay.mdb")), total - total * 7 / 10);
        const std::string backup = backupDir.path().toStdString();
        const std::string working = workingDir.path().toStdString();
        // The backup is made by this build, so that it carries its sums.
        runChild({ copyOnce, sourceDir.path().toStdString(), backup, "checked" });
        std::vector<double> times[2];
        for (int round = 0; round < options.runs; ++round) {
            for (int which = 0; which < 2; ++which) {
                const Sample sample = runChild(
                    { which == 0 ? copyOnce : against, backup, working, "checked", "restore" });
                times[which].push_back(sample.seconds * 1000);
            }
        }
        const double mine = km::bench::median(times[0]);
        const double theirs = km::bench::median(times[1]);
        std::printf("%-10s %9.1f ms %9.1f ms %8.3f\n", (std::to_string(mib) + " MiB").c_str(), mine,
            theirs, mine / theirs);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const km::bench::Options options = km::bench::parseOptions(
        argc, argv, { 0, 5, QDir::currentPath(), QStringLiteral("/dev/shm") }, "--other");
    std::vector<qint64> sizes { 1, 64, 1024 };
    int smallRuns = 41;
    bool programsWarm = false;
    QString restoreAgainst;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--restore-against") == 0 && i + 1 < argc)
            restoreAgainst = QString::fromLocal8Bit(argv[i + 1]);
        if (std::strcmp(argv[i], "--sizes-mib") == 0 && i + 1 < argc) {
            sizes.clear();
            for (const QByteArray& size : QByteArray(argv[i + 1]).split(','))
                sizes.push_back(size.toLongLong());
        }
        if (std::strcmp(argv[i], "--small-runs") == 0 && i + 1 < argc)
            smallRuns = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--programs") == 0 && i + 1 < argc)
            programsWarm = std::strcmp(argv[i + 1], "warm") == 0;
        if (std::strcmp(argv[i], "--with-4g") == 0)
            sizes.push_back(4096);
    }
    // The file copy is timed as a process of its own, like cp and dd: the one built beside this.
    const QString copyOnce = QCoreApplication::applicationDirPath() + QStringLiteral("/copy_once");
    if (!QFileInfo(copyOnce).isExecutable()) {
        std::fprintf(stderr,
            "copy_bench: %s is not there; build the copy_once target and run this again\n",
            qPrintable(copyOnce));
        return 1;
    }
    std::printf("load average at the start: %s (%d cores)\n", loadAverage().c_str(),
        QThread::idealThreadCount());
    if (!restoreAgainst.isEmpty()) {
        compareRestore(options, copyOnce.toStdString(), restoreAgainst.toStdString(), sizes);
        std::printf("\nload average at the end: %s\n", loadAverage().c_str());
        return 0;
    }
    QTemporaryDir scratch(options.disk + QStringLiteral("/copy-bench-drives-XXXXXX"));
    const std::vector<DriveKind> kinds = driveKinds(options.disk, options.other, scratch);

    compareSizes(kinds, options, sizes, copyOnce.toStdString(), programsWarm);
    compareSmallPair(kinds, options, smallRuns, copyOnce.toStdString());
    compareCrowdedFolder(options, copyOnce.toStdString());
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    for (const DriveKind& kind : kinds) {
        if (kind.mountPoint.isEmpty())
            continue;
        run(QStringLiteral("umount"), { kind.mountPoint });
        run(QStringLiteral("losetup"), { QStringLiteral("-d"), kind.loop });
    }
    return 0;
}
