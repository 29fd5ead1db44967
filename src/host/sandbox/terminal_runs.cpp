#include "host/sandbox/terminal_runs.hpp"

#include <algorithm>
#include <optional>
#include <random>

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
#include "host/halcor/halcor.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/terminal_service.hpp"

namespace palvar::sandbox {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Stream = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(100);
// What the server keeps of a stream it does not show (the driver's error output).
constexpr std::size_t KEPT_ERROR_OUTPUT = 4096;

std::string run_token() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string token = "vterm-";
    for (int i = 0; i < 16; ++i) token += "0123456789abcdef"[digit(random)];
    return token;
}

// A run's stop conditions, watched every 100 ms by a timer of its own: the time limit and
// whether the run is still wanted. Stopping kills the process group and wakes an input wait.
struct RunWatch : std::enable_shared_from_this<RunWatch> {
    RunWatch(asio::any_io_executor executor, ChildProcess& process, Clock::time_point limit,
             std::function<bool()> wanted)
        : child(&process), deadline(limit), still_wanted(std::move(wanted)), timer(executor) {}

    void start() {
        timer.expires_after(WATCH_INTERVAL);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (error || self->finished) return;
            self->check();
            if (!self->stopped) self->start();
        });
    }
    void check() {
        if (stopped) return;
        if (still_wanted && !still_wanted())
            stop(RunOutcome::Cancelled);
        else if (Clock::now() >= deadline)
            stop(RunOutcome::Timeout);
    }
    void stop(RunOutcome why) {
        stopped = why;
        if (child != nullptr) child->kill_group();
        if (input_wait) input_wait->cancel();
    }
    // The run is over: nothing more is watched, and the process is no longer touched.
    void finish() {
        finished = true;
        child = nullptr;
        timer.cancel();
    }

    ChildProcess* child;
    Clock::time_point deadline;
    std::function<bool()> still_wanted;
    asio::steady_timer timer;
    std::shared_ptr<asio::steady_timer> input_wait;
    std::optional<RunOutcome> stopped;
    bool finished = false;
};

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
    auto watch = std::make_shared<RunWatch>(executor, child, Clock::now() + options.run_limit, still_wanted);
    struct Finish {
        std::shared_ptr<RunWatch> watch;
        ~Finish() { watch->finish(); }
    } finish{watch};
    watch->start();

    const std::string setup = json_line(core::Value::dict(
        {{"code", code}, {"trusted", trusted}, {"output_cap", static_cast<std::int64_t>(options.output_cap)}}));
    co_await asio::async_write(in, asio::buffer(setup), use_tuple);

    // A line holds at most the capped output, escaped.
    const std::size_t max_line = options.output_cap * 6 + 64 * 1024;
    std::string buffer;
    std::optional<core::Value> result;
    while (!watch->stopped) {
        auto [error, length] =
            co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, max_line), '\n', use_tuple);
        if (error) break;
        const std::string line = buffer.substr(0, length);
        buffer.erase(0, length);
        core::Value message;
        try {
            message = core::from_json(line, core::JsonLimits{max_line, 16});
        } catch (const std::exception&) {
            break;  // not the driver speaking: the run has gone wrong
        }
        if (!message.is_dict()) break;
        const core::Value type = message.get("type");
        if (core::equals(type, core::Value("result"))) {
            // The driver's own is the first: processes the code forked share its channel.
            if (!result) result = message;
            continue;
        }
        if (!core::equals(type, core::Value("input")) || result) break;

        InputRequest request{message.get("fields"), core::str(message.get("prompt_repr", "''")),
                             core::str(message.get("type_repr", "'text'"))};
        if (!request.fields.is_dict()) break;
        std::shared_ptr<halcor::PendingInputSlot> slot = port.arm();
        const std::string failure = co_await port.send(request);
        core::Value answer;
        if (!failure.empty()) {
            answer = core::Value::dict({{"failed", failure}});
        } else {
            auto wait = std::make_shared<asio::steady_timer>(executor);
            wait->expires_at(std::min(Clock::now() + options.input_limit, watch->deadline));
            const bool answered_already = slot->on_fill([weak = std::weak_ptr(wait), executor] {
                // The slot may outlive the run (its table is the connection's): no timer is kept.
                asio::post(executor, [weak] {
                    if (auto timer = weak.lock()) timer->cancel();
                });
            });
            if (!answered_already) {
                watch->input_wait = wait;
                co_await wait->async_wait(use_tuple);
                watch->input_wait.reset();
            }
            watch->check();
            if (watch->stopped) break;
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
    if (!result || watch->stopped) child.kill_group();
    const int status = co_await wait_for_exit(child, pidfd);
    child.kill_group();
    co_await errors->wait();

    PythonRunResult run;
    if (watch->stopped) {
        run.outcome = *watch->stopped;
        co_return run;
    }
    // Stopped for time by the CPU clock, as by the wall clock: a timeout. A run that reached its
    // memory limit says so, even when the process the kernel ended was not the driver.
    const EndCause cause = child.end_cause(status);
    if (!result || cause == EndCause::MemoryLimit) {
        run.outcome = cause == EndCause::CpuLimit ? RunOutcome::Timeout : RunOutcome::Error;
        if (cause == EndCause::MemoryLimit)
            run.error = out_of_memory_text(child.memory_limit());
        else if (cause == EndCause::Ended)
            run.error = "The run ended without a result (" + describe_wait_status(status) + ")";
        co_return run;
    }
    const std::string outcome = core::str(result->get("outcome"));
    run.output = core::str(result->get("output", ""));
    run.error = core::str(result->get("error", ""));
    run.outcome = outcome == "ok"             ? RunOutcome::Ok
                  : outcome == "name_error"   ? RunOutcome::NameError
                  : outcome == "syntax_error" ? RunOutcome::SyntaxError
                                              : RunOutcome::Error;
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
    auto watch = std::make_shared<RunWatch>(executor, child, Clock::now() + options.run_limit, still_wanted);
    struct Finish {
        std::shared_ptr<RunWatch> watch;
        ~Finish() { watch->finish(); }
    } finish{watch};
    watch->start();

    const int status = co_await wait_for_exit(child, pidfd);
    // What the shell left running in the background ends with it.
    child.kill_group();
    co_await out->wait();
    co_await err->wait();

    ShellRunResult run;
    run.timed_out = watch->stopped == RunOutcome::Timeout;
    run.cancelled = watch->stopped == RunOutcome::Cancelled;
    run.exit_code = exit_code_of(status);
    run.output = out->text;
    if (out->truncated) run.output += "\n[output truncated]";
    run.error_output = err->text;
    if (err->truncated) run.error_output += "\n[output truncated]";
    co_return run;
}

}  // namespace palvar::sandbox
