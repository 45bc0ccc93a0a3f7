#pragma once

// The sums file of a run. A backup writes one beside its pair, with the size and hash of each
// file as it was read for its copy, and puts it in place with the pair. A restore reads the one
// of the folder it restores from once, before anything is copied, and replaces nothing that is
// not what it says; one that cannot be trusted refuses the restore, and a folder without one
// restores as it always did. Everything found on the drive is read bounded, never through a link.

#include "engine/run/run_folders.h"
#include "engine/run/run_pair.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace km {

class RunSums {
public:
    RunSums(RunPair& pair, const RunFolders& folders, const RunControl& control,
        const CopyOptions& options);

    RunSums(const RunSums&) = delete;
    RunSums& operator=(const RunSums&) = delete;

    // A backup: what stands under the sums file's name in the folder it writes into.
    Outcome resolveSumsTarget();

    // A backup: the sums of the pair as it was read, under the run's temporary name, flushed.
    Outcome stageSums();

    // A restore: the sums file of the folder it restores from, read before anything is copied.
    // A folder without one restores as it always did; one that cannot be trusted is refused.
    Outcome readSums();

    // A restore's sources against the backup's sums, read once, before kept pairs are given up.
    Outcome proveSources();

    // A restore: what was read of the backup must be what the backup's sums say, before
    // anything in the working folder is replaced.
    Outcome checkAgainstSums() const;

    // A backup: the sums file in the folder it writes into is sound and says what the sources
    // hold (their hashes as proveSources or digestOf read them).
    bool sumsInPlaceAgree() const;

    // A backup: when the backup it replaces was made, as its sums file records it, when that
    // file says what the pair there is.
    std::optional<QDateTime> replacedBackupMade() const;

    // A backup's sums file, its names and its new copy.
    PairEntry& entry() { return sums_; }
    const PairEntry& entry() const { return sums_; }

    // The temporary copy of the sums file, when the run ends before its commit.
    void discardCopy();

    // The sums file stageSums wrote, still open and not flushed, for the commit to flush and
    // close; nothing where no sums file was written.
    FileHandle takeWritten();

private:
    std::optional<PairSums> sumsInPlace() const;

    // Where the backup folder keeps earlier backups, when it holds one; empty otherwise.
    QByteArray earlierBackupsName() const;
    QString earlierBackupsFolder() const;

    // When one of the earlier backups kept beside the folder restored from holds the file as it
    // was read: when that backup was made, and the folder it is kept in.
    struct EarlierBackup {
        QDateTime made;
        QString folder;
    };
    std::optional<EarlierBackup> earlierBackupHolding(const FileInTransit& file) const;

    const RunFolders& folders_;
    const RunControl& control_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
    PairEntry sums_; // a backup's sums file, its names and its new copy
    bool sumsStaged_ = false;
    FileHandle written_; // the staged sums file, until the commit takes it
    std::optional<PairSums> expected_; // a restore's: the backup's sums, when it has any
    bool sourcesProven_ = false; // a restore's sources were read against the sums
};

} // namespace km
