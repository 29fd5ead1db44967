/*
 * Owns the data layer for one framework instance. It picks the schema cache in force and builds a
 * short-lived DataSteps on it for each step, dialog submission or _data block. The default cache
 * is created lazily under mutex_; an active cache from the options takes precedence when it is a
 * SqliteSchemaCache. Dialog submission runs its request through execute and, on failure, reads and
 * clears the messages that DataSteps left in the session.
 */
#include "host/halcor/data/data_service.hpp"

namespace halcor::data {

DataService::DataService(DataServiceOptions options)
    : options_(std::move(options)), logger_(options_.logger != nullptr ? options_.logger : &null_logger_) {}

DataService::~DataService() = default;

SqliteSchemaCache* DataService::schema_cache() {
    // The lock keeps concurrent first calls from creating two default caches.
    std::lock_guard guard(mutex_);
    if (!default_cache_)
        default_cache_ = std::make_unique<SqliteSchemaCache>(options_.session, *logger_, options_.cache);
    return default_cache_.get();
}

SqliteSchemaCache& DataService::current_cache() {
    if (options_.active_cache) {
        // A cache of another kind fails the dynamic_cast and the default cache is used instead.
        if (auto* active = dynamic_cast<SqliteSchemaCache*>(options_.active_cache())) return *active;
    }
    return *schema_cache();
}

core::Value DataService::execute(const core::Value& step, const core::Value& context) {
    // Data steps are small (two references); one per call never outlives its cache.
    DataSteps steps(current_cache(), *logger_);
    return steps.execute(step, context);
}

std::pair<bool, std::vector<std::string>> DataService::submit_dialog(const core::Value& dialog,
                                                                     const core::Value& answers,
                                                                     const core::Value& context) {
    const auto action = dialog.is_dict() ? dialog.get("onSubmit") : core::Value();
    const auto spec = action.is_dict() ? action.get("vData") : core::Value();
    if (!spec.is_dict()) return {false, {"The dialog has no \"vData\" submit action"}};
    auto request = core::Value::dict(spec.as_dict());
    // Keys the vData mapping already holds win over the dialog's model, the insert action and the
    // answers.
    if (!request.contains("model") && dialog.contains("model")) request.set("model", dialog.get("model"));
    if (!request.contains("action") && !request.contains("operation")) request.set("action", "insert");
    if (!request.contains("data")) request.set("data", answers);

    const auto result = execute(request, context);
    // execute answers false after any failure, and a falsy answer is taken as failure here.
    if (core::truthy(result)) {
        logger_->info("[vData] Dialog submitted");
        return {true, {}};
    }
    std::vector<std::string> messages;
    auto& cache = current_cache();
    const auto& session = cache.session();
    if (session.is_dict()) {
        // The session is shared, so the messages are read and the keys erased under its guard.
        auto guard = cache.session_guard();
        const auto key = core::Value(std::string(SESSION_KEY_VDATA_ERRORS));
        for (const auto& m : session.get(key, core::Value::list()).items()) messages.push_back(core::str(m));
        // Both keys are removed so a later submission does not report these messages again.
        session.as_dict().erase(key);
        session.as_dict().erase(core::Value(std::string(SESSION_KEY_VDATA_REFUSED)));
    }
    // A generic message is given when the step left none, so the caller has text to show on
    // failure.
    if (messages.empty()) messages.emplace_back("Action failed. Check server logs for details.");
    return {false, messages};
}

core::Value DataService::Launcher::_resolve_block_data(const core::Value& data_block, const core::Value& context) {
    // The cache in force is looked up on every call, so an active cache named after the service
    // was built is still used.
    DataSteps steps(service_.current_cache(), *service_.logger_);
    BlockDataLauncher launcher(steps, *service_.logger_);
    return launcher._resolve_block_data(data_block, context);
}

}  // namespace halcor::data
