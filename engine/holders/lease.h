#pragma once

// The kernel's own answer to whether a file is held: a lease. On a descriptor opened for reading
// only, a read lease is refused (EAGAIN) exactly when some descriptor or shared mapping of the
// file is open for writing, another user's included; a write lease, when anything at all holds the
// file. One try and its release cost a few microseconds whatever the number of processes. The
// lease names no process, so the check reads /proc after a refusal to name the holder.
//
// A program that opens the file while we hold a lease breaks it, and the kernel tells us by a
// signal whose default is to end the process. The handler, installed once for the whole process
// before the first lease, releases a broken lease at once, so that the program opening the file
// waits no longer than the signal takes to arrive. Internal to the holders wing.

#include "engine/sys/sys.h"

#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace km::lease {

// What a lease told of a file.
enum class Answer {
    Free, // nothing that was asked about holds the file
    Held, // something does, or opened the file while the lease was held
    Unknown, // the lease cannot tell here: the scan of /proc answers instead
};

// Installs the handler of broken leases, once for the process; later calls do nothing.
void prepare();

// Whether a lease serves on each file system one check met, by device, so that a check of
// several files on one drive asks the drive once (a drive through FUSE answers each question in
// its own time). Kept for one check only, while the folders it looks in are held open, so that
// no device number it holds can be given to another file system.
class FileSystemsSeen {
public:
    std::optional<bool> served(dev_t device) const;
    void note(dev_t device, bool served);

private:
    std::vector<std::pair<dev_t, bool>> seen_;
};

// Whether the file of an open descriptor (opened for reading only) is open for writing anywhere
// (`anyHolder` false: a read lease) or held at all (true: a write lease). A lease is taken and
// given up at once. Unknown where the lease cannot serve: not the owner (EACCES), not a regular
// file (EINVAL), an overlay, whose lease misses every mapping, a network file system, which
// knows nothing of other computers' programs, or any other failure. The file is on `device`,
// whose file system the check may have seen already.
Answer ask(SystemCalls& calls, int fd, bool anyHolder, dev_t device, FileSystemsSeen& seen);

// Whether a lease can tell of the file of an open descriptor: false on an overlay or a network
// file system.
bool servesHere(SystemCalls& calls, int fd);

// A lease taken on the file of an open descriptor (opened for reading only) for as long as this
// lasts, and given up when it ends, however it ends: a release that fails or throws leaves the
// lease to the descriptor's close. While it lasts, the descriptor stands in the table the handler
// looks at should the kernel tell of a break without saying which descriptor it was; where that
// table is full, no lease is taken.
class Taken {
public:
    Taken(SystemCalls& calls, int fd, int type);
    ~Taken();
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

    // Whether the lease was taken; where not, the errno it was refused with (0: not asked).
    bool held() const { return held_; }
    int refusal() const { return refusal_; }
    // Whether the lease is still whole: false once a program's open broke it, whether the handler
    // gave it up already or not yet; none when it cannot be asked.
    std::optional<bool> whole() const;

private:
    SystemCalls& calls_;
    const int fd_;
    const int type_;
    bool entered_ = false;
    bool held_ = false;
    int refusal_ = 0;
};

// The signal breaks are told by.
int breakSignal();

} // namespace km::lease
