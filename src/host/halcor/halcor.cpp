/*
 * Implements the framework instance and its helpers. Browser prompts wait on PendingInputSlots,
 * kept by request id in a PendingInputTable, and each of these guards its own state with its own
 * mutex. The Halcor constructor fills the session with its id, mode and crumb record, picks the
 * display flavour, then builds the services, each of which gets the instance itself. for_bridge
 * makes a bridge instance over an app's shared loader and parsed app.yaml. inject_placeholders
 * fills a dialog action's "{{ ... }}" references from the dialog context without changing
 * invocations, and _mask_passwords_in_dict hides password-like values.
 */
#include "host/halcor/halcor.hpp"

#include <iostream>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "core/text.hpp"
#include "host/halcor/page_templates.hpp"

namespace halcor {

namespace {

std::string random_session_id() { return "vS_" + core::random_hex(4); }

// Reads `expr` ("vConv.email", "model", "fields.0", "vConv['first name']"; the grammar of
// page_templates.hpp) from the dialog context: nullopt when it is no path whose root is a key of
// the context (the reference is not the dialog's), none when the rest of the path is missing.
std::optional<core::Value> dialog_reference(const std::string& expr, const core::Value& dialog_context,
                                            core::Logger& logger) {
    const std::optional<Path> path = parse_path(expr);
    if (!path || !dialog_context.is_dict() || !dialog_context.contains(path->root)) return std::nullopt;
    // A root present in the context with a missing rest, such as "vConv.phone" when vConv has no
    // phone, reads none; a root the context lacks has already given nullopt above.
    if (auto value = read_path(dialog_context.get(path->root), path->segments)) return value;
    logger.debug("[vDialog] Placeholder not found: %s", expr);
    return core::Value();
}

core::Value inject_text(const std::string& text, const core::Value& dialog_context, core::Logger& logger) {
    // A text without "{{" is returned as it is, so most texts skip the scan.
    if (text.find("{{") == std::string::npos) return text;
    // In an invocation each value is inserted as data, as the page's own templates are.
    std::optional<InvocationQuotes> invocation;
    // Only an invocation text gets a quote tracker. Every piece of the original text copied to
    // `out` is also fed to it, so it knows whether an insertion falls inside quotes.
    if (is_invocation(text)) invocation.emplace();
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("{{", pos);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
        // An unclosed "{{" ends the scan, and the rest, from `pos`, is appended unchanged after
        // the loop.
        if (close == std::string::npos) break;
        std::string expr = text.substr(open + 2, close - open - 2);
        const std::size_t b = expr.find_first_not_of(" \t");
        // Blanks and tabs around the path are trimmed, so "{{ }}" becomes empty and is kept as
        // written.
        expr = b == std::string::npos ? std::string() : expr.substr(b, expr.find_last_not_of(" \t") - b + 1);
        const std::optional<core::Value> value =
            expr.empty() ? std::nullopt : dialog_reference(expr, dialog_context, logger);
        if (!value) {
            // Not the dialog's: kept as written for whoever renders the action next.
            out += text.substr(pos, close + 2 - pos);
            if (invocation) invocation->read(std::string_view(text).substr(pos, close + 2 - pos));
        } else if (open == 0 && close + 2 == text.size()) {
            return *value;  // one whole reference keeps the value's kind
        } else {
            out += text.substr(pos, open - pos);
            if (invocation) {
                invocation->read(std::string_view(text).substr(pos, open - pos));
                invocation->insert(out, core::str(*value));
            } else {
                out += core::str(*value);
            }
        }
        // Resuming after the "}}" of the original text means an inserted value containing "{{" is
        // never scanned.
        pos = close + 2;
    }
    out += text.substr(pos);
    return out;
}

// The match ignores case. A key containing "password" anywhere matches ("UserPassword"), while the
// other three match only exactly, so "api_token" is not masked. Keys that are not text never
// match.
bool password_like(const core::Value& key) {
    if (!key.is_str()) return false;
    const std::string k = core::lower(key.as_str());
    return k.find("password") != std::string::npos || k == "passwd" || k == "secret" || k == "token";
}

}  // namespace

