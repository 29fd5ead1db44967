#include "host/sandbox/vui_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/run_memory.hpp"
#include "core/utf8.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/halcor.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/run_watch.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/spark_instance.hpp"
#include "workflow/host_api/execution_mode.hpp"

namespace palvar::sandbox {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Value;

// How long a question's "request_input" may take to leave.
constexpr auto INPUT_SEND_LIMIT = std::chrono::seconds(5);
// How long the end of a run waits for its last output events to leave.
constexpr auto OUTPUT_DRAIN_LIMIT = std::chrono::seconds(2);
// After an "output" event has left, what the run writes within this time leaves with the next one.
constexpr auto BATCH_WINDOW = std::chrono::milliseconds(20);
// The most text one "output" event gathers (a single longer write leaves alone).
constexpr std::size_t MAX_BATCH_BYTES = 64 * 1024;

std::atomic<std::size_t> runs_in_progress{0};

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

// How a run is stopped from outside its thread: the reason, the instance's shutdown flag, and the
// run's budget, whose stop ends the work in progress (a rendering, a wait) on the run's thread.
class RunControl {
  public:
    explicit RunControl(std::shared_ptr<core::RunBudget> budget) : budget_(std::move(budget)) {}

    void stop(RunOutcome why) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || finished_) return;
            stopped_ = why;
            if (shutdown_ != nullptr) *shutdown_ = true;
        }
        budget_->stop();
    }
    std::optional<RunOutcome> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // The run's steps are over: a stop that comes later changes nothing, so that a run ends one
    // way only. Answers the stop that came first, if one did.
    std::optional<RunOutcome> finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        return stopped_;
    }
    // The instance's flag while it lives (null: it is gone).
    void attach(std::atomic<bool>* shutdown) {
        std::lock_guard lock(mutex_);
        shutdown_ = shutdown;
        if (shutdown_ != nullptr && stopped_) *shutdown_ = true;
    }

  private:
    const std::shared_ptr<core::RunBudget> budget_;
    mutable std::mutex mutex_;
    std::optional<RunOutcome> stopped_;
    bool finished_ = false;
    std::atomic<bool>* shutdown_ = nullptr;
};

// A question handed to the loop: its slot and how its send went, once it has gone out.
struct QuestionSend {
    explicit QuestionSend(InputRequest r) : request(std::move(r)) {}
    const InputRequest request;
    std::mutex mutex;
    bool done = false;
    // The run stopped waiting for it: it never goes out.
    bool given_up = false;
    std::string failure;
    std::shared_ptr<halcor::PendingInputSlot> slot;
    std::function<void()> wake;
};

// What a run hands to its connection's loop: output and questions, sent in the order they were
// handed over. The run's thread never waits for its output: the loop sends what has gathered as
// one "output" event (lines joined by "\n"); when more was written while it went out, it lets
// BATCH_WINDOW pass so that what is written meanwhile leaves together, and so on until nothing
// is left. A question first sends the output before it, at once.
class Outbox : public std::enable_shared_from_this<Outbox> {
  public:
    Outbox(asio::any_io_executor loop, std::function<host::Task<void>(std::string)> send_output, InputPort port)
        : loop_(std::move(loop)), send_output_(std::move(send_output)), port_(std::move(port)) {}

    // From any thread: one write's text; `from_buffer` is false for an echo.
    void output(std::string content, bool from_buffer) { push(Item{std::move(content), from_buffer, nullptr}); }
    // From any thread: a question, sent after the output handed over before it.
    std::shared_ptr<QuestionSend> question(InputRequest request) {
        auto sent = std::make_shared<QuestionSend>(std::move(request));
        push(Item{{}, false, sent});
        return sent;
    }

