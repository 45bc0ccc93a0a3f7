#include "engine/holders/write_watch.h"

#include "engine/holders/lease.h"

#include <cerrno>
#include <fcntl.h>

namespace km {

WriteWatch::WriteWatch(SystemCalls& calls, int fd)
{
    if (!lease::servesHere(calls, fd))
        return;
    lease_ = std::make_unique<lease::Taken>(calls, fd, F_RDLCK);
    watching_ = lease_->held();
    heldAtStart_ = lease_->refusal() == EAGAIN;
}

WriteWatch::~WriteWatch() = default;

bool WriteWatch::openedForWriting() const
{
    // A broken lease reads as F_UNLCK, whether the handler gave it up already or not yet; where
    // the lease cannot be asked, the file's size and times tell as they did before.
    return heldAtStart_ || (watching_ && lease_->whole() == false);
}

} // namespace km
