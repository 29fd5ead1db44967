/*
 * Runs sample workflows on a framework instance built for each run, and writes what each run
 * answered to `out`. run_sample copies the app's database into a temporary folder, feeds the
 * sample's canned answers in as the instance's input, sends the display to `display_out`, then
 * picks the example by the sample's name. Most examples build a vWizard on that instance and read
 * the StepResults container its run answers through results_of; the menu example goes through the
 * instance's BlockWalker instead. samples() holds the table of names, descriptions and input
 * lines, and find_sample looks an entry up by name, by 1-based position or by the function's
 * "example_" name.
 */
#include "host/wizard/workflow_samples.hpp"

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <sstream>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/vwizard.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/step_results.hpp"

namespace vwizard::workflow_samples {

namespace {

using core::Value;
using vwizard::step_results::StepResults;

// The results container a run answered; any other answer cannot be read as one.
const StepResults& results_of(const Value& result) {
    // A value that holds no StepResults gives an empty pointer, and that case is raised as an
    // argument-type error naming "result", so the reference is only formed from a container that
    // is there.
    auto results = result.object_as<StepResults>();
    if (!results) core::throw_argument_type("result", "StepResults", result);
    return *results;
}

// Writes one whole line. The line is complete before anything is written, so a read of the
// results that fails while the line is built leaves no half line behind.
void print_line(std::ostream& out, const std::string& line) { out << line << "\n"; }

// Shorthand that lets the nested step literals below read as mappings of key and value pairs.
Value step(std::initializer_list<std::pair<Value, Value>> entries) { return Value::dict(entries); }

// A copy of an app's database in a folder of its own, removed with it: the samples write (a team,
// users moved into it), and the app's own data must stay as its user left it.
class DatabaseCopy {
  public:
    explicit DatabaseCopy(const std::filesystem::path& source) {
        // mkdtemp needs the trailing "XXXXXX" and a writable buffer, which it fills in place with
        // the name of the folder it creates; hence pattern.data() and reading the name back only
        // after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "palvar-samples-XXXXXX").string();
        // The throw comes before folder_ is set, so no folder name is held for a folder that was
        // never made.
        if (::mkdtemp(pattern.data()) == nullptr) throw core::RuntimeError("No folder for the samples' database");
        folder_ = pattern;
        file_ = folder_ / "app.db";
        std::error_code ec;
        // Only a regular file is copied; when the source is missing, or the check itself fails
        // (the error goes to `ec`), the folder stays empty and the instance is handed a path to an
        // app.db that does not exist yet.
        if (std::filesystem::is_regular_file(source, ec)) std::filesystem::copy_file(source, file_);
    }
    ~DatabaseCopy() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing; a folder that cannot be removed
        // is left behind without a word.
        std::filesystem::remove_all(folder_, ec);
    }
    // Copies are deleted because each copy would remove the same folder when it ends.
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

}  // namespace

void example_shell_mode_basic(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);
    const Value workflow_items = step({
        {"welcome", step({{"type", "vDisplay"},
                          {"event", "text"},
                          {"content", "Welcome to User Creation Wizard"},
                          {"color", "MAIN"}})},
        {"get_username", step({{"type", "vDialog"}, {"prompt", "Enter username:"}, {"validate", "required"}})},
        {"get_email", step({{"type", "vDialog"}, {"prompt", "Enter email:"}, {"validate", "email"}})},
        {"confirm",
         step({{"type", "vDisplay"}, {"event", "text"}, {"content", "Creating user..."}, {"color", "SUCCESS"}})},
    });
    const Value result = wizard.execute_loop(workflow_items);
    // The same container is then read three ways: by key, by attribute and by position, position 0
    // being the first entry by order rather than by name.
    const auto& results = results_of(result);
    print_line(out, "Workflow completed with " + std::to_string(results.size()) + " steps");
    print_line(out, "Username: " + core::str(results.at(Value("get_username"))));
    print_line(out, "Email: " + core::str(results.attribute("get_email")));
    print_line(out, "First result: " + core::str(results.at(Value(0))));
}

