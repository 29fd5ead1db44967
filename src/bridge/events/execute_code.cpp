// ClientEvents::handle_execute_code: the in-browser terminal's requests.
//
// A request {"requestId", "content": a fenced block ("```python\n...\n```")} runs when the
// server's terminal is on (VTERMINAL_MODE, and runs can be isolated here) and the connection's
// user is signed in, one run per connection at a time and at most the server's cap at once:
//   python  the code runs in an isolated process (see host/sandbox/terminal_service.hpp); its
//           input() and v.display.read_* calls go to the browser as "request_input" events and
//           come back through handle_input_response; what it prints comes back in the reply
//   bash    only in the trusted mode, with the server started with --allow-trusted-terminal and a
//           user holding the permission "vterminal.trusted": /bin/sh -c in its own process group
//   vui     a page file, run on a temporary framework instance of its own in the terminal mode
//           (see host/sandbox/vui_run.hpp): its output streams to the browser as "output" events,
//           its questions go out as "request_input" and their answers are echoed; the request's
//           "title" names its file. The reply carries no "output" (the output went out live, or
//           as "output" events before the reply when no live one could be sent)
// Every request ends with one "execute_code_response" and one audit log line (user, language,
// size, outcome; never the code).

#include <cctype>
#include <memory>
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
#include "host/server/palvar_constants.hpp"

