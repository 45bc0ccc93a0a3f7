#include "engine/holders/lease.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/statfs.h>

namespace km::lease {

namespace {

// File systems a lease cannot answer for. An overlay hands the lease to the file beneath but
// misses the mappings made through the overlay, so a granted lease there proves nothing; a
// network file system sees only this computer's programs, and some grant leases of their own
// making.
constexpr std::array<std::uint32_t, 12> notServed {
    0x794c7630, // overlay
    0x6969, // NFS
    0x517b, // SMB
    0xff534d42, // CIFS
    0xfe534d42, // SMB2
    0x00c36400, // Ceph
    0x5346414f, // AFS
    0x6b414653, // kAFS
    0x01021997, // 9p
    0x73757245, // Coda
    0x7461636f, // OCFS2
    0x01161970, // GFS2
};

// The descriptors holding a lease now, each one more than its number, 0 in a free place. Looked
// at only when the kernel tells of a break by SIGIO, without the descriptor, which it does when
// its queue of signals is full.
std::array<std::atomic<int>, 64> leased {};

// Gives up a lease the kernel is breaking to nothing: a read lease that a program opening the
// file for writing breaks, or a write lease one opening it at all breaks. A lease that is not
// being broken reads as itself and is left; a descriptor with no lease reads as F_UNLCK, and
// releasing it does nothing. Only system calls that are safe in a handler are made.
void releaseIfBroken(int fd)
{
    if (fd >= 0 && ::fcntl(fd, F_GETLEASE) == F_UNLCK)
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
}

extern "C" void onBreak(int signal, siginfo_t* info, void*)
{
    const int saved = errno;
    if (signal == SIGIO || info == nullptr) {
        for (const std::atomic<int>& place : leased)
            releaseIfBroken(place.load(std::memory_order_acquire) - 1);
    } else {
        releaseIfBroken(info->si_fd);
    }
    errno = saved;
}

// A real-time signal, so that breaks of several leases at once each arrive with their descriptor.
int chosenSignal()
{
    return SIGRTMIN + 5;
}

// Puts a descriptor in the handler's table; false when the table is full.
bool enter(int fd)
{
    for (std::atomic<int>& place : leased) {
        int free = 0;
        if (place.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void leave(int fd)
{
    for (std::atomic<int>& place : leased) {
        int held = fd + 1;
        if (place.compare_exchange_strong(held, 0, std::memory_order_acq_rel))
            return;
    }
}

} // namespace

int breakSignal()
{
    return chosenSignal();
}

void prepare()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action { };
        action.sa_sigaction = onBreak;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(chosenSignal(), &action, nullptr);
        // SIGIO ends the process by default; where nothing else in the program handles it, it
        // comes to the same handler, which then looks at every lease held.
        struct sigaction current { };
        if (::sigaction(SIGIO, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL)
            (void)::sigaction(SIGIO, &action, nullptr);
    });
}

bool servesHere(SystemCalls& calls, int fd)
{
    const SysResult<struct statfs> info = calls.fileSystemOf(fd);
    if (!info)
        return false;
    const auto type = static_cast<std::uint32_t>(info->f_type);
    for (const std::uint32_t notHere : notServed) {
        if (type == notHere)
            return false;
    }
    return true;
}

Taken::Taken(SystemCalls& calls, int fd, int type)
    : calls_(calls)
    , fd_(fd)
    , type_(type)
{
    prepare();
    entered_ = enter(fd_);
    if (!entered_)
        return;
    SysResult<void> taken { SysError { 0 } };
    try {
        taken = calls_.setLease(fd_, type_, breakSignal());
    } catch (...) {
        leave(fd_);
        throw;
    }
    held_ = taken.ok();
    refusal_ = held_ ? 0 : taken.error();
}

Taken::~Taken()
{
    try {
        if (held_)
            (void)calls_.setLease(fd_, F_UNLCK);
    } catch (...) {
        // The lease ends with the descriptor's close.
    }
    if (entered_)
        leave(fd_);
}

std::optional<bool> Taken::whole() const
{
    if (!held_)
        return false;
    const SysResult<int> now = calls_.leaseOf(fd_);
    if (!now)
        return std::nullopt;
    return *now == type_;
}

namespace {

// The lease's answer where it serves.
Answer askServed(SystemCalls& calls, int fd, bool anyHolder)
{
    const Taken lease(calls, fd, anyHolder ? F_WRLCK : F_RDLCK);
    if (!lease.held())
        return lease.refusal() == EAGAIN ? Answer::Held : Answer::Unknown;
    // A program that opened the file since the lease was taken broke it: it holds the file now.
    // Where that cannot be asked, the search of /proc answers.
    const std::optional<bool> whole = lease.whole();
    return !whole ? Answer::Unknown : *whole ? Answer::Free : Answer::Held;
}

} // namespace

std::optional<bool> FileSystemsSeen::served(dev_t device) const
{
    for (const auto& [seen, served] : seen_) {
        if (seen == device)
            return served;
    }
    return std::nullopt;
}

void FileSystemsSeen::note(dev_t device, bool served)
{
    seen_.emplace_back(device, served);
}

Answer ask(SystemCalls& calls, int fd, bool anyHolder, dev_t device, FileSystemsSeen& seen)
{
    std::optional<bool> served = seen.served(device);
    if (!served) {
        served = servesHere(calls, fd);
        seen.note(device, *served);
    }
    if (!*served)
        return Answer::Unknown;
    return askServed(calls, fd, anyHolder);
}

} // namespace km::lease
