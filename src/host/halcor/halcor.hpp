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
// Two flavours:
//  - terminal (`palvar run`): the display reads and writes the given streams (default: the
//    process's standard input and output); the session starts in the mode "Kivel".
//  - bridge (Halcor::for_bridge, one instance per browser connection): no terminal streams, the
//    session starts in the mode "vPalvar", and a terminal read is a core::RuntimeError; input
//    comes only through the input hook a page load installs.
//
// Threads and sharing:
//  - Shared between instances, on any thread: the SharedApp (the parsed app.yaml and the Loader
//    with its cache of page and schema files). Nothing shared is written after loading; every
//    value the loader hands out is read-only for its callers (steps copy before they change).
//  - Per instance: the session, the display buffer, the plain attributes below, the walker and
//    its engine. Within one connection, handlers on the event loop and worker threads (a page's
//    steps, form actions, function calls) may use the same instance: the instance carries one
//    mutex, and code that reads or changes the session, the display buffer or the attributes
//    above holds it for that access only (`auto guard = halcor.lock();`), never across a wait,
//    a send or a step's dispatch. It is recursive, so a service may call another under the same
//    guard. The services guard their own state (auth, navigation, display buffer, functions).
//  - Never shared: a chunk sequence serves one consumer at a time (see stepper_progressive.hpp);
//    it keeps its engine alive, and the instance and its walker must outlive every sequence
//    their runs made (drop a parked page before the instance).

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
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/navigation.hpp"
#include "workflow/host_api/execution_mode.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace halcor {

class ModelCatalog;

// One browser input request waiting for its answer: the answer, the connection it was asked of
// (its owner; empty: any answer of the instance's own connection), and what wakes the waiter.
class PendingInputSlot {
  public:
    explicit PendingInputSlot(std::string owner = "") : owner_(std::move(owner)) {}
    // Stores the answer (a text, or none for an answer without a value) and wakes the waiter
    // (the first answer wins).
    void fill(core::Value answer);
    // Waits for the answer on the calling thread for at most `limit`; nullopt on time-out.
    std::optional<core::Value> wait_for(std::chrono::milliseconds limit);
    // Has `wake` called (once) when the answer comes; answers true, registering nothing, when the
    // answer is already there. For waiters that must not block their thread.
    bool on_fill(std::function<void()> wake);
    // The answer, when it has come.
    std::optional<core::Value> answer() const;
    const std::string& owner() const { return owner_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<core::Value> answer_;
    std::function<void()> wake_;
    std::string owner_;
};

// The input slots of one page load, by request id. Each operation is one atomic step.
class PendingInputTable {
  public:
    void add(const std::string& request_id, std::shared_ptr<PendingInputSlot> slot);
    // The slot, left in place; null when absent.
    std::shared_ptr<PendingInputSlot> find(const std::string& request_id) const;
    // Takes the slot out; null when absent.
    std::shared_ptr<PendingInputSlot> take(const std::string& request_id);
    // Takes the slot out when `owner` may answer it (its owner, or a slot without one); null
    // otherwise. A slot of another owner stays, and `held_by_other` (when given) is set.
    std::shared_ptr<PendingInputSlot> take_owned(const std::string& request_id, const std::string& owner,
                                                 bool* held_by_other = nullptr);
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
    // Runs `block` (a dict of steps, the nested workflow of the step `step_key`) through the
    // engine; answers the run's results container or its navigation answer.
    virtual core::Value run_nested(const core::Value& block, const core::Value& context,
                                   const std::string& step_key) = 0;
    // Follows a link to the block it names ("Block" or "$Block": a block of the current page
    // file; "@.folder.file.Block": a block of another file). Answers the link request that ends
    // the current run; the walker then moves to that block, without nesting runs.
    virtual core::Value follow_link(const core::Value& target) = 0;
};

// The block runner of `walker`, else of the framework's own walker; null when neither has one.
inline BlockRunner* block_runner_of(Walker* walker, Framework& framework) {
    Walker* w = walker != nullptr ? walker : framework.walker();
    return w != nullptr ? w->block_runner() : nullptr;
}

// What every instance of one app shares, read-only once built: the app folder, its parsed
// app.yaml and one loader (the cache of page and schema files).
struct SharedApp {
    // Reads `app_dir`/app.yaml (see Config) and makes the loader (reporting to `logger`, when set).
    explicit SharedApp(const std::filesystem::path& app_dir, core::Logger* logger = nullptr);

