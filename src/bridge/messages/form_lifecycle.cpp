/*
 * Handles the browser's form submissions, workflow-gate answers, function-call requests and page
 * unloads for one framework instance. A form submission first takes its dialog's entry out of the
 * session registry, so a second submission of the same dialog finds nothing. It then holds the
 * fields to those the dialog showed, may pre-flight them against the model's schema, and runs the
 * registered action as a vFunc, vLogin or vData call. When any of these steps fails, the entry
 * goes back only if the page generation is unchanged. Each log line of a submission passes through
 * a SecretScrubber that the Submission record carries. A gate answer finds its workflow in the
 * connection's loaded page, checks access along the path, and runs the steps after the gate once
 * per page generation.
 */
#include "bridge/messages/form_lifecycle.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/messages/dialog_fields.hpp"
#include "bridge/messages/reply.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/data/data_validator.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/worker.hpp"
#include "workflow/managers/step_conditions.hpp"
#include "workflow/step_access.hpp"
#include "workflow/step_results.hpp"

namespace palvar::form_lifecycle {

namespace {

// The text every secret is replaced by. `collect` also compares the masked copy's values against
// it, and `scrub` resumes its search just past each inserted mask.
constexpr std::string_view kMask = "********";
constexpr std::string_view kValidationFailed = "Validation failed. Please correct the errors and try again.";
constexpr std::string_view kNoAction = "Form configuration error: No onSubmit action specified.";
constexpr std::string_view kUnknownAction = "Form configuration error: Unknown action type.";
constexpr std::string_view kFunctionDone = "[ok] Action completed successfully!";
constexpr std::string_view kFormDone = "[ok] Form submitted successfully!";
constexpr std::string_view kActionFailed = "Action failed. Check server logs for details.";
constexpr std::string_view kSubmitFailed = "An error occurred while submitting the form. Please try again.";
constexpr std::string_view kFunctionNotOffered = "This function call was not offered on this page";

// True only for a mapping whose "type" is the text "password"; a field given as a plain name is
// never one.
bool is_password_field(const core::Value& field) {
    return field.is_dict() && field.get("type").is_str() && field.get("type").as_str() == "password";
}

// The keys of a mapping, in its iteration order, as a list. Callers pass the held fields or an
// injected action mapping.
core::Value field_names(const core::Value& fields) {
    core::Value names = core::Value::list();
    for (const auto& [key, value] : fields.as_dict()) names.as_list().push_back(key);
    return names;
}

// The last "."-separated segment of a model reference.
std::string last_segment(const std::string& model) {
    // For example, "@.db.users" gives "users"; a reference without a dot is returned whole.
    const std::size_t dot = model.rfind('.');
    return dot == std::string::npos ? model : model.substr(dot + 1);
}

// Drops every "!", so "ask!" becomes "ask". Gate keys are compared in this form.
std::string without_bangs(std::string key) {
    std::erase(key, '!');
    return key;
}

bool holds_bang(const std::string& key) { return key.find('!') != std::string::npos; }

// Keeps empty segments: "a..b" gives "a", "", "b", and "" gives one empty segment. For "a.b", the
// first pass pushes "a" and sets start to 2; the second finds no dot, pushes "b" and stops.
std::vector<std::string> split_at_dots(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Only the exact granted answer counts; any other access answer denies.
bool granted(std::string_view access) { return access == vwizard::RBAC_ACCESS_GRANTED; }

// Echoes the browser's requestId so it can match the answer to its call. `field` is "error" or
// "result".
std::string function_response(const core::Value& request_id, bool success, std::string_view field,
                              const core::Value& value) {
    return core::to_json(core::Value::dict({{"event", "execute_vfunc_response"},
                                            {"requestId", request_id},
                                            {"success", success},
                                            {std::string(field), value}}));
}

}  // namespace

// Log lines of a submission are scrubbed of its secrets; the submission record holds the
// scrubber, so it has a name outside the anonymous namespace.
namespace detail {

// The submitted secret values of a form: the values of password-like names (what
// _mask_passwords_in_dict masks) and of the dialog's fields of type "password". Log lines are
// scrubbed of them, whatever path a value took into the line (an error text, a function call).
class SecretScrubber {
  public:
    // Collects in two passes. The first takes values that `_mask_passwords_in_dict` masks by name.
    // The second takes the submitted values of the dialog's "password"-typed fields. The second
    // pass runs only when the dialog's fields are a list and the submission a mapping. A password
    // field's name is remembered even when nothing was submitted under it.
    SecretScrubber(const core::Value& fields, const core::Value& dialog_fields) {
        collect(fields, halcor::_mask_passwords_in_dict(fields));
        if (!dialog_fields.is_list() || !fields.is_dict()) return;
        for (const auto& field : dialog_fields.as_list()) {
            if (!is_password_field(field)) continue;
            const core::Value name = field.get("name");
            secret_names_.push_back(name);
            if (fields.contains(name)) add(fields.get(name));
        }
    }

    // `fields` with the secret fields masked.
    core::Value mask(const core::Value& fields) const {
        // The name-based masking first, then each password-typed field present is masked by name.
        // A result that is not a mapping is returned as the first step left it.
        core::Value masked = halcor::_mask_passwords_in_dict(fields);
        if (!masked.is_dict()) return masked;
        for (const auto& name : secret_names_) {
            if (masked.contains(name)) masked.set(name, kMask);
        }
        return masked;
    }

