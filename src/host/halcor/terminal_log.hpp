#pragma once
// TerminalLog: the log of a terminal run (`palvar run`), which shares the terminal with the page.
//
// The page already shows each failure where it happens (a step's "Dispatch error for" line with
// its reason, a rolled-back transaction, a refused jump or link, a failed data step, a denied
// step or block), so the log lines that report those same events would only show them twice. The terminal therefore
// gets:
//  - at the level "warning" or "error": the lines at that level and above, except the ones that
//    repeat a failure the page shows (page_shows());
//  - at "info" or "debug", asked for explicitly: every line at that level and above.
// A log file, when one is given, receives every line at its own level, repeats included (with
// the stack traces of failures at "debug"). Lines below "warning" thus go to the file or
// nowhere, unless the terminal is asked for them.

#include <memory>
#include <string_view>

#include "core/logger.hpp"

namespace halcor {

class TerminalLog : public core::Logger {
  public:
    // `screen` shows lines at `screen_level` and above (see above); `file`, when set, receives
    // lines at its own level. Neither is owned.
    TerminalLog(core::Logger& screen, core::LogLevel screen_level, core::Logger* file = nullptr);

    void write(core::LogLevel level, std::string_view text, std::string_view trace) override;

    // True when `text` reports a failure that the terminal page shows on its own.
    static bool page_shows(std::string_view text);

  private:
    core::Logger& screen_;
    core::LogLevel screen_level_;
    core::Logger* file_;
};

}  // namespace halcor