    // On the loop: nothing is waiting to be sent, and nothing is being sent.
    bool idle() const {
        std::lock_guard lock(mutex_);
        return items_.empty() && !draining_;
    }
    // Whether output of the run's own (not an echo) went out.
    bool stream_ok() const { return stream_ok_.load(); }
    // On the loop: the request's connection is no longer the run's; whatever is left is dropped.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    struct Item {
        std::string text;
        bool from_buffer = false;
        std::shared_ptr<QuestionSend> question;
    };

    void push(Item item) {
        // Handing over to the loop cannot fail halfway: past the run's limit it takes from the grace.
        const core::RunMemoryGrace handing_over;
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            start = !std::exchange(draining_, true);
        }
        // Made and started on the loop itself.
        if (start) {
            asio::post(loop_, [self = shared_from_this()] {
                asio::co_spawn(self->loop_, drain(self), [](std::exception_ptr) {});
            });
        }
    }

    // On the loop, until nothing is left.
    static host::Task<void> drain(std::shared_ptr<Outbox> self) {
        asio::steady_timer pause(self->loop_);
        while (true) {
            std::string batch;
            bool from_buffer = false;
            std::shared_ptr<QuestionSend> question;
            bool closed = false;
            {
                std::lock_guard lock(self->mutex_);
                auto& items = self->items_;
                if (items.empty()) {
                    self->draining_ = false;
                    co_return;
                }
                closed = self->closed_;
                if (items.front().question) {
                    question = std::move(items.front().question);
                    items.pop_front();
                }
                while (!question && !items.empty() && !items.front().question &&
                       (batch.empty() || batch.size() + 1 + items.front().text.size() <= MAX_BATCH_BYTES)) {
                    if (!batch.empty()) batch += '\n';
                    batch += items.front().text;
                    from_buffer = from_buffer || items.front().from_buffer;
                    items.pop_front();
                }
            }
            if (question) {
                co_await self->ask(*question, closed);
                continue;
            }
            if (closed) continue;
            try {
                co_await self->send_output_(std::move(batch));
                if (from_buffer) self->stream_ok_ = true;
            } catch (const std::exception&) {
                // A send that fails (the connection has gone) loses its batch; the run goes on.
            }
            {
                std::lock_guard lock(self->mutex_);
                // Nothing more written meanwhile: the drain ends, and the next write starts another
                // at once (the last output of a run never waits). A question waits for nothing.
                if (self->items_.empty()) {
                    self->draining_ = false;
                    co_return;
                }
                if (self->items_.front().question) continue;
            }
            pause.expires_after(BATCH_WINDOW);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // On the loop: puts the question's slot in place and sends it, unless the run gave up on it.
    host::Task<void> ask(QuestionSend& question, bool closed) {
        {
            std::lock_guard lock(question.mutex);
            if (question.given_up) co_return;
        }
        std::string failure;
        std::shared_ptr<halcor::PendingInputSlot> slot;
        if (closed) {
            failure = "the request has ended";
        } else {
            try {
                slot = port_.arm();
                failure = co_await port_.send(question.request);
            } catch (const std::exception& error) {
                failure = core::error_message(error);
            }
        }
        std::function<void()> wake;
        {
            std::lock_guard lock(question.mutex);
            question.done = true;
            question.failure = std::move(failure);
            question.slot = std::move(slot);
            wake = std::move(question.wake);
        }
        if (wake) wake();
    }

    const asio::any_io_executor loop_;
    const std::function<host::Task<void>(std::string)> send_output_;
    const InputPort port_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool draining_ = false;
    bool closed_ = false;
    std::atomic<bool> stream_ok_{false};
};

// One run, shared by its thread and by the coroutine on the loop that awaits it.
struct RunState {
    VuiRunSetup setup;
    Value vspark;
    // The title and the request id as log lines quote them.
    std::string title;
    std::string id;
    // The page file's path and framework path, which an error shows as the page's own name.
    std::string page_file;
    std::string page_path;
    Clock::time_point deadline;
    // What the run may take (its memory, its time), and how it is stopped.
    std::shared_ptr<core::RunBudget> budget;
    std::shared_ptr<RunControl> control;
    std::shared_ptr<Outbox> outbox;
    VuiRunResult result;
    std::thread thread;
    // The end of the thread's work, and what it resumes then (the coroutine awaiting the run).
    std::mutex end_mutex;
    bool ended = false;
    std::optional<asio::any_completion_handler<void()>> on_end;
};

// The page runs started from one loop, each on a thread of its own (terminal runs are few: the
// server's cap, one per connection). A run is listed from its start until its answer, its thread
// joined and its folder removed: while a run is listed the server's stop waits for it. No thread
// outlives its loop: at the loop's end (its io_context's shutdown) each run still going is
// stopped and its thread joined, before anything it would hand to the loop is gone.
class RunThreads : public asio::execution_context::service {
  public:
    using key_type = RunThreads;
    static inline asio::execution_context::id id;

    explicit RunThreads(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Lists a run that starts (refused when the loop is ending); a run that starts once stop_all()
    // has been called is stopped from its start, so that none escapes a stop.
    void add(const std::shared_ptr<RunState>& run) {
        std::lock_guard lock(mutex_);
        if (stopping_) throw core::RuntimeError("The server is stopping");
        if (stopped_all_) run->control->stop(RunOutcome::Cancelled);
        runs_.push_back(run);
    }
    // The run has answered.
    void remove(const std::shared_ptr<RunState>& run) {
        std::lock_guard lock(mutex_);
        const auto it = std::find(runs_.begin(), runs_.end(), run);
        if (it != runs_.end()) runs_.erase(it);
    }
    // Starts `body` on the run's thread.
    void start(const std::shared_ptr<RunState>& run, std::function<void()> body) {
        std::lock_guard lock(mutex_);
        if (stopping_) throw core::RuntimeError("The server is stopping");
        run->thread = std::thread(std::move(body));
    }
    // The runs listed here.
    std::size_t running() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }
    // Stops every run still going, and every run that starts from now on; each ends the step it
    // is in.
    void stop_all() {
        std::lock_guard lock(mutex_);
        stopped_all_ = true;
        for (const auto& run : runs_) run->control->stop(RunOutcome::Cancelled);
    }
    // On the loop, once the run's thread has handed back its end: the thread is over.
    void join(const std::shared_ptr<RunState>& run) {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            thread.swap(run->thread);
        }
        if (thread.joinable()) thread.join();
    }

  private:
    void shutdown() override {
        std::vector<std::shared_ptr<RunState>> going;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            going = runs_;
        }
        for (const auto& run : going) run->control->stop(RunOutcome::Cancelled);
        for (const auto& run : going) join(run);
    }

    std::mutex mutex_;
    bool stopping_ = false;
    bool stopped_all_ = false;
    std::vector<std::shared_ptr<RunState>> runs_;
};

