#pragma once
// The render package: the display wire form as page streaming uses it. Link `wire_codec`.

#include "bridge/render/wire_codec.hpp"
#include "bridge/render/wire_opcodes.hpp"

namespace palvar::render {

using wire_codec::decode;
using wire_codec::encode;

// The encoder under the name page streaming calls it by.
inline core::Value wire_codec_encode(const core::Value& chunk_data) { return wire_codec::encode(chunk_data); }

}  // namespace palvar::render
