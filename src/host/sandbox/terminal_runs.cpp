#include "host/sandbox/terminal_runs.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/run_watch.hpp"
#include "host/sandbox/terminal_service.hpp"

namespace palvar::sandbox {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Stream = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What the server keeps of a stream it does not show (the driver's error output).
constexpr std::size_t KEPT_ERROR_OUTPUT = 4096;
// The line that follows a run's printed text once it reached the output cap.
constexpr std::string_view PRINTED_TRUNCATED = "[output truncated]";

std::string run_token() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string token = "vterm-";
    for (int i = 0; i < 16; ++i) token += "0123456789abcdef"[digit(random)];
    return token;
}

// Reads a stream to its end on the loop, keeping the first `cap` bytes.
struct Drain : std::enable_shared_from_this<Drain> {
    Drain(asio::any_io_executor executor, int fd, std::size_t limit)
        : stream(executor, fd), cap(limit), signal(executor, Clock::time_point::max()) {}

    void start() {
        stream.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t got) {
                                   self->take(got);
                                   if (error) {
                                       self->done = true;
                                       self->signal.cancel();
                                       return;
                                   }
                                   self->start();
                               });
    }
    void take(std::size_t got) {
        const std::size_t room = cap > text.size() ? cap - text.size() : 0;
        text.append(chunk.data(), std::min(room, got));
        if (got > room) truncated = true;
    }
    host::Task<void> wait() {
        if (!done) co_await signal.async_wait(use_tuple);
    }

    Stream stream;
    std::size_t cap;
    asio::steady_timer signal;
    std::array<char, 4096> chunk{};
    std::string text;
    bool truncated = false;
    bool done = false;
};

// Waits for the child to end (its pidfd becomes readable) and reaps it.
host::Task<int> wait_for_exit(ChildProcess& child, Stream& pidfd) {
    while (true) {
        if (auto status = child.try_reap()) co_return *status;
        auto [error] = co_await pidfd.async_wait(Stream::wait_read, use_tuple);
        if (error && error != asio::error::interrupted) co_return child.kill_and_reap();
    }
}

std::string json_line(const core::Value& message) { return core::to_json(message) + "\n"; }

// How deep a message of the driver may nest (an input request's fields a little less).
constexpr std::size_t CHANNEL_DEPTH = 16;

std::string message_too_large(std::size_t line_cap) {
    return "The run sent the server a message longer than the " + std::to_string(line_cap) +
           " bytes it accepts; the run was ended";
}

std::string message_unreadable(const std::string& why) {
    return "The run sent the server a message it could not read (" + why + "); the run was ended";
}

// What a run printed, on its way to the browser: at most `cap` bytes in all (cut between two
// characters, then one note), held until it is shown.
class PrintedText {
  public:
    explicit PrintedText(std::size_t cap) : cap_(cap) {}

    void add(std::string_view text) {
        if (truncated_ || text.empty()) return;
        if (total_ + text.size() > cap_) {
            text = core::utf8_prefix(text, cap_ - total_);
            truncated_ = true;
        }
        total_ += text.size();
        pending_.append(text);
        if (truncated_) pending_ += "\n" + std::string(PRINTED_TRUNCATED) + "\n";
    }
    bool empty() const { return pending_.empty(); }
    std::string take() { return std::exchange(pending_, std::string()); }

  private:
    std::size_t cap_;
    std::size_t total_ = 0;
    bool truncated_ = false;
    std::string pending_;
};

// The driver's result as the run's outcome.
PythonRunResult finished_run(const core::Value& result) {
    PythonRunResult run;
    const std::string outcome = core::str(result.get("outcome"));
    run.error = core::str(result.get("error", ""));
    run.outcome = outcome == "ok"             ? RunOutcome::Ok
                  : outcome == "name_error"   ? RunOutcome::NameError
                  : outcome == "syntax_error" ? RunOutcome::SyntaxError
                                              : RunOutcome::Error;
    return run;
}

