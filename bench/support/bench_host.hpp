#pragma once
// An engine host for benchmarks: a logger that drops everything (or the one given) and no other
// service.

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace bench {

class BenchHost : public halcor::WizardHost {
  public:
    BenchHost() = default;
    explicit BenchHost(core::Logger& logger) : logger_ptr_(&logger) {}
    core::Logger* logger() const override { return logger_ptr_ ? logger_ptr_ : &logger_; }
    halcor::Display* display() const override { return nullptr; }
    halcor::Framework* halcor() const override { return nullptr; }
    halcor::Walker* walker() const override { return nullptr; }
    core::Value vSession() const override { return core::Value(); }
    halcor::SchemaCache* schema_cache() const override { return nullptr; }
    halcor::Dispatch* dispatch() const override { return nullptr; }

  private:
    mutable core::NullLogger logger_;
    core::Logger* logger_ptr_ = nullptr;
};

}  // namespace bench
