// The copy run in the real window (offscreen): how long the event loop is ever kept waiting, the
// run's throughput against the plain file copy on the same pair, and the program's memory.
//   window_bench [--size-mib N] [--runs N] [--disk FOLDER] [--to FOLDER]
// The pair is made in FOLDER (default: the current folder) and copied into --to (default: a
// folder beside it, on the same file system).
#include "bench/bench_support.h"
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "platform/folder_list.h"
#include "ui/form1.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Reads the second field of statm, the resident set counted in pages, and multiplies it by the
// page size: 25000 pages of 4096 bytes give 102400000 bytes, about 97.7 MiB. Where the file cannot
// be opened or has no second field the result is 0, which the std::max calls in windowRun pass
// over.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before that. A platform the caller has already named is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const km::bench::Options options
        = km::bench::parseOptions(argc, argv, { 2048, 3, QDir::currentPath(), QString() }, "--to");
    const qint64 sizeMiB = options.sizeMiB;
    const int runs = options.runs;
    const QString& disk = options.disk;
    const QString& to = options.other;

    QTemporaryDir workingDir(disk + QStringLiteral("/window-bench-XXXXXX"));
    QTemporaryDir targetDir(
        (to.isEmpty() ? disk : to) + QStringLiteral("/window-bench-target-XXXXXX"));
    const QString working = workingDir.path();
    const QString target = targetDir.path();
    const qint64 total = sizeMiB << 20;
    km::bench::writePair(working, total);
    // Each timed run starts with neither file in the target. The sync writes out what the run
    // before left in the page cache, so that its cost does not fall into the next measurement.
    auto clearTarget = [&] {
        QFile::remove(target + QStringLiteral("/data.mdb"));
        QFile::remove(target + QStringLiteral("/Datapay.mdb"));
        ::sync();
    };

    // The window is told only the target, through Dir1; nothing here hands it the working folder,
    // so the current folder is changed before the window is built.
    QDir::setCurrent(working);
    km::Form1 window(km::backupProfile());
    window.show();
    if (!window.findChild<km::FolderList*>(QStringLiteral("Dir1"))->setPath(target).ok()) {
        std::fprintf(stderr, "cannot choose %s\n", qUtf8Printable(target));
        return 1;
    }
    auto* commence = window.findChild<QPushButton*>(QStringLiteral("Command2"));

    std::vector<double> plainTimes;
    std::vector<double> windowTimes;
    qint64 longestGap = 0;
    qint64 idle = 0;
    qint64 peak = 0;
    // The clock starts after clearTarget, so the removal and the sync are not part of the measured
    // time.
    auto plainRun = [&] {
        clearTarget();
        QElapsedTimer plain;
        plain.start();
        (void)km::copyPair(km::planTransfers(km::CopyDirection::ToChosenFolder, target, working));
        plainTimes.push_back(double(plain.nsecsElapsed()) / 1e9);
    };
    auto windowRun = [&] {
        clearTarget();
        // Events still queued from the window's creation or an earlier run are handled first, so
        // that the idle figure is taken from a window at rest.
        app.processEvents();
        idle = std::max(idle, residentBytes());
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setInterval(5);
        // The gap is the time between two ticks, so it includes the 5 ms interval itself: a loop
        // held for 40 ms shows as about 40 to 45. The first tick only starts the clock, as there
        // is no earlier one to measure from.
        QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
            if (sinceTick.isValid())
                longestGap = std::max(longestGap, sinceTick.elapsed());
            sinceTick.start();
            peak = std::max(peak, residentBytes());
        });
        double seconds = 0;
        QTimer::singleShot(0, &app, [&] {
            ticker.start();
            QElapsedTimer timer;
            timer.start();
            commence->click();
            // The ticker also wakes this wait every few milliseconds, so isBusy() is asked again
            // even when the run posts no event of its own.
            while (window.isBusy())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            seconds = double(timer.nsecsElapsed()) / 1e9;
            ticker.stop();
            // Ends the exec() below, which keeps windowRun's locals alive for as long as the
            // lambdas that refer to them can run.
            QCoreApplication::quit();
        });
        QApplication::exec();
        windowTimes.push_back(seconds);
    };
    // Alternating which goes first keeps the page cache's state from favouring one of them.
    for (int run = 0; run < runs; ++run) {
        if (run % 2 == 0) {
            plainRun();
            windowRun();
        } else {
            windowRun();
            plainRun();
        }
    }
    const double plainMedian = km::bench::median(plainTimes);
    const double windowMedian = km::bench::median(windowTimes);
    std::printf("pair of %lld MiB into %s, median of %d runs\n", static_cast<long long>(sizeMiB),
        qPrintable(target), runs);
    std::printf("plain file copy          %8.3f s %8.0f MiB/s\n", plainMedian,
        double(sizeMiB) / plainMedian);
    // The percentage compares times, not rates: medians of 4.0 s plain and 4.2 s in the window
    // print +5.0%.
    std::printf("run in the window        %8.3f s %8.0f MiB/s  (%+.1f%% time)\n", windowMedian,
        double(sizeMiB) / windowMedian, (windowMedian / plainMedian - 1) * 100);
    std::printf("each run (plain / window):");
    for (std::size_t i = 0; i < plainTimes.size(); ++i)
        std::printf(" %.2f/%.2f", plainTimes[i], windowTimes[i]);
    std::printf(" s\n");
    std::printf("longest event-loop gap   %8lld ms\n", static_cast<long long>(longestGap));
    // Idle is the highest sample taken before a run and peak the highest taken at a tick, so a
    // rise and fall between two ticks is not seen.
    std::printf("resident memory          idle %.1f MiB, peak during runs %.1f MiB (%+.1f MiB)\n",
        double(idle) / (1 << 20), double(peak) / (1 << 20), double(peak - idle) / (1 << 20));
    return 0;
}