    std::filesystem::path app_dir;
    core::Value app;
    std::shared_ptr<Loader> loader;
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
    // The loader of schema files when it is not `loader` (a terminal run reads its pages from a
    // folder of its own and the app's schemas); null: `loader`.
    std::shared_ptr<Loader> schema_loader;
    // Parsed app.yaml to use instead of reading app_dir/app.yaml (none: read the file).
    core::Value app;
    // The database file to use instead of the app's own (Config::database_path); empty: the app's.
    std::filesystem::path database_path;
    // The bridge flavour (see the header comment): `input`, `output`, `colour` and `interactive`
    // are not used.
    bool bridge = false;
    // The pages are the signed-in user's own code (a page file run from the browser's terminal),
    // not the app's: functions answer only what that user may see (see functions.hpp).
    bool users_own_pages = false;
};

class Halcor : public Framework {
  public:
    explicit Halcor(HalcorOptions options);
    // An instance for one browser connection, sharing `app` (see the header comment). `logger`
    // null: a logger that discards everything.
    static std::unique_ptr<Halcor> for_bridge(const SharedApp& app, core::Logger* logger = nullptr);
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

    // The session itself, for code that reads or changes it during one call (under lock()):
    // unlike session(), no handle is made and dropped (an atomic count up and down), which the
    // page path would pay on every step. Code that keeps the session past the call takes session().
    const core::Value& session_ref() const { return session_; }

    void set_walker(Walker* walker) { walker_ = walker; }
    const Config& config() const { return config_; }
    Loader& loader() { return *loader_; }
    const std::shared_ptr<Loader>& shared_loader() const { return loader_; }
    // Where data steps load schema files from (the page loader unless the options said otherwise).
    Loader& schema_loader() { return *schema_loader_; }
    const std::filesystem::path& app_dir() const { return app_dir_; }
    // The database file the instance's data steps use.
    const std::filesystem::path& database_path() const { return database_path_; }
    // Whether its pages are the signed-in user's own code (HalcorOptions::users_own_pages).
    bool runs_users_own_pages() const { return users_own_pages_; }

    // The instance's mutex (see the header comment).
    std::unique_lock<std::recursive_mutex> lock() const override { return std::unique_lock(mutex_); }

    // A new schema cache over `session` (a connection's own: SchemaCache(session, logger)), set
    // up like the instance's default one: the app's database, its schema files through the
    // shared loader, and this instance's lock around the session. Its SchemaStore is the one of
    // every instance of the app with the same loader and database file. `logger` null: the
    // instance's logger. clear() (or the end of the last owner) closes its connection.
    std::shared_ptr<data::SqliteSchemaCache> make_schema_cache(const core::Value& session,
                                                               core::Logger* logger = nullptr);

    // JSON text of `value` (never throws for a value: objects become their text form).
    std::string safe_json_dumps(const core::Value& value) const;

    FunctionService vfunc;
    Parser vparser;

    // Plain attributes (see the header comment).
    std::atomic<bool> _shutdown_requested{false};
    // The function calls of the steps so far, in order: {"result": ..., "stdout": text} each.
    // Page streaming takes the list and puts a new empty one in its place.
    core::Value _vfunc_results = core::Value::list();
    // The input hook of a page load: (prompt, options) -> the answer (a text, or none).
    std::function<core::Value(const std::string& prompt, const core::Value& options)> _sandbox_input;
    std::shared_ptr<PendingInputTable> _palvar_pending_inputs;
    core::Value vspark_obj = core::Value::dict();
    WizardHost* wizard = nullptr;
    // The app's data models as the server read them (model_catalog.hpp); null: read on first use.
    std::shared_ptr<const ModelCatalog> models;

  private:
    std::filesystem::path app_dir_;
    std::filesystem::path database_path_;
    bool users_own_pages_ = false;
    core::NullLogger null_logger_;
    core::Logger* logger_;
    Config config_;
    std::shared_ptr<Loader> loader_;
    std::shared_ptr<Loader> schema_loader_;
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
// The action of a submitted dialog (texts, lists and mappings at any depth; a new value, `action`
// is not changed) with its "{{ ... }}" references to the dialog context filled in. The context
// is {"model", "table", "fields", "vConv": the submitted values}; a reference is a path in the
// grammar of page_templates.hpp whose root is one of its keys: "{{ vConv.email }}",
// "{{ model }}", "{{ fields.0 }}", "{{ vConv['first name'] }}".
// A text that is one whole reference takes the value itself; inside a longer text the value's
// text form is written; inside a function invocation ("&name(...)") it is written as one quoted
// argument (or escaped for the quotes it stands in; InvocationQuotes in page_templates.hpp, the
// same rule as the page's own templates), so that a submitted value never changes the call.
// Inserted values are not read as templates again. A path missing in the context reads none (a
// debug line on `logger`); a reference to anything else stays as written.
core::Value inject_placeholders(const core::Value& action, const core::Value& dialog_context, core::Logger& logger);

// A copy of `mapping` with the values of password-like keys ("password", "passwd", "secret",
// "token", or any key containing "password") replaced by "********", nested mappings and lists
// included. Anything that is not a dict or list is returned unchanged.
core::Value _mask_passwords_in_dict(const core::Value& mapping);

}  // namespace halcor
