#pragma once

#include <utility>

namespace km {

class SystemCalls;

// An open file descriptor, closed through the calls that opened it when the handle goes.
class FileHandle {
public:
    FileHandle() = default;
    // A descriptor opened outside the engine (a test, a bench), closed through the system's calls.
    explicit FileHandle(int fd)
        : fd_(fd)
    {
    }
    FileHandle(int fd, SystemCalls* calls)
        : fd_(fd)
        , calls_(calls)
    {
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
        , calls_(other.calls_)
    {
    }
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            calls_ = other.calls_;
        }
        return *this;
    }
    ~FileHandle() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the file and returns close's errno, or 0; a failed close can mean lost writes.
    int close();

private:
    void reset();
    int fd_ = -1;
    SystemCalls* calls_ = nullptr;
};

} // namespace km
