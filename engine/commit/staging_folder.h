#pragma once

// The folder a pair is put into, and how the pair is changed there as one step.
//
// Each new copy is written under a temporary name beside the file it replaces. Then a small
// record naming every file and its temporary and previous names is written into the folder and
// flushed; only then is each previous file renamed aside (".NAME.previous-ID") and each new copy
// renamed into place, "data.mdb" first. Once the folder is flushed with the new pair in place the
// record is removed, which is the moment the change is made, and the previous files after it.
//
// Where a run keeps the pair it replaces (a restore does), each previous file is renamed into a
// folder of its own instead ("Replaced by restore/2026-12-18 15.30/data.mdb") and stays there.
//
// A failure on the way puts the previous pair back, step by step in reverse. A record found in a
// folder (a run killed, a stick pulled, a power cut) is resolved before anything reads from or
// writes into that folder: forward when both new copies are in place, otherwise back. Every state
// in between is told apart by which of the three names of each file exist.
//
// A run holds a lock on each folder it uses, exclusive where it writes and shared where it reads,
// so that two runs never work in one folder at once. Before a run makes its first temporary file
// in the folder it notes its ID there (".data.mdb.runs"), and removes the note once nothing of it
// is left; what a killed run left is then found by name, without listing a folder that may hold
// many thousands of files. Leftovers are removed only under the exclusive lock, when no live run
// can own them.

#include "core/commit_record.h"
#include "core/copy_result.h"
#include "engine/copy/copy.h"
#include "engine/sys/sys.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace km {

// Resolves a change an earlier run left unfinished in the folder; nothing when it holds no
// record. The folder must be locked for writing. folderName is the folder as the user knows it;
// targets are the names of the pair's files (a record may name the sums file besides). Only files a
// record proves to be its run's own are renamed or removed, and none that another program holds
// open; a record that names anything else is set aside without touching what it names.
std::optional<RepairNote> repairFolder(
    SystemCalls& calls, int folder, const QString& folderName, const QList<QByteArray>& targets);

// Notes a run's ID in the folder, flushed, before the run makes any file there.
SysResult<void> noteRun(SystemCalls& calls, int folder, const QByteArray& runId);

// Removes what the noted runs left behind of the named files (the pair's and the sums file) in
// the folder (temporary copies, and previous files whose change was made), then the note once
// nothing of them is left. Only under the exclusive lock, and never while a record waits for a
// repair.
void removeLeftovers(SystemCalls& calls, int folder, const QList<QByteArray>& targets);

// Puts both staged copies in place as one change (see above). Whatever the outcome, the
// temporary files are the commit's from here on: it removes them or leaves them for a repair.
// A failure is a System one: the errno, the name of the file whose step it was (empty for a step
// of the folder's: the record, a flush), and, where the previous pair could not be put back,
// where each file stands. The run tells it with its folders. Files written for the change and
// still open unflushed (a backup's sums file) are flushed with the record and closed before
// the first rename.
Outcome commitPair(SystemCalls& calls, int recordFolder, PairEntries& entries,
    std::vector<FileHandle> writtenWith = {});

// Removes the temporary copies of a run that ends before its commit.
void discardStaged(SystemCalls& calls, const PairEntries& entries);

} // namespace km