// The outcome of a run that left no result: stopped by its watch (time limit, connection
// closed), ended by the server for a message it refused, or its process ended before answering.
// Stopped for time by the CPU clock, as by the wall clock: a timeout. A run that reached its
// memory limit says so, even when the process the kernel ended was not the driver.
PythonRunResult unfinished_run(std::optional<RunOutcome> stopped, const std::string& refused, int status,
                               EndCause cause, rlim_t memory_limit) {
    PythonRunResult run;
    if (stopped) {
        run.outcome = *stopped;
        return run;
    }
    if (refused.empty() && cause == EndCause::CpuLimit) {
        run.outcome = RunOutcome::Timeout;
        return run;
    }
    run.outcome = RunOutcome::Error;
    if (!refused.empty())
        run.error = refused;
    else if (cause == EndCause::MemoryLimit)
        run.error = out_of_memory_text(memory_limit);
    else
        run.error = "The run ended without a result (" + describe_wait_status(status) + ")";
    return run;
}

}  // namespace

host::Task<PythonRunResult> run_python(const TerminalService& service, std::string code, bool trusted, InputPort port,
                                       std::function<bool()> still_wanted) {
    const TerminalOptions& options = service.options();
    auto executor = co_await asio::this_coro::executor;
    ChildProcess child(service.python_spawn_options(run_token()));
    Stream in(executor, child.release_stdin());
    Stream out(executor, child.release_stdout());
    Stream pidfd(executor, child.release_pidfd());
    auto errors = std::make_shared<Drain>(executor, child.release_stderr(), KEPT_ERROR_OUTPUT);
    errors->start();
    // The question being waited for, woken when the run is stopped.
    std::shared_ptr<asio::steady_timer> input_wait;
    WatchedRun watch(executor, Clock::now() + options.run_limit, still_wanted, [&child, &input_wait](RunOutcome) {
        child.kill_group();
        if (input_wait) input_wait->cancel();
    });

    // No line of the channel may be longer than what a run's whole output may hold.
    const std::size_t line_cap = options.output_cap;
    const std::string setup =
        json_line(core::Value::dict({{"code", code},
                                     {"trusted", trusted},
                                     {"output_cap", static_cast<std::int64_t>(options.output_cap)},
                                     {"line_cap", static_cast<std::int64_t>(line_cap)}}));
    co_await asio::async_write(in, asio::buffer(setup), use_tuple);

    PrintedText printed(options.output_cap);
    // Printed text leaves once nothing more of it is waiting to be read: what the run wrote close
    // together goes out as one "output" event.
    auto show_printed = [&port, &printed]() -> host::Task<void> {
        if (port.output && !printed.empty()) co_await port.output(printed.take());
    };
    std::string buffer;
    std::optional<core::Value> result;
    std::string refused;  // why the server stopped listening to the run
    while (!watch->stopped()) {
        if (buffer.find('\n') == std::string::npos) co_await show_printed();
        auto [error, length] =
            co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, line_cap), '\n', use_tuple);
        if (error) {
            if (error == asio::error::not_found) refused = message_too_large(line_cap);
            break;
        }
        const std::string line = buffer.substr(0, length);
        buffer.erase(0, length);
        core::Value message;
        try {
            message = core::from_json(line, core::JsonLimits{line_cap, CHANNEL_DEPTH});
        } catch (const std::exception& unreadable) {
            refused = message_unreadable(core::error_message(unreadable));
            break;
        }
        const core::Value type = message.is_dict() ? message.get("type") : core::Value();
        if (core::equals(type, core::Value("result"))) {
            // The driver's own is the first: processes the code forked share its channel.
            if (!result) result = message;
            continue;
        }
        if (result) break;
        if (core::equals(type, core::Value("output"))) {
            const core::Value text = message.get("text");
            if (!text.is_str()) {
                refused = message_unreadable("its printed text is not text");
                break;
            }
            printed.add(text.as_str());
            continue;
        }
        InputRequest request{message.is_dict() ? message.get("fields") : core::Value(),
                             core::str(message.get("prompt_repr", "''")),
                             core::str(message.get("type_repr", "'text'"))};
        if (!core::equals(type, core::Value("input")) || !request.fields.is_dict()) {
            refused = message_unreadable("not a message of the run's driver");
            break;
        }
        // What was printed before the question is shown before it.
        co_await show_printed();
        std::shared_ptr<halcor::PendingInputSlot> slot = port.arm();
        const std::string failure = co_await port.send(request);
        core::Value answer;
        if (!failure.empty()) {
            answer = core::Value::dict({{"failed", failure}});
        } else {
            auto wait = std::make_shared<asio::steady_timer>(executor);
            wait->expires_at(std::min(Clock::now() + options.input_limit, watch->deadline()));
            const bool answered_already = slot->on_fill([weak = std::weak_ptr(wait), executor] {
                // The slot may outlive the run (its table is the connection's): no timer is kept.
                asio::post(executor, [weak] {
                    if (auto timer = weak.lock()) timer->cancel();
                });
            });
            if (!answered_already) {
                input_wait = wait;
                co_await wait->async_wait(use_tuple);
                input_wait.reset();
            }
            watch->check();
            if (watch->stopped()) break;
            const std::optional<core::Value> value = slot->answer();
            if (port.waited) port.waited(value.has_value());
            if (value)
                answer = core::Value::dict({{"value", *value}});
            else
                answer = core::Value::dict({{"timeout", true}});
        }
        const std::string reply = json_line(answer);
        auto [write_error, written] = co_await asio::async_write(in, asio::buffer(reply), use_tuple);
        (void)written;
        if (write_error) break;
    }
    // The driver ends itself after its result; anything else is ended here.
    if (!result || watch->stopped() || !refused.empty()) child.kill_group();
    const int status = co_await wait_for_exit(child, pidfd);
    child.kill_group();
    co_await errors->wait();

    PythonRunResult run;
    const EndCause cause = child.end_cause(status);
    if (result && !watch->stopped() && refused.empty() && cause != EndCause::MemoryLimit) {
        printed.add(core::str(result->get("output", "")));
        run = finished_run(*result);
    } else {
        run = unfinished_run(watch->stopped(), refused, status, cause, child.memory_limit());
    }
    // A run that answers with success carries its last printed text in the reply; any other
    // shows all it printed before its answer (nothing goes to a closed connection).
    if (run.outcome == RunOutcome::Ok || !port.output)
        run.output = printed.take();
    else if (run.outcome != RunOutcome::Cancelled)
        co_await show_printed();
    co_return run;
}

