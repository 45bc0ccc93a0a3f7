#pragma once

// Fixtures for the window tests: waiting for a window's run, picking a drive in the drive list,
// temporary folders offered as drives, and a watcher that answers the message boxes a handler
// shows. The folder fixtures are in files.h.

#include "platform/drives.h"
#include "tests/support/files.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QTest>
#include <QTimer>

namespace km {
class DriveList;
}

namespace km::test {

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
        int reads = 0; // how often the volumes were read
    };

    explicit FolderVolumes(std::shared_ptr<State> state)
        : state_(std::move(state))
    {
    }
    QList<Volume> volumes() const override
    {
        ++state_->reads;
        return state_->volumes;
    }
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
