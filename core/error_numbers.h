#pragma once

// The numbers with which the runtime services report a failure. Handlers tell a few of them apart
// (a missing file, a drive that is not ready); every other number still reaches the user as a
// message that names the failure in plain words.

namespace km {

enum class ErrorNumber : int {
    UserInterrupt = 18,
    InternalError = 51,
    BadFileName = 52,
    FileNotFound = 53,
    DeviceIOError = 57,
    DiskFull = 61,
    TooManyFiles = 67,
    DeviceUnavailable = 68,
    PermissionDenied = 70,
    PathFileAccessError = 75,
    PathNotFound = 76,
};

constexpr int toInt(ErrorNumber number)
{
    return static_cast<int>(number);
}

} // namespace km
