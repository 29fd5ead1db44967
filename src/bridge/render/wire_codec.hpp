#pragma once
// The wire form of display data: `encode` rewrites every display event of a chunk's display data
// ({"event": "text", ...}) into its short form ({"e": "tx", ...}); `decode` walks back.
//
// Both walks return new mappings and lists and never change their input; scalar leaves and
// tuples are carried over as they are (the contents of a tuple are not walked). Data nested
// deeper than MAX_DEPTH containers is refused with core::ValueError.

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace palvar::wire_codec {

// The deepest nesting of mappings and lists that the walks accept.
inline constexpr int MAX_DEPTH = 256;

// The key that holds a display event's name, and the key that holds its op code on the wire.
inline constexpr std::string_view EVENT_KEY = "event";
inline constexpr std::string_view OP_KEY = "e";

// The wire form of `chunk_data`, which must be a dict (core::TypeError naming chunk_data
// otherwise). A display event whose "event" value is a list or a dict fails with core::TypeError.
core::Value encode(const core::Value& chunk_data);
// The display form of wire data: the inverse walk, with the same contract.
core::Value decode(const core::Value& chunk_data);

// The JSON text of encode(chunk_data), byte for byte what core::to_json(encode(chunk_data))
// gives, written in one pass without building the encoded mapping. Same argument contract and
// errors as `encode`. The appending form leaves `out` as it was when it fails.
std::string encode_json(const core::Value& chunk_data);
void append_encoded_json(std::string& out, const core::Value& chunk_data);

namespace internal {

// The recursive walks over a value of any kind.
core::Value _encode_node(const core::Value& node);
core::Value _decode_node(const core::Value& node);

}  // namespace internal

}  // namespace palvar::wire_codec
