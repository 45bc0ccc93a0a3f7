#pragma once

// The record a run writes into a folder before it renames anything there, as text, and the names
// the program gives its own files. A record found in a folder may come from anywhere (a stick
// from another computer, a folder someone copied, a file made to do harm), so reading one trusts
// nothing in it: every name must be one the program itself makes for the pair, in the folder
// that holds the record, for one run.

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace km {

// The name of the record in a folder whose pair is being changed.
inline constexpr char commitRecordName[] = ".data.mdb.commit";
// The name of the sums file a backup leaves beside its pair (see pair_sums.h). A backup's commit
// puts it in place with the pair, as the record's third file.
inline constexpr char sumsFileName[] = ".data.mdb.sums";
// The name of the lock file a run that writes into a folder keeps there (see lock_text.h).
inline constexpr char lockFileName[] = ".data.mdb.lock";
// The name of the note of the runs that may have left files in a folder.
inline constexpr char runNoteName[] = ".data.mdb.runs";

// The folder, in a folder of the pair, where a repair moves what a run left that no longer fits
// the folder (the pair was put back by hand, or changed since), for a person to look at.
inline constexpr char leftoversFolderName[] = "Left by an unfinished backup or restore";

// The mark a run writes into the folder it keeps a replaced pair in, before anything is moved
// there: a folder without it is not one the program made.
inline constexpr char keptMarkName[] = ".kept";

// The names of the pair's two files, "data.mdb" first.
QList<QByteArray> pairFileNames();

// A run's ID: six lower-case hexadecimal digits.
bool isRunId(QByteArrayView text);

// The temporary and previous names of a file for a run; a hidden file's own name keeps its one
// leading dot (".data.mdb.sums.partial-ID").
QByteArray temporaryName(const QByteArray& target, const QByteArray& runId);
QByteArray previousName(const QByteArray& target, const QByteArray& runId);

// Whether a folder's name is one a run gives the folder it keeps a replaced pair in: its date and
// time ("2026-12-18 15.30"), and a number after it where that was taken ("2026-12-18 15.30 (2)").
bool isKeptRunName(const QByteArray& name);

// Whether a previous name is a path into a folder of its own where a run keeps the file it
// replaced ("Replaced by restore/2026-12-18 15.30/data.mdb"): a plain folder name, a folder
// named by a date and time as a run names it, then the file's name.
bool isKeptPath(const QByteArray& previous, const QByteArray& target);

// The new copy as it was when the record was written: a file found under its name later with
// other contents is no longer the run's copy (another program wrote to it). Where the record
// holds no hash (an earlier version's), size and modification time stand for the contents.
struct CopyIdentity {
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    QByteArray hash; // the contents' hash, empty when not known

    friend bool operator==(const CopyIdentity&, const CopyIdentity&) = default;
};

struct RecordEntry {
    QByteArray target; // the file's name in the folder
    QByteArray temporary; // the new copy's name until it is put in place
    QByteArray previous; // the previous file's name once it is set aside, or its kept path
    bool existed = false; // whether there was a previous file
    std::optional<CopyIdentity> copy; // none in records of earlier versions
};

struct CommitRecord {
    QByteArray runId;
    // The pair, "data.mdb" first, and the sums file third where a backup writes one.
    std::vector<RecordEntry> entries;
};

QByteArray recordText(const CommitRecord& record);

enum class RecordReading {
    Whole, // a record of the program's own, for the pair's files
    CutShort, // written in part: the run never got as far as a rename
    Foreign, // not a record this program writes, or one that names other files
};

struct ParsedRecord {
    RecordReading reading = RecordReading::Foreign;
    CommitRecord record; // for Whole
    QString why; // for Foreign: what is wrong with it, in plain words
};

// Reads a record found in a folder whose pair is made of the files named by targets.
ParsedRecord parseRecord(QByteArrayView text, const QList<QByteArray>& targets);

// The IDs a note of runs holds; lines that are not a run's ID are dropped.
QList<QByteArray> runIdsOfNote(QByteArrayView text);

} // namespace km
