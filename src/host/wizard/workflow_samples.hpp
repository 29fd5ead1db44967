#pragma once
// Worked examples of driving the workflow engine (halcor::vWizard) end to end.
//
// Each example builds one workflow definition, runs it through one entry point of the engine
// (or of the block walker, example 2) and writes what it learns to `out`, one line per message.
// Values inside a message are written in their text form (core::str). Only example 3 catches
// anything; in the others an error of the engine or of a results read reaches the caller.
//
// The examples take the framework instance they run on; `run_sample` builds one over an app
// folder with scripted answers for the questions the examples ask, which is what
// `palvar samples` does.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/host_api/services.hpp"

namespace halcor {
class BlockWalker;
}

namespace vwizard::workflow_samples {

// Example 1: Basic wizard execution in Shell mode.
// Use case: "User management workflow (create user, assign role, send email)".
// Asks for a user name and an email, then prints the number of results and the answers.
void example_shell_mode_basic(halcor::Framework* halcor, std::ostream& out);

// Example 2: Menu navigation using vWalker (which inherits from vWizard).
// Use case: "Admin dashboard with multiple menu options".
// Runs a menu block through the walker; prints how the run ended when it went back or exited.
void example_walker_mode_menu(halcor::BlockWalker& walker, std::ostream& out);

// Example 3: Multi-step wizard with database transactions.
// Use case: "Create team and assign members atomically".
// Creates a team, makes user 42 its lead and moves every user without a team into it, all in
// one transaction on "$teams" / "$users"; prints the team id, or the error after a rollback.
void example_transactional_wizard(halcor::Framework* halcor, std::ostream& out);

// Example 4: Wizard with role-based access control on specific steps.
// Use case: "Admin workflow with some public and some protected steps".
// Prints how many steps ran; the denied ones are skipped by the engine.
void examplevRBAC_protected_wizard(halcor::Framework* halcor, std::ostream& out);

// Example 5: Using vHat to reference previous step results.
// Use case: "Multi-step workflow where later steps use earlier results".
// Prints the first step's result read by position, by key and by attribute.
void example_vhat_interpolation(halcor::Framework* halcor, std::ostream& out);

// Example 6: Custom error handling with navigation callbacks.
// Use case: "Graceful error recovery with user feedback".
void example_error_handling_callbacks(halcor::Framework* halcor, std::ostream& out);

// Example 7: Start wizard execution from a specific step.
// Use case: "Resume wizard from a saved checkpoint".
void example_start_from_key(halcor::Framework* halcor, std::ostream& out);

// Example 8: Provide custom dispatch function for specialized handling.
// Use case: "Custom step execution logic".
void example_custom_dispatch(halcor::Framework* halcor, std::ostream& out);

// One example as `palvar samples` lists it.
struct Sample {
    std::string_view name;   // "shell_mode_basic", ...
    std::string_view title;  // "Example 1: Basic wizard execution in Shell mode."
    // The scripted answers the example reads, one per line.
    std::string_view answers;
};

// The eight examples, in order.
const std::vector<Sample>& samples();

// The sample called `name` (its name, its function name or its number "1".."8"), or null.
const Sample* find_sample(std::string_view name);

// Runs one sample on a new framework instance over `app_dir`: its scripted answers are its input,
// the display writes to `display_out`, the sample's own lines go to `out`. `logger` may be null.
// The sample works on a copy of the app's database, removed afterwards: the app's own data is
// left as it was.
void run_sample(const Sample& sample, const std::string& app_dir, std::ostream& out, std::ostream& display_out,
                core::Logger* logger = nullptr);

}  // namespace vwizard::workflow_samples
