#pragma once
// Transaction handling of a workflow run: detecting the step that opens a transaction, committing
// at the end of a successful run and rolling back when a step fails.
//
// A data step joins a transaction by naming its model with a leading "$" ({"vData": {"model":
// "$users"}}); the alias is the model without that first character. The engine's main object owns
// the run state (mode flag, current alias, schema cache) and passes it in on every call. The
// module keeps no state and never opens a transaction itself.

#include <exception>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"

namespace vwizard {

// True when `model` names a model that joins the run's transaction: a text beginning with "$".
bool is_transaction_model(const core::Value& model);
// The transaction alias of such a model: the text after its "$".
std::string transaction_model_alias(const core::Value& model);

// Answers the alias that `step_value` opens a transaction for, or none. Answers none when the mode
// flag is not true, an alias (any text, even empty) is already set, or there is no schema cache.
// `transaction_alias` must be a text or none (core::TypeError otherwise). A "vData" entry that is
// not a dict, or a true model that is not a text, fails with core::TypeError.
core::Value check_transaction_start(const core::Value& use_transaction, const core::Value& transaction_alias,
                                    const core::Value& step_value, halcor::SchemaCache* schema_cache,
                                    core::Logger& logger);

// Commits the transaction under the alias, then logs it. Does nothing unless the mode flag is true,
// the alias is a non-empty text and a schema cache is given. Errors of the cache propagate.
void commit_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                        halcor::SchemaCache* schema_cache, core::Logger& logger);

// Logs the error, then rolls back the transaction under the alias. Same condition as the commit.
// Errors of the cache propagate (the log line is already written then).
void rollback_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                          halcor::SchemaCache* schema_cache, core::Logger& logger, const std::exception& error);
// The same, with the error as a value (a core::ErrorValue, or any value; its text form is logged).
// A none error is refused with core::TypeError.
void rollback_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                          halcor::SchemaCache* schema_cache, core::Logger& logger, const core::Value& error);

}  // namespace vwizard
