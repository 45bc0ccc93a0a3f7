#pragma once

// What every part of a run shares: the pair it carries (its two files in transit, its
// direction and the calls it makes them with) and whether it may still be stopped on request.
// The parts (the folders, the checks, the sums, the keeping, the room, the staged copies and
// the commit) each own their own state and are handed this and the results of the others they
// need; only the list of steps (run_steps.cpp) knows all of them.

#include "core/copy_failure.h"
#include "core/copy_plan.h"
#include "core/pair_sums.h"
#include "core/path_text.h"
#include "engine/copy/copy.h"
#include "engine/run/file_copy.h"

#include <QByteArray>
#include <QList>

#include <array>
#include <sys/stat.h>

namespace km {

inline QByteArray encoded(const QString& path)
{
    return pathBytes(path);
}

inline bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pair a run carries. Its files are filled in as the run goes: their folders by the
// folders, what they are by the checks, their names there by the staged copies.
class RunPair {
public:
    RunPair(const TransferPair& pair, SystemCalls& calls);

    RunPair(const RunPair&) = delete;
    RunPair& operator=(const RunPair&) = delete;

    std::array<FileInTransit, 2>& files() { return files_; }
    const std::array<FileInTransit, 2>& files() const { return files_; }
    SystemCalls& calls() const { return calls_; }

    // A backup writes a sums file beside its pair; a restore checks the backup against one.
    bool writesSums() const { return direction_ == CopyDirection::ToChosenFolder; }

    // The names of the files a run changes in a folder: the pair's, and the sums file's.
    QList<QByteArray> targets() const
    {
        return { files_[0].sourceName, files_[1].sourceName, QByteArray(sumsFileName) };
    }

    // How a source is looked up: through a link for a backup, never for a restore.
    int sourceLookup() const;
    CopyFailure sourceIsLink(const FileInTransit& file) const;

    static CopyFailure sameFileFailure(const FileInTransit& file);
    static CopyFailure sourceChanged(const FileInTransit& file);

private:
    SystemCalls& calls_;
    std::array<FileInTransit, 2> files_;
    CopyDirection direction_;
};

// The monitor a run answers to, and whether it may still be stopped on request: once kept
// pairs were given up for its room, a run goes on to its end.
struct RunControl {
    CopyMonitor* monitor = nullptr;
    bool roomMade = false; // kept pairs were given up: the run is no longer stopped on request

    bool cancelled() const { return !roomMade && monitor && monitor->cancelRequested(); }
};

} // namespace km
