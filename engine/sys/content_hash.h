#pragma once

// The hash that checks a copy against its source: XXH3 with 128 bits. It only has to notice
// bytes that changed on the way to the drive and back, and it is fast enough (about 15 GB/s
// here, against well under 1 GB/s for the hashes Qt ships) that checking costs little more than
// reading the copy back.

#include <QByteArray>

#include <memory>

namespace km {

class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    void add(const char* data, qint64 length);
    QByteArray result() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace km
