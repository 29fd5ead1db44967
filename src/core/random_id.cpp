#include "core/random_id.hpp"

#include <sodium.h>

#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace core {

void random_bytes(unsigned char* bytes, std::size_t count) {
    if (count == 0) return;
    // sodium_init is safe to call from any thread, any number of times; only the first does work.
    if (sodium_init() < 0) throw RuntimeError("libsodium could not be initialised");
    randombytes_buf(bytes, count);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    random_bytes(raw.data(), raw.size());
    return to_hex(raw.data(), raw.size());
}

std::string random_uuid4() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    const std::string hex = to_hex(bytes, sizeof bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace core
