#pragma once
// Block data resolution: a block may declare named data queries under "_data". They are answered
// once, by the framework's launcher, before any step of the block runs, and the answers are
// merged into the run context under "_resolved_data", where every step of the block sees them.

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard {

// Resolves the "_data" block of `items_dict` (a dict) into `context` (a dict or none) and answers
// the run context to use from now on:
// - without "_data": `context` itself when it holds entries, otherwise a new empty dict;
// - with "_data": `context` (a new empty dict when it is none; a caller's empty dict is kept),
//   with the launcher's answer merged into its "_resolved_data" dict.
// The launcher is that of `halcor`'s dispatch when `halcor` is given, else that of `walker`'s.
// A failing resolution is logged at error level and the context is still returned; only wrongly
// typed arguments (core::TypeError) and a failing logger propagate.
core::Value resolve_block_data(const core::Value& items_dict, const core::Value& context, halcor::Framework* halcor,
                               halcor::Walker* walker, core::Logger& logger);

class DataResolver {
  public:
    // Reads the host's logger (required), framework instance and walker.
    explicit DataResolver(const halcor::WizardHost& wizard);

    // See the free function above; uses this resolver's framework instance, walker and logger.
    core::Value resolve_block_data(const core::Value& items_dict, const core::Value& context) const;
    // True when the block has the key "_data", whatever its value.
    bool has_data_block(const core::Value& items_dict) const;
    // The dict under "_data", or none when the key is absent or holds none. Any other value is
    // refused with core::TypeError.
    core::Value get_data_block(const core::Value& items_dict) const;

    const halcor::WizardHost& wizard;
    core::Logger* const logger;
    halcor::Framework* const halcor;
    halcor::Walker* const walker;
};

}  // namespace vwizard
