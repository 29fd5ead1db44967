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
// Printed text that comes this close together leaves as one "output" event.
constexpr auto PRINT_BATCH_DELAY = std::chrono::milliseconds(30);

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

// What a run printed: at most `cap` bytes in all (CappedText, then one note). The part not shown
// yet is held until it is shown; the whole of it is kept for the reply of a run that succeeds.
class PrintedText {
  public:
    explicit PrintedText(std::size_t cap) : capped_(cap) {}

    void add(std::string_view text) {
        const CappedText::Kept kept = capped_.keep(text);
        if (kept.text.empty() && !kept.reached_cap) return;
        if (pending_.empty()) since_ = Clock::now();
        for (std::string* kept_in : {&pending_, &whole_}) {
            kept_in->append(kept.text);
            if (kept.reached_cap) *kept_in += "\n" + std::string(OUTPUT_TRUNCATED) + "\n";
        }
    }
    bool empty() const { return pending_.empty(); }
    // When the oldest text held was added.
    Clock::time_point since() const { return since_; }
    // The part not shown yet, now being shown.
    std::string take() { return std::exchange(pending_, std::string()); }
    // All of it, shown or not.
    std::string take_whole() {
        pending_.clear();
        return std::exchange(whole_, std::string());
    }

  private:
    CappedText capped_;
    std::string pending_;
    std::string whole_;
    Clock::time_point since_;
};

// The driver's result as the run's outcome; `memory` is the run's memory, told when the code ran
// out of it.
PythonRunResult finished_run(const core::Value& result, rlim_t memory) {
    PythonRunResult run;
    const std::string outcome = core::str(result.get("outcome"));
    run.error = core::str(result.get("error", ""));
    run.outcome = outcome == "ok"             ? RunOutcome::Ok
                  : outcome == "name_error"   ? RunOutcome::NameError
                  : outcome == "syntax_error" ? RunOutcome::SyntaxError
                                              : RunOutcome::Error;
    if (outcome == "out_of_memory") run.error = out_of_memory_text(memory);
    return run;
}

// The outcome of a run that left no result: stopped by its watch (time limit, connection
// closed), ended by the server for a message it refused, or its process ended before answering.
// Stopped for time by the CPU clock, as by the wall clock: a timeout. A run that reached its
// memory limit says so, even when the process the kernel ended was not the driver.
PythonRunResult unfinished_run(std::optional<RunOutcome> stopped, const std::string& refused, int status,
                               EndCause cause, rlim_t memory) {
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
        run.error = out_of_memory_text(memory);
    else
        run.error = "The run ended without a result (" + describe_wait_status(status) + ")";
    return run;
}

// One Python run: its process, the server's side of its channel (the driver's messages, line by
// line) and what it printed on its way to the browser.
class PythonRun {
  public:
    PythonRun(const TerminalService& service, asio::any_io_executor executor, InputPort port,
              std::function<bool()> still_wanted)
        : options_(service.options()),
          executor_(executor),
          port_(std::move(port)),
          child_(service.python_spawn_options(run_token())),
          in_(executor, child_.release_stdin()),
          out_(executor, child_.release_stdout()),
          pidfd_(executor, child_.release_pidfd()),
          errors_(std::make_shared<Drain>(executor, child_.release_stderr(), KEPT_ERROR_OUTPUT)),
          // No line of the channel may be longer than what a run's whole output may hold.
          line_cap_(options_.output_cap),
          printed_(options_.output_cap),
          pause_(executor),
          watch_(executor, Clock::now() + options_.run_limit, std::move(still_wanted), [this](RunOutcome) {
              child_.kill_group();
              if (input_wait_) input_wait_->cancel();
          }) {
        errors_->start();
        out_.non_blocking(true);
    }

    // Hands the code to the driver.
    host::Task<void> hand_over(const std::string& code, bool trusted) {
        const std::string setup =
            json_line(core::Value::dict({{"code", code},
                                         {"trusted", trusted},
                                         {"output_cap", static_cast<std::int64_t>(options_.output_cap)},
                                         {"line_cap", static_cast<std::int64_t>(line_cap_)},
                                         {"truncated_note", std::string(OUTPUT_TRUNCATED)}}));
        co_await asio::async_write(in_, asio::buffer(setup), use_tuple);
    }

