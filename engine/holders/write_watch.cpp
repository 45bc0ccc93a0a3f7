#include "engine/holders/write_watch.h"

#include "engine/holders/lease.h"

#include <cerrno>
#include <fcntl.h>

namespace km {

WriteWatch::WriteWatch(SystemCalls& calls, int fd)
    : calls_(calls)
    , fd_(fd)
{
    lease::prepare();
    if (!lease::servesHere(calls_, fd_) || !lease::enter(fd_))
        return;
    const SysResult<void> taken = calls_.setLease(fd_, F_RDLCK, lease::breakSignal());
    if (taken) {
        watching_ = true;
        return;
    }
    lease::leave(fd_);
    heldAtStart_ = taken.error() == EAGAIN;
}

WriteWatch::~WriteWatch()
{
    if (!watching_)
        return;
    (void)calls_.setLease(fd_, F_UNLCK);
    lease::leave(fd_);
}

bool WriteWatch::openedForWriting() const
{
    if (heldAtStart_)
        return true;
    if (!watching_)
        return false;
    // A broken lease reads as F_UNLCK, whether the handler gave it up already or not yet.
    const SysResult<int> lease = calls_.leaseOf(fd_);
    return lease && *lease != F_RDLCK;
}

} // namespace km