void PendingInputSlot::fill(core::Value answer) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // The first answer wins: a later fill is dropped and wakes nobody.
        if (answer_) return;
        answer_ = std::move(answer);
        // The wake callback is moved out and cleared under the lock, then called after the lock is
        // released, so it runs at most once and may use the slot itself without deadlocking.
        wake = std::move(wake_);
        wake_ = nullptr;
    }
    cv_.notify_all();
    if (wake) wake();
}

std::optional<core::Value> PendingInputSlot::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that came before the wait, as well as spurious wakeups; on
    // time-out answer_ is still empty, so nullopt is returned.
    cv_.wait_for(lock, limit, [this] { return answer_.has_value(); });
    return answer_;
}

bool PendingInputSlot::on_fill(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // When the answer is already there nothing is registered and the caller goes on itself;
    // otherwise a later on_fill replaces an earlier wake.
    if (answer_) return true;
    wake_ = std::move(wake);
    return false;
}

std::optional<core::Value> PendingInputSlot::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

void PendingInputTable::add(const std::string& request_id, std::shared_ptr<PendingInputSlot> slot) {
    std::lock_guard lock(mutex_);
    // A request id already present gets the new slot, and the old one leaves the table.
    slots_[request_id] = std::move(slot);
}

std::shared_ptr<PendingInputSlot> PendingInputTable::find(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(request_id);
    return it == slots_.end() ? nullptr : it->second;
}

std::shared_ptr<PendingInputSlot> PendingInputTable::take(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(request_id);
    if (it == slots_.end()) return nullptr;
    auto slot = it->second;
    slots_.erase(it);
    return slot;
}

std::shared_ptr<PendingInputSlot> PendingInputTable::take_owned(const std::string& request_id, const std::string& owner,
                                                                bool* held_by_other) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(request_id);
    if (it == slots_.end()) return nullptr;
    // An empty owner lets any caller take the slot. held_by_other is only ever set to true, on a
    // refusal, and never reset, so it must start false; an absent id returns null without touching
    // it.
    if (!it->second->owner().empty() && it->second->owner() != owner) {
        if (held_by_other != nullptr) *held_by_other = true;
        return nullptr;
    }
    auto slot = it->second;
    slots_.erase(it);
    return slot;
}

void PendingInputTable::remove(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    slots_.erase(request_id);
}

std::size_t PendingInputTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

SharedApp::SharedApp(const std::filesystem::path& app_dir, core::Logger* logger)
    : app_dir(app_dir), app(Config(app_dir).app()), loader(std::make_shared<Loader>(app_dir, logger)) {}

// Members start in declaration order: vfunc takes *this and vparser takes vfunc, the logger falls
// back to the instance's own null logger, and schema_loader_ falls back to loader_, which is
// declared and set before it. The loader is given options.logger, not logger_, so a null logger
// stays null for it.
Halcor::Halcor(HalcorOptions options)
    : vfunc(*this),
      vparser(vfunc),
      app_dir_(options.app_dir),
      users_own_pages_(options.users_own_pages),
      logger_(options.logger != nullptr ? options.logger : &null_logger_),
      config_(options.app.is_none() ? Config(options.app_dir) : Config(options.app)),
      loader_(options.loader ? options.loader : std::make_shared<Loader>(options.app_dir, options.logger)),
      schema_loader_(options.schema_loader ? options.schema_loader : loader_) {
    // This is set in the body because its default comes from config_ and app_dir_, initialised in
    // the list above.
    database_path_ = options.database_path.empty() ? config_.database_path(app_dir_) : options.database_path;
    // The session gets its id, the flavour's mode and a new crumb record before the display and
    // services are made.
    session_.set("vS_id", random_session_id());
    session_.set(std::string(SESSION_KEY_VMODE), std::string(options.bridge ? MODE_BRIDGE : MODE_TERMINAL));
    session_.set("vCrumbs", CrumbNavigation::new_record());
    if (options.bridge) {
        // No terminal: nothing is written, and a terminal read is an error, never standard input.
        display_ = std::make_unique<TerminalDisplay>(*this, nullptr, nullptr, false, false);
    } else {
        std::istream& in = options.input != nullptr ? *options.input : std::cin;
        std::ostream& out = options.output != nullptr ? *options.output : std::cout;
        display_ = std::make_unique<TerminalDisplay>(*this, &in, &out, options.colour, options.interactive);
    }
    // Step lines show only when PALVAR_STEP_LINES is truthy; when it is unset, they are off.
    display_->show_step_lines = core::truthy(config_.get_environment("PALVAR_STEP_LINES", false));
    // The services come last, each given the instance.
    auth_ = std::make_unique<AuthService>(*this);
    dispatch_ = std::make_unique<Dispatcher>(*this);
    navigation_ = std::make_unique<CrumbNavigation>(*this);
}

