#include "host/halcor/data/data_service.hpp"

namespace halcor::data {

DataService::DataService(DataServiceOptions options)
    : options_(std::move(options)), logger_(options_.logger != nullptr ? options_.logger : &null_logger_) {}

DataService::~DataService() = default;

SqliteSchemaCache* DataService::schema_cache() {
    std::lock_guard guard(mutex_);
    if (!default_cache_) default_cache_ = std::make_unique<SqliteSchemaCache>(options_.session, *logger_, options_.cache);
    return default_cache_.get();
}

SqliteSchemaCache& DataService::current_cache() {
    if (options_.active_cache) {
        if (auto* active = dynamic_cast<SqliteSchemaCache*>(options_.active_cache())) return *active;
    }
    return *schema_cache();
}

core::Value DataService::execute(const core::Value& step, const core::Value& context) {
    // Data steps are small (two references); one per call never outlives its cache.
    DataSteps steps(current_cache(), *logger_);
    return steps.execute(step, context);
}

core::Value DataService::Launcher::_resolve_block_data(const core::Value& data_block, const core::Value& context) {
    DataSteps steps(service_.current_cache(), *service_.logger_);
    BlockDataLauncher launcher(steps, *service_.logger_);
    return launcher._resolve_block_data(data_block, context);
}

}  // namespace halcor::data
