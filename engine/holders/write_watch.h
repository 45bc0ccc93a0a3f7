#pragma once

// Whether a file is opened for writing while the run copies it. A read lease is held on the
// run's own descriptor of the file for as long as the copy and its read-back last; a program
// that opens the file for writing breaks it, the handler gives the lease up at once (the program
// waits no longer than the signal takes), and the watch then tells of it. A reader breaks
// nothing. A rename over the file or its removal does not break a lease either: the run's check
// of the file's device and inode at the end of the copy stays for those.

#include "engine/sys/sys.h"

#include <memory>

namespace km {

namespace lease {
class Taken;
}

class WriteWatch {
public:
    // Watches the file of a descriptor opened for reading only, where a lease can tell.
    WriteWatch(SystemCalls& calls, int fd);
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Whether a lease watches the file: false where none can serve (see lease.h), and there the
    // run knows of a write only by the file's size and times.
    bool watching() const { return watching_; }

    // Whether another program had the file open for writing when the watch began, or opened it
    // for writing since.
    bool openedForWriting() const;

private:
    std::unique_ptr<lease::Taken> lease_;
    bool watching_ = false;
    bool heldAtStart_ = false;
};

} // namespace km
