// Fuzz target: the wire codec. The input is the JSON of a chunk's data; it is decoded from its
// wire form and encoded into it. Both walks either succeed or refuse the data with a type or
// value error, and the one-pass JSON writer gives byte for byte the JSON of the encoded mapping.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "bridge/render/wire_codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wc = palvar::wire_codec;
    core::Value chunk;
    try {
        chunk = core::from_json(std::string_view(reinterpret_cast<const char*>(data), size),
                                core::JsonLimits{1024 * 1024, 300});
    } catch (const core::ValueError&) {
        return 0;
    }
    try {
        wc::decode(chunk);
    } catch (const core::TypeError&) {
    } catch (const core::ValueError&) {
    }
    core::Value encoded;
    try {
        encoded = wc::encode(chunk);
    } catch (const core::TypeError&) {
        return 0;
    } catch (const core::ValueError&) {
        return 0;
    }
    const std::string direct = wc::encode_json(chunk);
    const std::string built = core::to_json(encoded);
    if (direct != built) {
        std::cerr << "encode_json differs from to_json(encode)\n" << direct << "\n" << built << "\n";
        std::abort();
    }
    // The encoded form decodes again, under the same contract (a mapping that held an "e" key of
    // its own before encoding may hold a list there, which the decoder refuses).
    try {
        wc::decode(encoded);
    } catch (const core::TypeError&) {
    }
    return 0;
}
