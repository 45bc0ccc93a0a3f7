#pragma once

// Small real fixtures for the tests: a temporary folder tree, temporary folders offered as drives,
// and a watcher that answers the message boxes a handler shows.

#include "platform/drives.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/types.h>

namespace km {
class DriveList;
}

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

// Runs the event loop until the window's run (and what its handler shows after it) has ended,
// for at most a minute; false when it had not.
template <typename Window> bool waitUntilIdle(const Window& window)
{
    QDeadlineTimer deadline(60000);
    while (window.isBusy() && !deadline.hasExpired())
        QTest::qWait(2);
    return !window.isBusy();
}

// Picks a drive in the drive list the way the list does when the user chooses an entry.
// False when the list has no such drive.
bool chooseDrive(DriveList& list, const QString& drive);

// Offers folders as drives. A drive can be made not ready with the errno its root fails with.
class FolderVolumes final : public VolumeSource {
public:
    struct State {
        QList<Volume> volumes;
        QHash<QString, int> failures;
    };

    explicit FolderVolumes(std::shared_ptr<State> state)
        : state_(std::move(state))
    {
    }
    QList<Volume> volumes() const override { return state_->volumes; }
    SysResult<void> rootFailure(const QString& mountPoint) const override
    {
        if (const int err = state_->failures.value(mountPoint, 0))
            return SysError { err };
        return {};
    }

private:
    std::shared_ptr<State> state_;
};

// Clicks OK on every message box that opens while it lives, and remembers what each said.
class MessageWatcher : public QObject {
    Q_OBJECT
public:
    MessageWatcher();
    ~MessageWatcher() override;

    QStringList texts;
    QStringList captions;
    QList<int> icons;

private:
    void poll();
    QTimer timer_;
};

} // namespace km::test
