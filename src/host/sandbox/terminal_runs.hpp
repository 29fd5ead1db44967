#pragma once
// terminal_runs: one Python run and one trusted shell run of the in-browser terminal, each a
// process of its own (see terminal_service.hpp), driven from the connection's event loop through
// non-blocking pipes: no thread waits for a run, and a run's input request suspends nothing but
// the run's own coroutine.
//
// What a Python run prints reaches the browser while it runs (InputPort::output), before each
// question it asks and before its answer, whatever the outcome, and a run that succeeds answers
// all of it again (the part shown before included); in all at most the output cap,
// and no message of the run's driver may be longer than that cap. The driver writes each printed
// line through as it is printed; the server joins what comes within a few milliseconds into one
// "output" event, and when it stops a run it still reads what the run had written before.
//
// A run ends at its time limit (the whole process group is killed, and every process in the run's
// cgroup, where runs have one; the time waiting for the browser counts) and as soon as
// `still_wanted` answers false (the connection has closed): it is checked every 100 ms. No
// process of a run outlives it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class PendingInputSlot;
}

namespace palvar::sandbox {

class TerminalService;

// What the code asked for: the fields of a "request_input" event after "event" and "requestId"
// ("prompt" cleaned, "inputType", ..., "multiple"), and the representations for the log.
struct InputRequest {
    core::Value fields;
    std::string prompt_repr;
    std::string type_repr;
};

// The line that follows a run's output once it reached the output cap (a Python run's, a shell
// command's, a page file's).
inline constexpr std::string_view OUTPUT_TRUNCATED = "[output truncated]";

// The cap on what a run prints: of the texts given to keep(), at most `cap` bytes in all are
// kept, the one that reaches the cap cut between two characters; nothing after it. Not
// thread-safe.
class CappedText {
  public:
    explicit CappedText(std::size_t cap) : cap_(cap) {}
    struct Kept {
        std::string_view text;     // the part of the text that is kept
        bool reached_cap = false;  // this text reached the cap: OUTPUT_TRUNCATED follows it
    };
    Kept keep(std::string_view text);
    bool truncated() const { return truncated_; }

  private:
    std::size_t cap_;
    std::size_t total_ = 0;
    bool truncated_ = false;
};

// How a run reaches the browser.
struct InputPort {
    // Shows text the run printed (one "output" event's content: one or more writes, joined, as
    // printed; never fails). Empty: all the printed text comes back in the run's result.
    std::function<host::Task<void>(std::string text)> output;
    // Puts a fresh slot in place for the next answer and hands it over (before the request goes
    // out, so that no answer can come before its slot).
    std::function<std::shared_ptr<halcor::PendingInputSlot>()> arm;
    // Sends the "request_input" event; answers the failure's text, or "" when it went out.
    std::function<host::Task<std::string>(const InputRequest& request)> send;
    // Told how each wait ended: true for an answer, false for the input time limit. May be empty.
    std::function<void(bool answered)> waited;
};

enum class RunOutcome {
    Ok,           // the code ended (output holds what it printed)
    NameError,    // error: the interpreter's text
    SyntaxError,  // error: the interpreter's text
    Error,        // error: the exception's text (the run ended without a result: a description;
                  // out of memory, by whichever limit: out_of_memory_text())
    Timeout,      // the run's time limit passed
    Cancelled,    // still_wanted answered false
};

struct PythonRunResult {
    RunOutcome outcome = RunOutcome::Error;
    // For Ok all the printed text, of which port.output showed a first part while the run went
    // on; else nothing (port.output showed it all). Without a port.output: all of it, whatever the
    // outcome.
    std::string output;
    std::string error;
};

// Runs `code` (trusted: any module may be imported). Throws core::RuntimeError when the process
// cannot be started.
host::Task<PythonRunResult> run_python(const TerminalService& service, std::string code, bool trusted, InputPort port,
                                       std::function<bool()> still_wanted);

struct ShellRunResult {
    bool timed_out = false;
    bool cancelled = false;
    int exit_code = 0;   // minus the signal when a signal ended it
    std::string output;  // standard output, then standard error (each capped)
    std::string error_output;
};

// Runs `command` through the system shell with standard input from /dev/null. Throws
// core::RuntimeError when the shell cannot be started.
host::Task<ShellRunResult> run_shell(const TerminalService& service, std::string command,
                                     std::function<bool()> still_wanted);

}  // namespace palvar::sandbox
