#include "engine/lock/lock_owner.h"

#include "engine/sys/sys.h"

#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <unistd.h>

namespace km::locks {

namespace {

std::mutex liveTokensMutex;
QSet<QByteArray> liveTokens;

// A small file of the system's (/proc, /etc).
QByteArray systemText(const char* path)
{
    return readSystemText(path, 4096);
}

// The process queries, which ask the kernel about processes and touch no file: the only calls
// here made past the seam.

// Whether a process of that ID is there, or may be: one this process may not signal is.
bool processMayExist(pid_t pid)
{
    return systemCalls().processMayExist(pid);
}

QByteArray ownProcessId()
{
    return QByteArray::number(systemCalls().processId());
}

// The computer's name, or empty when it has none.
QByteArray ownHostName()
{
    return QByteArray::fromStdString(systemCalls().hostName());
}

bool isLiveToken(const QByteArray& token)
{
    const std::lock_guard guard(liveTokensMutex);
    return liveTokens.contains(token);
}

// Whether the process a lock of this computer and this boot names is still there and is the one
// that wrote it.
bool isLiveProcess(const LockText& lock, const LockOwner& self)
{
    if (lock.pid == self.pid && lock.start == self.start)
        return isLiveToken(lock.run);
    const QByteArray statPath = "/proc/" + lock.pid + "/stat";
    const QByteArray stat = systemText(statPath.constData());
    if (!stat.isEmpty())
        return startTimeOf(stat) == std::optional(lock.start);
    // Where /proc hides other users' processes, only a process that is not there counts as gone.
    return processMayExist(pid_t(lock.pid.toLongLong()));
}

} // namespace

LockOwner ownLockOwner()
{
    LockOwner self;
    self.host = ownHostName();
    self.machine = systemText("/etc/machine-id").trimmed();
    self.boot = systemText("/proc/sys/kernel/random/boot_id").trimmed();
    self.pid = ownProcessId();
    self.start = startTimeOf(systemText("/proc/self/stat")).value_or(QByteArray());
    return self;
}

void noteToken(const QByteArray& token)
{
    const std::lock_guard guard(liveTokensMutex);
    liveTokens.insert(token);
}

void forgetToken(const QByteArray& token)
{
    const std::lock_guard guard(liveTokensMutex);
    liveTokens.remove(token);
}

QByteArray newToken()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
}

Verdict judge(const LockText& lock, const LockOwner& self, qint64 untouchedSeconds)
{
    if (!isThisComputer(lock, self))
        return lock.whole && untouchedSeconds <= qint64(staleLockMinutes) * 60 ? Verdict::Live
                                                                               : Verdict::Stale;
    // A lock of this computer cut short was written before a power cut.
    if (!lock.whole)
        return Verdict::Stale;
    if (!self.boot.isEmpty() && lock.boot != self.boot)
        return Verdict::Stale;
    return isLiveProcess(lock, self) ? Verdict::Live : Verdict::Stale;
}

} // namespace km::locks