// Goes through the walker rather than a bare vWizard, so the run takes the walker's terminal
// strategy and its jump and link handling.
void example_walker_mode_menu(halcor::BlockWalker& walker, std::ostream& out) {
    const Value menu_items = step({
        {"users", step({{"label", "User Management"},
                        {"description", "Create, edit, delete users"},
                        {"action", "user_menu"},
                        {"vRBAC", step({{"require_role", "admin"}})}})},
        {"settings", step({{"label", "System Settings"},
                           {"description", "Configure system parameters"},
                           {"action", "settings_menu"},
                           {"vRBAC", step({{"require_permission", "system.configure"}})}})},
        {"reports", step({{"label", "View Reports"},
                          {"description", "Analytics and reporting"},
                          {"action", "reports_menu"},
                          {"vRBAC", step({{"require_auth", true}})}})},
        {"exit", step({{"label", "Exit"}, {"description", "Return to main menu"}, {"action", "vBack"}})},
    });
    // In the terminal mode, a jump or link that cannot be followed from the session's page file is
    // reported and answers "vBack".
    const Value result = walker.execute_loop(menu_items);
    // Only "vBack" and "exit" print a line; any other answer, such as a results container, leaves
    // `out` untouched.
    if (core::equals(result, Value("vBack"))) {
        out << "Returned to previous menu\n";
    } else if (core::equals(result, Value("exit"))) {
        out << "Exited application\n";
    }
}

// The "_transaction" entry sits beside the steps in the same mapping, and the later steps take the
// created team's id through "{{ vHat.create_team.id }}" placeholders.
void example_transactional_wizard(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);
    const Value workflow = step({
        {"_transaction", true},
        {"create_team",
         step({{"vData", step({{"model", "$teams"},
                               {"operation", "create"},
                               {"data", step({{"name", "Engineering"}, {"description", "Development team"}})}})}})},
        {"assign_lead", step({{"vData", step({{"model", "$teams"},
                                              {"operation", "update"},
                                              {"where", step({{"id", "{{ vHat.create_team.id }}"}})},
                                              {"data", step({{"lead_id", 42}})}})}})},
        {"add_members", step({{"vData", step({{"model", "$users"},
                                              {"operation", "update"},
                                              {"where", step({{"team_id", Value()}})},
                                              {"data", step({{"team_id", "{{ vHat.create_team.id }}"}})}})}})},
    });
    try {
        // Runs through handle rather than execute_loop; whatever it throws, and whatever reading
        // the result throws, ends in the catch below.
        const Value result = wizard.handle(workflow);
        // This line is written before the team is read, so an answer without a usable
        // "create_team" prints both this line and the rolled-back line.
        out << "Transaction completed successfully\n";
        const Value team = results_of(result).attribute("create_team");
        // The team's result must be a mapping holding "id"; anything else is raised as an
        // argument-type error or a KeyError and reported through the catch.
        if (!team.is_dict()) core::throw_argument_type("create_team", "a mapping", team);
        if (!team.contains("id")) throw core::KeyError("'id'");
        print_line(out, "Team ID: " + core::str(team.get("id")));
    } catch (const std::exception& error) {
        out << "Transaction rolled back due to error: " << core::error_message(error) << "\n";
    }
}

// Each of the three steps carries its own vRBAC rule (an authenticated user, the "admin" role, the
// "data.delete" permission); the count printed is the size of the results container the run
// answers.
void examplevRBAC_protected_wizard(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);
    const Value workflow_items = step({
        {"view_dashboard",
         step({{"vRBAC", step({{"require_auth", true}})}, {"type", "vDisplay"}, {"content", "Welcome to dashboard"}})},
        {"manage_users", step({{"vRBAC", step({{"require_role", "admin"}})},
                               {"type", "vDisplay"},
                               {"content", "User management panel"}})},
        {"delete_data", step({{"vRBAC", step({{"require_permission", "data.delete"}})},
                              {"type", "vData"},
                              {"model", "users"},
                              {"operation", "delete"},
                              {"where", step({{"id", 123}})}})},
    });
    const Value result = wizard.execute_loop(workflow_items);
    print_line(out, "Workflow completed (" + std::to_string(results_of(result).size()) + " steps executed)");
}

