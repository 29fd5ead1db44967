#include "host/sandbox/vui_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/spark_instance.hpp"
#include "workflow/host_api/execution_mode.hpp"

namespace palvar::sandbox {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Value;

constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(100);
// How long a question's "request_input" may take to leave.
constexpr auto INPUT_SEND_LIMIT = std::chrono::seconds(5);
// How long the end of a run waits for its last output events to leave.
constexpr auto OUTPUT_DRAIN_LIMIT = std::chrono::seconds(2);
// A text from the browser quoted in a log line is cut at this length.
constexpr std::size_t LOGGED_TEXT = 200;

std::atomic<std::size_t> runs_in_progress{0};

std::string logged(const std::string& text) {
    std::string shown = core::visible_text(text);
    if (shown.size() > LOGGED_TEXT) shown = shown.substr(0, LOGGED_TEXT) + "...";
    return shown;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The prompt without its terminal colour and erase sequences (ESC "[" digits and ";" then "m"
// or "K"); other escape sequences stay.
std::string without_colour(const std::string& prompt) {
    std::string out;
    std::size_t i = 0;
    while (i < prompt.size()) {
        if (prompt[i] == '\x1b' && i + 1 < prompt.size() && prompt[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < prompt.size() && ((prompt[j] >= '0' && prompt[j] <= '9') || prompt[j] == ';')) ++j;
            if (j < prompt.size() && (prompt[j] == 'm' || prompt[j] == 'K')) {
                i = j + 1;
                continue;
            }
        }
        out += prompt[i++];
    }
    return out;
}

// Text cut at most at `size` bytes, on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t size) {
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

// The lines of the instance, in the server's log, marked with the run's request id.
class RunLogger : public core::Logger {
  public:
    RunLogger(core::Logger& target, const std::string& request_id)
        : core::Logger(target.level()), target_(target), mark_("[vTerminal run " + request_id + "] ") {}
    void write(core::LogLevel level, std::string_view text, std::string_view trace) override {
        target_.write(level, mark_ + std::string(text), trace);
    }

  private:
    core::Logger& target_;
    std::string mark_;
};

// How a run is stopped from outside its fiber: the reason, the instance's shutdown flag, and
// what wakes the question being waited for.
class RunControl {
  public:
    void stop(RunOutcome why) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = why;
            if (shutdown_ != nullptr) *shutdown_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }
    std::optional<RunOutcome> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // The instance's flag while it lives (null: it is gone).
    void attach(std::atomic<bool>* shutdown) {
        std::lock_guard lock(mutex_);
        shutdown_ = shutdown;
        if (shutdown_ != nullptr && stopped_) *shutdown_ = true;
    }
    // False when the run is stopped already (nothing to wait for).
    bool set_wake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        wake_ = std::move(wake);
        return true;
    }
    void clear_wake() {
        std::lock_guard lock(mutex_);
        wake_ = nullptr;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<RunOutcome> stopped_;
    std::atomic<bool>* shutdown_ = nullptr;
    std::function<void()> wake_;
};

// The stop conditions of a run, checked every 100 ms by a timer on the connection's loop.
struct RunWatch : std::enable_shared_from_this<RunWatch> {
    RunWatch(asio::any_io_executor executor, std::shared_ptr<RunControl> run, Clock::time_point limit,
             std::function<bool()> wanted)
        : control(std::move(run)), deadline(limit), still_wanted(std::move(wanted)), timer(executor) {}

    void start() {
        timer.expires_after(WATCH_INTERVAL);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (error || self->finished) return;
            if (self->still_wanted && !self->still_wanted())
                self->control->stop(RunOutcome::Cancelled);
            else if (Clock::now() >= self->deadline)
                self->control->stop(RunOutcome::Timeout);
            if (!self->control->stopped()) self->start();
        });
    }
    void finish() {
        finished = true;
        timer.cancel();
    }

    std::shared_ptr<RunControl> control;
    Clock::time_point deadline;
    std::function<bool()> still_wanted;
    asio::steady_timer timer;
    bool finished = false;
};

// The output events a run has handed to the loop and not yet seen leave.
struct LiveSends {
    std::atomic<int> pending{0};
    // A send of the buffer's (not an echo) went out.
    std::atomic<bool> stream_ok{false};
};

}  // namespace

std::string safe_title(std::string_view title) {
    std::string safe;
    for (const char c : title) {
        const char kept = ascii_alnum(c) ? c : '_';
        if (kept == '_' && (safe.empty() || safe.back() == '_')) continue;
        safe += kept;
    }
    while (!safe.empty() && safe.back() == '_') safe.pop_back();
    return safe.empty() ? std::string(DEFAULT_TERMINAL_TITLE) : safe;
}

std::string swap_file_name(std::string_view safe) {
    return "vUI." + std::string(safe) + std::string(halcor::SPARK_FILE_EXTENSION);
}

