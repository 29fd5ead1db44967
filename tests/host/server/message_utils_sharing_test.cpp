// The chunk helpers answer the chunk itself when they have nothing to change, and a new chunk
// (leaving the one they were given as it was) when they do.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::host {
namespace {

TEST(MessageUtilsSharingTest, UnwrappingCopiesOnlyAChunkThatHoldsWrappers) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    struct Case {
        const char* chunk;
        const char* unwrapped;
        bool same;
    };
    const Case cases[] = {
        {R"({"A":{"event":"text","content":"x"},"B":"plain"})", R"({"A":{"event":"text","content":"x"},"B":"plain"})",
         true},
        {R"({})", R"({})", true},
        // Two keys: no wrapper.
        {R"({"A":{"vDisplay":"x","if":1}})", R"({"A":{"vDisplay":"x","if":1}})", true},
        {R"({"A":{"vDisplay":{"event":"info","content":"i"}},"B":{"vDisplay":"t"},"C":1})",
         R"({"A":{"event":"info","content":"i"},"B":{"event":"text","content":"t"},"C":1})", false},
    };
    for (const Case& c : cases) {
        const core::Value chunk = core::from_json(c.chunk);
        const core::Value unwrapped = utils.unwrap_vdisplay_directives(chunk);
        EXPECT_EQ(core::to_json(unwrapped), c.unwrapped) << c.chunk;
        EXPECT_EQ(unwrapped.same(chunk), c.same) << c.chunk;
        EXPECT_EQ(core::to_json(chunk), core::to_json(core::from_json(c.chunk))) << c.chunk;
    }
}

}  // namespace
}  // namespace palvar::host
