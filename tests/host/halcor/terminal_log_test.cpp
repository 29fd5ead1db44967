// The log of a terminal run: warnings on the terminal, no second copy of what the page shows,
// every line in the log file.
#include "host/halcor/terminal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.hpp"

namespace {

using core::LogLevel;

TEST(TerminalLog, TheTerminalGetsWarningsButNoRepeatOfWhatThePageShowsAndTheFileGetsAll) {
    core::RecordingLogger screen;
    core::RecordingLogger file;
    file.set_level(LogLevel::Info);
    // The screen is asked for Warning and above, while the file logger set to Info receives the
    // lines as well.
    halcor::TerminalLog log(screen, LogLevel::Warning, &file);
    log.info("[vWizard] Starting %s", "Root");
    log.warning("[Page check] %s", "UI/ui.main.yaml, block Root, step Hello: unknown key 'iff'");
    log.error(core::exc_info, "Error for key '%s': %s", "Odd", "Unknown step word 'vFoo'");
    log.error("[ERROR] Error in vWizard, rolling back transaction for $%s: %s", "notes", "title: required");
    log.warning("[RBAC] Access denied for '%s': %s", "Reports", "Permission required: reports.read");
    log.warning("[vWizard] Block-level RBAC denied access");
    log.warning("[Walker] No block named '%s' in %s", "Nowhere", "@.UI.ui.main");
    log.error("[RBAC] Configuration error in %s: %s; access denied", "Root", "require_rol");
    // Of the seven warnings and errors only these two reach the screen; the info line, the step
    // error, the rollback error, the access-denied warnings and the missing-block warning are left
    // off it, in line with the header's point that the page already shows them.
    EXPECT_EQ(screen.texts(), (std::vector<std::string>{
                                  "[Page check] UI/ui.main.yaml, block Root, step Hello: unknown key 'iff'",
                                  "[RBAC] Configuration error in Root: require_rol; access denied",
                              }));
    // All eight calls, the info line included, reach the file, and front() shows the format
    // arguments filled in.
    EXPECT_EQ(file.texts().size(), 8u);
    EXPECT_EQ(file.texts().front(), "[vWizard] Starting Root");
}

TEST(TerminalLog, AskedForInfoTheTerminalGetsEveryLine) {
    core::RecordingLogger screen;
    // Asked for Info with no file, the screen holds nothing back: an error text like the one kept
    // off it above is shown here.
    halcor::TerminalLog log(screen, LogLevel::Info);
    log.debug("not asked for");
    log.info("[vWizard] Starting Root");
    log.error("Error for key 'Odd': Unknown step word 'vFoo'");
    EXPECT_EQ(screen.texts(),
              (std::vector<std::string>{"[vWizard] Starting Root", "Error for key 'Odd': Unknown step word 'vFoo'"}));
    // Debug lies below the asked-for Info level, so is_enabled_for refuses it, which is also why
    // the debug line never reached the screen.
    EXPECT_FALSE(log.is_enabled_for(LogLevel::Debug));
}

}  // namespace
