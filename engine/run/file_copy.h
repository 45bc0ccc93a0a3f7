#pragma once

// The file copy service. copyPair copies the two data files of a run as one change: nothing is
// written unless both sources are there and the destination has room for them; each file is
// first copied to a new temporary file beside its destination, flushed to the device and read
// back from it to check it; only when both are complete are they put in place, as one change
// that a failure or a crash at any step leaves whole (the commit wing, engine/commit/commit.h, says
// how).

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/lock_text.h"
#include "engine/copy/copy.h"
#include "engine/sys/sys.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace km {

enum class CopyPhase { Copying, Checking };

struct CopyProgress {
    int fileIndex = 0; // 0 for the first file of the pair, 1 for the second
    QString fileName;
    CopyPhase phase = CopyPhase::Copying;
    qint64 pairDone = 0; // bytes of both files copied to the device (or checked) so far
    qint64 pairTotal = 0; // the pair's size
    qint64 workDone = 0; // copying and checking together, for a bar and a time left
    qint64 workTotal = 0;
    // False once the run gave up kept pairs to make room: it goes on to its end.
    bool mayStop = true;
};

// Called on the copying thread at each progress step, after the step is reported. Tests use it
// to hold a copy at a known point.
using CopyPace = std::function<void(const CopyProgress&)>;

// What tests put into a run; the programs leave both empty.
struct CopyHooks {
    CopyPace pace;
    SystemCalls* calls = nullptr; // the folder calls; the system's when null
    // How long a run may take before its progress window appears, and how long a run asked to
    // stop may take before it is left to end on its own (a drive that stopped answering).
    int revealDelayMs = 500;
    int stopLimitMs = 3000;
    // How often a run touches the lock file it holds in a folder, so that another computer sees
    // it is still going.
    int lockRefreshMs = locks::lockRefreshMinutes * 60 * 1000;
    // The free bytes of the destination's drive in place of what the drive says, for a test of
    // a drive that is nearly full.
    std::function<std::optional<qint64>()> freeBytes {};
};

struct CopyOptions {
    // Read each copy back from the device and compare it with the source as it was read.
    bool verify = true;
    // The folder the user chose, the device it was on then, and the mount that held it (its
    // mount point and device from the mount table). A run whose drive is no longer mounted
    // there, or whose folder is no longer on that device, is refused.
    QString chosenFolder;
    std::optional<quint64> chosenDevice;
    QString chosenMountPoint;
    QString chosenMountDevice;
    // Refuse a destination held in memory (tmpfs, ramfs): a backup there is gone at power-off.
    bool refuseVolatileDestination = false;
    // Where the pair a run replaces is kept, a folder in the destination folder (a restore keeps
    // it in "Replaced by restore", a backup in "Earlier backups"): one subfolder a run, named by
    // its date and time, of which those of the last keepCount runs that kept a pair stay (see
    // kept_pairs.h). Empty: nothing is kept.
    QString keepReplacedIn;
    int keepCount = 3;
    // The run's clock: the local date and time that names a restore's kept pair, and that a
    // backup's sums file records as when it was made (which names the backup's folder once a
    // later backup keeps it); the system clock when empty. A test sets it back, as a computer
    // with a flat clock battery does.
    std::function<QDateTime()> now;
    CopyHooks hooks;
};

// What the user chose for a run, as a way in to the engine hands it over: the folder as its
// text reads (the window's path field), and where it was when it was chosen (its device and the
// mount that held it), so that a drive swapped or pulled since is told apart.
struct ChosenFolder {
    QString folder;
    std::optional<quint64> device;
    QString mountPoint;
    QString mountDevice;
};

// A run's whole request: the pair's two transfers in the variant's direction, and every rule the
// run follows.
struct RunRequest {
    TransferPair pair;
    CopyOptions options;
};

// The one place where a run's rules are decided, from the variant's profile, what the user chose
// and the working folder: the window, the tests and the benches all build their runs with it.
RunRequest requestFor(
    const VariantProfile& profile, const ChosenFolder& chosen, const QString& workingFolder);

// The device a folder lies on, or none when it cannot be read.
std::optional<quint64> deviceOf(const QString& folder);

// Watches a copy from the thread that runs it; both calls may come from any thread.
class CopyMonitor {
public:
    virtual ~CopyMonitor() = default;
    virtual void progress(const CopyProgress&) { }
    virtual bool cancelRequested() const { return false; }
    // Asked once, just before the run starts to put the new pair in place; a run refused here
    // ends as cancelled and replaces nothing.
    virtual bool mayCommit() { return true; }
    // Asked once, before the run gives up kept pairs to make room for its copies; a run refused
    // here ends as cancelled and gives up nothing. From a yes on, the run no longer stops on
    // request, and mayCommit must answer yes: a run that gave up kept pairs goes on to its end.
    // By default: whether the run is not asked to stop and may commit now.
    virtual bool mayGiveUpKept() { return !cancelRequested() && mayCommit(); }
};

// What a run did: its outcome, and the unfinished changes of earlier runs it found in the two
// folders and resolved before it copied anything.
struct CopyReport {
    Outcome outcome;
    QList<RepairNote> repairs;
};

// A missing source fails with 53 (52 for a name that cannot be used), so the caller can tell it
// apart; every other failure carries its own number. Nothing is thrown: a fault inside the
// program (an exception in a step, on the run's thread or a thread of its check) ends the run as
// a ProgramFault failure that tells whether it had begun to put the new pair in place.
[[nodiscard]] CopyReport copyPair(
    const TransferPair& pair, const CopyOptions& options = {}, CopyMonitor* monitor = nullptr);
[[nodiscard]] CopyReport copyPair(const RunRequest& request, CopyMonitor* monitor = nullptr);

// Resolves an unfinished change in a folder, as a program does for its working folder when it
// starts. Nothing when the folder holds none, or when a live run is using the folder. Nothing is
// thrown: a fault inside the program ends the repair with a ProgramFault note.
std::optional<RepairNote> repairFolderAtStart(const QString& folder, SystemCalls* calls = nullptr);

} // namespace km