// A run listed on its loop and counted in the process while it lives.
class ListedRun {
  public:
    ListedRun(RunThreads& threads, std::shared_ptr<RunState> run) : threads_(threads), run_(std::move(run)) {
        threads_.add(run_);
        ++runs_in_progress;
    }
    ~ListedRun() {
        --runs_in_progress;
        threads_.remove(run_);
    }
    ListedRun(const ListedRun&) = delete;
    ListedRun& operator=(const ListedRun&) = delete;

  private:
    RunThreads& threads_;
    std::shared_ptr<RunState> run_;
};

// The page a failure names: the one its user pasted into the terminal.
constexpr std::string_view PASTED_PAGE = "the pasted page";

// `message` with the page file's path and framework path replaced by the page's name: what the
// browser sees of a failure names neither the server's folders nor the file the page became.
std::string page_named(std::string message, const RunState& run) {
    for (const std::string* internal : {&run.page_file, &run.page_path}) {
        if (internal->empty()) continue;
        for (std::size_t at = message.find(*internal); at != std::string::npos;
             at = message.find(*internal, at + PASTED_PAGE.size())) {
            message.replace(at, internal->size(), PASTED_PAGE);
        }
    }
    return message;
}

// The stopped run goes no further: thrown where it waits for the browser, as a terminal's run
// ends at the end of its input, past every step's error handling (the walk ends quietly).
[[noreturn]] void end_stopped_run() { throw halcor::InputClosed{}; }

