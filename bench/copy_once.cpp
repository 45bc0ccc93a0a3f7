// One backup of a pair, as a process of its own, for copy_bench to time from start to exit the
// way it times cp and dd: the run the window makes, the replaced pair kept. It links only the
// copy engine: no window, no application object.
//   copy_once FROM TO [checked|unchecked] [restore]
// Exits 0 when the pair in FROM was backed up into TO (with restore: restored from the backup
// folder FROM into the working folder TO), 1 with the reason on standard error otherwise. On
// standard output it prints the seconds the run took within the process: until the check of the
// first file began (copying and flushing), and from then on (the check).
#include "core/copy_plan.h"
#include "engine/run/run.h"
#include "platform/drives.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    const bool restore = argc == 5 && std::strcmp(argv[4], "restore") == 0;
    if (argc < 3 || argc > 5 || (argc == 5 && !restore)
        || (argc >= 4 && std::strcmp(argv[3], "checked") != 0
            && std::strcmp(argv[3], "unchecked") != 0)) {
        std::fprintf(stderr, "usage: copy_once FROM TO [checked|unchecked] [restore]\n");
        return 2;
    }
    const QString from = QString::fromLocal8Bit(argv[1]);
    const QString to = QString::fromLocal8Bit(argv[2]);
    // The run the window makes once a folder is chosen, built the same way. A drive held in
    // memory is not refused here: the bench copies into /dev/shm on purpose.
    const QString chosen = restore ? from : to;
    km::ChosenFolder choice { chosen, km::deviceOf(chosen), {}, {} };
    if (const std::optional<km::MountEntry> mount = km::mountHolding(chosen)) {
        choice.mountPoint = mount->mountPoint;
        choice.mountDevice = mount->deviceId;
    }
    km::RunRequest request = km::requestFor(
        restore ? km::restoreProfile() : km::backupProfile(), choice, restore ? to : from);
    request.options.verify = argc < 4 || std::strcmp(argv[3], "checked") == 0;
    request.options.refuseVolatileDestination = false;
    PhaseClock clock;
    const km::CopyReport report = km::copyPair(request, &clock);
    if (!report.outcome.ok()) {
        std::fprintf(
            stderr, "copy_once: the run failed: %s\n", qPrintable(report.outcome.failure().reason));
        return 1;
    }
    std::printf("%f %f\n", clock.copying(), clock.total() - clock.copying());
    return 0;
}
