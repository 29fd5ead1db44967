/*
 * Resolves each named query of a _data block to its rows. Each query becomes a read request, has
 * its templates filled from the context and is run through the shared DataSteps. Failures are
 * caught per name, so one bad query answers a QueryFailure and the rest still resolve.
 */
#include "host/halcor/data/block_data.hpp"

#include "core/errors.hpp"
#include "host/halcor/page_templates.hpp"

namespace halcor::data {

BlockDataLauncher::BlockDataLauncher(DataSteps& steps, core::Logger& logger) : steps_(steps), logger_(logger) {}

core::Value BlockDataLauncher::_resolve_block_data(const core::Value& data_block, const core::Value& context) {
    if (!data_block.is_dict()) core::throw_argument_type("data_block", "a mapping of names to queries", data_block);
    auto answer = core::Value::dict();
    for (const auto& [name, query] : data_block.as_dict()) {
        core::Value request;
        // A bare string is a model name: it becomes an unfiltered read of that model.
        if (query.is_str()) {
            request = core::Value::dict({{"model", query}, {"operation", "read"}});
        } else {
            // data_request accepts the wrapped {vData: {...}} form or a flat mapping with a model;
            // anything else leaves request none.
            const auto inner = data_request(query);
            if (inner.is_dict()) {
                request = core::Value::dict(inner.as_dict());
                if (!request.contains("operation") && !request.contains("action")) request.set("operation", "read");
            }
        }
        try {
            // Thrown inside the try so an unusable query is logged and answered like any other
            // failure.
            if (request.is_none()) throw DataError({"a query is a model reference or a read request"});
            const auto op = request.get("operation", request.get("action"));
            if (!op.is_str() || (op.as_str() != "read" && op.as_str() != "select")) {
                throw DataError({"only reads are allowed in _data"});
            }
            // Always the data convention: the rows are answered, nothing goes to the display buffer.
            request.set("operation", "read");
            // run is called rather than execute because execute turns failures into false and
            // session errors; run's exceptions reach the catch below and become a QueryFailure.
            answer.set(name, steps_.run(render_templates(request, context, logger_), context));
        } catch (const std::exception& e) {
            logger_.error("[vData] _data query '%s' failed: %s", name, e.what());
            answer.set(name, core::Value(std::make_shared<QueryFailure>(core::str(name), e.what())));
        }
    }
    logger_.debug("[vData] Resolved %s _data queries", static_cast<std::int64_t>(answer.as_dict().size()));
    return answer;
}

}  // namespace halcor::data
