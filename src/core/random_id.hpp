#pragma once
// Random identifiers: session ids, tokens, request and element ids. Every byte comes from
// libsodium's generator (the system's secure source), initialised on first use.

#include <cstddef>
#include <string>

namespace core {

// Fills `count` bytes at `bytes` with secure random bytes. Throws core::RuntimeError when the
// generator cannot be initialised.
void random_bytes(unsigned char* bytes, std::size_t count);

// `bytes` random bytes as 2 * `bytes` lowercase hex digits.
std::string random_hex(std::size_t bytes);

// A random version-4 UUID in its text form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string random_uuid4();

}  // namespace core
