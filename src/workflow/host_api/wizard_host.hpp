#pragma once
// What the step managers and the execution strategies read from the workflow engine's main
// object when they are built. Every pointer may be null (the service is absent) except the
// logger, which the engine always provides.

#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class WizardHost {
  public:
    virtual ~WizardHost() = default;
    virtual core::Logger* logger() const = 0;
    virtual Display* display() const = 0;
    virtual Framework* halcor() const = 0;
    virtual Walker* walker() const = 0;
    // The framework session dict (shared), or none.
    virtual core::Value vSession() const = 0;
    virtual SchemaCache* schema_cache() const = 0;
    // The engine's dispatcher (follows "vLink" results), or null.
    virtual Dispatch* dispatch() const = 0;
    // Replaces the run's schema cache (a page load sets the connection's cache); the caller
    // keeps it alive. The default ignores it.
    virtual void set_schema_cache(SchemaCache* /*cache*/) {}
    // As above, sharing the cache's ownership: the engine and the runs that use the cache keep
    // it alive. The default hands the plain pointer on (the caller then keeps the cache alive).
    virtual void set_schema_cache(std::shared_ptr<SchemaCache> cache) { set_schema_cache(cache.get()); }
    // The step key of the nested workflow this engine runs, which a denial of the whole block
    // names; empty (the default): the engine runs the session's page.
    virtual std::string nested_block_name() const { return {}; }
};

// The engine's logger, for a manager or strategy that is being built from `wizard`: every line
// they write goes there, so a host without one is refused (core::AttributeError).
inline core::Logger& required_logger(const WizardHost& wizard) {
    core::Logger* logger = wizard.logger();
    if (logger == nullptr) throw core::AttributeError("'vWizard' object has no attribute 'logger'");
    return *logger;
}

}  // namespace halcor
