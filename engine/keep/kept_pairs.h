#pragma once

// The pairs a run keeps: before a run replaces the pair in a folder, it moves that pair into a
// folder of its own inside a folder it keeps them in ("Replaced by restore/2026-12-18 15.30/" for
// a restore, "Earlier backups/2026-12-18 15.30/" in the chosen folder for a backup). The name of
// each such folder is a local date and time, for people to read (a restore's own, or when the
// backup a backup replaces was made); the program orders them by a sequence number it writes into
// a small mark in each (".kept") before the pair is moved there, never by the name or by the
// clock, which may have been set back.
//
// The folder they are kept in must be a real folder of the folder whose pair is replaced, on its
// drive: it is opened without following a link, and every later step (making a run's folder,
// writing its mark, removing old ones) is taken through that open folder, never by a path.
//
// The pairs kept by the last runs stay (three for a restore, five for a backup: the profile's
// count). Older ones go, oldest first, but only where their folder holds nothing but the
// program's pair files, a backup's sums file and its mark; anything else found there is the
// user's, and the folder stays as it is. A folder a failed or killed run left with no pair file
// in it (only the mark, or nothing) is removed and counts for nothing.

#include "core/commit_record.h"
#include "core/copy_result.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <sys/types.h>

namespace km {

class KeptPairs {
public:
    // folder: the folder whose pair is replaced, held open by the run, on the drive device;
    // keepName: the folder in it the pairs are kept in; pairNames: the names of the pair's files.
    KeptPairs(SystemCalls& calls, int folder, dev_t device, QByteArray keepName,
        QList<QByteArray> pairNames, int count);
    KeptPairs(const KeptPairs&) = delete;
    KeptPairs& operator=(const KeptPairs&) = delete;

    // Opens the folder the pairs are kept in, when it is there, and refuses one that is a link,
    // not a folder, or on another drive. A missing one is made only when a pair is kept.
    //
    // This and makeRunFolder fail with KeepFolderUnusable and its keepProblem where the folder
    // can never be used, or with KeepFailed and the errno where a system call failed; the run
    // adds its folders and the error number it reports.
    Outcome check();

    // Makes the folder for this run's kept pair, named by the local time given (a restore's
    // now, or when the backup a backup replaces was made), with " (2)" and on where another
    // has that name, with its mark written and flushed, so that the commit can move the
    // replaced files into it. Returns its path relative to the replaced pair's folder
    // ("Replaced by restore/2026-12-18 15.30").
    Outcome makeRunFolder(const QDateTime& named);
    QByteArray runPath() const { return runPath_; }

    // Removes this run's folder again when nothing was moved into it: a commit that failed.
    void dropRunFolderIfUnused();

    // After the commit: removes what failed runs left, and the pairs older than the last count.
    void prune();

    // What the kept pairs that may be removed hold on the drive, in bytes: those of the
    // program's own folders, with a pair and a mark and nothing else.
    qint64 removableBytes() const;
    // Removes kept pairs, oldest first, until at least bytes are freed or none is left; returns
    // what was freed.
    qint64 makeRoom(qint64 bytes);

private:
    struct Found;
    QList<Found> findRuns() const;
    // The runs that may be removed, oldest first.
    QList<Found> removableRuns() const;
    Outcome openKeepFolder(bool make);
    bool removeRun(const Found& run) const;

    SystemCalls& calls_;
    int folder_;
    dev_t device_;
    QByteArray keepName_;
    QList<QByteArray> pairNames_;
    int count_;
    FileHandle keep_;
    QByteArray runName_; // this run's folder in the keep folder, once made
    QByteArray runPath_;
};

// Whether two files in folders hold exactly the same bytes, reached without following a link:
// sizes first, then the contents, read a bounded piece at a time. False when either cannot be
// read to its end.
bool sameBytes(SystemCalls& calls, int firstFolder, const QByteArray& first, int secondFolder,
    const QByteArray& second);

} // namespace km
