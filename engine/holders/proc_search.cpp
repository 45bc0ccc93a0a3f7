#include "engine/holders/proc_search.h"

#include "engine/holders/proc_tables.h"
#include "engine/sys/sys.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>

// The search's lister, its readers' threads and the wait for them.

namespace km::procfs {

// Says that the entries added so far may be taken, or with `over`, that there are no more.
void Search::publish(bool over)
{
    {
        const std::lock_guard lock(mutex);
        listed.store(pids.size(), std::memory_order_release);
        listingOver.store(over, std::memory_order_release);
    }
    moreListed.notify_all();
}

// How many processes may be taken, once there are `wanted` or the listing is over.
std::size_t Search::listedUpTo(std::size_t wanted)
{
    if (const std::size_t count = listed.load(std::memory_order_acquire); count >= wanted)
        return count;
    std::unique_lock lock(mutex);
    for (;;) {
        const bool over = listingOver.load(std::memory_order_acquire);
        const std::size_t count = listed.load(std::memory_order_acquire);
        if (count >= wanted || over || stop.load(std::memory_order_relaxed))
            return count;
        // The lister does not wait on anything, but a reader waits no longer than the
        // check would on it.
        moreListed.wait_for(lock, progressStep);
    }
}

namespace {

// /proc opened again, so that its listing starts at its beginning; invalid when it cannot be.
FileHandle openProcList(int proc)
{
    SysResult<FileHandle> list = systemCalls().open(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return list ? std::move(list).value() : FileHandle();
}

// Lists the processes other than this one into the search, a few at a time, so that readers may
// start on the first while the rest are listed.
class Lister {
public:
    explicit Lister(Search& search)
        : search_(search)
        , list_(openProcList(search.proc.get()))
        , self_(systemCalls().processId())
    {
    }

    // Lists some more processes; false once there are no more.
    bool listSome()
    {
        if (!list_.valid()) {
            search_.publish(true);
            return false;
        }
        const long got
            = readEntries(list_.get(), buffer_, sizeof buffer_, [&](std::string_view name) {
                  pid_t pid = 0;
                  if (!isProcess(name)
                      || std::from_chars(name.data(), name.data() + name.size(), pid).ec
                          != std::errc()
                      || pid == self_)
                      return true;
                  return search_.pids.add(pid);
              });
        search_.publish(got <= 0);
        return got > 0;
    }

private:
    Search& search_;
    const FileHandle list_;
    const pid_t self_;
    // A few hundred processes for each call: readers start soon, and listing takes few calls.
    char buffer_[8192];
};

// How many threads read processes: one for each 48 processes, as many as this program may run
// on at once and 16 at most. Each process costs a system call for each descriptor and a few
// more, and a walk of its mappings, all of it the kernel's own work, so only more cores at once
// make it shorter; a thread costs about as much to start as a process to read, so a reader
// earns its start only with a few dozen to read. The number of processes is told before they
// are listed by the link count of /proc, which counts one for each.
unsigned readersFor(int proc)
{
    const SysResult<struct stat> info = systemCalls().stat(proc);
    const std::size_t processes = info ? std::size_t(info->st_nlink) : 0;
    const int allowed = systemCalls().processorsAllowed();
    const int cores = allowed > 0 ? allowed : int(std::thread::hardware_concurrency());
    return unsigned(
        std::min<std::size_t>({ processes / 48 + 1, std::size_t(std::max(cores, 1)), 16 }));
}

// A reader on a thread of its own has ended. What it threw (a failed allocation) ends the search:
// the processes it took are not read, so the check hands the fault on rather than answer that no
// other process holds a file.
void readerEnded(const std::shared_ptr<Search>& search, const ThreadAnswer<bool>& answer)
{
    const std::lock_guard lock(search->mutex);
    if (const std::exception_ptr fault = answer.fault(); fault && !search->fault) {
        search->fault = fault;
        search->stop = true;
    }
    --search->running;
    search->changed.notify_all();
}

} // namespace

// Lists the processes and reads them on threads of their own, started once the first few are
// listed; then waits for the readers as long as they get on. A reader the kernel keeps waiting
// past the limit on a few processes is left to finish on its own, and those processes count as
// ones this user may not look into.
std::optional<Found> searchProcesses(const std::shared_ptr<Search>& search)
{
    Lister lister(*search);
    bool more = lister.listSome();
    const unsigned readers = readersFor(search->proc.get());
    unsigned started = 0;
    for (; started < readers; ++started) {
        const std::lock_guard lock(search->mutex);
        const auto reader = std::make_shared<ThreadAnswer<bool>>();
        const auto read = [search] {
            readWith(*search, Table::Own);
            return true;
        };
        const auto ended = [search](const std::shared_ptr<ThreadAnswer<bool>>& answer) {
            readerEnded(search, *answer);
        };
        if (startOnThread<bool>(reader, read, ended))
            break; // no more threads now: those made read all
        ++search->running;
    }
    try {
        while (more)
            more = lister.listSome();
    } catch (...) {
        // The readers stop at once rather than wait for a listing that will not come.
        search->stop = true;
        throw;
    }
    if (started == 0) {
        readWith(*search, Table::Shared);
    } else {
        std::unique_lock lock(search->mutex);
        std::size_t done = search->done.load(std::memory_order_relaxed);
        auto lastProgress = std::chrono::steady_clock::now();
        const auto over
            = [&] { return search->running == 0 || search->found.file >= 0 || search->fault; };
        while (!search->changed.wait_for(lock, progressStep, over)) {
            const std::size_t now = search->done.load(std::memory_order_relaxed);
            if (now != done) {
                done = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress >= answerLimit) {
                search->someUnread = true;
                search->stop = true;
                break;
            }
        }
    }
    const std::lock_guard lock(search->mutex);
    // A holder found is one all the same; without one, a reader's fault goes on to the caller,
    // on its own thread.
    if (search->found.file < 0 && search->fault)
        std::rethrow_exception(search->fault);
    if (search->found.file < 0)
        return std::nullopt;
    return search->found;
}

} // namespace km::procfs