    // Takes the driver's messages until its channel ends, the server stops listening or the run
    // is stopped.
    host::Task<void> converse() {
        std::string line;
        // Each co_await a statement of its own: GCC 12 evaluates one on the right of && or || even
        // where the left side has decided.
        while (!watch_->stopped()) {
            if (!co_await next_line(line)) break;
            if (!co_await take(line)) break;
        }
    }

    // Ends what is left of the run and answers its outcome; what it printed is shown before.
    host::Task<PythonRunResult> finish() {
        // The driver ends itself after its result; anything else is ended here.
        if (!result_ || watch_->stopped() || !refused_.empty()) child_.kill_group();
        const int status = co_await wait_for_exit(child_, pidfd_);
        child_.kill_group();
        if (watch_->stopped() == RunOutcome::Timeout) co_await read_after_stop();
        co_await errors_->wait();

        PythonRunResult run = outcome(status);
        // A run that answers with success carries all it printed in the reply, the part shown
        // while it ran included; any other shows the rest of it before its answer (nothing goes
        // to a closed connection).
        if (run.outcome == RunOutcome::Ok || !port_.output)
            run.output = printed_.take_whole();
        else if (run.outcome != RunOutcome::Cancelled)
            co_await show_printed();
        co_return run;
    }

  private:
    host::Task<void> show_printed() {
        if (port_.output && !printed_.empty()) co_await port_.output(printed_.take());
    }