namespace palvar::interaction_events {

namespace {

namespace pc = host::palvar_constants;
namespace sb = palvar::sandbox;
using core::Value;

constexpr std::string_view EVENT_RESPONSE = "execute_code_response";
constexpr std::string_view LOG = "[ClientEvents]";
// A text from the browser quoted in a log line is cut at this length.
constexpr std::size_t LOGGED_TEXT = 200;

std::string logged(const std::string& text) {
    std::string shown = core::visible_text(text);
    if (shown.size() > LOGGED_TEXT) shown = shown.substr(0, LOGGED_TEXT) + "...";
    return shown;
}

void fail(Value& response, std::string_view error) {
    response.set("success", false);
    response.set("error", std::string(error));
}

// The "request_input" event of a run: its fifteen keys in their order.
host::Task<std::string> send_input_request(core::Logger& logger, host::Connection& ws, Value request_id,
                                           sb::InputRequest request) {
    const std::string log(LOG);
    logger.info("%s \U0001F535 sandbox_input() called with prompt: %s, type: %s", log, logged(request.prompt_repr),
                logged(request.type_repr));
    const Value& fields = request.fields;
    logger.info("%s \U0001F535 Sending request_input event to frontend... (inputType=%s, isPassword=%s)", log,
                logged(core::str(fields.get("inputType"))), fields.get("isPassword"));
    Value event = Value::dict({{"event", "request_input"}, {"requestId", request_id}});
    for (const char* key : {"prompt", "inputType", "required", "isPassword", "defaultValue", "isReadonly", "isDisabled",
                            "placeholder", "datalist", "min", "max", "step", "multiple"}) {
        event.set(key, fields.get(key));
    }
    std::string failure;
    try {
        co_await ws.send(core::to_json(event));
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (!failure.empty()) {
        logger.error("%s \u274C Failed to send request_input: %s", log, failure);
        co_return failure;
    }
    logger.info("%s \u2705 request_input event sent successfully", log);
    logger.info("%s \U0001F535 Waiting for input_response from frontend...", log);
    co_return std::string();
}

// A page file's run (```vui): answers the audit outcome, fills `response`, and sets `cancelled`
// when the connection closed during the run (nothing is sent then).
host::Task<std::string> run_page(ClientEvents& self, host::Connection& ws, const Value& data, const Value& request_id,
                                 const std::string& content, bool trusted, Value& response, bool& cancelled) {
    const std::string log(LOG);
    core::Logger& logger = *self.logger;
    const sb::TerminalOptions& options = self.palvar.terminal->options();
    const std::string slot_key = core::str(request_id);
    const std::string id_text = logged(slot_key);
    const Value title = data.is_dict() ? data.get("title", std::string(sb::DEFAULT_TERMINAL_TITLE))
                                       : Value(std::string(sb::DEFAULT_TERMINAL_TITLE));

    sb::VuiRunSetup setup;
    setup.request_id = slot_key;
    setup.content = content;
    setup.trusted = trusted;
    setup.folder_root = options.vui_folder_root;
    setup.run_limit = options.run_limit;
    setup.input_limit = options.input_limit;
    setup.output_cap = options.output_cap;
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
    // A fresh slot for each question: only an answer given after it was asked counts.
    setup.port.arm = [&self, &ws, slot_key] { return self.register_input_slot(ws, slot_key); };
    setup.port.send = [&logger, &ws, request_id](const sb::InputRequest& request) {
        return send_input_request(logger, ws, request_id, request);
    };
    setup.port.waited = [&logger, log](bool answered) {
        if (answered)
            logger.info(log + " \u2705 Input received");
        else
            logger.error(log + " \u274C Input timeout - no response received");
    };
    setup.send_output = [&ws, request_id](std::string line) -> host::Task<void> {
        std::string event =
            core::to_json(Value::dict({{"event", "output"}, {"requestId", request_id}, {"content", std::move(line)}}));
        co_await ws.send(std::move(event));
    };
    setup.still_wanted = [&ws] { return ws.is_open(); };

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
    switch (run.outcome) {
        case sb::RunOutcome::Timeout:
            logger.error("[vTerminal] \u23F1\uFE0F vUI execution timeout: " + logged(title.as_str()) +
                         " | requestId=" + id_text);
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
        try {
            std::size_t start = 0;
            while (start <= run.captured.size()) {
                std::size_t end = run.captured.find('\n', start);
                if (end == std::string::npos) end = run.captured.size();
                std::string line = run.captured.substr(start, end - start);
                while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
                start = end + 1;
                if (line.empty()) continue;
                std::string event =
                    core::to_json(Value::dict({{"event", "output"}, {"requestId", request_id}, {"content", line}}));
                co_await ws.send(std::move(event));
            }
        } catch (const std::exception& error) {
            failure = core::error_message(error);
            logger.error(core::exc_info, log + " vUI execution error: " + failure);
        }
        if (!failure.empty()) {
            fail(response, std::string(sb::REPLY_VUI_ERROR) + failure);
            co_return "failed";
        }
    }
    response.set("success", true);
    co_return "ok";
}

}  // namespace

host::Task<void> ClientEvents::handle_execute_code(host::Connection& ws, core::Value data) {
    const std::string log(LOG);
    const Value request_id = data.is_dict() ? data.get(std::string(pc::MSG_KEY_REQUEST_ID)) : Value();
    const Value content_value = data.is_dict() ? data.get("content", "") : Value("");
    if (!content_value.is_str())
        throw core::TypeError("The terminal request's content is " + core::type_name(content_value) + ", not str");
    const std::string& content = content_value.as_str();
    const std::string id_text = logged(core::str(request_id));

    // The mode is read anew for each request; without isolation on this server it is disabled.
    sb::TerminalService* terminal = palvar.terminal;
    std::string mode(sb::VTERMINAL_MODE_DISABLED);
    if (terminal != nullptr && terminal->isolation_available() && halcor != nullptr) {
        Value configured;
        try {
            configured =
                halcor->config().get_environment(std::string(sb::VTERMINAL_SETTING), Value(sb::VTERMINAL_DEFAULT_MODE));
        } catch (const std::exception&) {
            // No configuration: the default mode.
        }
        mode = sb::resolve_terminal_mode(configured, logger);
    }

    std::string user;
    bool signed_in = false;
    if (halcor != nullptr && halcor->auth() != nullptr) {
        signed_in = halcor->auth()->is_authenticated();
        user = halcor->auth()->username();
    }
    auto audit = [&](std::string_view language, std::string_view outcome) {
        logger->info("[vTerminal] audit | user=%s | language=%s | size=%s | outcome=%s",
                     user.empty() ? std::string(pc::ANONYMOUS_USER_ID) : user, logged(std::string(language)),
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
    logger->info("%s \U0001F5A5\uFE0F execute_code: lang=%s, requestId=%s", log, logged(fenced.language), id_text);

    const std::string slot_key = core::str(request_id);
    std::string outcome;
    bool cancelled = false;
    if (!signed_in) {
        fail(response, sb::REPLY_SIGN_IN);
        outcome = "refused (not signed in)";
    } else if (_terminal_run_active) {
        fail(response, sb::REPLY_BUSY);
        outcome = "refused (a run in progress)";
    } else if (fenced.language != "python" && fenced.language != "bash" && fenced.language != "vui") {
        fail(response, std::string(sb::REPLY_UNSUPPORTED) + fenced.language);
        outcome = "refused (unsupported language)";
    } else {
        // The trusted mode's powers need the start-up flag and the user's permission as well.
        const bool trusted = mode == sb::VTERMINAL_MODE_TRUSTED && terminal->options().allow_trusted &&
                             halcor->auth()->has_permission(Value(sb::VTERMINAL_TRUSTED_PERMISSION));
        sb::TerminalService::Ticket ticket;
        if (fenced.language == "bash" && !trusted) {
            fail(response, sb::REPLY_BASH_BLOCKED);
            outcome = "refused (shell not allowed)";
        } else if (!(ticket = terminal->try_start_run())) {
            fail(response, sb::REPLY_SERVER_BUSY);
            outcome = "refused (server busy)";
        }
        if (ticket) {
            _terminal_run_active = true;
            struct Active {
                bool& flag;
                ~Active() { flag = false; }
            } active{_terminal_run_active};
            std::function<bool()> still_wanted = [&ws] { return ws.is_open(); };
            try {
                if (fenced.language == "vui") {
                    outcome =
                        co_await run_page(*this, ws, data, request_id, fenced.content, trusted, response, cancelled);
                } else if (fenced.language == "python") {
                    sb::InputPort port;
                    // A fresh slot for each question: only an answer given after it was asked counts.
                    port.arm = [this, &ws, slot_key] { return register_input_slot(ws, slot_key); };
                    port.send = [this, &ws, request_id](const sb::InputRequest& request) {
                        return send_input_request(*logger, ws, request_id, request);
                    };
                    port.waited = [this, log](bool answered) {
                        if (answered)
                            logger->info("%s \u2705 Input received", log);
                        else
                            logger->error("%s \u274C Input timeout - no response received", log);
                    };
                    const sb::PythonRunResult run =
                        co_await sb::run_python(*terminal, fenced.content, trusted, port, still_wanted);
                    switch (run.outcome) {
                        case sb::RunOutcome::Ok:
                            response.set("success", true);
                            response.set("output", run.output);
                            outcome = "ok";
                            break;
                        case sb::RunOutcome::NameError:
                            fail(response, sb::sandbox_error_text(run.error));
                            outcome = "sandbox error";
                            break;
                        case sb::RunOutcome::SyntaxError:
                            fail(response, sb::syntax_error_text(run.error));
                            outcome = "syntax error";
                            break;
                        case sb::RunOutcome::Error:
                            fail(response, sb::execution_error_text(run.error));
                            outcome = "execution error";
                            break;
                        case sb::RunOutcome::Timeout:
                            fail(response, sb::REPLY_TIMEOUT);
                            outcome = "timeout";
                            break;
                        case sb::RunOutcome::Cancelled:
                            cancelled = true;
                            outcome = "cancelled (connection closed)";
                            break;
                    }
                } else {
                    std::string failure;
                    sb::ShellRunResult run;
                    try {
                        run = co_await sb::run_shell(*terminal, fenced.content, still_wanted);
                    } catch (const std::exception& error) {
                        failure = core::error_message(error);
                    }
                    if (!failure.empty()) {
                        fail(response, "Bash error: " + failure);
                        outcome = "shell error";
                    } else if (run.cancelled) {
                        cancelled = true;
                        outcome = "cancelled (connection closed)";
                    } else if (run.timed_out) {
                        fail(response, sb::REPLY_BASH_TIMEOUT);
                        outcome = "timeout";
                    } else {
                        std::string output = run.output;
                        if (!run.error_output.empty()) {
                            if (!output.empty()) output += "\n";
                            output += run.error_output;
                        }
                        if (run.exit_code == 0) {
                            response.set("success", true);
                            response.set("output", output);
                            outcome = "ok";
                        } else {
                            fail(response, output.empty() ? "Exit code " + std::to_string(run.exit_code) : output);
                            outcome = "exit code " + std::to_string(run.exit_code);
                        }
                    }
                }
            } catch (const std::exception& error) {
                const std::string message = core::error_message(error);
                logger->error("%s execute_code error: %s", log, message);
                fail(response, message);
                outcome = "failed";
            }
        }
    }
    remove_input_slot(slot_key);
    audit(fenced.language, outcome);
    if (cancelled) co_return;
    co_await ws.send(core::to_json(response));
    logger->info("%s \u2705 execute_code response sent: success=%s", log, response.get("success"));
}

}  // namespace palvar::interaction_events
