#pragma once

// What the stream copy and the read-back of a copy share: the one buffer a run reads and writes
// through, and how a stage that reads reports its progress and learns of a Cancel.

#include <QtGlobal>

#include <cstdlib>
#include <functional>
#include <memory>

namespace km {

// One page-aligned buffer, reused for every read and write of a run.
class CopyBuffer {
public:
    static constexpr qint64 size = qint64(1) << 20;
    char* data();

private:
    std::unique_ptr<char, decltype(&std::free)> data_ { nullptr, &std::free };
};

// How a stage reports its progress (bytes of the file done) and learns of a Cancel.
struct StageWatch {
    std::function<void(qint64)> progressed;
    std::function<bool()> cancelled;
};

// How often a stage that reads reports its progress, in bytes.
constexpr qint64 progressStep = qint64(4) << 20;

} // namespace km