// Later steps reach earlier results in two ways: "vHat.get_user_id" by key and "vHat[0]" by
// position, both pointing at the first step's result.
void example_vhat_interpolation(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);
    const Value workflow = step({
        {"get_user_id", step({{"type", "vFunc"}, {"function", "fetch_user_id"}, {"args", Value::list({"ada"})}})},
        {"get_user_details", step({{"type", "vFunc"},
                                   {"function", "fetch_user_details"},
                                   {"args", Value::list({"{{ vHat.get_user_id }}"})}})},
        {"display_info", step({{"type", "vDisplay"},
                               {"event", "text"},
                               {"content", "User {{ vHat[0] }} has email {{ vHat.get_user_details.email }}"}})},
    });
    const Value result = wizard.handle(workflow);
    const auto& results = results_of(result);
    // The three lines read that same first result by position, by key and by attribute.
    print_line(out, "User ID (numeric): " + core::str(results.at(Value(0))));
    print_line(out, "User ID (key): " + core::str(results.at(Value("get_user_id"))));
    print_line(out, "User ID (attribute): " + core::str(results.attribute("get_user_id")));
}

void example_error_handling_callbacks(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);

    // The error handed to on_error must be a core::ErrorValue; its message is printed with the
    // failing step's key, and "error" is answered.
    auto handle_error = [&out](const Value& error, const std::string& key) -> Value {
        const auto caught = error.object_as<core::ErrorValue>();
        if (!caught) core::throw_argument_type("error", "an exception", error);
        out << "ERROR in step '" << key << "': " << caught->message() << "\n";
        out << "Rolling back changes...\n";
        return Value("error");
    };
    // on_back and on_exit accept only a string signal and answer "vBack" and "exit", the very
    // strings tested after the run.
    auto handle_back = [&out](const Value& signal) -> Value {
        if (!signal.is_str()) core::throw_argument_type("_signal", "str", signal);
        out << "User requested to go back\n";
        return Value("vBack");
    };
    auto handle_exit = [&out](const Value& signal) -> Value {
        if (!signal.is_str()) core::throw_argument_type("_signal", "str", signal);
        out << "User requested to exit wizard\n";
        return Value("exit");
    };

    halcor::RunOptions options;
    options.navigation_callbacks.on_error = handle_error;
    options.navigation_callbacks.on_back = handle_back;
    options.navigation_callbacks.on_exit = handle_exit;
    // on_stop prints the signal and answers None, with no string of its own.
    options.navigation_callbacks.on_stop = [&out](const Value& sig) -> Value {
        out << "Wizard stopped: " << core::str(sig) << "\n";
        return Value();
    };

    const Value workflow_items = step({
        {"step1", step({{"type", "vDisplay"}, {"content", "Step 1"}})},
        {"step2", step({{"type", "vDisplay"}, {"content", "Step 2"}})},
        {"step3", step({{"type", "vDisplay"}, {"content", "Step 3"}})},
    });
    // The answer is sorted into four cases: "error", "vBack" and "exit" get their own lines, and
    // anything else, such as a results container, counts as completion.
    const Value result = wizard.execute_loop(workflow_items, options);
    if (core::equals(result, Value("error"))) {
        out << "Workflow stopped due to error\n";
    } else if (core::equals(result, Value("vBack"))) {
        out << "Workflow went back\n";
    } else if (core::equals(result, Value("exit"))) {
        out << "Workflow exited\n";
    } else {
        out << "Workflow completed successfully\n";
    }
}

void example_start_from_key(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);
    const Value workflow_items = step({
        {"step1", step({{"type", "vDisplay"}, {"content", "Step 1"}})},
        {"step2", step({{"type", "vDisplay"}, {"content", "Step 2"}})},
        {"step3", step({{"type", "vDisplay"}, {"content", "Step 3"}})},
        {"step4", step({{"type", "vDisplay"}, {"content", "Step 4"}})},
    });
    halcor::RunOptions options;
    // The run is given "step3" as its start key; the printed count is the size of whatever
    // container it answers.
    options.start_key = Value("step3");
    const Value result = wizard.execute_loop(workflow_items, options);
    print_line(out, "Executed " + std::to_string(results_of(result).size()) + " steps (step3 and step4 only)");
}