// On the run's thread: asks the browser one question and waits for the answer.
Value ask_browser(RunState& run, const InputRequest& request) {
    RunControl& control = *run.control;
    const VuiRunSetup& setup = run.setup;
    if (control.stopped()) end_stopped_run();
    const std::shared_ptr<QuestionSend> question = run.outbox->question(request);
    // A wait on the run's thread also ends when the run is stopped (its budget wakes it).
    host::fiber_wait(INPUT_SEND_LIMIT, [&question](std::function<void()> wake) {
        std::lock_guard lock(question->mutex);
        if (question->done) return true;
        question->wake = std::move(wake);
        return false;
    });
    bool sent = false;
    std::string failure;
    std::shared_ptr<halcor::PendingInputSlot> slot;
    {
        std::lock_guard lock(question->mutex);
        question->wake = nullptr;
        sent = question->done;
        question->given_up = !sent;
        failure = question->failure;
        slot = question->slot;
    }
    if (control.stopped()) end_stopped_run();
    if (!sent || !slot) {
        // The send itself logs how it failed; these failures are the hand-off's.
        if (failure.empty()) failure = sent ? "no place for the answer" : "timed out after 5 s";
        setup.logger->error("[ClientEvents] \u274C Failed to send request_input: " + failure);
    }
    if (!failure.empty()) throw core::RuntimeError("Failed to send input request: " + failure);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - Clock::now());
    const auto limit = std::clamp(left, std::chrono::milliseconds(0), setup.input_limit);
    const bool woken =
        host::fiber_wait(limit, [&slot](std::function<void()> wake) { return slot->on_fill(std::move(wake)); });
    // The wait ran out with the run's own time: the run stops here, before the watch's next look,
    // so that no later step runs.
    if (!woken && limit < setup.input_limit) control.stop(RunOutcome::Timeout);
    if (control.stopped()) end_stopped_run();
    const std::optional<Value> answer = slot->answer();
    if (setup.port.waited) setup.port.waited(answer.has_value());
    if (!answer) throw core::TimeoutError("Input timeout - no response received");
    return *answer;
}

