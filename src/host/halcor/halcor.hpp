#pragma once
// Halcor: the framework instance. One instance serves one terminal run or one browser
// connection; it owns that session's state and services:
//
//   session()     the session dict: "vS_id" (a random id), "vMode" ("Kivel" or "vPalvar"),
//                 "vAuth" (login state), "vCrumbs" (crumb trail) and whatever pages store
//   config()      app.yaml settings with environment overrides (get_environment)
//   display()     TerminalDisplay: terminal output, bridge event buffer, input primitives
//   loader()      framework paths to parsed app files (may be shared between instances)
//   dispatch()    Dispatcher: runs one step of the page language
//   auth()        AuthService: users, roles and permissions of app.yaml
//   navigation()  CrumbNavigation: the crumb trail
//   vfunc / vparser  registered C++ functions and the "&name(...)" invocation parser
//   walker()      the walker that runs blocks for this instance (set by the walker itself)
//
// Plain attributes the bridge reads or sets: `_shutdown_requested`, `_vfunc_results`,
// `_sandbox_input` and `_palvar_pending_inputs` (one page load's input hook and slots),
// `vspark_obj` (the start-up mapping) and `wizard` (the engine whose schema cache a page
// load sets).
//
// Locking: the instance carries one mutex. Code that reads or changes the session, the display
// buffer or the attributes above holds it for that access only (`auto guard = halcor.lock();`),
// never across a wait, a send or a step's dispatch. It is recursive, so a service may call
// another under the same guard.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/config.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/navigation.hpp"
#include "host/halcor/services.hpp"
#include "host/wizard/wizard_host.hpp"

namespace halcor {

// The session key of the execution mode word.
inline constexpr std::string_view SESSION_KEY_VMODE = "vMode";
inline constexpr std::string_view MODE_TERMINAL = "Kivel";
inline constexpr std::string_view MODE_BRIDGE = "vPalvar";

// One browser input request waiting for its answer.
class PendingInputSlot {
public:
    explicit PendingInputSlot(std::string owner = "") : owner_(std::move(owner)) {}
    // Stores the answer and wakes the waiting thread (the first answer wins).
    void fill(std::string answer);
    // Waits for the answer for at most `limit`; nullopt on time-out.
    std::optional<std::string> wait_for(std::chrono::milliseconds limit);
    const std::string& owner() const { return owner_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> answer_;
    std::string owner_;
};

// The input slots of one page load, by request id. Each operation is one atomic step.
class PendingInputTable {
public:
    void add(const std::string& request_id, std::shared_ptr<PendingInputSlot> slot);
    // Takes the slot out; null when absent.
    std::shared_ptr<PendingInputSlot> take(const std::string& request_id);
    void remove(const std::string& request_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PendingInputSlot>> slots_;
};

// What the walker offers the dispatcher: nested workflows and links between blocks.
class BlockRunner {
public:
    virtual ~BlockRunner() = default;
    // Runs `block` (a dict of steps) through the engine; answers the run's results container or
    // its navigation answer.
    virtual core::Value run_nested(const core::Value& block, const core::Value& context) = 0;
    // Follows a link to the block it names ("Block" or "$Block": a block of the current page
    // file; "@.folder.file.Block": a block of another file). Answers the link request that ends
    // the current run; the walker then moves to that block, without nesting runs.
    virtual core::Value follow_link(const core::Value& target) = 0;
};

struct HalcorOptions {
    // The app folder (app.yaml, UI/, ...).
    std::filesystem::path app_dir;
    // Null: a logger of the instance's own that discards everything.
    core::Logger* logger = nullptr;
    // Null: standard input / standard output.
    std::istream* input = nullptr;
    std::ostream* output = nullptr;
    // ANSI colours on the output.
    bool colour = false;
    // The input is a person at a terminal (false: scripted answers, echoed to the output).
    bool interactive = false;
    // A loader to share (page-file cache); null: the instance makes its own.
    std::shared_ptr<Loader> loader;
    // Parsed app.yaml to use instead of reading app_dir/app.yaml (none: read the file).
    core::Value app;
    // The database file to use instead of the app's own (Config::database_path); empty: the app's.
    std::filesystem::path database_path;
};

class Halcor : public Framework {
public:
    explicit Halcor(HalcorOptions options);
    ~Halcor() override;
    Halcor(const Halcor&) = delete;
    Halcor& operator=(const Halcor&) = delete;

    // Framework
    core::Logger* logger() override { return logger_; }
    TerminalDisplay* display() override { return display_.get(); }
    core::Value session() override { return session_; }
    AuthService* auth() override { return auth_.get(); }
    Dispatcher* dispatch() override { return dispatch_.get(); }
    CrumbNavigation* navigation() override { return navigation_.get(); }
    Walker* walker() override { return walker_; }
    SchemaCache* schema_cache() override;

    void set_walker(Walker* walker) { walker_ = walker; }
    const Config& config() const { return config_; }
    Loader& loader() { return *loader_; }
    std::shared_ptr<Loader> shared_loader() const { return loader_; }
    const std::filesystem::path& app_dir() const { return app_dir_; }
    // The database file the instance's data steps use.
    const std::filesystem::path& database_path() const { return database_path_; }

    // The instance's mutex (see the header comment).
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    // JSON text of `value` (never throws for a value: objects become their text form).
    std::string safe_json_dumps(const core::Value& value) const;

    FunctionService vfunc;
    Parser vparser;

    // Plain attributes (see the header comment).
    std::atomic<bool> _shutdown_requested{false};
    core::Value _vfunc_results = core::Value::dict();
    std::function<std::string(const std::string& prompt, const core::Value& options)> _sandbox_input;
    std::shared_ptr<PendingInputTable> _palvar_pending_inputs;
    core::Value vspark_obj = core::Value::dict();
    WizardHost* wizard = nullptr;

private:
    std::filesystem::path app_dir_;
    std::filesystem::path database_path_;
    core::NullLogger null_logger_;
    core::Logger* logger_;
    Config config_;
    std::shared_ptr<Loader> loader_;
    core::Value session_ = core::Value::dict();
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<TerminalDisplay> display_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<Dispatcher> dispatch_;
    std::unique_ptr<CrumbNavigation> navigation_;
    Walker* walker_ = nullptr;
};

// JSON text of a value, as Halcor::safe_json_dumps.
std::string safe_json_dumps(const core::Value& value);
// A copy of `mapping` with the values of password-like keys ("password", "passwd", "secret",
// "token", or any key containing "password") replaced by "********", nested mappings and lists
// included. Anything that is not a dict or list is returned unchanged.
core::Value _mask_passwords_in_dict(const core::Value& mapping);

}  // namespace halcor
