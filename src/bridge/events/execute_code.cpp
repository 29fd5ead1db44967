// ClientEvents::handle_execute_code: the in-browser terminal's requests.
//
// A request {"requestId", "content": a fenced block ("```python\n...\n```")} runs when the
// server's terminal is on (VTERMINAL_MODE, and runs can be isolated here) and the connection's
// user is signed in, one run per connection at a time, at most the server's cap at once and at
// most a user's share of it (TerminalService::owner_share) for one user:
//   python  the code runs in an isolated process (see host/sandbox/terminal_service.hpp); its
//           input() and v.display.read_* calls go to the browser as "request_input" events and
//           come back through handle_input_response; what it prints goes out as "output" events
//           while it runs (batched: writes close together make one event), always before the
//           question that follows it and before the reply, whatever the outcome; a successful
//           reply's "output" holds all the printed text (within the output cap), the part sent
//           as events included, as the reply of a Python run always has
//   bash    only in the trusted mode, with the server started with --allow-trusted-terminal and a
//           user holding the permission "vterminal.trusted": /bin/sh -c in its own process group;
//           a refusal names what is missing (the mode, the start-up flag or the permission)
//   vui     a page file, run on a temporary framework instance of its own in the terminal mode
//           (see host/sandbox/vui_run.hpp): its output streams to the browser as "output" events,
//           its questions go out as "request_input" and their answers are echoed; the request's
//           "title" names its file. The reply carries no "output" (the output went out live, or
//           as "output" events before the reply when no live one could be sent)
// Every request ends with one "execute_code_response" and one audit log line (user, language,
// size, outcome; never the code).

#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "bridge/events/interaction_events.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/sandbox/terminal_policy.hpp"
#include "host/sandbox/terminal_runs.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "host/sandbox/vui_run.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::interaction_events {