    // Replaces every occurrence of each secret, in the order the secrets were collected. The
    // search resumes after the inserted mask, so a secret that the mask text itself contains is
    // not matched again inside it. For example, with secret "pw1", "a pw1 b pw1" becomes "a
    // ******** b ********".
    std::string scrub(std::string text) const {
        for (const auto& secret : secrets_) {
            for (std::size_t pos = text.find(secret); pos != std::string::npos;
                 pos = text.find(secret, pos + kMask.size())) {
                text.replace(pos, secret.size(), kMask);
            }
        }
        return text;
    }

  private:
    // Walks `value` beside its masked copy; what the copy masked is a secret.
    void collect(const core::Value& value, const core::Value& masked) {
        // Lists are paired index by index up to the shorter one. A value that already equals the
        // mask text is not taken as a secret, since masking it again changes nothing.
        if (value.is_dict() && masked.is_dict()) {
            for (const auto& [key, item] : value.as_dict()) {
                const core::Value twin = masked.get(key);
                if (twin.is_str() && twin.as_str() == kMask && !(item.is_str() && item.as_str() == kMask)) {
                    add(item);
                } else {
                    collect(item, twin);
                }
            }
        } else if (value.is_list() && masked.is_list()) {
            const auto& items = value.as_list();
            const auto& twins = masked.as_list();
            for (std::size_t i = 0; i < items.size() && i < twins.size(); ++i) collect(items[i], twins[i]);
        }
    }
    // None and empty text are skipped, because an empty secret would match at every position of a
    // log line. Each other scalar is kept in its text form. When the text holds a quote or a
    // backslash, it is also kept escaped, so a"b is matched as a\"b inside JSON or call text.
    void add(const core::Value& value) {
        if (value.is_dict() || value.is_list()) {
            // A structured secret: every text inside it.
            const auto& entries = value.is_list() ? value.as_list() : core::List();
            for (const auto& item : entries) add(item);
            if (value.is_dict()) {
                for (const auto& [key, item] : value.as_dict()) add(item);
            }
            return;
        }
        if (value.is_none()) return;
        std::string text = core::str(value);
        if (text.empty()) return;
        secrets_.push_back(text);
        // The form a JSON or an invocation text gives it, quotes escaped.
        std::string escaped;
        for (char c : text) {
            if (c == '\\' || c == '"' || c == '\'') escaped += '\\';
            escaped += c;
        }
        if (escaped != text) secrets_.push_back(std::move(escaped));
    }

    // Texts to scrub, each in its plain form and, where it differs, its escaped form.
    std::vector<std::string> secrets_;
    // Names of the dialog's password-typed fields, used by `mask`.
    std::vector<core::Value> secret_names_;
};

}  // namespace detail

// One form submission while it is handled.
struct FormEvents::Submission {
    core::Value data;    // the message
    core::Value fields;  // the submitted fields (after hold_to_shown_fields: those the dialog showed)
    // Kept when the message has no "dialogId", and then looked up in the registry as is.
    std::string dialog_id = "unknown";
    // Taken out in `take_registered_action`. It is put back by `restore_registered_dialog` on
    // every failure path, and stays out once the action succeeded.
    core::Value entry;  // the registered entry, while it is out of the registry
    core::Value action;
    core::Value model;
    core::Value table;
    core::Value shown;  // the fields the dialog showed, as registered
    std::string schema_path;
    // Captured when the submission arrives. A later generation means the page was left, and then
    // nothing is restored.
    std::uint64_t generation = 0;  // the page the dialog was shown on
    // Built once the fields and shown fields are known. Until then `clean` passes text through
    // unchanged, for example an error thrown while the message is read.
    std::optional<detail::SecretScrubber> scrubber;