std::unique_ptr<Halcor> Halcor::for_bridge(const SharedApp& app, core::Logger* logger) {
    HalcorOptions options;
    options.app_dir = app.app_dir;
    options.logger = logger;
    options.loader = app.loader;
    // An app without app.yaml still counts as loaded: an empty mapping, not "read the file".
    options.app = app.app.is_none() ? core::Value::dict() : app.app;
    options.bridge = true;
    return std::make_unique<Halcor>(std::move(options));
}

Halcor::~Halcor() = default;

std::string Halcor::safe_json_dumps(const core::Value& value) const { return halcor::safe_json_dumps(value); }

SchemaCache* Halcor::schema_cache() { return dispatch_->data().schema_cache(); }

std::shared_ptr<data::SqliteSchemaCache> Halcor::make_schema_cache(const core::Value& session, core::Logger* logger) {
    // One store for every connection of the app and its database file: a page load adds only
    // its own small cache. The store reads schema files through the shared loader, which keeps
    // them and notices a changed one.
    auto store = data::SchemaStore::shared(schema_loader_, app_dir_, database_path_, [this]() -> data::LoadSchema {
        // The store's loading function captures schema_loader_, a shared pointer, by value, so it
        // keeps the loader alive as long as the store. A file the loader already holds is taken
        // from its cache, and otherwise handle reads it.
        return [loader = schema_loader_](const std::string& path) {
            if (auto fresh = loader->cached(path)) return *fresh;
            return loader->handle(path);
        };
    });
    // A null logger falls back to the instance's own, and the session guard comes from the
    // dispatcher's data cache options.
    return std::make_shared<data::SqliteSchemaCache>(std::move(store), session, logger != nullptr ? *logger : *logger_,
                                                     dispatch_->data().cache_options().session_guard);
}

std::string safe_json_dumps(const core::Value& value) { return core::to_json(value); }

core::Value inject_placeholders(const core::Value& action, const core::Value& dialog_context, core::Logger& logger) {
    // Texts are filled, lists and dicts are rebuilt item by item as new containers, and anything
    // else is returned as it is; dict keys are never filled.
    if (action.is_str()) return inject_text(action.as_str(), dialog_context, logger);
    if (action.is_list()) {
        core::Value out = core::Value::list();
        for (const auto& item : action.as_list())
            out.as_list().push_back(inject_placeholders(item, dialog_context, logger));
        return out;
    }
    if (action.is_dict()) {
        core::Value out = core::Value::dict();
        for (const auto& [k, v] : action.as_dict()) out.set(k, inject_placeholders(v, dialog_context, logger));
        return out;
    }
    return action;
}

core::Value _mask_passwords_in_dict(const core::Value& mapping) {
    if (mapping.is_dict()) {
        core::Value out = core::Value::dict();
        for (const auto& [k, v] : mapping.as_dict()) {
            // A password-like key's value is masked whole, even a dict or list, so {"token": {"a":
            // 1}} gives {"token": "********"}; the values of other keys are masked recursively.
            out.set(k, password_like(k) ? core::Value("********") : _mask_passwords_in_dict(v));
        }
        return out;
    }
    if (mapping.is_list()) {
        core::Value out = core::Value::list();
        for (const auto& v : mapping.as_list()) out.as_list().push_back(_mask_passwords_in_dict(v));
        return out;
    }
    return mapping;
}

}  // namespace halcor