namespace {

namespace pc = host::palvar_constants;
namespace sb = palvar::sandbox;
using core::Value;

constexpr std::string_view EVENT_RESPONSE = "execute_code_response";
constexpr std::string_view LOG = "[ClientEvents]";

void fail(Value& response, std::string_view error) {
    response.set("success", false);
    response.set("error", std::string(error));
}

// Sends `text`; answers why it could not go (empty when it went).
host::Task<std::string> send_or_why_not(host::Connection& ws, std::string text) {
    std::string failure;
    try {
        co_await ws.send(std::move(text));
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    co_return failure;
}

// The "output" event of a run: printed text as the panel shows it.
std::string output_event(const Value& request_id, std::string content) {
    return core::to_json(
        Value::dict({{"event", "output"}, {"requestId", request_id}, {"content", std::move(content)}}));
}

// The "request_input" event of a run: its fifteen keys in their order.
host::Task<std::string> send_input_request(core::Logger& logger, host::Connection& ws, Value request_id,
                                           sb::InputRequest request) {
    const std::string log(LOG);
    logger.info("%s \U0001F535 sandbox_input() called with prompt: %s, type: %s", log,
                core::logged_text(request.prompt_repr), core::logged_text(request.type_repr));
    const Value& fields = request.fields;
    logger.info("%s \U0001F535 Sending request_input event to frontend... (inputType=%s, isPassword=%s)", log,
                core::logged_text(core::str(fields.get("inputType"))), fields.get("isPassword"));
    Value event = Value::dict({{"event", "request_input"}, {"requestId", request_id}});
    for (const char* key : {"prompt", "inputType", "required", "isPassword", "defaultValue", "isReadonly", "isDisabled",
                            "placeholder", "datalist", "min", "max", "step", "multiple"}) {
        event.set(key, fields.get(key));
    }
    const std::string failure = co_await send_or_why_not(ws, core::to_json(event));
    if (!failure.empty()) {
        logger.error("%s \u274C Failed to send request_input: %s", log, failure);
        co_return failure;
    }
    logger.info("%s \u2705 request_input event sent successfully", log);
    logger.info("%s \U0001F535 Waiting for input_response from frontend...", log);
    co_return std::string();
}

// The input slots of one run: each question gets a fresh slot under the request's id (only an
// answer given after it was asked counts). When the run ends, the slot it registered last goes,
// and nothing else: a refused request under the same id never touches a run's slot.
class RunInputSlots {
  public:
    RunInputSlots(ClientEvents& self, host::Connection& ws, std::string key)
        : self_(self), ws_(ws), key_(std::move(key)) {}
    ~RunInputSlots() {
        if (last_ && self_._pending_inputs->find(key_) == last_) self_.remove_input_slot(key_);
    }
    RunInputSlots(const RunInputSlots&) = delete;
    RunInputSlots& operator=(const RunInputSlots&) = delete;

    std::shared_ptr<halcor::PendingInputSlot> arm() { return last_ = self_.register_input_slot(ws_, key_); }

  private:
    ClientEvents& self_;
    host::Connection& ws_;
    std::string key_;
    std::shared_ptr<halcor::PendingInputSlot> last_;
};

// How a run reaches the browser: its questions ("request_input", answered through `slots`), the
// log lines of each wait, and what it printed ("output" events of the request).
sb::InputPort input_port(core::Logger& logger, host::Connection& ws, const Value& request_id, RunInputSlots& slots) {
    const std::string log(LOG);
    sb::InputPort port;
    port.arm = [&slots] { return slots.arm(); };
    port.send = [&logger, &ws, request_id](const sb::InputRequest& request) {
        return send_input_request(logger, ws, request_id, request);
    };
    port.waited = [&logger, log](bool answered) {
        if (answered)
            logger.info(log + " \u2705 Input received");
        else
            logger.error(log + " \u274C Input timeout - no response received");
    };
    port.output = [&ws, request_id](std::string text) -> host::Task<void> {
        try {
            co_await ws.send(output_event(request_id, std::move(text)));
        } catch (const std::exception&) {
            // A connection that is going: the run's watch ends the run.
        }
    };
    return port;
}

// What a page file's run needs: the connection's user, the app's instance, the server's limits,
// and the ways to the browser.
sb::VuiRunSetup page_run_setup(ClientEvents& self, host::Connection& ws, const Value& request_id,
                               const std::string& content, bool trusted, RunInputSlots& slots) {
    core::Logger& logger = *self.logger;
    const sb::TerminalOptions& options = self.palvar.terminal->options();
    sb::VuiRunSetup setup;
    setup.request_id = core::str(request_id);
    setup.content = content;
    setup.trusted = trusted;
    setup.folder_root = options.vui_folder_root;
    setup.run_limit = options.run_limit;
    setup.input_limit = options.input_limit;
    setup.output_cap = options.output_cap;
    setup.memory_limit = options.vui_memory_bytes;
    setup.logger = &logger;
    {
        halcor::Halcor& instance = *self.halcor;
        setup.app_dir = instance.app_dir();
        setup.app = instance.config().app();
        setup.schema_loader = instance.shared_loader();
        setup.app_database = instance.database_path();
        setup.login_gate = instance.auth()->login_gate();
        auto guard = instance.lock();
        setup.auth = core::deep_copy(instance.session().get("vAuth"));
    }
    setup.port = input_port(logger, ws, request_id, slots);
    setup.send_output = [&ws, request_id](std::string line) -> host::Task<void> {
        co_await ws.send(output_event(request_id, std::move(line)));
    };
    setup.still_wanted = [&ws] { return ws.is_open(); };
    return setup;
}

// A page's output when nothing of it went out while it ran: one "output" event a line, blank
// lines left out. Answers why it could not go ("" when it went), and logs it.
host::Task<std::string> send_captured_lines(core::Logger& logger, host::Connection& ws, const Value& request_id,
                                            const std::string& captured) {
    std::string failure;
    try {
        std::size_t start = 0;
        while (start <= captured.size()) {
            std::size_t end = captured.find('\n', start);
            if (end == std::string::npos) end = captured.size();
            std::string line = captured.substr(start, end - start);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
            start = end + 1;
            if (line.empty()) continue;
            co_await ws.send(output_event(request_id, std::move(line)));
        }
    } catch (const std::exception& error) {
        failure = core::error_message(error);
        logger.error(core::exc_info, std::string(LOG) + " vUI execution error: " + failure);
    }
    co_return failure;
}

// The reply of a page run that ended (fills `response`, sets `cancelled` when the connection
// closed during the run); answers the audit outcome.
host::Task<std::string> reply_to_page_run(core::Logger& logger, host::Connection& ws, const Value& request_id,
                                          const std::string& title, const sb::VuiRunResult& run, Value& response,
                                          bool& cancelled) {
    switch (run.outcome) {
        case sb::RunOutcome::Timeout:
            logger.error("[vTerminal] \u23F1\uFE0F vUI execution timeout: " + core::logged_text(title) +
                         " | requestId=" + core::logged_text(core::str(request_id)));
            fail(response, sb::REPLY_VUI_TIMEOUT);
            co_return "timeout";
        case sb::RunOutcome::Cancelled:
            cancelled = true;
            co_return "cancelled (connection closed)";
        case sb::RunOutcome::Ok:
            break;
        default:
            fail(response, std::string(sb::REPLY_VUI_ERROR) + run.error);
            co_return "run error";
    }
    // Nothing went out while the page ran: its output now, line by line.
    if (!run.stream_ok) {
        const std::string failure = co_await send_captured_lines(logger, ws, request_id, run.captured);
        if (!failure.empty()) {
            fail(response, std::string(sb::REPLY_VUI_ERROR) + failure);
            co_return "failed";
        }
    }
    response.set("success", true);
    co_return "ok";
}

// A page file's run (```vui): answers the audit outcome, fills `response`, and sets `cancelled`
// when the connection closed during the run (nothing is sent then).
host::Task<std::string> run_page(ClientEvents& self, host::Connection& ws, const Value& data, const Value& request_id,
                                 const std::string& content, bool trusted, RunInputSlots& slots, Value& response,
                                 bool& cancelled) {
    const std::string log(LOG);
    core::Logger& logger = *self.logger;
    const Value title = data.is_dict() ? data.get("title", std::string(sb::DEFAULT_TERMINAL_TITLE))
                                       : Value(std::string(sb::DEFAULT_TERMINAL_TITLE));
    if (content.size() > sb::MAX_PAGE_FILE_BYTES) {
        fail(response, std::string(sb::REPLY_VUI_ERROR) + sb::page_too_large_text(content.size()));
        co_return "refused (page file too large)";
    }
    sb::VuiRunSetup setup = page_run_setup(self, ws, request_id, content, trusted, slots);
    sb::VuiRunResult run;
    std::string failure;
    try {
        if (!title.is_str()) throw core::TypeError("The terminal title is " + core::type_name(title) + ", not str");
        setup.title = title.as_str();
        run = co_await sb::run_vui(std::move(setup));
    } catch (const std::exception& error) {
        failure = core::error_message(error);
        logger.error(core::exc_info, log + " vUI execution error: " + failure);
    }
    if (!failure.empty()) {
        fail(response, std::string(sb::REPLY_VUI_ERROR) + failure);
        co_return "failed";
    }
    co_return co_await reply_to_page_run(logger, ws, request_id, title.as_str(), run, response, cancelled);
}

// The terminal mode, read anew for each request; without isolation on this server it is disabled.
std::string terminal_mode(ClientEvents& self) {
    sb::TerminalService* terminal = self.palvar.terminal;
    if (terminal == nullptr || !terminal->isolation_available() || self.halcor == nullptr)
        return std::string(sb::VTERMINAL_MODE_DISABLED);
    Value configured;
    try {
        configured = self.halcor->config().get_environment(std::string(sb::VTERMINAL_SETTING),
                                                           Value(sb::VTERMINAL_DEFAULT_MODE));
    } catch (const std::exception&) {
        // No configuration: the default mode.
    }
    return sb::resolve_terminal_mode(configured, self.logger);
}

// Why a request does not run: its reply's error and the audit line's outcome.
struct Refusal {
    std::string error;
    std::string outcome;
};

// What a request may do before it runs: its user must be signed in, no other run of the
// connection may be in progress, its fence must be closed, its language must be one the terminal
// runs, and a shell command needs the trusted mode, the start-up flag and the user's permission.
// `trusted` tells whether the run gets the trusted mode's powers.
std::optional<Refusal> check_request(ClientEvents& self, const std::string& mode, const sb::FencedCode& fenced,
                                     bool& trusted) {
    const std::string& language = fenced.language;
    auto* auth = self.halcor != nullptr ? self.halcor->auth() : nullptr;
    if (auth == nullptr || !auth->is_authenticated())
        return Refusal{std::string(sb::REPLY_SIGN_IN), "refused (not signed in)"};
    if (self._terminal_run_active) return Refusal{std::string(sb::REPLY_BUSY), "refused (a run in progress)"};
    if (fenced.unclosed) return Refusal{std::string(sb::REPLY_UNCLOSED_FENCE), "refused (no closing fence)"};
    if (language != "python" && language != "bash" && language != "vui")
        return Refusal{std::string(sb::REPLY_UNSUPPORTED) + language, "refused (unsupported language)"};
    const bool trusted_mode = mode == sb::VTERMINAL_MODE_TRUSTED;
    const bool flag = self.palvar.terminal->options().allow_trusted;
    const bool permitted = auth->has_permission(Value(sb::VTERMINAL_TRUSTED_PERMISSION));
    trusted = trusted_mode && flag && permitted;
    if (language == "bash" && !trusted) {
        const std::string_view why = !trusted_mode ? sb::REPLY_BASH_BLOCKED
                                     : !flag       ? sb::REPLY_BASH_NEEDS_FLAG
                                                   : sb::REPLY_BASH_NEEDS_PERMISSION;
        return Refusal{std::string(why), "refused (shell not allowed)"};
    }
    return std::nullopt;
}

// A Python run: answers the audit outcome and fills `response`. What the code prints goes out as
// "output" events while it runs; a successful reply carries all of it.
host::Task<std::string> run_python_code(ClientEvents& self, host::Connection& ws, const Value& request_id,
                                        const std::string& code, bool trusted, RunInputSlots& slots, Value& response,
                                        bool& cancelled) {
    sb::InputPort port = input_port(*self.logger, ws, request_id, slots);
    const sb::PythonRunResult run =
        co_await sb::run_python(*self.palvar.terminal, code, trusted, port, [&ws] { return ws.is_open(); });
    switch (run.outcome) {
        case sb::RunOutcome::Ok:
            response.set("success", true);
            response.set("output", run.output);
            co_return "ok";
        case sb::RunOutcome::NameError:
            fail(response, sb::sandbox_error_text(run.error));
            co_return "sandbox error";
        case sb::RunOutcome::SyntaxError:
            fail(response, sb::syntax_error_text(run.error));
            co_return "syntax error";
        case sb::RunOutcome::Error:
            fail(response, sb::execution_error_text(run.error));
            co_return "execution error";
        case sb::RunOutcome::Timeout:
            fail(response, sb::REPLY_TIMEOUT);
            co_return "timeout";
        case sb::RunOutcome::Cancelled:
            break;
    }
    cancelled = true;
    co_return "cancelled (connection closed)";
}

// A shell command (trusted runs only): answers the audit outcome and fills `response`.
host::Task<std::string> run_shell_command(ClientEvents& self, host::Connection& ws, const std::string& command,
                                          Value& response, bool& cancelled) {
    std::string failure;
    sb::ShellRunResult run;
    try {
        run = co_await sb::run_shell(*self.palvar.terminal, command, [&ws] { return ws.is_open(); });
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (!failure.empty()) {
        fail(response, "Bash error: " + failure);
        co_return "shell error";
    }
    if (run.cancelled) {
        cancelled = true;
        co_return "cancelled (connection closed)";
    }
    if (run.timed_out) {
        fail(response, sb::REPLY_BASH_TIMEOUT);
        co_return "timeout";
    }
    std::string output = run.output;
    if (!run.error_output.empty()) {
        if (!output.empty()) output += "\n";
        output += run.error_output;
    }
    if (run.exit_code == 0) {
        response.set("success", true);
        response.set("output", output);
        co_return "ok";
    }
    fail(response, output.empty() ? "Exit code " + std::to_string(run.exit_code) : output);
    co_return "exit code " + std::to_string(run.exit_code);
}

// Sends the request's reply, or logs why it could not go.
host::Task<void> send_reply(core::Logger& logger, host::Connection& ws, const Value& response) {
    const std::string log(LOG);
    const std::string failure = co_await send_or_why_not(ws, core::to_json(response));
    if (!failure.empty()) {
        logger.error("%s execute_code response not sent: %s", log, failure);
        co_return;
    }
    logger.info("%s \u2705 execute_code response sent: success=%s", log, response.get("success"));
}

}  // namespace

host::Task<void> ClientEvents::handle_execute_code(host::Connection& ws, core::Value data) {
    const std::string log(LOG);
    const Value request_id = data.is_dict() ? data.get(std::string(pc::MSG_KEY_REQUEST_ID)) : Value();
    const Value content_value = data.is_dict() ? data.get("content", "") : Value("");
    if (!content_value.is_str())
        throw core::TypeError("The terminal request's content is " + core::type_name(content_value) + ", not str");
    const std::string& content = content_value.as_str();
    const std::string id_text = core::logged_text(core::str(request_id));
    const std::string mode = terminal_mode(*this);

    std::string user;
    if (halcor != nullptr && halcor->auth() != nullptr) user = halcor->auth()->username();
    auto audit = [&](std::string_view language, std::string_view outcome) {
        logger->info("[vTerminal] audit | user=%s | language=%s | size=%s | outcome=%s",
                     user.empty() ? std::string(pc::ANONYMOUS_USER_ID) : user, core::logged_text(language),
                     content.size(), outcome);
    };

    Value response = Value::dict({{"event", std::string(EVENT_RESPONSE)}, {"requestId", request_id}});
    if (mode == sb::VTERMINAL_MODE_DISABLED) {
        logger->warning("%s execute_code rejected \u2014 VTERMINAL_MODE=disabled | requestId=%s", log, id_text);
        fail(response, sb::REPLY_DISABLED);
        audit("-", "refused (disabled)");
        co_await ws.send(core::to_json(response));
        co_return;
    }
    logger->info("%s \U0001F5A5\uFE0F execute_code: mode=%s, requestId=%s", log, mode, id_text);
    const sb::FencedCode fenced = sb::parse_code_fence(content);
    logger->info("%s \U0001F5A5\uFE0F execute_code: lang=%s, requestId=%s", log, core::logged_text(fenced.language),
                 id_text);

    bool trusted = false;
    std::string outcome;
    bool cancelled = false;
    sb::TerminalService::Ticket ticket;
    if (std::optional<Refusal> refusal = check_request(*this, mode, fenced, trusted)) {
        fail(response, refusal->error);
        outcome = refusal->outcome;
    } else if (!(ticket = palvar.terminal->try_start_run(host::work_owner_of(auth, ws).owner))) {
        // One user holds at most a share of the server's runs: say which limit was reached.
        const bool share = ticket.refused_by() == sb::TerminalService::RunLimit::Owner;
        fail(response,
             share ? sb::user_share_full_text(palvar.terminal->owner_share()) : std::string(sb::REPLY_SERVER_BUSY));
        outcome = share ? "refused (user's share of runs)" : "refused (server busy)";
    } else {
        _terminal_run_active = true;
        struct Active {
            bool& flag;
            ~Active() { flag = false; }
        } active{_terminal_run_active};
        RunInputSlots slots(*this, ws, core::str(request_id));
        try {
            if (fenced.language == "vui")
                outcome =
                    co_await run_page(*this, ws, data, request_id, fenced.content, trusted, slots, response, cancelled);
            else if (fenced.language == "python")
                outcome = co_await run_python_code(*this, ws, request_id, fenced.content, trusted, slots, response,
                                                   cancelled);
            else
                outcome = co_await run_shell_command(*this, ws, fenced.content, response, cancelled);
        } catch (const std::exception& error) {
            const std::string message = core::error_message(error);
            logger->error("%s execute_code error: %s", log, message);
            fail(response, message);
            outcome = "failed";
        }
    }
    audit(fenced.language, outcome);
    if (!cancelled) co_await send_reply(*logger, ws, response);
}

}  // namespace palvar::interaction_events
