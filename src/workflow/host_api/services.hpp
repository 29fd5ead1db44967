#pragma once
// The framework services the workflow side calls. The host's framework (class Halcor) and its
// walker implement them; tests use the recording doubles in tests/support/.
//
// A service that is absent is a null pointer; callers check before use and never dereference
// a null. Answers of display and navigation calls are not used. Errors of every service reach
// the caller.

#include <mutex>
#include <string>
#include <utility>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {

class Walker;
// What a walker offers the framework's dispatcher (nested workflows, links); the host defines it.
class BlockRunner;

// Shows output: step lines, plain terminal lines and display events.
class Display {
  public:
    virtual ~Display() = default;
    // One step line. Colours: "MAIN", "ERROR", "VWIZARD"; styles: "single", "full".
    virtual void vDeclare(const std::string& text, const std::string& color, int indent, const std::string& style) = 0;
    // One terminal line (a pause prompt, for instance).
    virtual void text(const std::string& text, int indent, bool break_after) = 0;
    // Shows one display event (a dict whose "event" key names it).
    virtual void handle(const core::Value& event) = 0;
};

// Authentication state and access tests of the current user.
class Auth {
  public:
    virtual ~Auth() = default;
    virtual bool is_authenticated() = 0;
    // `requirement` is one name or a list of names, as written; with a list any name grants.
    virtual bool has_role(const core::Value& requirement) = 0;
    virtual bool has_permission(const core::Value& requirement) = 0;
};

// Resolves the "_data" block of a step block.
class Launcher {
  public:
    virtual ~Launcher() = default;
    // A dict of name to resolved data, or a false value when nothing was resolved.
    virtual core::Value _resolve_block_data(const core::Value& data_block, const core::Value& context) = 0;
};

// A text the user typed, as a step's result (the answer of a dialog's single prompt). It is data:
// the engine records the text among the run's results but never hands it to the stepping loop,
// so what someone types ("exit", "$Admin", the name of a step) cannot steer navigation.
class TypedAnswer : public core::Object {
  public:
    explicit TypedAnswer(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    std::string type_name() const override { return "TypedAnswer"; }
    std::string repr() const override { return core::repr_text(text_); }
    std::string str() const override { return text_; }
    bool truthy() const override { return !text_.empty(); }

  private:
    std::string text_;
};

// The answer of a dispatch function for a step it did not run (its "if" condition is false).
// The progressive strategy hands out only the keys of steps that ran, so a skipped step joins no
// chunk and the browser never shows it; a skipped gate or menu step is neither a gate nor a pause.
class SkippedStep : public core::Object {
  public:
    std::string type_name() const override { return "SkippedStep"; }
    std::string repr() const override { return "None"; }
    bool truthy() const override { return false; }
};

// Runs one step.
class Dispatch {
  public:
    virtual ~Dispatch() = default;
    // Runs the step `key` with `value` and answers its result unchanged; errors propagate.
    virtual core::Value handle(const std::string& key, const core::Value& value, const core::Value& context,
                               Walker* walker) = 0;
    // The launcher, or null when there is none.
    virtual Launcher* launcher() { return nullptr; }
};

// The crumb trail kept in the session under "vCrumbs".
class Navigation {
  public:
    virtual ~Navigation() = default;
    // operation "APPEND" appends `key`; "POP_TO" pops the trail back to `key`.
    virtual void handle_vCrumbs(const std::string& key, Walker* walker, const std::string& operation) = 0;
};

// The run's open database connections, per model alias.
class SchemaCache {
  public:
    virtual ~SchemaCache() = default;
    virtual void commit_transaction(const std::string& alias) = 0;
    virtual void rollback_transaction(const std::string& alias) = 0;
};

// The framework instance.
class Framework {
  public:
    virtual ~Framework() = default;
    virtual core::Logger* logger() = 0;
    virtual Display* display() = 0;
    // The framework session: a dict, shared (the same dict on every call). Other threads may
    // change it: read or change it only while holding lock().
    virtual core::Value session() = 0;
    // The instance's lock (recursive). Whoever reads or changes the session holds it for that
    // access only, never across a wait, a send or a step's dispatch. The default guards nothing,
    // for an instance that only one thread uses.
    virtual std::unique_lock<std::recursive_mutex> lock() const { return {}; }
    virtual Auth* auth() = 0;
    virtual Dispatch* dispatch() = 0;
    virtual Navigation* navigation() = 0;
    // The walker the instance works with, or null when it has none.
    virtual Walker* walker() { return nullptr; }
    // The instance's default schema cache (its data steps' connections), or null.
    virtual SchemaCache* schema_cache() { return nullptr; }
};

// The host's walker: runs blocks and serves one framework instance.
class Walker {
  public:
    virtual ~Walker() = default;
    // The framework instance the walker serves, or null.
    virtual Framework* halcor() = 0;
    virtual Dispatch* dispatch() = 0;
    virtual Navigation* navigation() = 0;
    // The walker's runner of nested workflows and links, or null when it runs none.
    virtual BlockRunner* block_runner() { return nullptr; }
};

// The lock of `framework`, or a guard of nothing when there is no framework instance.
inline std::unique_lock<std::recursive_mutex> lock_of(const Framework* framework) {
    return framework != nullptr ? framework->lock() : std::unique_lock<std::recursive_mutex>();
}

}  // namespace halcor
