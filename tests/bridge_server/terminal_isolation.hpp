#pragma once
// Whether the terminal can isolate its runs on this machine (bubblewrap), asked once per test
// program, and the skip of a test that needs it (a failure where isolation is required:
// support/isolation.hpp).

#include "core/logger.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "support/isolation.hpp"

namespace palvar::testing {

inline bool terminal_isolation_available() {
    static const bool available = [] {
        core::RecordingLogger logger;
        return sandbox::TerminalService(logger, core::Value("sandboxed"), sandbox::TerminalOptions{})
            .isolation_available();
    }();
    return available;
}

}  // namespace palvar::testing

#define REQUIRE_ISOLATION()                                 \
    if (!::palvar::testing::terminal_isolation_available()) \
    PALVAR_SKIP_WITHOUT_ISOLATION() << "bubblewrap cannot isolate on this machine"