core::Value make_vspark(std::string_view title, std::string_view safe, const fs::path& space) {
    return Value::dict({{"vState", "Production"},
                        {"title", "vTerminal: " + std::string(title)},
                        {"vScrap", "PROD"},
                        {"vMode", std::string(halcor::MODE_TERMINAL)},
                        {"vSpace", space.string()},
                        {"vVaFolder", "@"},
                        {"vVaFile", "vUI." + std::string(safe)},
                        {"vBlock", "vVaF"}});
}

InputRequest page_input_request(const std::string& prompt, const core::Value& metadata) {
    const Value meta = metadata.is_dict() ? metadata : Value::dict();
    const Value type = meta.get("type", "text");
    const Value datalist = meta.get("datalist");
    Value fields = Value::dict();
    fields.set("prompt", without_colour(prompt));
    fields.set("inputType", type);
    fields.set("required", meta.get("required", false));
    fields.set("isPassword", type.is_str() && type.as_str() == "password");
    const Value fallback = meta.get("default", "");
    fields.set("defaultValue", core::truthy(fallback) ? fallback : Value(""));
    fields.set("isReadonly", meta.get("readonly", false));
    fields.set("isDisabled", meta.get("disabled", false));
    const Value placeholder = meta.get("placeholder", "");
    fields.set("placeholder", core::truthy(placeholder) ? placeholder : Value(""));
    fields.set("datalist", datalist.is_list() && core::truthy(datalist) ? datalist : Value::list());
    fields.set("min", meta.get("min"));
    fields.set("max", meta.get("max"));
    fields.set("step", meta.get("step"));
    fields.set("multiple", core::truthy(meta.get("multiple", false)));
    return InputRequest{std::move(fields), core::repr(Value(prompt)), core::repr(type)};
}

StreamingOutput::StreamingOutput(std::function<void(std::string)> send, std::size_t cap)
    : send_(std::move(send)), cap_(cap) {}

std::size_t StreamingOutput::write(std::string_view content) {
    std::string_view kept = content;
    bool just_truncated = false;
    {
        std::lock_guard lock(mutex_);
        if (truncated_) return content.size();
        if (text_.size() + content.size() > cap_) {
            kept = cut_utf8(content, cap_ - text_.size());
            truncated_ = just_truncated = true;
        }
        text_.append(kept);
        if (just_truncated) text_ += "\n" + std::string(OUTPUT_TRUNCATED) + "\n";
    }
    std::string_view shown = kept;
    while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    if (!shown.empty()) send_(std::string(shown));
    if (just_truncated) send_(std::string(OUTPUT_TRUNCATED));
    return content.size();
}

std::string StreamingOutput::getvalue() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool StreamingOutput::truncated() const {
    std::lock_guard lock(mutex_);
    return truncated_;
}

std::streamsize StreamingOutput::xsputn(const char* text, std::streamsize count) {
    if (count <= 0) return 0;
    write(std::string_view(text, static_cast<std::size_t>(count)));
    return count;
}

StreamingOutput::int_type StreamingOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    write(std::string_view(&one, 1));
    return c;
}