// On the run's thread: the page, from its instance's making to its end.
void run_the_page(RunState& run) {
    const VuiRunSetup& setup = run.setup;
    core::Logger& log = *setup.logger;
    Outbox& outbox = *run.outbox;
    RunLogger instance_log(log, run.id);
    StreamingOutput buffer([&outbox](std::string content) { outbox.output(std::move(content), true); },
                           setup.output_cap);
    std::ostream out(&buffer);
    halcor::SparkOptions options;
    options.app_dir = setup.app_dir;
    options.app = setup.app;
    options.schema_loader = setup.schema_loader;
    options.database_path =
        setup.trusted ? setup.app_database : fs::path(std::string(halcor::data::IN_MEMORY_DATABASE));
    options.auth = setup.auth;
    // A check waiting for its turn is left when the run stops (the wait wakes): nothing is shown of it.
    if (setup.login_gate) {
        options.login_gate = [&run](const std::string& username, std::function<bool()> check) {
            const halcor::LoginVerdict verdict = run.setup.login_gate(username, std::move(check));
            if (run.control->stopped()) end_stopped_run();
            return verdict;
        };
    }
    options.output = &out;
    options.logger = &instance_log;
    options.read_raw = [&run, &outbox](const std::string& prompt, const Value& metadata) -> Value {
        const InputRequest request = page_input_request(prompt, metadata);
        const Value answer = ask_browser(run, request);
        const bool quiet = core::truthy(metadata.get("readonly")) || core::truthy(metadata.get("disabled"));
        if (!quiet && core::truthy(answer)) {
            const bool password = core::truthy(request.fields.get("isPassword"));
            outbox.output(std::string(ECHO_PREFIX) + (password ? std::string(ECHO_MASK) : core::str(answer)), false);
        }
        return answer;
    };
    options.read_password = [&run](const std::string& prompt) -> Value {
        return ask_browser(run, page_input_request(prompt, Value::dict({{"type", "password"}})));
    };
    bool stopped_by_budget = false;
    std::exception_ptr failure;
    {
        // Everything the run does on this thread allocates from its memory, within its limit, and
        // ends at its stop.
        const core::RunBudgetScope budget(*run.budget);
        try {
            std::optional<halcor::SparkInstance> instance;
            // Gone before the instance, however the run ends: a stop never reaches a freed flag.
            struct Detach {
                RunControl& control;
                ~Detach() { control.attach(nullptr); }
            } detach{*run.control};
            instance.emplace(run.vspark, std::move(options));
            run.control->attach(&instance->halcor()._shutdown_requested);
            log.info("[vTerminal] \U0001F680 vUI run start: " + run.title + " | requestId=" + run.id);
            instance->run();
            // Its end (its database closed, its state dropped) cannot fail: past the limit it
            // takes from the grace.
            const core::RunMemoryGrace ending;
            run.control->attach(nullptr);
            instance.reset();
        } catch (const core::RunOutOfMemory&) {
            // The budget knows (below).
        } catch (const core::RunStopped&) {
            stopped_by_budget = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // What follows allocates from the ordinary heap again: the run's reply is made whatever its
    // memory holds.
    std::string error;
    if (run.budget->memory().refused()) {
        // An allocation was refused, wherever that was caught on the way out.
        error = out_of_memory_text(run.budget->memory_limit());
    } else if (stopped_by_budget) {
        // Stopped from outside, or its time is up before the watch has seen it.
        run.control->stop(RunOutcome::Timeout);
    } else if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& thrown) {
            error = page_named(core::error_message(thrown), run);
        } catch (...) {
            error = "The run ended with an unknown error";
        }
    }
    failure = nullptr;
    // A stopped run ends as stopped, whatever its steps did on the way out.
    const std::optional<RunOutcome> stopped = run.control->finish();
    if (stopped) {
        run.result.outcome = *stopped;
    } else if (!error.empty()) {
        log.error("[vTerminal] \u274C vUI run error: " + run.title + " | requestId=" + run.id + " | " + error);
        run.result.outcome = RunOutcome::Error;
        run.result.error = std::move(error);
    } else {
        log.info("[vTerminal] \u2705 vUI run complete: " + run.title + " | requestId=" + run.id);
        run.result.outcome = RunOutcome::Ok;
    }
    run.result.captured = buffer.getvalue();
}

// Runs the page on a thread of its own; the awaiting coroutine resumes on its loop once the
// thread is done with it.
host::Task<void> run_on_own_thread(std::shared_ptr<RunState> run) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    RunThreads& threads = asio::use_service<RunThreads>(asio::query(loop, asio::execution::context));
    threads.start(run, [run, guard = asio::make_work_guard(loop)]() mutable {
        try {
            run_the_page(*run);
        } catch (...) {
            // Nothing of a run may end the server; run_the_page keeps its own failures.
            run->result.outcome = RunOutcome::Error;
        }
        std::optional<asio::any_completion_handler<void()>> resume;
        {
            std::lock_guard lock(run->end_mutex);
            run->ended = true;
            resume.swap(run->on_end);
        }
        if (resume) asio::post(guard.get_executor(), std::move(*resume));
        guard.reset();
    });
    // Named, not a temporary of the co_await expression (see worker.hpp).
    auto until_the_end = [run, loop](auto handler) {
        std::unique_lock lock(run->end_mutex);
        if (!run->ended) {
            run->on_end.emplace(std::move(handler));
            return;
        }
        lock.unlock();
        asio::post(loop, std::move(handler));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(until_the_end, asio::use_awaitable);
    threads.join(run);
}

}  // namespace

