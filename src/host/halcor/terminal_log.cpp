#include "host/halcor/terminal_log.hpp"

#include <algorithm>

#include "workflow/workflow_constants.hpp"

namespace halcor {

namespace {

namespace wci = vwizard::workflow_constants::internal;

// The fixed start of a log format, up to its first argument.
constexpr std::string_view fixed_start(std::string_view format) { return format.substr(0, format.find("%s")); }

// The starts of the lines that report what the terminal page shows in its place: a failed step, a
// rolled-back transaction, a refused move of the walker, a failed data step or query, a denied
// step or block (an access rule that cannot be read is no denial of this kind: it is logged).
constexpr std::string_view PAGE_SHOWN[] = {
    fixed_start(wci::LOG_MSG_DISPATCH_ERROR), fixed_start(wci::LOG_TXN_ROLLBACK),        "[Walker] ", "[vData] ",
    fixed_start(wci::LOG_MSG_ACCESS_DENIED),  "[vWizard] Block-level RBAC denied access"};

}  // namespace

TerminalLog::TerminalLog(core::Logger& screen, core::LogLevel screen_level, core::Logger* file)
    : core::Logger(std::min(screen_level, file != nullptr ? file->level() : core::LogLevel::Off)),
      screen_(screen),
      screen_level_(screen_level),
      file_(file) {}

bool TerminalLog::page_shows(std::string_view text) {
    return std::any_of(std::begin(PAGE_SHOWN), std::end(PAGE_SHOWN),
                       [text](std::string_view start) { return text.starts_with(start); });
}

void TerminalLog::write(core::LogLevel level, std::string_view text, std::string_view trace) {
    if (file_ != nullptr && file_->is_enabled_for(level)) file_->write(level, text, trace);
    if (level < screen_level_) return;
    if (screen_level_ >= core::LogLevel::Warning && page_shows(text)) return;
    screen_.write(level, text, trace);
}

}  // namespace halcor
