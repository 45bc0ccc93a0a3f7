#pragma once

// Small real fixtures for the engine's tests: a temporary folder tree, the pair's files as a test
// writes and reads them, the sums a backup leaves, a fork that waits for the engine's left
// threads, and a run over an old backup with what it failed with.

#include "core/copy_plan.h"
#include "engine/run/run.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

namespace km::test {

class TestDir {
public:
    TestDir();
    QString path(const QString& relative = {}) const;
    QString createDir(const QString& relative);
    QString createFile(const QString& relative, const QByteArray& contents);

private:
    QTemporaryDir dir_;
};

QByteArray readFile(const QString& path);
// Writes a whole file, replacing what was there; the process ends when it cannot.
void writeFile(const QString& path, const QByteArray& contents);
// The same within a test function, which fails, and the next one runs, when it cannot.
void writeFileOrFail(const QString& path, const QByteArray& contents);

// The names of the files in a folder, hidden ones included, sorted: a temporary file left behind
// shows here.
QStringList namesIn(const QString& folder);

// The two data files of a folder, as a test writes and reads them.
struct Pair {
    QByteArray data;
    QByteArray pay;
    bool operator==(const Pair&) const = default;
};

Pair pairIn(const QString& folder);
void putPair(const QString& folder, const Pair& pair);

// The pairs the sweeps replace one with the other: an old one, and a new one large enough to be
// written in more than one piece.
inline const Pair oldPair { "last week's ledger", "last week's payroll" };
inline const Pair newPair { QByteArray(70000, 'L'), QByteArray(30000, 'P') };

// The names a backup leaves in the folder it writes into: the pair and its sums file.
QStringList backupNames();
// Writes the sums file a backup would leave beside the pair.
void putSums(const QString& folder, const Pair& pair);
// Whether the folder's sums file is sound and says what the pair there holds.
bool sumsAgree(const QString& folder);

// fork(), once every thread of this process but the main one and Qt Test's watchdog has ended
// (waiting at most ten seconds): a thread the engine left to finish on its own (a reader of the
// open-file check) may hold the allocator's lock at the moment of the fork, and the child, which
// has only the forking thread, would then wait for it for ever.
pid_t forkAlone();

// The run the profile's program makes between a chosen folder and the working folder, built as
// the window builds it (requestFor), with nothing known of the drive the folder was chosen on:
// it keeps the pair it replaces in the profile's folder, as many as the profile keeps.
RunRequest runFor(const VariantProfile& profile, const QString& chosen, const QString& working);

// Everything in a folder, names and contents, hidden files included: what "unchanged" means.
QMap<QString, QByteArray> snapshot(const QString& folder);

// What a run failed with, or a failure numbered 0 when it completed.
CopyFailure failureOf(
    const TransferPair& pair, const CopyOptions& options = {}, CopyMonitor* monitor = nullptr);
CopyFailure failureOf(const RunRequest& request, CopyMonitor* monitor = nullptr);
// Runs a copy that must complete, and fails the test with its reason when it does not.
void copyOrFail(const TransferPair& pair);
// Sets a file's modification time, failing the test when it cannot.
void setModified(const QString& path, const QDateTime& when);

// A working folder with a new pair of the given sizes, and a chosen folder holding an old one.
void pairOverOldBackup(TestDir& dir, qsizetype dataBytes, qsizetype payBytes);

// A new pair in the working folder, an old backup in the chosen one, and what the chosen
// folder held before the run.
struct OverOldBackup {
    OverOldBackup(qsizetype dataBytes, qsizetype payBytes)
    {
        pairOverOldBackup(dir, dataBytes, payBytes);
        before = snapshot(chosen);
    }
    TestDir dir;
    QString working = dir.path(QStringLiteral("working"));
    QString chosen = dir.path(QStringLiteral("chosen"));
    QMap<QString, QByteArray> before;
};

// The working folder and the chosen one of a run, the incoming pair on the side it is copied
// from and oldPair on the other; the backup folder holds the sums of its pair, as a backup left
// them.
struct PairRun {
    PairRun(CopyDirection way, const Pair& incoming);
    const VariantProfile& profile() const;
    // The run the programs make, keeping the pair it replaces, through the given calls (the
    // system's when null).
    CopyReport run(SystemCalls* calls) const;

    TestDir dir;
    CopyDirection direction;
    QString working;
    QString chosen;
    QString from;
    QString to;
};

} // namespace km::test
