// The engine's bridge-mode check reads the framework session's mode word where the session is
// (read_session_in_place), and decides as a read through vSession() decides, for every mode value.

#include <gtest/gtest.h>

#include "core/yaml.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/vwizard.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

TEST(EngineSession, TheModeReadInPlaceDecidesAsTheSessionHandleDoes) {
    struct Case {
        const char* name;
        core::Value mode;  // none: the session has no mode word
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"bridge", core::Value("vPalvar"), true}, {"terminal", core::Value("Kivel"), false},
        {"absent", core::Value(), false},         {"another word", core::Value("vpalvar"), false},
        {"not a text", core::Value(1), false},
    };
    TempApp app;
    ScriptedHalcor h(app.root());
    vWizard in_place(&*h);
    in_place.read_session_in_place(&h->session_ref());
    vWizard by_handle(&*h);
    const core::Value block = core::from_yaml("{a: 1}");
    for (const Case& c : cases) {
        {
            auto guard = h->lock();
            if (c.mode.is_none()) {
                h->session_ref().as_dict().erase(core::Value(SESSION_KEY_VMODE));
            } else {
                h->session_ref().set(core::Value(SESSION_KEY_VMODE), c.mode);
            }
        }
        const bool read_in_place = static_cast<bool>(in_place.execute_loop(block).object_as<vwizard::ChunkSequence>());
        const bool read_by_handle =
            static_cast<bool>(by_handle.execute_loop(block).object_as<vwizard::ChunkSequence>());
        EXPECT_EQ(read_in_place, c.chunked) << c.name;
        EXPECT_EQ(read_by_handle, c.chunked) << c.name;
    }
}

}  // namespace
}  // namespace halcor