std::string safe_title(std::string_view title) {
    std::string safe;
    for (const char c : title) {
        const char kept = ascii_alnum(c) ? c : '_';
        if (kept == '_' && (safe.empty() || safe.back() == '_')) continue;
        safe += kept;
    }
    if (safe.size() > MAX_SAFE_TITLE) safe.resize(MAX_SAFE_TITLE);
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
    : send_(std::move(send)), capped_(cap) {}

std::size_t StreamingOutput::write(std::string_view content) {
    // The output kept and sent is capped; past the run's limit it takes from the grace, so that
    // what the run wrote before its end is shown.
    const core::RunMemoryGrace writing;
    CappedText::Kept kept;
    {
        std::lock_guard lock(mutex_);
        kept = capped_.keep(content);
        text_.append(kept.text);
        if (kept.reached_cap) text_ += "\n" + std::string(OUTPUT_TRUNCATED) + "\n";
    }
    std::string_view shown = kept.text;
    while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    if (!shown.empty()) send_(std::string(shown));
    if (kept.reached_cap) send_(std::string(OUTPUT_TRUNCATED));
    return content.size();
}

std::string StreamingOutput::getvalue() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool StreamingOutput::truncated() const {
    std::lock_guard lock(mutex_);
    return capped_.truncated();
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

std::string page_too_large_text(std::size_t size) {
    return "The page file is " + std::to_string(size) + " bytes; a page run takes at most " +
           std::to_string(MAX_PAGE_FILE_BYTES) + " bytes (" + std::to_string(MAX_PAGE_FILE_BYTES / 1024) + " KiB)";
}

std::size_t vui_runs_in_progress() { return runs_in_progress.load(); }

std::size_t vui_runs_in_progress(asio::execution_context& loop) {
    return asio::has_service<RunThreads>(loop) ? asio::use_service<RunThreads>(loop).running() : 0;
}

void stop_vui_runs(asio::execution_context& loop) {
    // Made when no run has started from the loop yet: the runs that start later are stopped too.
    asio::use_service<RunThreads>(loop).stop_all();
}

host::Task<VuiRunResult> run_vui(VuiRunSetup setup) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    auto run = std::make_shared<RunState>();
    run->title = core::logged_text(setup.title);
    run->id = core::logged_text(setup.request_id);
    run->deadline = Clock::now() + setup.run_limit;
    run->budget = std::make_shared<core::RunBudget>(setup.memory_limit, run->deadline);
    if (setup.refuse_allocation > 0) run->budget->memory().refuse_allocation(setup.refuse_allocation);
    run->control = std::make_shared<RunControl>(run->budget);
    // Listed until this frame ends: the server's stop waits for the run's end, folder included.
    const ListedRun listed(asio::use_service<RunThreads>(asio::query(loop, asio::execution::context)), run);

    // The page file, in a folder of the run's own: removed when this frame ends, however it ends
    // (the run's thread is over by then).
    RunFolder folder(setup.folder_root);
    const std::string safe = safe_title(setup.title);
    run->page_file = folder.write_file(swap_file_name(safe), setup.content).string();
    run->vspark = make_vspark(setup.title, safe, folder.path());
    run->page_path = core::str(run->vspark.get("vVaFolder")) + "." + core::str(run->vspark.get("vVaFile"));
    setup.content.clear();

    // The time limit and the connection, watched on the loop: either stops the run's instance.
    WatchedRun watch(loop, run->deadline, setup.still_wanted,
                     [control = run->control](RunOutcome why) { control->stop(why); });
    run->outbox = std::make_shared<Outbox>(loop, setup.send_output, setup.port);
    run->setup = std::move(setup);

    co_await run_on_own_thread(run);

    // The last output leaves before the answer does.
    const Clock::time_point drained = Clock::now() + OUTPUT_DRAIN_LIMIT;
    asio::steady_timer pause(loop);
    while (!run->outbox->idle() && Clock::now() < drained) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    run->outbox->close();
    VuiRunResult result = std::move(run->result);
    result.stream_ok = run->outbox->stream_ok();
    co_return result;
}

}  // namespace palvar::sandbox
