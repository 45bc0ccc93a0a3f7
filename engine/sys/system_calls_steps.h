#pragma once

// What every call of the seam does around the system call itself: a call interrupted by a signal
// is made again, the hook before it may fail it, and the hook after it sees its result. Internal
// to the seam's own sources.

#include "engine/sys/system_calls.h"

#include <cerrno>

namespace km {

namespace seam {

// Makes a call again while a signal interrupts it; the result, or minus its errno.
template <class Call> long long retried(Call call)
{
    long long result = 0;
    do {
        result = static_cast<long long>(call());
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -errno : result;
}

inline SysError failed(long long result)
{
    return SysError { int(-result) };
}

} // namespace seam

template <class Work> long long SystemCalls::hooked(const Site& site, Work work)
{
    if (const int err = refused(site))
        return -err;
    const long long result = seam::retried(work);
    after(site, result);
    return result;
}

} // namespace km