host::Task<ShellRunResult> run_shell(const TerminalService& service, std::string command,
                                     std::function<bool()> still_wanted) {
    const TerminalOptions& options = service.options();
    auto executor = co_await asio::this_coro::executor;
    ChildProcess child(service.shell_spawn_options(command));
    Stream pidfd(executor, child.release_pidfd());
    auto out = std::make_shared<Drain>(executor, child.release_stdout(), options.output_cap);
    auto err = std::make_shared<Drain>(executor, child.release_stderr(), options.output_cap);
    out->start();
    err->start();
    WatchedRun watch(executor, Clock::now() + options.run_limit, still_wanted,
                     [&child](RunOutcome) { child.kill_group(); });

    const int status = co_await wait_for_exit(child, pidfd);
    // What the shell left running in the background ends with it.
    child.kill_group();
    co_await out->wait();
    co_await err->wait();

    ShellRunResult run;
    run.timed_out = watch->stopped() == RunOutcome::Timeout;
    run.cancelled = watch->stopped() == RunOutcome::Cancelled;
    run.exit_code = exit_code_of(status);
    run.output = out->text;
    if (out->truncated) run.output += "\n[output truncated]";
    run.error_output = err->text;
    if (err->truncated) run.error_output += "\n[output truncated]";
    co_return run;
}

}  // namespace palvar::sandbox