void example_custom_dispatch(halcor::Framework* halcor, std::ostream& out) {
    halcor::vWizard wizard(halcor);

    // Steps whose mapping has "custom_action" are answered here: step1 answers "Result from
    // step1". Others, such as step2, go to the instance's dispatch with an empty context and no
    // walker, and an answer that is neither None nor a string is raised as an argument-type error.
    auto custom_dispatch = [halcor, &out](const std::string& key, const Value& value) -> Value {
        out << "Custom dispatch for key: " << key << "\n";
        if (value.is_dict() && value.contains("custom_action")) {
            out << "Executing custom action: " << core::str(value.get("custom_action")) << "\n";
            return Value("Result from " + key);
        }
        halcor::Dispatch* dispatch = halcor->dispatch();
        // An instance may have no dispatch at all (the walker's dispatch() also answers nullptr
        // then), and that case is raised here rather than dereferenced.
        if (dispatch == nullptr) throw core::AttributeError("the framework instance has no dispatch");
        Value answer = dispatch->handle(key, value, Value(), nullptr);
        if (!answer.is_none() && !answer.is_str())
            core::throw_argument_type("custom_dispatch result", "str or None", answer);
        return answer;
    };

    const Value workflow_items = step({
        {"step1", step({{"custom_action", "special_operation"}})},
        {"step2", step({{"type", "vDisplay"}, {"content", "Normal step"}})},
    });
    halcor::RunOptions options;
    options.dispatch_fn = custom_dispatch;
    const Value result = wizard.execute_loop(workflow_items, options);
    print_line(out, "Workflow completed with custom dispatch: " + std::to_string(results_of(result).size()) + " steps");
}

const std::vector<Sample>& samples() {
    // Built once on first call. The order matters: find_sample takes 1-based positions, and the
    // fourth entry is also matched by its function's name.
    static const std::vector<Sample> table = {
        {"shell_mode_basic", "Example 1: Basic wizard execution in Shell mode.", "ada_l\nada@example.org\n"},
        {"walker_mode_menu", "Example 2: Menu navigation using vWalker (which inherits from vWizard).", ""},
        {"transactional_wizard", "Example 3: Multi-step wizard with database transactions.", ""},
        {"vrbac_protected_wizard", "Example 4: Wizard with role-based access control on specific steps.", ""},
        {"vhat_interpolation", "Example 5: Using vHat to reference previous step results.", ""},
        {"error_handling_callbacks", "Example 6: Custom error handling with navigation callbacks.", ""},
        {"start_from_key", "Example 7: Start wizard execution from a specific step.", ""},
        {"custom_dispatch", "Example 8: Provide custom dispatch function for specialized handling.", ""},
    };
    return table;
}

const Sample* find_sample(std::string_view name) {
    const auto& all = samples();
    // The first entry that matches in table order wins. "4" finds vrbac_protected_wizard, and
    // "example_vhat_interpolation" finds the fifth entry.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        if (name == s.name || name == std::to_string(i + 1)) return &s;
        if (name == "example_" + std::string(s.name)) return &s;
    }
    // The fourth example's function is spelled examplevRBAC_protected_wizard, which "example_"
    // plus "vrbac_protected_wizard" never produces, so it is matched here on its own.
    if (name == "examplevRBAC_protected_wizard") return &all[3];
    return nullptr;
}

void run_sample(const Sample& sample, const std::string& app_dir, std::ostream& out, std::ostream& display_out,
                core::Logger* logger) {
    // The sample's answers become the instance's input stream; an empty string gives an input that
    // is already at its end.
    std::istringstream answers{std::string(sample.answers)};
    const std::filesystem::path folder(app_dir);
    // Declared before the instance, so the copy's folder is removed only after the instance that
    // uses its file has ended.
    const DatabaseCopy database(halcor::Config(folder).database_path(folder));
    halcor::HalcorOptions options;
    options.app_dir = app_dir;
    options.database_path = database.file();
    options.logger = logger;
    options.input = &answers;
    options.output = &display_out;
    halcor::Halcor instance(std::move(options));
    // The walker registers itself with the instance and, declared after it, ends first.
    halcor::BlockWalker walker(instance);

    const std::string_view name = sample.name;
    // A name that matches none of these branches runs nothing and writes nothing.
    if (name == "shell_mode_basic")
        example_shell_mode_basic(&instance, out);
    else if (name == "walker_mode_menu")
        example_walker_mode_menu(walker, out);
    else if (name == "transactional_wizard")
        example_transactional_wizard(&instance, out);
    else if (name == "vrbac_protected_wizard")
        examplevRBAC_protected_wizard(&instance, out);
    else if (name == "vhat_interpolation")
        example_vhat_interpolation(&instance, out);
    else if (name == "error_handling_callbacks")
        example_error_handling_callbacks(&instance, out);
    else if (name == "start_from_key")
        example_start_from_key(&instance, out);
    else if (name == "custom_dispatch")
        example_custom_dispatch(&instance, out);
}

}  // namespace vwizard::workflow_samples
