#pragma once
// form_lifecycle: FormEvents, the form handler of one browser connection.
//
//   handle_form_submit         "form_submit": a submitted dialog; checks the fields against the
//                              model's schema, runs the dialog's registered action (a function
//                              call, a login or a data operation) on a worker thread, answers
//                              with one reply envelope and, after a successful action, resumes
//                              the page this connection has parked at its gate
//   handle_wizard_gate_submit  "wizard_gate_submit": the value of a gate inside a nested workflow
//                              of the connection's page; runs the steps after the gate and
//                              answers "wizard_gate_result" with their values
//   handle_execute_vfunc       "execute_vfunc": runs a function call that a page rendered to this
//                              connection and answers "execute_vfunc_response"
//   handle_page_unload         "page_unload": drops the page parked for this connection and
//                              what its pages registered (dialogs, function calls)
//
// A browser never names an action. What may run is what the server rendered to this connection,
// kept in the connection's framework session by the page streamer:
//
//   "_dialog_registry"  dialog id -> {"onSubmit": the action with the page's own templates
//                       already filled in, "model": the dialog's model, "table": its table,
//                       "fields": the fields the browser shows for it}, or the action alone
//                       (then without model or table). An entry serves submissions of that
//                       dialog until its action succeeds; a submission whose dialog id is not
//                       there is refused as a dialog without an action. The message's own
//                       "onSubmit", "model" and "table" are never read.
//   "_vfunc_registry"   function-call text -> true, for every function call the page streamer
//                       sent to this connection; other texts are refused.
//
// Both go when the page is left (page unload, or the next page load). A submission carries only
// the fields its dialog showed: the others are dropped with a warning naming them, and a value
// that its field cannot take is refused with the validation reply before anything runs
// (dialog_fields.hpp). Only a successful submission of the parked page's gate dialog resumes it.
//
// Submitted values are data: they fill the action's "{{ vConv... }}" placeholders once and are
// never read as templates again; a workflow gate's value is the first of the results that the
// following steps refer to, and each step's value is templated once. The steps after a workflow
// gate pass the same access checks and "if" conditions as every step of a page, and a gate is
// answered once per page shown.
//
// Password fields (names like "password", and fields of type "password") never reach a log line:
// every line that carries submitted data is built from masked copies and scrubbed of the
// submitted secret values.
//
// Everything runs on the connection's event loop; actions, workflow steps and function calls run
// on worker threads and are awaited.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/messages/page_stream.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class Halcor;
class Walker;
}  // namespace halcor

namespace vwizard::step_conditions {
class ConditionManager;
}
namespace vwizard {
using step_conditions::ConditionManager;
}

namespace palvar::form_lifecycle {

using page_stream::BuildResponse;
using page_stream::PausedGenerators;

// The framework-session keys of what the server rendered to the connection (see above).
inline constexpr std::string_view DIALOG_REGISTRY_KEY = "_dialog_registry";
inline constexpr std::string_view VFUNC_REGISTRY_KEY = "_vfunc_registry";

class FormEvents {
  public:
    // Stores its arguments; the parked-page dictionary is the hub's own, not a copy.
    FormEvents(core::Logger& logger, halcor::Halcor* halcor, halcor::Walker* walker, BuildResponse build_response_func,
               PausedGenerators& paused_generators_dict, page_stream::WalkerEvents& walker_events_ref);
    ~FormEvents();
    FormEvents(const FormEvents&) = delete;
    FormEvents& operator=(const FormEvents&) = delete;

    // Each answers on `ws` and returns true; failures are answered, not raised (except where a
    // reply itself cannot be sent).
    host::Task<bool> handle_form_submit(host::Connection& ws, core::Value data);
    host::Task<bool> handle_wizard_gate_submit(host::Connection& ws, core::Value data);
    host::Task<bool> handle_execute_vfunc(host::Connection& ws, core::Value data);
    host::Task<bool> handle_page_unload(host::Connection& ws, core::Value data);

    core::Logger* logger;
    halcor::Halcor* halcor;
    halcor::Walker* walker;  // null: the framework instance's walker
    BuildResponse _build_response;
    PausedGenerators& _paused_generators;
    page_stream::WalkerEvents& _walker_events;
    // Whose work this connection's forms are (the host sets it): their actions and steps run
    // within that user's share of the worker pool. Empty: nobody in particular.
    std::function<host::WorkFor()> work_owner;

  private:
    struct Submission;
    // The workflow a gate submission names, or why it is refused.
    struct GateWorkflow {
        core::Value workflow;
        std::string refusal;  // the error reply's text; empty when found
    };

    // Form submission, in its parts: reads the message and takes the dialog's registered action,
    // model, table and shown fields; holds the submitted fields to those shown (the errors of the
    // values they cannot take); logs the submission; the schema's pre-flight validation (its
    // errors); and the action, by kind, answering whether it succeeded.
    void take_registered_action(Submission& form);
    // The submission's answers as the gate step's result: a one-question dialog's value, or the
    // mapping of its fields.
    static core::Value gate_answer(const Submission& form);
    std::optional<core::Value> hold_to_shown_fields(Submission& form);
    void log_submission(const Submission& form) const;
    std::optional<core::Value> preflight(const Submission& form);
    host::Task<void> send_preflight_failure(host::Connection& ws, const Submission& form, core::Value errors);
    host::Task<bool> run_action(host::Connection& ws, const Submission& form);
    host::Task<bool> run_function(host::Connection& ws, const Submission& form, core::Value expression,
                                  core::Value dialog_context);
    host::Task<bool> run_login(host::Connection& ws, const Submission& form);
    host::Task<bool> run_data(host::Connection& ws, const Submission& form, core::Value injected);

    // Workflow-gate submission, in its parts: the workflow on the connection's page, the steps
    // after the gate (and whether the gate was found), and those steps run.
    host::Task<GateWorkflow> find_gate_workflow(std::string wizard_path);
    std::pair<bool, core::Value> steps_after_gate(const core::Value& workflow, const std::string& wizard_path,
                                                  const core::Value& gate_key) const;
    host::Task<core::Value> run_gate_steps(core::Value remaining, core::Value gate_key, core::Value value);

    // Takes the registered entry of `dialog_id` out of the registry (none when absent), so that
    // a second submission of the same dialog cannot run its action while this one does.
    core::Value take_registered_dialog(const std::string& dialog_id);
    // Puts an entry back after its action did not succeed, unless the page that showed it was
    // left since `generation` (WalkerEvents::_page_generation).
    void restore_registered_dialog(const std::string& dialog_id, const core::Value& entry, std::uint64_t generation);
    // True when `expression` is a function call rendered to this connection.
    bool rendered_function_call(const std::string& expression);
    halcor::Walker* active_walker() const;
    // True the first time `gate_key` of `wizard_path` is answered on the page shown now.
    bool first_answer(const std::string& wizard_path, const std::string& gate_key);
    // The engine's condition rules, for the steps after a workflow gate.
    vwizard::ConditionManager& step_conditions();

    std::set<std::string> answered_gates_;
    std::uint64_t answered_generation_ = 0;
    std::unique_ptr<vwizard::ConditionManager> conditions_;
};

}  // namespace palvar::form_lifecycle
