// Probe benchmark: the window's event loop while a drive that stopped answering is probed. A
// FUSE drive (bindfs over a temporary folder) has its daemon stopped; the drive list is read
// and the drive checked, as choosing it does, while a 5 ms timer records the longest gap in the
// event loop. Needs root, FUSE and bindfs.
//   probe_bench [--runs N] [--disk FOLDER]
#include "bench/bench_support.h"
#include "platform/drives.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

int run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const km::bench::Options options
        = km::bench::parseOptions(argc, argv, { 1, 3, QDir::currentPath(), {} }, "--unused");
    QTemporaryDir dir(options.disk + QStringLiteral("/probe-bench-XXXXXX"));
    const QString backing = dir.filePath(QStringLiteral("backing"));
    const QString drive = dir.filePath(QStringLiteral("drive"));
    QDir().mkpath(backing);
    QDir().mkpath(drive);
    if (run(QStringLiteral("bindfs"), { backing, drive }) != 0) {
        std::fprintf(stderr, "probe_bench: needs root, FUSE and bindfs\n");
        return 1;
    }
    const QString daemon = QStringLiteral("bindfs %1 %2").arg(backing, drive);
    run(QStringLiteral("pkill"), { QStringLiteral("-STOP"), QStringLiteral("-f"), daemon });

    std::printf("a drive whose FUSE daemon is stopped, probed %d times\n", options.runs);
    std::printf("  run   drive list and check    longest event-loop gap   outcome\n");
    for (int i = 0; i < options.runs; ++i) {
        qint64 longest = 0;
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, &app,
            [&] { longest = std::max(longest, sinceTick.restart()); });
        ticker.start(5);
        QElapsedTimer whole;
        whole.start();
        // The drive list as Select shows it: the mounted drives read, then the one asked.
        km::Drives drives(std::make_unique<km::SystemVolumeSource>());
        drives.refresh();
        const km::Outcome ready = drives.checkReady(drive);
        const int number = ready.ok() ? 0 : ready.failure().number;
        longest = std::max(longest, sinceTick.elapsed());
        std::printf("  %3d   %15.2f s    %17lld ms   %s\n", i + 1, double(whole.elapsed()) / 1000.0,
            static_cast<long long>(longest), number == 68 ? "not ready (68)" : "answered");
    }
    run(QStringLiteral("pkill"), { QStringLiteral("-CONT"), QStringLiteral("-f"), daemon });
    run(QStringLiteral("fusermount"), { QStringLiteral("-u"), QStringLiteral("-z"), drive });
    return 0;
}
