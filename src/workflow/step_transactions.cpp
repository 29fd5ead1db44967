/*
 * Decides, from run state the caller passes in, whether a step opens a transaction, and commits or
 * rolls back that alias's transaction through the schema cache, logging each outcome.
 * check_transaction_start reads step_value["vData"]["model"] and returns the text after the "$"
 * prefix as the new alias. The caller keeps that alias and passes it back as transaction_alias to
 * commit_transaction or to one of the rollback_transaction overloads. Every entry point checks the
 * alias type first, and commit and rollback share transaction_active as their guard.
 */
#include "workflow/step_transactions.hpp"

#include <string>

#include "core/errors.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard {

namespace wci = workflow_constants::internal;

namespace {

// Only a text or none passes; an integer or list alias throws through core::throw_argument_type.
void check_alias(const core::Value& transaction_alias) {
    if (!transaction_alias.is_none() && !transaction_alias.is_str()) {
        core::throw_argument_type("transaction_alias", "str or None", transaction_alias);
    }
}

// Commit and rollback act only in transaction mode, on a non-empty alias, with a schema cache.
bool transaction_active(const core::Value& use_transaction, const core::Value& transaction_alias,
                        halcor::SchemaCache* schema_cache) {
    // The type check runs before any condition, so a wrongly typed alias throws even when
    // transaction mode is off.
    check_alias(transaction_alias);
    // truthy on the alias makes an empty text count as inactive, so "" never reaches the cache and
    // as_str below always sees a non-empty text.
    return core::truthy(use_transaction) && core::truthy(transaction_alias) && schema_cache != nullptr;
}

// The error line comes before the rollback, so it is written even when the rollback fails.
void rollback_with_text(const std::string& alias, halcor::SchemaCache* schema_cache, core::Logger& logger,
                        const std::string& error_text) {
    logger.error(wci::LOG_TXN_ROLLBACK, alias, error_text);
    schema_cache->rollback_transaction(alias);
}

}  // namespace

bool is_transaction_model(const core::Value& model) {
    // is_str is tested first, so as_str is reached only for a text; "users" is false and "$users"
    // is true.
    return model.is_str() && model.as_str().starts_with(wci::PREFIX_TXN_MODEL);
}

std::string transaction_model_alias(const core::Value& model) {
    // PREFIX_INDEX skips the one-character prefix, so "$users" gives "users" and a lone "$" gives
    // the empty text. Callers test is_transaction_model before calling this.
    return model.as_str().substr(static_cast<std::size_t>(wci::PREFIX_INDEX));
}

core::Value check_transaction_start(const core::Value& use_transaction, const core::Value& transaction_alias,
                                    const core::Value& step_value, halcor::SchemaCache* schema_cache,
                                    core::Logger& logger) {
    check_alias(transaction_alias);
    // The alias test is is_none, not truthy, so any alias already set, even "", stops a second
    // start; a run opens at most one transaction this way.
    if (!core::truthy(use_transaction) || !transaction_alias.is_none() || schema_cache == nullptr) {
        return core::Value();
    }
    // A step that is not a dict, or that has no vData, is simply not a transaction start and
    // raises no error.
    if (!step_value.is_dict() || !step_value.contains(wci::KEY_VDATA)) return core::Value();

    const core::Value vdata = step_value.get(wci::KEY_VDATA);
    if (!vdata.is_dict()) core::throw_argument_type(wci::KEY_VDATA, "dict", vdata);
    const core::Value model = vdata.get(wci::KEY_MODEL);
    // A falsy model (none, "", 0) returns none before the type check, so only a truthy non-text
    // model throws.
    if (!core::truthy(model)) return core::Value();
    if (!model.is_str()) core::throw_argument_type(wci::KEY_MODEL, "str", model);

    // A model without the "$" prefix is an ordinary data step and leaves the alias unset.
    if (!is_transaction_model(model)) return core::Value();
    std::string alias = transaction_model_alias(model);
    // The enabled line is logged only when a start is detected, before the caller stores the
    // alias.
    logger.info(wci::LOG_TXN_ENABLED, alias);
    return core::Value(std::move(alias));
}

void commit_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                        halcor::SchemaCache* schema_cache, core::Logger& logger) {
    if (!transaction_active(use_transaction, transaction_alias, schema_cache)) return;
    // transaction_active has already proven a non-empty text, so as_str is reached only on a text.
    const std::string& alias = transaction_alias.as_str();
    // The commit runs before the log line, so a commit that throws writes no "committed" line.
    schema_cache->commit_transaction(alias);
    logger.info(wci::LOG_TXN_COMMITTED, alias);
}

void rollback_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                          halcor::SchemaCache* schema_cache, core::Logger& logger, const std::exception& error) {
    if (!transaction_active(use_transaction, transaction_alias, schema_cache)) return;
    // core::error_message supplies the text that the rollback log line shows after the alias.
    rollback_with_text(transaction_alias.as_str(), schema_cache, logger, core::error_message(error));
}

void rollback_transaction(const core::Value& use_transaction, const core::Value& transaction_alias,
                          halcor::SchemaCache* schema_cache, core::Logger& logger, const core::Value& error) {
    // A none error is refused before the guard, so it throws even when transaction mode is off.
    if (error.is_none()) core::throw_argument_type("error", "an error", error);
    if (!transaction_active(use_transaction, transaction_alias, schema_cache)) return;
    // core::str turns any error value into the text written in the rollback log line.
    rollback_with_text(transaction_alias.as_str(), schema_cache, logger, core::str(error));
}

}  // namespace vwizard
