/*
 * Streams bytes through one XXH3 state: the constructor readies it, each add extends it in order,
 * and result reads the digest so far.
 */
#include "engine/sys/content_hash.h"

#include <xxhash.h>

namespace km {

struct ContentHash::State {
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

ContentHash::ContentHash()
    : state_(std::make_unique<State>())
{
    XXH3_128bits_reset(state_->xxh);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(const char* data, qint64 length)
{
    XXH3_128bits_update(state_->xxh, data, std::size_t(length));
}

QByteArray ContentHash::result() const
{
    XXH128_canonical_t canonical;
    // The canonical form has one byte order on every machine.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh));
    return QByteArray(reinterpret_cast<const char*>(canonical.digest), sizeof(canonical.digest));
}

} // namespace km