    std::string clean(std::string text) const { return scrubber ? scrubber->scrub(std::move(text)) : text; }
};

// The paused-generator map and the walker events are held by reference, so they must outlive this
// object.
FormEvents::FormEvents(core::Logger& logger_ref, halcor::Halcor* halcor_ptr, halcor::Walker* walker_ptr,
                       BuildResponse build_response_func, PausedGenerators& paused_generators_dict,
                       page_stream::WalkerEvents& walker_events_ref)
    : logger(&logger_ref),
      halcor(halcor_ptr),
      walker(walker_ptr),
      _build_response(std::move(build_response_func)),
      _paused_generators(paused_generators_dict),
      _walker_events(walker_events_ref) {}

FormEvents::~FormEvents() = default;

// An explicitly given walker wins; otherwise the framework's current one, or null without a
// framework.
halcor::Walker* FormEvents::active_walker() const {
    if (walker != nullptr) return walker;
    return halcor != nullptr ? halcor->walker() : nullptr;
}

// Under the framework lock, erases the dialog's entry from the session's registry and returns it.
// Null comes back when there is no framework, no session mapping, no registry or no entry for the
// id. Taking the entry, rather than reading it, makes a repeated submission of the same dialog
// find nothing, so its action does not run twice.
core::Value FormEvents::take_registered_dialog(const std::string& dialog_id) {
    if (halcor == nullptr) return core::Value();
    auto guard = halcor->lock();
    const core::Value session = halcor->session();
    if (!session.is_dict()) return core::Value();
    const core::Value registry = session.get(DIALOG_REGISTRY_KEY);
    if (!registry.is_dict() || !registry.contains(dialog_id)) return core::Value();
    core::Value entry = registry.get(dialog_id);
    registry.as_dict().erase(core::Value(dialog_id));
    return entry;
}

void FormEvents::restore_registered_dialog(const std::string& dialog_id, const core::Value& entry,
                                           std::uint64_t generation) {
    // The page was left meanwhile: what it offered stays dropped.
    if (halcor == nullptr || entry.is_none() || generation != _walker_events._page_generation()) return;
    // The lock orders this against `take_registered_dialog` and other session readers.
    auto guard = halcor->lock();
    const core::Value session = halcor->session();
    // A registry dropped meanwhile (the page was left) stays dropped.
    const core::Value registry = session.is_dict() ? session.get(DIALOG_REGISTRY_KEY) : core::Value();
    // Puts the entry back under its id, so the dialog can be submitted again after a failure.
    if (registry.is_dict()) registry.set(dialog_id, entry);
}

// Answers true only the first time a path and gate key are seen in the current page generation. A
// new generation clears the remembered gates. The 0x1F separator keeps path "a" with gate "bc"
// apart from path "ab" with gate "c".
bool FormEvents::first_answer(const std::string& wizard_path, const std::string& gate_key) {
    const std::uint64_t generation = _walker_events._page_generation();
    if (generation != answered_generation_) {
        answered_gates_.clear();
        answered_generation_ = generation;
    }
    return answered_gates_.insert(wizard_path + '\x1f' + gate_key).second;
}

// Created on first use and reused afterward. It throws when there is no framework or workflow
// engine.
vwizard::ConditionManager& FormEvents::step_conditions() {
    if (!conditions_) {
        if (halcor == nullptr || halcor->wizard == nullptr) throw core::RuntimeError("No workflow engine");
        conditions_ = std::make_unique<vwizard::ConditionManager>(*halcor->wizard);
    }
    return *conditions_;
}

// The exact expression text must be a key of the session's function-call registry, read under the
// lock.
bool FormEvents::rendered_function_call(const std::string& expression) {
    if (halcor == nullptr) return false;
    auto guard = halcor->lock();
    const core::Value session = halcor->session();
    const core::Value registry = session.is_dict() ? session.get(VFUNC_REGISTRY_KEY) : core::Value();
    return registry.is_dict() && registry.contains(expression);
}

// ---------------------------------------------------------------------------------------------
// Form submission

host::Task<bool> FormEvents::handle_form_submit(host::Connection& ws, core::Value data) {
    logger->info("[MessageHub] Form submission received");
    // Every step below fills or reads this record; the order of calls matters.
    Submission form;
    form.data = data;
    // Read before the action runs, so a page change during a long action prevents the entry's
    // return.
    form.generation = _walker_events._page_generation();
    bool succeeded = false;  // the action succeeded: its entry stays out
    // The failure text is caught here and answered after the try block, since C++ allows no
    // co_await inside a catch handler.
    std::optional<std::string> failure;
    try {
        // Reads the message, takes the registered entry and builds the scrubber; everything after
        // depends on this record.
        take_registered_action(form);
        // The form of the gate the page waits at needs no action: its answers are the gate's
        // result. Any other form without one is unknown here, or its action ran already.
        const bool gate_answer_only = !core::truthy(form.action) && core::truthy(form.entry) &&
                                      _walker_events._awaits_gate_form(ws, form.dialog_id);
        // Only a warning: the submission still goes on, and is refused at the "no action" step
        // below unless it answers a gate.
        if (form.action.is_none() && !gate_answer_only) {
            logger->warning(
                "[FormSubmit] No server-side onSubmit for dialogId=%s; the dialog is unknown here or its action "
                "already ran",
                core::logged_text(form.dialog_id));
        }
        // A dropped field only narrows the fields. A value a shown field cannot take refuses the
        // whole submission, and the dialog is offered again.
        if (std::optional<core::Value> errors = hold_to_shown_fields(form)) {
            restore_registered_dialog(form.dialog_id, form.entry, form.generation);
            co_await messages::reply(ws, _build_response, data, "success", false, "message", kValidationFailed,
                                     "errors", *errors);
            co_return true;
        }
        // Logged after holding, so the log shows only the fields the dialog showed.
        log_submission(form);
        // A pre-flight refusal answers the browser and puts the entry back inside
        // `send_preflight_failure`.
        if (std::optional<core::Value> errors = preflight(form)) {
            co_await send_preflight_failure(ws, form, *errors);
            co_return true;
        }
        // Marked succeeded before the replies, so an error while resuming does not put the entry
        // back.
        if (gate_answer_only) {
            // A gate's form without an action: its answers are the gate's result, and the page
            // goes on.
            succeeded = true;
            co_await messages::reply(ws, _build_response, data, "success", true, "message", kFormDone);
            co_await _walker_events._resume_generator_after_gate(ws, data, form.dialog_id, gate_answer(form));
            co_return true;
        }
        if (!core::truthy(form.action)) {
            logger->warning("[FormSubmit] No onSubmit action provided");
            co_await messages::reply(ws, _build_response, data, "success", false, "message", kNoAction);
            restore_registered_dialog(form.dialog_id, form.entry, form.generation);
            co_return true;
        }
        // True only when the action's own result reports success; only then does the parked page's
        // gate get the answers.
        succeeded = co_await run_action(ws, form);
        if (succeeded) {
            // Only the form of the parked page's gate carries it on.
            co_await _walker_events._resume_generator_after_gate(ws, data, form.dialog_id, gate_answer(form));
        } else {
            restore_registered_dialog(form.dialog_id, form.entry, form.generation);
        }
    } catch (const host::ConnectionClosed&) {
        // The browser has gone: nobody to answer, and no failure to report.
        throw;
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        // An exception after a successful action leaves the entry out, so the action cannot be run
        // a second time.
        if (!succeeded) restore_registered_dialog(form.dialog_id, form.entry, form.generation);
        // The log line is scrubbed of the submission's secrets.
        logger->error(core::exc_info, "[MessageHub] Form submission failed: %s", form.clean(*failure));
        core::Value errors = core::Value::list();
        errors.as_list().emplace_back(*failure);
        co_await messages::reply(ws, _build_response, data, "success", false, "message", kSubmitFailed, "errors",
                                 errors);
    }
    // Always true: the message counts as handled whatever happened.
    co_return true;
}

// A dialog marked "single" answers with its first field's value, for example {"age": "5"} gives
// "5". An empty one gives null, and any other dialog gives the whole mapping.
core::Value FormEvents::gate_answer(const Submission& form) {
    // As the terminal answers a dialog: one question its value, several a mapping of them.
    if (form.entry.is_dict() && core::truthy(form.entry.get("single")) && form.fields.is_dict()) {
        const core::Dict& fields = form.fields.as_dict();
        return fields.empty() ? core::Value() : fields.begin()->second;
    }
    return form.fields;
}

void FormEvents::take_registered_action(Submission& form) {
    const core::Value& data = form.data;
    // Both checks throw, and the caller reports the exception as a submission failure.
    if (!data.is_dict()) throw core::TypeError("A form submission must be a JSON object");
    // A message without "data" submits no fields.
    form.fields = data.get("data", core::Value::dict());
    if (!form.fields.is_dict()) throw core::TypeError("The form's \"data\" must be a mapping of field names to values");
    if (data.contains("dialogId")) form.dialog_id = core::str(data.get("dialogId"));

    // The action, model and table are the ones the server registered for this dialog.
    form.entry = take_registered_dialog(form.dialog_id);
    core::Value registered_table;
    // A full record carries the action, the model, the table and the shown fields. Any other
    // entry, null included when nothing was registered, is taken as the action alone.
    if (form.entry.is_dict() && form.entry.contains("onSubmit")) {
        form.action = form.entry.get("onSubmit");
        form.model = form.entry.get("model");
        registered_table = form.entry.get("table");
        form.shown = form.entry.get("fields");
    } else {
        // An entry that is the action alone: no model or table (never the browser's).
        form.action = form.entry;
    }
    // The shown fields come from the registry, never from the message, so the browser cannot
    // choose which fields count as passwords.
    form.scrubber.emplace(form.fields, form.shown);
    core::Value path_table;
    // A model reference is split into its schema path and an optional table name.
    if (core::truthy(form.model)) {
        auto [schema, table_name] = halcor::data::parse_schema_model_path(form.model);
        form.schema_path = std::move(schema);
        if (!table_name.empty()) path_table = table_name;
    } else if (form.model.is_str()) {
        form.schema_path = form.model.as_str();
    }
    // A table registered with the dialog wins over one named in the model path; without either,
    // the table stays null.
    form.table = core::truthy(registered_table) ? registered_table
                 : core::truthy(path_table)     ? path_table
                                                : core::Value();
}

std::optional<core::Value> FormEvents::hold_to_shown_fields(Submission& form) {
    // Only the fields the dialog showed go on, each only with a value it could take.
    if (!form.shown.is_list()) return std::nullopt;
    dialog_fields::HeldFields held = dialog_fields::hold_to_shown(form.fields, form.shown);
    if (!held.dropped.empty()) {
        std::string names;
        // Joins the dropped names with ", " for one warning line.
        for (const auto& name : held.dropped) names += (names.empty() ? "" : ", ") + name;
        logger->warning("[FormSubmit] Dropped fields the dialog did not show: %s", core::logged_text(names));
    }
    // The fields are narrowed even when some values are refused, so later log lines show only
    // shown fields.
    form.fields = held.kept;
    if (held.errors.as_list().empty()) return std::nullopt;
    logger->warning("[FormSubmit] Submitted values the dialog's fields do not take: %s",
                    form.clean(core::str(held.errors)));
    return held.errors;
}

void FormEvents::log_submission(const Submission& form) const {
    // The whole debug block is skipped unless debug logging is on, so the masking work costs
    // nothing otherwise.
    if (!logger->is_enabled_for(core::LogLevel::Debug)) return;
    logger->debug("[FormSubmit] Dialog ID: %s", form.clean(core::logged_text(form.dialog_id)));
    logger->debug("[FormSubmit] Fields: %s", form.clean(core::str(field_names(form.fields))));
    // The values are masked by name and password type, then the line is scrubbed of any secret
    // text left in it.
    logger->debug("[FormSubmit] Data: %s", form.clean(core::str(form.scrubber->mask(form.fields))));
    logger->debug("[FormSubmit] Model: %s", form.model);
}

std::optional<core::Value> FormEvents::preflight(const Submission& form) {
    core::Value operation;
    // The data operation is read from the action's "vData" request, before placeholders are
    // injected.
    if (form.action.is_dict() && !form.action.as_dict().empty() && form.action.contains("vData")) {
        const core::Value request = form.action.get("vData");
        if (request.is_dict()) operation = request.get("action");
    }
    // Pre-flight: the fields against the model's schema before an insert or update.
    const core::Value& model = form.model;
    // Runs only for a model reference beginning with "@" whose operation is "insert" or "update".
    // Any other submission goes straight to its action.
    const bool wanted = model.is_str() && model.as_str().starts_with("@") && operation.is_str() &&
                        (operation.as_str() == "insert" || operation.as_str() == "update");
    if (!wanted) {
        logger->debug("[FormSubmit] No pre-flight validation (action=%s, model=%s)", operation,
                      core::truthy(model) ? "True" : "False");
        return std::nullopt;
    }
    const std::string& op = operation.as_str();
    logger->info("[FormSubmit] Pre-flight validation (%s) against schema: %s", op, model);
    try {
        // The parsed schema path is used when there is one, else the model text itself.
        const core::Value schema =
            halcor != nullptr ? halcor->loader().handle(form.schema_path.empty() ? model.as_str() : form.schema_path)
                              : core::Value();
        // A schema that cannot be found does not block the action; only a warning is logged.
        if (!core::truthy(schema)) {
            logger->warning("[FormSubmit] Schema not found: %s", model);
            return std::nullopt;
        }
        // For example, with no table and the model "@.db.users", the table is "users".
        const std::string table_name = core::truthy(form.table) ? core::str(form.table) : last_segment(model.as_str());
        const halcor::data::DataValidator validator(schema, *logger);
        auto [valid, errors] = op == "insert" ? validator.validate_insert(table_name, form.fields)
                                              : validator.validate_update(table_name, form.fields);
        if (valid) {
            logger->info("[FormSubmit] Pre-flight validation passed (%s)", op);
            return std::nullopt;
        }
        logger->warning("[FormSubmit] Pre-flight validation failed: %s", form.clean(core::str(errors)));
        core::Value list = core::Value::list();
        // Each error becomes "name: message". Errors that are not a mapping give an empty list,
        // and the submission is still refused.
        if (errors.is_dict()) {
            for (const auto& [name, message] : errors.as_dict())
                list.as_list().emplace_back(core::str(name) + ": " + core::str(message));
        }
        return list;
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "[FormSubmit] Validation error: %s", form.clean(core::error_message(error)));
    }
    return std::nullopt;
}

host::Task<void> FormEvents::send_preflight_failure(host::Connection& ws, const Submission& form, core::Value errors) {
    // A reply that cannot be sent is a pre-flight error like the others; the action never runs.
    std::optional<std::string> send_failure;
    // The reply is attempted first; an error while sending is kept and only logged.
    try {
        co_await messages::reply(ws, _build_response, form.data, "success", false, "message", kValidationFailed,
                                 "errors", errors);
    } catch (const std::exception& error) {
        send_failure = core::error_message(error);
    }
    if (send_failure) logger->error(core::exc_info, "[FormSubmit] Validation error: %s", form.clean(*send_failure));
    // The entry goes back whether or not the reply was sent, so the user can correct the fields
    // and submit again.
    restore_registered_dialog(form.dialog_id, form.entry, form.generation);
}

host::Task<bool> FormEvents::run_action(host::Connection& ws, const Submission& form) {
    // The context the placeholders read: the model, the table, the names of the held fields, and
    // the fields themselves under "vConv".
    const core::Value dialog_context = core::Value::dict(
        {{"model", form.model}, {"table", form.table}, {"fields", field_names(form.fields)}, {"vConv", form.fields}});
    const core::Value injected = halcor::inject_placeholders(form.action, dialog_context, *logger);
    // The copy for the log: the same action filled from the masked fields.
    core::Value logged;
    // The logged copy is built apart from the real action, with a quiet logger, so filling it logs
    // nothing twice.
    if (logger->is_enabled_for(core::LogLevel::Debug)) {
        core::NullLogger quiet;
        core::Value masked_context = core::Value::dict(dialog_context.as_dict());
        masked_context.set("vConv", form.scrubber->mask(form.fields));
        logged = halcor::_mask_passwords_in_dict(halcor::inject_placeholders(form.action, masked_context, quiet));
        logger->debug("[FormSubmit] Injected action: %s", form.clean(core::str(logged)));
    }
    logger->info("[FormSubmit] Executing onSubmit action via vDispatch");
    // Checked in order: "vFunc", then "vLogin", then "vData". The first key present decides, and
    // the others are ignored.
    if (injected.is_dict() && injected.contains("vFunc")) {
        if (!logged.is_none())
            logger->debug("[FormSubmit] Executing vFunc: %s", form.clean(core::str(logged.get("vFunc"))));
        co_return co_await run_function(ws, form, injected.get("vFunc"), dialog_context);
    }
    if (injected.is_dict() && injected.contains("vLogin")) {
        if (!logged.is_none())
            logger->debug("[FormSubmit] Executing vLogin: %s", form.clean(core::str(logged.get("vLogin"))));
        co_return co_await run_login(ws, form);
    }
    if (injected.is_dict() && injected.contains("vData")) co_return co_await run_data(ws, form, injected);
    // The answer is false, so the caller puts the entry back.
    const core::Value keys = injected.is_dict() ? field_names(injected) : core::Value::list();
    logger->warning("[FormSubmit] Unknown action type: %s", form.clean(core::str(keys)));
    co_await messages::reply(ws, _build_response, form.data, "success", false, "message", kUnknownAction);
    co_return false;
}

host::Task<bool> FormEvents::run_function(host::Connection& ws, const Submission& form, core::Value expression,
                                          core::Value dialog_context) {
    halcor::Halcor* h = halcor;
    // Captures by reference are safe here because the coroutine awaits the worker before its
    // locals end.
    const core::Value result = co_await host::run_in_worker_for(
        host::owner_now(work_owner),
        [h, &expression, &dialog_context] { return h->vparser.resolve_plugin_invocation(expression, dialog_context); });
    // A result carrying "success" is sent as built, and its flag decides the outcome. Any other
    // result counts as success, with the generic done message.
    if (result.is_dict() && result.contains("success")) {
        co_await messages::send_text(ws, _build_response(form.data, result));
        co_return core::truthy(result.get("success"));
    }
    co_await messages::reply(ws, _build_response, form.data, "success", true, "message", kFunctionDone);
    co_return true;
}

host::Task<bool> FormEvents::run_login(host::Connection& ws, const Submission& form) {
    halcor::Halcor* h = halcor;
    const core::Value& conv = form.fields;
    // In a fiber: the check may wait for the server's password-check pool, and a waiting fiber
    // holds no worker thread.
    const core::Value result =
        co_await host::run_in_fiber([h, &conv] { return halcor::handle_vLogin(*h, conv); }, work_owner);
    // Anything but a mapping is thrown and reported as a submission failure. Otherwise the mapping
    // is sent to the browser as built.
    if (!result.is_dict()) throw core::TypeError("The login answered " + core::type_name(result) + ", not a mapping");
    co_await messages::send_text(ws, _build_response(form.data, result));
    co_return core::truthy(result.get("success"));
}

host::Task<bool> FormEvents::run_data(host::Connection& ws, const Submission& form, core::Value injected) {
    const core::Value inner = injected.get("vData");
    // The request is the "vData" value when it is truthy, else the whole injected action.
    const core::Value base = core::truthy(inner) ? inner : injected;
    if (!base.is_dict()) throw core::TypeError("A \"vData\" action must be a mapping");
    core::Value request = core::Value::dict(base.as_dict());
    // The model reference names the schema and the table for the data layer.
    if (core::truthy(form.model) && !request.contains("model")) request.set("model", form.model);
    if (core::truthy(form.table) && !request.contains("table")) request.set("table", form.table);
    // The fields the dialog showed are what an insert or update writes, unless the page says
    // otherwise.
    if (!request.contains("data")) request.set("data", form.fields);
    halcor::Halcor* h = halcor;
    halcor::Walker* w = active_walker();
    const core::Value& req = request;
    const core::Value result = co_await host::run_in_worker_for(host::owner_now(work_owner), [h, w, &req] {
        return h->dispatch()->handle("vData", req, core::Value::dict(), w);
    });
    // Only the boolean true counts as success; any other result, a truthy mapping included, is a
    // failure.
    if (result.is_bool() && result.as_bool()) {
        logger->info("[FormSubmit] Action executed successfully");
        co_await messages::reply(ws, _build_response, form.data, "success", true, "message", kFormDone);
        co_return true;
    }
    core::Value errors;
    bool refused = false;  // by the data layer: else the server failed to run the action
    {
        const core::Value errors_key(std::string(halcor::data::SESSION_KEY_VDATA_ERRORS));
        const core::Value refused_key(std::string(halcor::data::SESSION_KEY_VDATA_REFUSED));
        auto guard = halcor->lock();
        const core::Value session = halcor->session();
        if (session.is_dict() && session.contains(errors_key)) {
            errors = session.get(errors_key);
            refused = core::truthy(session.get(refused_key, false));
            session.as_dict().erase(errors_key);
            session.as_dict().erase(refused_key);
        }
    }
    // The log level follows the cause: a closed connection is info, values refused by the table
    // are info, and anything else is an error.
    if (!ws.is_open()) {
        // The browser left while its data was written: its connection's database was closed.
        logger->info("[FormSubmit] Action ended with its connection (result: %s)", form.clean(core::str(result)));
    } else if (refused && core::truthy(errors)) {
        // Values the table refused, each with its reason for the user: a user's mistake, not the
        // server's.
        logger->info("[FormSubmit] Action failed (result: %s)", form.clean(core::str(result)));
    } else {
        logger->error("[FormSubmit] Action failed (result: %s)", form.clean(core::str(result)));
    }
    // Without errors from the data layer, the browser gets one generic message.
    if (!core::truthy(errors)) errors = core::Value::list({core::Value(kActionFailed)});
    co_await messages::reply(ws, _build_response, form.data, "success", false, "message", kValidationFailed, "errors",
                             errors);
    co_return false;
}

// ---------------------------------------------------------------------------------------------
// Workflow-gate submission

host::Task<bool> FormEvents::handle_wizard_gate_submit(host::Connection& ws, core::Value data) {
    logger->info("[WizardGate] Gate submit received");
    std::optional<std::string> failure;
    try {
        // A missing path or key defaults to empty text, which the next check answers with an
        // error.
        const core::Value wizard_path = data.get("wizardPath", "");
        const core::Value gate_key = data.get("gateKey", "");
        if (!core::truthy(wizard_path) || !core::truthy(gate_key)) {
            co_await messages::reply(ws, _build_response, data, "error", "Missing wizardPath or gateKey");
            co_return true;
        }
        if (!wizard_path.is_str()) core::throw_argument_type("wizardPath", "str", wizard_path);
        if (halcor == nullptr) throw core::RuntimeError("No framework instance");
        // Checks the path against the page this connection loaded, and checks access along it.
        const GateWorkflow found = co_await find_gate_workflow(wizard_path.as_str());
        if (!found.refusal.empty()) {
            co_await messages::reply(ws, _build_response, data, "error", found.refusal);
            co_return true;
        }
        const auto [past_gate, remaining] = steps_after_gate(found.workflow, wizard_path.as_str(), gate_key);
        // A gate is answered once per page shown: a second answer would run its steps again.
        if (past_gate && !first_answer(wizard_path.as_str(), gate_key.as_str())) {
            logger->warning("[WizardGate] Gate '%s' in %s was answered already", core::logged_text(gate_key.as_str()),
                            core::logged_text(wizard_path.as_str()));
            co_await messages::reply(ws, _build_response, data, "error",
                                     "This gate was answered already: " + wizard_path.as_str());
            co_return true;
        }
        // The step results of the remaining steps; a missing "value" is answered as empty text.
        const core::Value result_data = co_await run_gate_steps(remaining, gate_key, data.get("value", ""));
        // The browser shows these steps: the function calls the page wrote among them are offered
        // to it (not a call that the submitted value spells).
        _walker_events._register_written_vfunc_specs(remaining, result_data);
        co_await messages::send_text(
            ws, core::to_json(messages::entries("event", "wizard_gate_result", "wizardPath", wizard_path, "gateKey",
                                                gate_key, "data", result_data)));
    } catch (const host::ConnectionClosed&) {
        throw;
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    // The error text goes into the browser's error reply, after the handler, as C++ requires.
    if (failure) {
        logger->error(core::exc_info, "[WizardGate] Error: %s", *failure);
        co_await messages::reply(ws, _build_response, data, "error", "Wizard gate error: " + *failure);
    }
    co_return true;
}

host::Task<FormEvents::GateWorkflow> FormEvents::find_gate_workflow(std::string wizard_path) {
    // The page this connection loaded last (its own framework session).
    core::Value file;
    core::Value folder;
    core::Value block_name;
    {
        // The page file, folder and block are read together under the lock. The folder defaults to
        // "@.UI" and the block to "vVaF".
        auto guard = halcor->lock();
        const core::Value session = halcor->session();
        file = session.get("vVaFile");
        folder = session.get("vVaFolder", "@.UI");
        block_name = session.get("vBlock", "vVaF");
    }
    GateWorkflow out;
    if (!core::truthy(file)) {
        out.refusal = "No active file in session";
        co_return out;
    }
    if (!folder.is_str()) core::throw_argument_type("vVaFolder", "str", folder);
    if (!file.is_str()) core::throw_argument_type("vVaFile", "str", file);
    // Inside the UI folder, by the one page-name rule, whatever the session holds.
    const std::string page_path = halcor::page_path(folder.as_str(), file.as_str());
    halcor::Halcor* h = halcor;
    const core::Value loaded = co_await host::run_in_worker_for(
        host::owner_now(work_owner), [h, &page_path] { return h->loader().handle(page_path); });
    if (!core::truthy(loaded)) {
        out.refusal = "Failed to load: " + core::str(file);
        co_return out;
    }
    if (!loaded.is_dict()) core::throw_argument_type("page file", "dict", loaded);
    const core::Value block = loaded.get(block_name, core::Value::dict());

    halcor::Walker* w = active_walker();
    halcor::Display* display = halcor->display();
    // The gate must lie where this connection's page could show it: the block and each step on
    // the way to the workflow pass their access checks, as they do when the page runs.
    bool allowed = granted(vwizard::checkvRBAC_access("Block/Workflow", block, halcor, w, *logger, display));
    out.workflow = block;
    for (const auto& segment : split_at_dots(wizard_path)) {
        if (!out.workflow.is_dict() || !out.workflow.contains(segment)) {
            out.refusal = "Path not found: " + wizard_path;
            co_return out;
        }
        out.workflow = out.workflow.get(segment);
        if (allowed) allowed = granted(vwizard::checkvRBAC_access(segment, out.workflow, halcor, w, *logger, display));
    }
    if (!allowed) out.refusal = "Access denied: " + wizard_path;
    co_return out;
}

std::pair<bool, core::Value> FormEvents::steps_after_gate(const core::Value& workflow, const std::string& wizard_path,
                                                          const core::Value& gate_key) const {
    // Collects the steps after the gate, with their "!" markers removed. For {"a", "ask!", "_x",
    // "b!", "c"} and gate "ask", the remaining steps are {"b", "c"}: "a" lies before the gate,
    // "_x" is skipped, and the later gate "b!" is kept as "b". A gate key that is not text never
    // matches.
    if (!workflow.is_dict()) core::throw_argument_type("workflow", "dict", workflow);
    // Only a gate step ("!" in its key) opens them: a key that names an ordinary step never skips
    // the steps before it.
    core::Value remaining = core::Value::dict();
    bool past_gate = false;
    for (const auto& [key, step] : workflow.as_dict()) {
        if (!key.is_str()) core::throw_argument_type("step key", "str", key);
        const std::string& raw = key.as_str();
        // Keys beginning with "_" are never steps.
        if (raw.starts_with("_")) continue;
        const std::string clean_key = without_bangs(raw);
        if (past_gate) {
            remaining.set(clean_key, step);
        } else if (holds_bang(raw) && gate_key.is_str() && clean_key == gate_key.as_str()) {
            past_gate = true;
        }
    }
    if (!past_gate) {
        logger->warning("[WizardGate] No gate '%s' in %s", core::logged_text(core::str(gate_key)),
                        core::logged_text(wizard_path));
    }
    return {past_gate, remaining};
}

host::Task<core::Value> FormEvents::run_gate_steps(core::Value remaining, core::Value gate_key, core::Value value) {
    core::Value result_data = core::Value::dict();
    // Without remaining steps the result is an empty mapping, and no condition engine is needed.
    if (remaining.as_dict().empty()) co_return result_data;
    auto results = std::make_shared<vwizard::step_results::StepResults>();
    const core::Value vhat(results);
    // The gate's answer is recorded first, so the conditions and templates of later steps can read
    // it through "vHat".
    results->add(gate_key, value);
    vwizard::ConditionManager& conditions = step_conditions();
    halcor::Halcor* h = halcor;
    halcor::Walker* w = active_walker();
    for (const auto& [key, step] : remaining.as_dict()) {
        const std::string& clean_key = key.as_str();
        // Each remaining step is checked on its own, on top of the path checks.
        if (!granted(vwizard::checkvRBAC_access(clean_key, step, halcor, w, *logger, halcor->display()))) {
            // Not run and not shown; its place among the results stays, empty.
            results->add(key, "");
            continue;
        }
        // Its "if", as for every other step: a false condition skips it (not run, not shown,
        // nothing recorded).
        auto [runs, cleaned] = conditions.should_execute_step(step, *results);
        if (!runs) continue;
        const core::Value context = core::Value::dict({{"_wizard_mode", true}, {"vHat", vhat}});
        // Templated once: what the templates insert (the submitted value, earlier results) is never
        // read as a template again.
        const core::Value templated = halcor::render_templates(cleaned, context, *logger);
        std::optional<std::string> step_error;
        try {
            const core::Value& ctx = context;
            const core::Value& val = templated;
            const std::string& name = clean_key;
            core::Value result = co_await host::run_in_worker_for(
                host::owner_now(work_owner),
                [h, w, &name, &val, &ctx] { return h->dispatch()->handle(name, val, ctx, w); });
            // The step's result is recorded under its key for the steps that follow.
            results->add(key, std::move(result));
        } catch (const std::exception& error) {
            step_error = core::error_message(error);
        }
        if (step_error) {
            logger->warning("[WizardGate] Step '%s' exec error: %s", clean_key, *step_error);
            // A failing step is logged and recorded as empty text, and the following steps still
            // run.
            results->add(key, "");
        }
        // The browser gets each run step's templated definition, not its result, including a step
        // that failed.
        result_data.set(key, templated);
    }
    co_return result_data;
}

// ---------------------------------------------------------------------------------------------
// Function calls and page unload

host::Task<bool> FormEvents::handle_execute_vfunc(host::Connection& ws, core::Value data) {
    // A message that is not a mapping has no expression and is refused as missing.
    const core::Value expression = data.is_dict() ? data.get("vfunc", "") : core::Value("");
    const core::Value request_id = data.is_dict() ? data.get("requestId", "") : core::Value("");
    if (!core::truthy(expression)) {
        co_await ws.send(function_response(request_id, false, "error", "Missing vfunc string"));
        co_return true;
    }
    std::optional<std::string> failure;
    try {
        if (!expression.is_str()) core::throw_argument_type("vfunc", "str", expression);
        const std::string& text = expression.as_str();
        // Only a call that the page rendered for this connection may run, never one the browser
        // spells itself.
        if (!rendered_function_call(text)) {
            logger->warning("[VFunc] Refused a function call this connection was not offered: %s",
                            core::logged_text(text));
            co_await ws.send(function_response(request_id, false, "error", kFunctionNotOffered));
            co_return true;
        }
        halcor::Halcor* h = halcor;
        const core::Value result = co_await host::run_in_worker_for(host::owner_now(work_owner), [h, &text] {
            // Text beginning with "&" runs as a plugin call; any other text goes to the general
            // handler.
            return text.starts_with("&") ? h->vfunc.execute_plugin(text) : h->vfunc.handle(text);
        });
        co_await ws.send(function_response(request_id, true, "result", result));
    } catch (const host::ConnectionClosed&) {
        throw;
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        logger->error(core::exc_info, "[VFunc] Error executing %s: %s", core::logged_text(core::str(expression)),
                      *failure);
        // The browser gets the error text under the same requestId.
        co_await ws.send(function_response(request_id, false, "error", *failure));
    }
    co_return true;
}

host::Task<bool> FormEvents::handle_page_unload(host::Connection& ws, core::Value data) {
    // The reason is only logged; "unknown" is used when the browser gives none.
    const core::Value reason = data.get("reason", "unknown");
    const host::ConnectionId id = host::connection_identity(ws);
    logger->info("[PageUnload] Client page unloading (reason: %s, ws=%s)", core::logged_text(core::str(reason)),
                 std::to_string(id));
    // Drops this connection's paused generator, if it has one, so that page's generator is never
    // resumed.
    if (auto found = _paused_generators.find(id); found != _paused_generators.end()) {
        const std::string block = found->second.vBlock.empty() ? "unknown" : found->second.vBlock;
        logger->info("[PageUnload] Cleaning up paused generator for block: %s", block);
        _paused_generators.erase(found);
    }
    // What the left page offered (its dialogs, function calls and buttons) is offered no more,
    // and a load of it that still runs never parks.
    _walker_events._page_left();
    co_return true;
}

}  // namespace palvar::form_lifecycle
