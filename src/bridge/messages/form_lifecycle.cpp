#include "bridge/messages/form_lifecycle.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "bridge/events/rendered_buttons.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/data/data_validator.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/worker.hpp"
#include "workflow/step_access.hpp"
#include "workflow/step_results.hpp"

namespace palvar::form_lifecycle {

namespace {

constexpr std::string_view kMask = "********";
// The longest piece of a browser's text that a log line quotes.
constexpr std::size_t kLoggedTextLimit = 200;

constexpr std::string_view kValidationFailed = "Validation failed. Please correct the errors and try again.";
constexpr std::string_view kNoAction = "Form configuration error: No onSubmit action specified.";
constexpr std::string_view kUnknownAction = "Form configuration error: Unknown action type.";
constexpr std::string_view kFunctionDone = "[ok] Action completed successfully!";
constexpr std::string_view kFormDone = "[ok] Form submitted successfully!";
constexpr std::string_view kActionFailed = "Action failed. Check server logs for details.";
constexpr std::string_view kSubmitFailed = "An error occurred while submitting the form. Please try again.";
constexpr std::string_view kFunctionNotOffered = "This function call was not offered on this page";

std::string quoted_for_log(const std::string& text) {
    if (text.size() <= kLoggedTextLimit) return text;
    return text.substr(0, kLoggedTextLimit) + "...";
}

bool is_password_field(const core::Value& field) {
    return field.is_dict() && field.get("type").is_str() && field.get("type").as_str() == "password";
}

// The submitted secret values of a form: the values of password-like names (what
// _mask_passwords_in_dict masks) and of the dialog's fields of type "password". Log lines are
// scrubbed of them, whatever path a value took into the line (an error text, a function call).
class SecretScrubber {
  public:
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
        core::Value masked = halcor::_mask_passwords_in_dict(fields);
        if (!masked.is_dict()) return masked;
        for (const auto& name : secret_names_) {
            if (masked.contains(name)) masked.set(name, kMask);
        }
        return masked;
    }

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

    std::vector<std::string> secrets_;
    std::vector<core::Value> secret_names_;
};

core::Value field_names(const core::Value& fields) {
    core::Value names = core::Value::list();
    for (const auto& [key, value] : fields.as_dict()) names.as_list().push_back(key);
    return names;
}

// The last "."-separated segment of a model reference.
std::string last_segment(const std::string& model) {
    const std::size_t dot = model.rfind('.');
    return dot == std::string::npos ? model : model.substr(dot + 1);
}

std::string without_bangs(std::string key) {
    std::erase(key, '!');
    return key;
}

bool holds_bang(const std::string& key) { return key.find('!') != std::string::npos; }

// The folder part of a page path: the folder without its leading "@" and "." characters.
std::string folder_part(const std::string& folder) {
    const std::size_t start = folder.find_first_not_of("@.");
    return start == std::string::npos ? std::string() : folder.substr(start);
}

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

bool granted(std::string_view access) { return access == vwizard::RBAC_ACCESS_GRANTED; }

std::string function_response(const core::Value& request_id, bool success, std::string_view field,
                              const core::Value& value) {
    return core::to_json(core::Value::dict({{"event", "execute_vfunc_response"},
                                            {"requestId", request_id},
                                            {"success", success},
                                            {std::string(field), value}}));
}

}  // namespace

FormEvents::FormEvents(core::Logger& logger_ref, halcor::Halcor* halcor_ptr, halcor::Walker* walker_ptr,
                       BuildResponse build_response_func, PausedGenerators& paused_generators_dict,
                       page_stream::WalkerEvents& walker_events_ref)
    : logger(&logger_ref),
      halcor(halcor_ptr),
      walker(walker_ptr),
      _build_response(std::move(build_response_func)),
      _paused_generators(paused_generators_dict),
      _walker_events(walker_events_ref) {}

halcor::Walker* FormEvents::active_walker() const {
    if (walker != nullptr) return walker;
    return halcor != nullptr ? halcor->walker() : nullptr;
}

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

