#pragma once

// Small real fixtures for the engine's tests: a temporary folder tree, the pair's files as a test
// writes and reads them, the sums a backup leaves, and a fork that waits for the engine's left
// threads.

#include <QByteArray>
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
// Writes a whole file, replacing what was there.
void writeFile(const QString& path, const QByteArray& contents);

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

} // namespace km::test
