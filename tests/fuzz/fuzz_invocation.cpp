// Fuzz target: the invocation parser. Any text parses into a name and literal arguments or is
// refused with a syntax error; nothing is evaluated.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "host/halcor/functions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const core::Value context =
        core::Value::dict({{"vHat", core::Value::list({"first", core::Value::dict({{"key", "v"}})})},
                           {"user", core::Value::dict({{"id", 7}, {"name", "Ann"}})},
                           {"n", 3}});
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const core::Value& with : {core::Value(), context}) {
        try {
            const halcor::Invocation call = halcor::parse_invocation(text, with);
            (void)call;
        } catch (const core::SyntaxError&) {
        }
    }
    return 0;
}