void FormEvents::restore_registered_dialog(const std::string& dialog_id, const core::Value& entry) {
    if (halcor == nullptr || entry.is_none()) return;
    auto guard = halcor->lock();
    const core::Value session = halcor->session();
    // A registry dropped meanwhile (the page was left) stays dropped.
    const core::Value registry = session.is_dict() ? session.get(DIALOG_REGISTRY_KEY) : core::Value();
    if (registry.is_dict()) registry.set(dialog_id, entry);
}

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
    std::string dialog_id = "unknown";
    core::Value entry;       // the registered entry, while it is out of the registry
    bool succeeded = false;  // the action succeeded: its entry stays out
    std::optional<std::string> failure;
    std::optional<SecretScrubber> scrubber;
    auto clean = [&scrubber](std::string text) { return scrubber ? scrubber->scrub(std::move(text)) : text; };

    try {
        if (!data.is_dict()) throw core::TypeError("A form submission must be a JSON object");
        const core::Value fields = data.get("data", core::Value::dict());
        if (!fields.is_dict()) throw core::TypeError("The form's \"data\" must be a mapping of field names to values");
        if (data.contains("dialogId")) dialog_id = core::str(data.get("dialogId"));

        // The action, model and table are the ones the server registered for this dialog.
        entry = take_registered_dialog(dialog_id);
        core::Value action;
        core::Value model;
        core::Value registered_table;
        core::Value dialog_fields;
        if (entry.is_dict() && entry.contains("onSubmit")) {
            action = entry.get("onSubmit");
            model = entry.get("model");
            registered_table = entry.get("table");
            dialog_fields = entry.get("fields");
        } else {
            // An entry that is the action alone: no model or table (never the browser's).
            action = entry;
        }
        scrubber.emplace(fields, dialog_fields);
        if (action.is_none()) {
            logger->warning("[FormSubmit] No server-side onSubmit for dialogId=" + quoted_for_log(dialog_id) +
                            "; the dialog is unknown here or its action already ran");
        }

        std::string schema_path;
        core::Value path_table;
        if (core::truthy(model)) {
            auto [schema, table_name] = halcor::data::parse_schema_model_path(model);
            schema_path = std::move(schema);
            if (!table_name.empty()) path_table = table_name;
        } else if (model.is_str()) {
            schema_path = model.as_str();
        }
        const core::Value table = core::truthy(registered_table) ? registered_table
                                  : core::truthy(path_table)     ? path_table
                                                                 : core::Value();

        const bool debug = logger->is_enabled_for(core::LogLevel::Debug);
        const core::Value names = field_names(fields);
        const core::Value masked_fields = debug ? scrubber->mask(fields) : core::Value();
        if (debug) {
            logger->debug(clean("[FormSubmit] Dialog ID: " + quoted_for_log(dialog_id)));
            logger->debug(clean("[FormSubmit] Fields: " + core::str(names)));
            logger->debug(clean("[FormSubmit] Data: " + core::str(masked_fields)));
            logger->debug("[FormSubmit] Model: " + core::str(model));
        }

        core::Value operation;
        if (action.is_dict() && !action.as_dict().empty() && action.contains("vData")) {
            const core::Value request = action.get("vData");
            if (request.is_dict()) operation = request.get("action");
        }

        // Pre-flight: the fields against the model's schema before an insert or update.
        const bool preflight = model.is_str() && model.as_str().starts_with("@") && operation.is_str() &&
                               (operation.as_str() == "insert" || operation.as_str() == "update");
        std::optional<core::Value> preflight_errors;
        if (preflight) {
            const std::string& op = operation.as_str();
            logger->info("[FormSubmit] Pre-flight validation (" + op + ") against schema: " + model.as_str());
            try {
                const core::Value schema =
                    halcor != nullptr ? halcor->loader().handle(schema_path.empty() ? model.as_str() : schema_path)
                                      : core::Value();
                if (!core::truthy(schema)) {
                    logger->warning("[FormSubmit] Schema not found: " + model.as_str());
                } else {
                    const std::string table_name =
                        core::truthy(table) ? core::str(table) : last_segment(model.as_str());
                    const halcor::data::DataValidator validator(schema, *logger);
                    auto [valid, errors] = op == "insert" ? validator.validate_insert(table_name, fields)
                                                          : validator.validate_update(table_name, fields);
                    if (!valid) {
                        logger->warning(clean("[FormSubmit] Pre-flight validation failed: " + core::str(errors)));
                        core::Value list = core::Value::list();
                        if (errors.is_dict()) {
                            for (const auto& [name, message] : errors.as_dict())
                                list.as_list().emplace_back(core::str(name) + ": " + core::str(message));
                        }
                        preflight_errors = list;
                    } else {
                        logger->info("[FormSubmit] Pre-flight validation passed (" + op + ")");
                    }
                }
            } catch (const std::exception& error) {
                logger->error(core::exc_info, clean("[FormSubmit] Validation error: " + core::error_message(error)));
            }
        } else {
            logger->debug("[FormSubmit] No pre-flight validation (action=" + core::str(operation) +
                          ", model=" + (core::truthy(model) ? "True" : "False") + ")");
        }

        if (preflight_errors) {
            std::optional<std::string> send_failure;
            try {
                {
                    std::string text_out = _build_response(
                        data, core::Value::dict(
                                  {{"success", false}, {"message", kValidationFailed}, {"errors", *preflight_errors}}));
                    co_await ws.send(std::move(text_out));
                }
            } catch (const std::exception& error) {
                send_failure = core::error_message(error);
            }
            if (send_failure) logger->error(core::exc_info, clean("[FormSubmit] Validation error: " + *send_failure));
            restore_registered_dialog(dialog_id, entry);
            co_return true;
        }

        if (!core::truthy(action)) {
            logger->warning("[FormSubmit] No onSubmit action provided");
            {
                std::string text_out =
                    _build_response(data, core::Value::dict({{"success", false}, {"message", kNoAction}}));
                co_await ws.send(std::move(text_out));
            }
            restore_registered_dialog(dialog_id, entry);
            co_return true;
        }

        const core::Value dialog_context =
            core::Value::dict({{"model", model}, {"table", table}, {"fields", names}, {"vConv", fields}});
        const core::Value injected = halcor::inject_placeholders(action, dialog_context, *logger);
        // The copy for the log: the same action filled from the masked fields.
        core::Value logged_action;
        if (debug) {
            core::NullLogger quiet;
            const core::Value masked_context =
                core::Value::dict({{"model", model}, {"table", table}, {"fields", names}, {"vConv", masked_fields}});
            logged_action = halcor::_mask_passwords_in_dict(halcor::inject_placeholders(action, masked_context, quiet));
            logger->debug(clean("[FormSubmit] Injected action: " + core::str(logged_action)));
        }
        logger->info("[FormSubmit] Executing onSubmit action via vDispatch");

        if (injected.is_dict() && injected.contains("vFunc")) {
            if (debug) logger->debug(clean("[FormSubmit] Executing vFunc: " + core::str(logged_action.get("vFunc"))));
            const core::Value expression = injected.get("vFunc");
            halcor::Halcor* h = halcor;
            const core::Value& context = dialog_context;
            const core::Value result = co_await host::run_in_worker(
                [h, &expression, &context] { return h->vparser.resolve_plugin_invocation(expression, context); });
            if (result.is_dict() && result.contains("success")) {
                co_await ws.send(_build_response(data, result));
                succeeded = core::truthy(result.get("success"));
            } else {
                {
                    std::string text_out =
                        _build_response(data, core::Value::dict({{"success", true}, {"message", kFunctionDone}}));
                    co_await ws.send(std::move(text_out));
                }
                succeeded = true;
            }
        } else if (injected.is_dict() && injected.contains("vLogin")) {
            if (debug) logger->debug(clean("[FormSubmit] Executing vLogin: " + core::str(logged_action.get("vLogin"))));
            halcor::Halcor* h = halcor;
            const core::Value& conv = fields;
            const core::Value result =
                co_await host::run_in_worker([h, &conv] { return halcor::handle_vLogin(*h, conv); });
            if (!result.is_dict())
                throw core::TypeError("The login answered " + core::type_name(result) + ", not a mapping");
            co_await ws.send(_build_response(data, result));
            succeeded = core::truthy(result.get("success"));
        } else if (injected.is_dict() && injected.contains("vData")) {
            const core::Value inner = injected.get("vData");
            const core::Value base = core::truthy(inner) ? inner : injected;
            if (!base.is_dict()) throw core::TypeError("A \"vData\" action must be a mapping");
            core::Value request = core::Value::dict(base.as_dict());
            // The model reference names the schema and the table for the data layer.
            if (core::truthy(model) && !request.contains("model")) request.set("model", model);
            if (core::truthy(table) && !request.contains("table")) request.set("table", table);
            // The submitted fields are what an insert or update writes, unless the page says
            // otherwise.
            if (!request.contains("data")) request.set("data", fields);
            halcor::Halcor* h = halcor;
            halcor::Walker* w = active_walker();
            const core::Value& req = request;
            const core::Value result = co_await host::run_in_worker(
                [h, w, &req] { return h->dispatch()->handle("vData", req, core::Value::dict(), w); });
            if (result.is_bool() && result.as_bool()) {
                logger->info("[FormSubmit] Action executed successfully");
                {
                    std::string text_out =
                        _build_response(data, core::Value::dict({{"success", true}, {"message", kFormDone}}));
                    co_await ws.send(std::move(text_out));
                }
                succeeded = true;
            } else {
                logger->error(clean(core::format_log("[FormSubmit] Action failed (result: %s)", {result})));
                core::Value errors;
                {
                    auto guard = halcor->lock();
                    const core::Value session = halcor->session();
                    if (session.is_dict() && session.contains("_vdata_errors")) {
                        errors = session.get("_vdata_errors");
                        session.as_dict().erase(core::Value("_vdata_errors"));
                    }
                }
                if (!core::truthy(errors)) errors = core::Value::list({core::Value(kActionFailed)});
                {
                    std::string text_out = _build_response(
                        data,
                        core::Value::dict({{"success", false}, {"message", kValidationFailed}, {"errors", errors}}));
                    co_await ws.send(std::move(text_out));
                }
            }
        } else {
            core::Value keys = core::Value::list();
            if (injected.is_dict()) keys = field_names(injected);
            logger->warning(clean("[FormSubmit] Unknown action type: " + core::str(keys)));
            {
                std::string text_out =
                    _build_response(data, core::Value::dict({{"success", false}, {"message", kUnknownAction}}));
                co_await ws.send(std::move(text_out));
            }
        }

        if (succeeded) {
            co_await _walker_events._resume_generator_after_gate(ws, data);
        } else {
            restore_registered_dialog(dialog_id, entry);
        }
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        if (!succeeded) restore_registered_dialog(dialog_id, entry);
        logger->error(core::exc_info, clean("[MessageHub] Form submission failed: " + *failure));
        {
            std::string text_out = _build_response(
                data, core::Value::dict(
                          {{"success", false}, {"message", kSubmitFailed}, {"errors", core::Value::list({*failure})}}));
            co_await ws.send(std::move(text_out));
        }
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Workflow-gate submission

host::Task<bool> FormEvents::handle_wizard_gate_submit(host::Connection& ws, core::Value data) {
    logger->info("[WizardGate] Gate submit received");
    std::optional<std::string> failure;
    try {
        const core::Value wizard_path = data.get("wizardPath", "");
        const core::Value gate_key = data.get("gateKey", "");
        const core::Value value = data.get("value", "");
        auto reply_error = [&](std::string text) {
            return _build_response(data, core::Value::dict({{"error", text}}));
        };

        if (!core::truthy(wizard_path) || !core::truthy(gate_key)) {
            co_await ws.send(reply_error("Missing wizardPath or gateKey"));
            co_return true;
        }
        if (!wizard_path.is_str()) core::throw_argument_type("wizardPath", "str", wizard_path);
        if (halcor == nullptr) throw core::RuntimeError("No framework instance");

        // The page this connection loaded last (its own framework session).
        core::Value file;
        core::Value folder;
        core::Value block_name;
        {
            auto guard = halcor->lock();
            const core::Value session = halcor->session();
            file = session.get("vVaFile");
            folder = session.get("vVaFolder", "@.UI");
            block_name = session.get("vBlock", "vVaF");
        }
        if (!core::truthy(file)) {
            co_await ws.send(reply_error("No active file in session"));
            co_return true;
        }
        if (!folder.is_str()) core::throw_argument_type("vVaFolder", "str", folder);
        const std::string page_path = "@." + folder_part(folder.as_str()) + "." + core::str(file);
        halcor::Halcor* h = halcor;
        const std::string& path_ref = page_path;
        const core::Value loaded =
            co_await host::run_in_worker([h, &path_ref] { return h->loader().handle(path_ref); });
        if (!core::truthy(loaded)) {
            co_await ws.send(reply_error("Failed to load: " + core::str(file)));
            co_return true;
        }
        if (!loaded.is_dict()) core::throw_argument_type("page file", "dict", loaded);
        const core::Value block = loaded.get(block_name, core::Value::dict());

        halcor::Walker* w = active_walker();
        halcor::Display* display = halcor->display();
        // The gate must lie where this connection's page could show it: the block and each step
        // on the way to the workflow pass their access checks, as they do when the page runs.
        bool allowed = granted(vwizard::checkvRBAC_access("Block/Workflow", block, halcor, w, *logger, display));
        core::Value workflow = block;
        bool found = true;
        for (const auto& segment : split_at_dots(wizard_path.as_str())) {
            if (!workflow.is_dict() || !workflow.contains(segment)) {
                found = false;
                break;
            }
            workflow = workflow.get(segment);
            if (allowed) allowed = granted(vwizard::checkvRBAC_access(segment, workflow, halcor, w, *logger, display));
        }
        if (!found) {
            co_await ws.send(reply_error("Path not found: " + wizard_path.as_str()));
            co_return true;
        }
        if (!allowed) {
            co_await ws.send(reply_error("Access denied: " + wizard_path.as_str()));
            co_return true;
        }
        if (!workflow.is_dict()) core::throw_argument_type("workflow", "dict", workflow);

        // The steps after the gate. Only a gate step ("!" in its key) opens them: a key that names
        // an ordinary step never skips the steps before it.
        core::Value remaining = core::Value::dict();
        bool past_gate = false;
        for (const auto& [key, step] : workflow.as_dict()) {
            if (!key.is_str()) core::throw_argument_type("step key", "str", key);
            const std::string& raw = key.as_str();
            if (raw.starts_with("_")) continue;
            const std::string clean_key = without_bangs(raw);
            if (past_gate) {
                remaining.set(clean_key, step);
            } else if (holds_bang(raw) && gate_key.is_str() && clean_key == gate_key.as_str()) {
                past_gate = true;
            }
        }
        if (!past_gate) {
            logger->warning("[WizardGate] No gate '" + quoted_for_log(core::str(gate_key)) + "' in " +
                            quoted_for_log(wizard_path.as_str()));
        }

        core::Value result_data = core::Value::dict();
        if (!remaining.as_dict().empty()) {
            auto results = std::make_shared<vwizard::step_results::StepResults>();
            const core::Value vhat(results);
            results->add(gate_key, value);
            for (const auto& [key, step] : remaining.as_dict()) {
                const std::string& clean_key = key.as_str();
                if (!granted(vwizard::checkvRBAC_access(clean_key, step, halcor, w, *logger, display))) {
                    // Not run and not shown; its place among the results stays, empty.
                    results->add(key, "");
                    continue;
                }
                const core::Value context = core::Value::dict({{"_wizard_mode", true}, {"vHat", vhat}});
                // Templated once: what the templates insert (the submitted value, earlier
                // results) is never read as a template again.
                const core::Value templated = halcor::render_templates(step, context, *logger);
                std::optional<std::string> step_error;
                try {
                    const core::Value& ctx = context;
                    const core::Value& val = templated;
                    const std::string& name = clean_key;
                    core::Value result = co_await host::run_in_worker(
                        [h, w, &name, &val, &ctx] { return h->dispatch()->handle(name, val, ctx, w); });
                    results->add(key, std::move(result));
                } catch (const std::exception& error) {
                    step_error = core::error_message(error);
                }
                if (step_error) {
                    logger->warning("[WizardGate] Step '" + clean_key + "' exec error: " + *step_error);
                    results->add(key, "");
                }
                result_data.set(key, templated);
            }
        }
        // The browser shows these steps: the function calls among them are offered to it.
        _walker_events._register_vfunc_specs(result_data);
        {
            std::string text_out = core::to_json(core::Value::dict({{"event", "wizard_gate_result"},
                                                                    {"wizardPath", wizard_path},
                                                                    {"gateKey", gate_key},
                                                                    {"data", result_data}}));
            co_await ws.send(std::move(text_out));
        }
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        logger->error(core::exc_info, "[WizardGate] Error: " + *failure);
        {
            std::string text_out =
                _build_response(data, core::Value::dict({{"error", "Wizard gate error: " + *failure}}));
            co_await ws.send(std::move(text_out));
        }
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Function calls and page unload

host::Task<bool> FormEvents::handle_execute_vfunc(host::Connection& ws, core::Value data) {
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
        if (!rendered_function_call(text)) {
            logger->warning("[VFunc] Refused a function call this connection was not offered: " + quoted_for_log(text));
            co_await ws.send(function_response(request_id, false, "error", kFunctionNotOffered));
            co_return true;
        }
        halcor::Halcor* h = halcor;
        const core::Value result = co_await host::run_in_worker(
            [h, &text] { return text.starts_with("&") ? h->vfunc.execute_plugin(text) : h->vfunc.handle(text); });
        co_await ws.send(function_response(request_id, true, "result", result));
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) {
        logger->error(core::exc_info,
                      "[VFunc] Error executing " + quoted_for_log(core::str(expression)) + ": " + *failure);
        co_await ws.send(function_response(request_id, false, "error", *failure));
    }
    co_return true;
}

host::Task<bool> FormEvents::handle_page_unload(host::Connection& ws, core::Value data) {
    const core::Value reason = data.get("reason", "unknown");
    const host::ConnectionId id = host::connection_identity(ws);
    logger->info("[PageUnload] Client page unloading (reason: " + quoted_for_log(core::str(reason)) +
                 ", ws=" + std::to_string(id) + ")");
    if (auto found = _paused_generators.find(id); found != _paused_generators.end()) {
        const std::string block = found->second.vBlock.empty() ? "unknown" : found->second.vBlock;
        logger->info("[PageUnload] Cleaning up paused generator for block: " + block);
        _paused_generators.erase(found);
    }
    // What the left page offered (its dialogs and function calls) is offered no more.
    _walker_events._drop_dialog_registry();
    if (halcor != nullptr) {
        auto guard = halcor->lock();
        const core::Value session = halcor->session();
        if (session.is_dict()) session.as_dict().erase(core::Value(VFUNC_REGISTRY_KEY));
    }
    if (halcor != nullptr) rendered_buttons::drop_rendered_buttons(*halcor);
    co_return true;
}

}  // namespace palvar::form_lifecycle
