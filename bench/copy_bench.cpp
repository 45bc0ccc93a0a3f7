// Copy benchmark: a pair of data files copied by the programs' file copy (with the check that
// reads each copy back from the device, and without), by cp, and by cp followed by sync of the
// copies (the file copy flushes to the device before it returns; cp does not), on one file system
// and across two. Prints the median of several runs, the ratios and the
// peak memory of each copier.
//   copy_bench [--size-mib N] [--runs N] [--disk FOLDER] [--other FOLDER]
#include "bench/bench_support.h"
#include "core/copy_plan.h"
#include "platform/file_copy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
    double seconds;
    long peakKiB;
};

// Runs a command in a child process and measures it: wall time and the child's peak memory.
Sample runChild(const std::vector<std::string>& command)
{
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "copy_bench: %s failed\n", command[0].c_str());
        std::exit(1);
    }
    return { double(timer.nsecsElapsed()) / 1e9, usage.ru_maxrss };
}

} // namespace

int main(int argc, char** argv)
{
    // Re-entered as a child to copy once, so its memory is measured on its own.
    if (argc == 5 && std::strcmp(argv[1], "--copy-once") == 0) {
        km::CopyOptions options;
        options.verify = std::strcmp(argv[4], "checked") == 0;
        const km::CopyReport report
            = km::copyPair(km::planTransfers(km::CopyDirection::ToChosenFolder,
                               QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[2])),
                options);
        if (!report.outcome.ok()) {
            std::fprintf(stderr, "copy failed: %s\n", qPrintable(report.outcome.failure().reason));
            return 1;
        }
        return 0;
    }

    QCoreApplication app(argc, argv);
    const km::bench::Options options = km::bench::parseOptions(
        argc, argv, { 1024, 5, QDir::currentPath(), QStringLiteral("/dev/shm") }, "--other");
    const qint64 sizeMiB = options.sizeMiB;
    const int runs = options.runs;
    const QString& disk = options.disk;
    const QString& other = options.other;

    QTemporaryDir sourceDir(disk + QStringLiteral("/copy-bench-XXXXXX"));
    const QString source = sourceDir.path();
    const qint64 total = sizeMiB << 20;
    km::bench::writePair(source, total);
    const std::string self = QCoreApplication::applicationFilePath().toStdString();

    std::printf("pair of %lld MiB, median of %d runs\n", static_cast<long long>(sizeMiB), runs);
    std::printf("%-24s %-22s %9s %9s %10s\n", "setup", "copier", "seconds", "MiB/s", "peak KiB");
    for (const auto& [setup, base] :
        { std::pair { "same file system", disk }, std::pair { "across file systems", other } }) {
        QTemporaryDir targetDir(base + QStringLiteral("/copy-bench-target-XXXXXX"));
        const std::string from = source.toStdString();
        const std::string to = targetDir.path().toStdString();
        const std::string fromData = from + "/data.mdb";
        const std::string fromPay = from + "/Datapay.mdb";
        const std::string toData = to + "/data.mdb";
        const std::string toPay = to + "/Datapay.mdb";
        const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> copiers = {
            { "file copy (checked)", { { self, "--copy-once", from, to, "checked" } } },
            { "file copy (unchecked)", { { self, "--copy-once", from, to, "unchecked" } } },
            { "cp", { { "cp", fromData, fromPay, to } } },
            { "cp + sync", { { "cp", fromData, fromPay, to }, { "sync", toData, toPay } } },
        };
        std::vector<double> medians;
        for (const auto& [name, steps] : copiers) {
            std::vector<double> times;
            long peak = 0;
            for (int run = 0; run < runs; ++run) {
                QFile::remove(QString::fromStdString(toData));
                QFile::remove(QString::fromStdString(toPay));
                runChild({ "sync" });
                double seconds = 0;
                for (const auto& step : steps) {
                    const Sample sample = runChild(step);
                    seconds += sample.seconds;
                    peak = std::max(peak, sample.peakKiB);
                }
                times.push_back(seconds);
            }
            const double m = km::bench::median(times);
            medians.push_back(m);
            std::printf(
                "%-24s %-22s %9.3f %9.0f %10ld\n", setup, name, m, double(sizeMiB) / m, peak);
        }
        std::printf("%-24s checked / unchecked = %.2f, unchecked / cp = %.2f, "
                    "unchecked / (cp + sync) = %.2f\n",
            setup, medians[0] / medians[1], medians[1] / medians[2], medians[1] / medians[3]);
    }
    return 0;
}
