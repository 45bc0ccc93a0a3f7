// Commit benchmark: what it costs to put a staged pair in place as one change that survives a
// crash (a flushed record, the previous files set aside, the folder flushed, the record removed),
// against the plain way of renaming both new copies over the old files and flushing the folder
// once. Both start from the same two flushed temporary copies of a small pair; the runs of the
// two alternate, and the medians and the difference are printed. Then whole backups of such a
// pair, onto an empty folder and onto a folder that holds an earlier pair, which the backup keeps
// in "Earlier backups": what keeping the replaced pair adds to a backup.
//   commit_bench [--runs N] [--disk FOLDER]
#include "bench/bench_support.h"
#include "core/copy_plan.h"
#include "core/variant_profile.h"
#include "engine/commit/commit.h"
#include "engine/run/run.h"
#include "engine/sys/sys.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

void writeFlushed(int folder, const QByteArray& name, const QByteArray& contents)
{
    km::FileHandle file(
        ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()
        || ::write(file.get(), contents.constData(), std::size_t(contents.size()))
            != contents.size()
        || ::fsync(file.get()) != 0) {
        std::fprintf(stderr, "commit_bench: cannot write %s\n", name.constData());
        std::exit(1);
    }
}

km::PairEntries stage(int folder, int run)
{
    const QByteArray id = QByteArray::number(0x100000 + run, 16);
    km::PairEntries entries(2);
    const QByteArray targets[2] = { "data.mdb", "Datapay.mdb" };
    for (int i = 0; i < 2; ++i) {
        km::PairEntry& entry = entries[std::size_t(i)];
        entry.folder = folder;
        entry.target = targets[i];
        entry.temporary = km::temporaryName(entry.target, id);
        entry.previous = km::previousName(entry.target, id);
        entry.existed = true;
        writeFlushed(folder, entry.temporary,
            QByteArray(i == 0 ? 700 * 1024 : 300 * 1024, char('a' + run % 26)));
    }
    ::fsync(folder);
    return entries;
}

double timed(const std::function<void()>& body)
{
    QElapsedTimer timer;
    timer.start();
    body();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const km::bench::Options options
        = km::bench::parseOptions(argc, argv, { 1, 50, QDir::currentPath(), {} }, "--unused");
    QTemporaryDir dir(options.disk + QStringLiteral("/commit-bench-XXXXXX"));
    const km::FileHandle folder(
        ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY));
    if (!folder.valid())
        return 1;
    writeFlushed(folder.get(), "data.mdb", "old");
    writeFlushed(folder.get(), "Datapay.mdb", "old");

    std::vector<double> plain;
    std::vector<double> whole;
    for (int run = 0; run < options.runs; ++run) {
        km::PairEntries entries = stage(folder.get(), 2 * run);
        plain.push_back(timed([&] {
            for (const km::PairEntry& entry : entries)
                ::renameat(folder.get(), entry.temporary.constData(), folder.get(),
                    entry.target.constData());
            ::fsync(folder.get());
        }));
        entries = stage(folder.get(), 2 * run + 1);
        whole.push_back(timed([&] {
            if (!km::commitPair(km::systemCalls(), folder.get(), entries).ok()) {
                std::fprintf(stderr, "commit_bench: the commit failed\n");
                std::exit(1);
            }
        }));
    }
    const double plainMs = km::bench::median(plain);
    const double wholeMs = km::bench::median(whole);
    std::printf("commit of a 1000 KiB pair in %s, median of %d runs each\n", qPrintable(dir.path()),
        options.runs);
    std::printf("  rename both, flush the folder       %7.3f ms\n", plainMs);
    std::printf("  record, set aside, rename, flush    %7.3f ms\n", wholeMs);
    std::printf("  extra cost of a crash-proof commit  %7.3f ms\n", wholeMs - plainMs);

    // Whole backups, as kestrune makes them: onto an empty folder, and onto one whose pair is
    // kept. Each run gets fresh folders; the working pair changes each time, so a pair is
    // always kept.
    const QString working = dir.path() + QStringLiteral("/working");
    QDir().mkpath(working);
    auto put = [](const QString& into, int run) {
        for (const auto& [name, size] :
            { std::pair("data.mdb", 700 * 1024), std::pair("Datapay.mdb", 300 * 1024) }) {
            QFile file(into + QLatin1Char('/') + QLatin1StringView(name));
            if (!file.open(QIODevice::WriteOnly)
                || file.write(QByteArray(size, char('a' + run % 26))) != size) {
                std::fprintf(stderr, "commit_bench: cannot write %s\n", name);
                std::exit(1);
            }
        }
    };
    std::vector<double> empty;
    std::vector<double> replaced;
    std::vector<double> keeping;
    for (int run = 0; run < options.runs; ++run) {
        for (const int onto : { 0, 1, 2 }) {
            const QString chosen = dir.path() + QStringLiteral("/chosen-%1-%2").arg(run).arg(onto);
            QDir().mkpath(chosen);
            if (onto > 0)
                put(chosen, run + 1);
            put(working, run);
            ::sync();
            // The backup the window makes; the second kind keeps nothing, for the cost of
            // keeping the replaced pair.
            km::RunRequest request = km::requestFor(
                km::backupProfile(), km::ChosenFolder { chosen, {}, {}, {} }, working);
            if (onto == 1)
                request.options.keepReplacedIn.clear();
            bool ok = false;
            (onto == 0          ? empty
                    : onto == 1 ? replaced
                                : keeping)
                .push_back(timed([&] { ok = km::copyPair(request).outcome.ok(); }));
            if (!ok) {
                std::fprintf(stderr, "commit_bench: a backup failed\n");
                return 1;
            }
        }
    }
    const double emptyMs = km::bench::median(empty);
    const double replacedMs = km::bench::median(replaced);
    const double keepingMs = km::bench::median(keeping);
    std::printf("whole backup of that pair, median of %d runs each\n", options.runs);
    std::printf("  onto an empty folder                %7.3f ms\n", emptyMs);
    std::printf("  onto a pair, nothing kept           %7.3f ms\n", replacedMs);
    std::printf("  onto a pair, kept in Earlier backups%7.3f ms\n", keepingMs);
    std::printf("  extra cost against an empty folder  %7.3f ms\n", keepingMs - emptyMs);
    std::printf("  extra cost of keeping alone         %7.3f ms\n", keepingMs - replacedMs);
    return 0;
}
