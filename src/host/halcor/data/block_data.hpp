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
// The answer is a dict of name to rows, in the block's order. A query that fails (an unknown
// model, a write operation, a bad filter) is logged at error level and answers an empty list, so
// that the other names still resolve. A "_data" block that is not a mapping is refused with
// core::TypeError (the caller logs it).

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/services.hpp"

namespace halcor::data {

class BlockDataLauncher : public halcor::Launcher {
public:
    BlockDataLauncher(DataSteps& steps, core::Logger& logger);

    core::Value _resolve_block_data(const core::Value& data_block, const core::Value& context) override;

private:
    DataSteps& steps_;
    core::Logger& logger_;
};

}  // namespace halcor::data
