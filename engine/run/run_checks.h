#pragma once

// What is checked of the pair before anything is written, and again before its commit: each
// source is a plain file (a restore's never a link), each destination is not a link nor the
// source itself, no other program holds a file of either side open, a backup does not go into a
// folder the programs keep replaced pairs in, and each source is still as it was when its copy
// began. It owns no state of its own: what it finds it writes into the pair's files.

#include "engine/run/run_folders.h"
#include "engine/run/run_pair.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace km {

class RunChecks {
public:
    RunChecks(RunPair& pair, const RunFolders& folders, const CopyOptions& options);

    RunChecks(const RunChecks&) = delete;
    RunChecks& operator=(const RunChecks&) = delete;

    Outcome checkSource(FileInTransit& file) const;

    // A destination that is a symbolic link is refused: the copy would replace the file it
    // leads to, which may be anywhere (another folder, another drive, a drive held in memory),
    // or the pair's other file.
    Outcome resolveTarget(FileInTransit& file);

    // No other program may hold a file of either side open: one still writing to a source
    // gives a copy of no single moment, and one holding a destination would go on writing to
    // the file the run replaced.
    Outcome checkNotHeldElsewhere() const;

    // A backup is not put into a folder the programs keep replaced pairs in.
    Outcome checkNotInKeptFolder() const;

    Outcome checkSourceUnchanged(const FileInTransit& file) const;

private:
    bool isKeptRunFolder(const QByteArray& path) const;
    QString keptFolderAround(const QString& chosen) const;
    // The chosen folder's entries looked at for the runs' folders; a larger folder is the user's.
    static constexpr std::size_t keptLookLimit = 1000;

    RunPair& pair_;
    const RunFolders& folders_;
    const CopyOptions& options_;
    SystemCalls& calls_;
    std::array<FileInTransit, 2>& files_;
};

} // namespace km
