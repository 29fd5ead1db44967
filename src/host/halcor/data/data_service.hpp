#pragma once
// DataService: the data layer as one framework instance uses it. The dispatcher hands it its
// "vData" steps and asks it for the block-data launcher; the instance answers its schema cache
// from it.
//
// Which schema cache a step uses: the active one when the owner names one (the schema cache that
// a page load gave the workflow engine, for instance), else the service's own default cache,
// created on first use and kept until the service ends (its destructor rolls back an unfinished
// transaction and closes the connection).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/block_data.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor::data {

struct DataServiceOptions {
    // The framework session dict (shared).
    core::Value session;
    core::Logger* logger = nullptr;
    // Options of the default cache (app folder, database file, schema loader, session guard).
    CacheOptions cache;
    // The schema cache in force right now, or null for the default one. Only SqliteSchemaCache
    // instances are used; any other cache counts as none.
    std::function<halcor::SchemaCache*()> active_cache = {};
};

class DataService {
  public:
    explicit DataService(DataServiceOptions options);
    ~DataService();
    DataService(const DataService&) = delete;
    DataService& operator=(const DataService&) = delete;

    // Runs one "vData" step (see DataSteps::execute) on the cache in force.
    core::Value execute(const core::Value& step, const core::Value& context);
    // Submits a dialog answered in the terminal whose "onSubmit" holds a "vData" request: the
    // request is a copy of that "vData" mapping; "model" defaults to the dialog's "model",
    // "action" to "insert" and "data" to the answers. Answers (succeeded, messages); on failure
    // the messages are the data step's (taken out of the session's "_vdata_errors").
    std::pair<bool, std::vector<std::string>> submit_dialog(const core::Value& dialog, const core::Value& answers,
                                                            const core::Value& context = core::Value());
    // The block-data launcher, working on the cache in force.
    halcor::Launcher* launcher() { return &launcher_; }
    // The service's own default cache (created on first call).
    SqliteSchemaCache* schema_cache();
    // The cache in force: the active one, else the default one.
    SqliteSchemaCache& current_cache();
    // The options the default cache is made with (for caches of the same app made elsewhere).
    const CacheOptions& cache_options() const { return options_.cache; }

  private:
    class Launcher : public halcor::Launcher {
      public:
        explicit Launcher(DataService& service) : service_(service) {}
        core::Value _resolve_block_data(const core::Value& data_block, const core::Value& context) override;

      private:
        DataService& service_;
    };

    DataServiceOptions options_;
    core::NullLogger null_logger_;
    core::Logger* logger_;
    std::mutex mutex_;
    std::unique_ptr<SqliteSchemaCache> default_cache_;
    Launcher launcher_{*this};
};

}  // namespace halcor::data
