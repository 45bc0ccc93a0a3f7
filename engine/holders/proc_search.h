#pragma once

// One search of /proc for the processes that hold any of a few files: the list of processes,
// taken by readers on threads of their own while it is still being made, and what they found.
// The search answers within a limit however long the kernel keeps a reader waiting, and tells
// whether it read every process, so that a search that found no holder can be trusted only when
// nothing was hidden from it. What a reader throws goes to the caller. Internal to the holders
// wing.

#include "engine/holders/proc_tables.h"
#include "engine/sys/sys.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace km::procfs {

// How long the kernel may take over the tables of a few processes before the check stops
// waiting for them. Nothing it reads asks a drive, but the mappings of a process are read under
// that process's memory lock, which a process in the middle of starting a program, or one
// changing its mappings while a drive keeps it waiting, can hold for as long as that lasts.
inline constexpr std::chrono::milliseconds answerLimit { 2000 };

// How often the check looks whether the readers still get on.
inline constexpr std::chrono::milliseconds progressStep { 50 };

struct Found {
    pid_t pid = 0;
    int file = -1; // which target
};

// The processes /proc lists, in blocks that stay in place while more are added, so that readers
// take processes while the rest are still being listed. Only the lister adds; a reader looks only
// at entries the lister has since said are there.
class ProcessList {
public:
    ProcessList()
        : blocks_(maxBlocks)
    {
    }

    bool add(pid_t pid)
    {
        if (size_ == maxBlocks * blockSize)
            return false;
        std::unique_ptr<pid_t[]>& block = blocks_[size_ / blockSize];
        if (!block)
            block.reset(new pid_t[blockSize]);
        block[size_ % blockSize] = pid;
        ++size_;
        return true;
    }

    std::size_t size() const { return size_; }
    pid_t operator[](std::size_t i) const { return blocks_[i / blockSize][i % blockSize]; }

private:
    static constexpr std::size_t blockSize = 1024;
    static constexpr std::size_t maxBlocks = 4096; // 4,194,304: as many processes as Linux numbers

    std::vector<std::unique_ptr<pid_t[]>> blocks_;
    std::size_t size_ = 0;
};

// What all readers of one check share; read-only once the readers start, except for the list
// of processes, the counts, the marks and what was found. The check and its readers own it
// together, so that a reader the kernel keeps waiting past the check's limit can still finish
// whenever the kernel answers.
struct Search {
    FileHandle proc;
    std::vector<Target> targets;
    std::vector<Mount> mounts;
    MappingsRead mappings = MappingsRead::Asked;
    bool namesWanted = false; // whether a mapping's path is needed to compare it
    bool programsWanted = false; // whether some target counts a process running it
    ProcessList pids;
    std::atomic<std::size_t> listed { 0 }; // entries of pids that readers may take
    std::atomic<bool> listingOver { false };
    std::atomic<std::size_t> next { 0 }; // the first process no reader has taken
    std::atomic<std::size_t> done { 0 }; // processes read, the check's sign that readers get on
    std::atomic<bool> stop { false }; // a holder was found, or the check stopped waiting
    // Set when some process was not read: one of another user's that this user may not look
    // into, or one the check stopped waiting for. A search that found nothing then does not
    // show that nothing holds the files.
    std::atomic<bool> someUnread { false };
    std::mutex mutex;
    std::condition_variable moreListed;
    std::condition_variable changed;
    unsigned running = 0; // readers not yet ended, under the mutex
    Found found; // under the mutex
    // What the first reader that ended by an exception threw, under the mutex: the check then
    // cannot say that no other process holds a file.
    std::exception_ptr fault;
    std::function<void()> readerStarts; // a test's, called on each reader as it starts

    // Says that the entries added so far may be taken, or with `over`, that there are no more.
    void publish(bool over);

    // How many processes may be taken, once there are `wanted` or the listing is over.
    std::size_t listedUpTo(std::size_t wanted);
};

// Whether a reader opens files of /proc in a descriptor table of its own or in the program's.
enum class Table { Own, Shared };

// Reads processes of the search until all are taken, one holds a file or the search stops.
void readWith(Search& search, Table table);

// Lists the processes and reads them on threads of their own; the holder found, if any. What a
// reader threw is thrown again here when no holder was found.
std::optional<Found> searchProcesses(const std::shared_ptr<Search>& search);

} // namespace km::procfs
