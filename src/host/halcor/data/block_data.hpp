#pragma once
// BlockDataLauncher: answers the "_data" block of a step block before its steps run.
//
// The "_data" block maps names to read queries; each query is a model reference alone
// ("users": read every row, up to the row cap) or a read request in the form of data steps
// (data_steps.hpp), flat or wrapped, whose operation may be left out:
//
//   _data:
//     members: users
//     admins: {model: users, where: {role: admin}, order: name, limit: 20}
//
// A query's templates ("{{ vHat.step.id }}") are filled in from the run context before it runs.
// The answer is a dict of name to rows, in the block's order. A query that fails (an unknown
// model, a write operation, a bad filter, a locked database) is logged at error level and answers
// a QueryFailure, so that the other names still resolve and the page can say what went wrong
// instead of showing an empty table. A "_data" block that is not a mapping is refused with
// core::TypeError (the caller logs it).

#include <string>
#include <utility>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor::data {

// The answer of a "_data" query that failed. It counts as false and has no rows; its text says
// what went wrong ("Could not read 'users': database is locked").
class QueryFailure : public core::Object {
  public:
    QueryFailure(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}
    std::string type_name() const override { return "QueryFailure"; }
    std::string str() const override { return "Could not read '" + name_ + "': " + reason_; }
    bool truthy() const override { return false; }
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string name_;
    std::string reason_;
};

class BlockDataLauncher : public halcor::Launcher {
  public:
    BlockDataLauncher(DataSteps& steps, core::Logger& logger);

    core::Value _resolve_block_data(const core::Value& data_block, const core::Value& context) override;

  private:
    DataSteps& steps_;
    core::Logger& logger_;
};

}  // namespace halcor::data