    // The driver's next line into `line`; false when there is none (the channel ended, or its
    // line was too long). Printed text leaves once it has waited PRINT_BATCH_DELAY: what follows
    // it that closely goes out with it.
    host::Task<bool> next_line(std::string& line) {
        while (true) {
            const bool showing = port_.output && !printed_.empty();
            if (showing && Clock::now() >= printed_.since() + PRINT_BATCH_DELAY) co_await show_printed();
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                co_return true;
            }
            if (showing && !printed_.empty()) {
                pause_.expires_at(printed_.since() + PRINT_BATCH_DELAY);
                co_await pause_.async_wait(use_tuple);
                read_available();
                continue;
            }
            auto [error, length] =
                co_await asio::async_read_until(out_, asio::dynamic_buffer(buffer_, line_cap_), '\n', use_tuple);
            (void)length;
            if (error) {
                if (error == asio::error::not_found) refused_ = message_too_large(line_cap_);
                co_return false;
            }
        }
    }

    // What the driver has written by now, without waiting (up to a line's cap in all).
    void read_available() {
        std::array<char, 4096> chunk{};
        while (buffer_.size() < line_cap_) {
            boost::system::error_code error;
            const std::size_t got =
                out_.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), line_cap_ - buffer_.size())), error);
            buffer_.append(chunk.data(), got);
            if (error) return;
        }
    }

    // Takes one message of the driver; false when the server stops listening to the run.
    host::Task<bool> take(const std::string& line) {
        core::Value message;
        try {
            message = core::from_json(line, core::JsonLimits{line_cap_, CHANNEL_DEPTH});
        } catch (const std::exception& unreadable) {
            refused_ = message_unreadable(core::error_message(unreadable));
            co_return false;
        }
        const core::Value type = message.is_dict() ? message.get("type") : core::Value();
        if (core::equals(type, core::Value("result"))) {
            // The driver's own is the first: processes the code forked share its channel.
            if (!result_) result_ = message;
            co_return true;
        }
        if (result_) co_return false;
        if (core::equals(type, core::Value("output"))) {
            const core::Value text = message.get("text");
            if (!text.is_str()) {
                refused_ = message_unreadable("its printed text is not text");
                co_return false;
            }
            printed_.add(text.as_str());
            co_return true;
        }
        InputRequest request{message.is_dict() ? message.get("fields") : core::Value(),
                             core::str(message.get("prompt_repr", "''")),
                             core::str(message.get("type_repr", "'text'"))};
        if (!core::equals(type, core::Value("input")) || !request.fields.is_dict()) {
            refused_ = message_unreadable("not a message of the run's driver");
            co_return false;
        }
        co_return co_await ask(std::move(request));
    }

    // Asks the browser the code's question and hands the driver the answer (or why there is none);
    // false when the run was stopped meanwhile or the driver has gone.
    host::Task<bool> ask(InputRequest request) {
        // What was printed before the question is shown before it.
        co_await show_printed();
        std::shared_ptr<halcor::PendingInputSlot> slot = port_.arm();
        const std::string failure = co_await port_.send(request);
        core::Value answer;
        if (!failure.empty()) {
            answer = core::Value::dict({{"failed", failure}});
        } else {
            co_await wait_for_answer(*slot);
            watch_->check();
            if (watch_->stopped()) co_return false;
            const std::optional<core::Value> value = slot->answer();
            if (port_.waited) port_.waited(value.has_value());
            if (value)
                answer = core::Value::dict({{"value", *value}});
            else
                answer = core::Value::dict({{"timeout", true}});
        }
        const std::string reply = json_line(answer);
        auto [error, written] = co_await asio::async_write(in_, asio::buffer(reply), use_tuple);
        (void)written;
        co_return !error;
    }

    // Waits until `slot` is filled, the input time limit passes or the run is stopped.
    host::Task<void> wait_for_answer(halcor::PendingInputSlot& slot) {
        auto wait = std::make_shared<asio::steady_timer>(executor_);
        wait->expires_at(std::min(Clock::now() + options_.input_limit, watch_->deadline()));
        const bool answered_already = slot.on_fill([weak = std::weak_ptr(wait), executor = executor_] {
            // The slot may outlive the run (its table is the connection's): no timer is kept.
            asio::post(executor, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
        });
        if (answered_already) co_return;
        input_wait_ = wait;
        co_await wait->async_wait(use_tuple);
        input_wait_.reset();
    }

    // What the run wrote before the wall clock stopped it, still in the buffer and the pipe: its
    // printed text is shown too. The pipe ends once every process of the run has gone.
    host::Task<void> read_after_stop() {
        std::array<char, 4096> chunk{};
        while (buffer_.size() < 2 * line_cap_) {
            auto [error, got] = co_await out_.async_read_some(asio::buffer(chunk), use_tuple);
            buffer_.append(chunk.data(), got);
            if (error) break;
        }
        for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, end + 1)) {
            core::Value message;
            try {
                message = core::from_json(std::string_view(buffer_).substr(0, end + 1),
                                          core::JsonLimits{line_cap_, CHANNEL_DEPTH});
            } catch (const std::exception&) {
                continue;
            }
            if (!message.is_dict() || !core::equals(message.get("type"), core::Value("output"))) continue;
            if (const core::Value text = message.get("text"); text.is_str()) printed_.add(text.as_str());
        }
    }

    // The run's memory, as its out-of-memory reply tells it: the limit its processes had.
    rlim_t memory() const { return child_.memory_limit(); }

    PythonRunResult outcome(int status) {
        const EndCause cause = child_.end_cause(status);
        if (result_ && !watch_->stopped() && refused_.empty() && cause != EndCause::MemoryLimit) {
            printed_.add(core::str(result_->get("output", "")));
            return finished_run(*result_, memory());
        }
        return unfinished_run(watch_->stopped(), refused_, status, cause, memory());
    }

    const TerminalOptions& options_;
    asio::any_io_executor executor_;
    InputPort port_;
    ChildProcess child_;
    Stream in_;
    Stream out_;
    Stream pidfd_;
    std::shared_ptr<Drain> errors_;
    std::size_t line_cap_;
    PrintedText printed_;
    asio::steady_timer pause_;
    std::string buffer_;
    std::optional<core::Value> result_;
    std::string refused_;  // why the server stopped listening to the run
    // The question being waited for, woken when the run is stopped.
    std::shared_ptr<asio::steady_timer> input_wait_;
    WatchedRun watch_;
};

}  // namespace

CappedText::Kept CappedText::keep(std::string_view text) {
    if (truncated_) return {};
    Kept kept{text};
    if (total_ + text.size() > cap_) {
        kept.text = core::utf8_prefix(text, cap_ - total_);
        truncated_ = kept.reached_cap = true;
    }
    total_ += kept.text.size();
    return kept;
}

host::Task<PythonRunResult> run_python(const TerminalService& service, std::string code, bool trusted, InputPort port,
                                       std::function<bool()> still_wanted) {
    PythonRun run(service, co_await asio::this_coro::executor, std::move(port), std::move(still_wanted));
    co_await run.hand_over(code, trusted);
    co_await run.converse();
    co_return co_await run.finish();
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
    if (out->truncated) run.output += "\n" + std::string(OUTPUT_TRUNCATED);
    run.error_output = err->text;
    if (err->truncated) run.error_output += "\n" + std::string(OUTPUT_TRUNCATED);
    co_return run;
}

}  // namespace palvar::sandbox
