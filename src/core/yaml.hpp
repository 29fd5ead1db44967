#pragma once
// YAML to core::Value (yaml-cpp), resolving plain scalars by the YAML core schema:
// null, true/false, integers (decimal, 0o, 0x) and floats (including .inf and .nan) become
// those kinds; quoted scalars and everything else are texts. Mapping keys may be any of these.
// Input that is too large, nested too deeply or expands to too many nodes or too much text (alias
// bombs: the text an alias repeats counts each time) is refused with a core::ValueError, as is
// malformed YAML. On a thread that works for a run with a budget (run_budget.hpp) the conversion
// checks the run's stop at each node.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace core {

struct YamlLimits {
    std::size_t max_bytes = 8 * 1024 * 1024;
    std::size_t max_depth = 128;
    std::size_t max_nodes = 1'000'000;
    // The bytes of all scalars (keys and values) together, each alias expansion counted.
    std::size_t max_text_bytes = 64 * 1024 * 1024;
};

// The first document of `text` (none for an empty document).
Value from_yaml(std::string_view text, const YamlLimits& limits = {});
// Reads and parses a file; errors name the file.
Value load_yaml_file(const std::string& path, const YamlLimits& limits = {});

}  // namespace core