RunFolder::RunFolder(const fs::path& root) {
    const fs::path base = root.empty() ? fs::temp_directory_path() : root;
    std::string pattern = (base / "palvar-vui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw core::RuntimeError("Cannot make the run's folder: " + std::string(std::strerror(errno)));
    path_ = pattern;
    ::chmod(path_.c_str(), 0700);
}

RunFolder::~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path RunFolder::write_file(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw core::RuntimeError("Cannot write the page file: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = errno;
            ::close(fd);
            throw core::RuntimeError("Cannot write the page file: " + std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    return file;
}

std::size_t vui_runs_in_progress() { return runs_in_progress.load(); }

host::Task<VuiRunResult> run_vui(VuiRunSetup setup) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    core::Logger& log = *setup.logger;
    const std::string title = logged(setup.title);
    const std::string id = logged(setup.request_id);

    // The page file, in a folder of the run's own: removed when this frame ends, however it ends.
    RunFolder folder(setup.folder_root);
    const std::string safe = safe_title(setup.title);
    folder.write_file(swap_file_name(safe), setup.content);
    const Value vspark = make_vspark(setup.title, safe, folder.path());

    const Clock::time_point deadline = Clock::now() + setup.run_limit;
    auto control = std::make_shared<RunControl>();
    auto watch = std::make_shared<RunWatch>(loop, control, deadline, setup.still_wanted);
    struct Finish {
        std::shared_ptr<RunWatch> watch;
        ~Finish() { watch->finish(); }
    } finish{watch};
    watch->start();

    // Output events leave from the loop, in the order they were handed over; the run does not
    // wait for them (a write may come while the display holds its own lock).
    auto live = std::make_shared<LiveSends>();
    std::function<void(std::string, bool)> post_output = [loop, live, send = setup.send_output](std::string content,
                                                                                                bool from_buffer) {
        ++live->pending;
        asio::post(loop, [loop, live, send, from_buffer, content = std::move(content)]() mutable {
            auto run = [send, content = std::move(content)]() -> host::Task<void> { co_await send(content); };
            asio::co_spawn(loop, std::move(run), [live, from_buffer](std::exception_ptr error) {
                if (!error && from_buffer) live->stream_ok = true;
                --live->pending;
            });
        });
    };

    VuiRunResult result;
    auto ask = [&setup, &control, &log, deadline](const InputRequest& request) -> Value {
        if (control->stopped()) throw core::RuntimeError("Input cancelled: the run was stopped");
        std::shared_ptr<halcor::PendingInputSlot> slot = setup.port.arm();
        std::string failure;
        try {
            host::call_on_loop([&]() -> host::Task<void> { failure = co_await setup.port.send(request); },
                               INPUT_SEND_LIMIT);
        } catch (const std::exception& error) {
            failure = core::error_message(error);
            log.error("[ClientEvents] \u274C Failed to send request_input: " + failure);
        }
        if (!failure.empty()) throw core::RuntimeError("Failed to send input request: " + failure);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto limit = std::clamp(left, std::chrono::milliseconds(0), setup.input_limit);
        const bool woken = host::fiber_wait(limit, [&slot, &control](std::function<void()> wake) {
            if (!control->set_wake(wake)) return true;
            return slot->on_fill(std::move(wake));
        });
        control->clear_wake();
        // The wait ran out with the run's own time: the run stops here, before the watch's next
        // look, so that no later step runs.
        if (!woken && limit < setup.input_limit) control->stop(RunOutcome::Timeout);
        if (control->stopped()) throw core::RuntimeError("Input cancelled: the run was stopped");
        const std::optional<Value> answer = slot->answer();
        if (setup.port.waited) setup.port.waited(answer.has_value());
        if (!answer) throw core::TimeoutError("Input timeout - no response received");
        return *answer;
    };

    auto body = [&setup, &vspark, &control, &post_output, &ask, &result, &log, &title, &id] {
        ++runs_in_progress;
        struct Count {
            ~Count() { --runs_in_progress; }
        } count;
        RunLogger instance_log(log, id);
        StreamingOutput buffer([&post_output](std::string content) { post_output(std::move(content), true); },
                               setup.output_cap);
        std::ostream out(&buffer);
        halcor::SparkOptions options;
        options.app_dir = setup.app_dir;
        options.app = setup.app;
        options.schema_loader = setup.schema_loader;
        options.database_path =
            setup.trusted ? setup.app_database : fs::path(std::string(halcor::data::IN_MEMORY_DATABASE));
        options.auth = setup.auth;
        options.login_gate = setup.login_gate;
        options.output = &out;
        options.logger = &instance_log;
        options.read_raw = [&ask, &post_output](const std::string& prompt, const Value& metadata) -> Value {
            const InputRequest request = page_input_request(prompt, metadata);
            const Value answer = ask(request);
            const bool quiet = core::truthy(metadata.get("readonly")) || core::truthy(metadata.get("disabled"));
            if (!quiet && core::truthy(answer)) {
                const bool password = core::truthy(request.fields.get("isPassword"));
                post_output(std::string(ECHO_PREFIX) + (password ? std::string(ECHO_MASK) : core::str(answer)), false);
            }
            return answer;
        };
        options.read_password = [&ask](const std::string& prompt) -> Value {
            return ask(page_input_request(prompt, Value::dict({{"type", "password"}})));
        };
        try {
            halcor::SparkInstance instance(vspark, std::move(options));
            control->attach(&instance.halcor()._shutdown_requested);
            struct Detach {
                RunControl& control;
                ~Detach() { control.attach(nullptr); }
            } detach{*control};
            log.info("[vTerminal] \U0001F680 vUI run start: " + title + " | requestId=" + id);
            instance.run();
            log.info("[vTerminal] \u2705 vUI run complete: " + title + " | requestId=" + id);
            result.outcome = RunOutcome::Ok;
        } catch (const std::exception& error) {
            result.error = core::error_message(error);
            log.error("[vTerminal] \u274C vUI run error: " + title + " | requestId=" + id + " | " + result.error);
            result.outcome = RunOutcome::Error;
        }
        result.captured = buffer.getvalue();
    };
    co_await host::run_in_fiber(body);

    // The last output events leave before the answer does.
    const Clock::time_point drained = Clock::now() + OUTPUT_DRAIN_LIMIT;
    asio::steady_timer pause(loop);
    while (live->pending.load() > 0 && Clock::now() < drained) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    result.stream_ok = live->stream_ok.load();
    if (const std::optional<RunOutcome> stopped = control->stopped()) {
        result.outcome = *stopped;
        result.error.clear();
    }
    co_return result;
}

}  // namespace palvar::sandbox
