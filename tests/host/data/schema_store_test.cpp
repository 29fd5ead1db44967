// The schema store that every connection's schema cache of one app and database file shares:
// which caches share one, a schema file that changes under open connections, transactions that
// stay each cache's own, and many connections on many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor::data {
namespace {

using core::Value;

constexpr const char* NOTES_SCHEMA =
    "notes:\n"
    "  id: {type: int, primary_key: true}\n"
    "  text: {type: str, required: true}\n";
constexpr const char* NOTES_SCHEMA_WITH_TAG =
    "notes:\n"
    "  id: {type: int, primary_key: true}\n"
    "  text: {type: str, required: true}\n"
    "  tag: {type: str}\n";

class SchemaStoreTest : public ::testing::Test {
  protected:
    SchemaStoreTest() {
        app_.write("app.yaml", "name: notes\n");
        app_.write("schemas/notes.yaml", NOTES_SCHEMA);
        shared_ = std::make_unique<SharedApp>(app_.root());
        // Every lookup looks at the file, so a change shows at once.
        shared_->loader->set_freshness(std::chrono::milliseconds(0));
    }

    // Replaces the schema file at once (a new file renamed over the old), as an editor saving it
    // does, so that a reader never sees half of it.
    void save_schema(const char* content) {
        app_.write("schemas/notes.yaml.new", content);
        std::filesystem::rename(app_.root() / "schemas" / "notes.yaml.new", app_.root() / "schemas" / "notes.yaml");
    }

    // A connection's framework instance, as the bridge makes one.
    std::unique_ptr<Halcor> connection() { return Halcor::for_bridge(*shared_, &logger_); }
    // The schema cache of a new connection whose instance lives as long as the test (a cache
    // takes the session guard of its instance).
    std::shared_ptr<SqliteSchemaCache> connection_cache() {
        instances_.push_back(connection());
        return instances_.back()->make_schema_cache(instances_.back()->session());
    }

    Value run(SqliteSchemaCache& cache, const std::string& json) {
        DataSteps steps(cache, logger_);
        return steps.execute(core::from_json(json), Value());
    }
    std::size_t count_notes(SqliteSchemaCache& cache) {
        return run(cache, R"({"model": "notes", "operation": "read"})").items().size();
    }

    testing::TempApp app_;
    std::unique_ptr<SharedApp> shared_;
    core::RecordingLogger logger_;
    std::vector<std::unique_ptr<Halcor>> instances_;
};

TEST_F(SchemaStoreTest, TheConnectionsOfOneAppAndDatabaseFileShareOneStoreWhileAnyHoldsIt) {
    auto first = connection();
    auto second = connection();
    auto a = first->make_schema_cache(first->session());
    auto b = second->make_schema_cache(second->session());
    EXPECT_NE(a, b);
    EXPECT_EQ(a->store(), b->store());
    EXPECT_EQ(a->database_path(), app_.root() / "data" / "app.db");

    // Another database file, or another app with its own loader, has a store of its own.
    HalcorOptions options;
    options.app_dir = app_.root();
    options.loader = shared_->loader;
    options.database_path = app_.root() / "data" / "other.db";
    options.bridge = true;
    Halcor other_file(options);
    auto c = other_file.make_schema_cache(other_file.session());
    EXPECT_NE(c->store(), a->store());
    EXPECT_EQ(c->database_path(), app_.root() / "data" / "other.db");
    SharedApp other_app(app_.root());
    auto other_instance = Halcor::for_bridge(other_app);
    auto d = other_instance->make_schema_cache(other_instance->session());
    EXPECT_NE(d->store(), a->store());

    // The store ends with its last cache; the next cache gets a new one.
    std::weak_ptr<SchemaStore> store = a->store();
    a.reset();
    EXPECT_FALSE(store.expired());
    b.reset();
    EXPECT_TRUE(store.expired());
    auto e = first->make_schema_cache(first->session());
    EXPECT_TRUE(e->store() != nullptr);
    EXPECT_EQ(e->database_path(), app_.root() / "data" / "app.db");
}

TEST_F(SchemaStoreTest, AChangedSchemaFileReachesConnectionsAlreadyOpen) {
    auto instance = connection();
    auto older = instance->make_schema_cache(instance->session());
    run(*older, R"({"model": "notes", "operation": "create", "data": {"text": "first"}})");
    auto newer = connection_cache();
    EXPECT_EQ(count_notes(*newer), 1u);

    // The schema gains a column while both connections are open and have checked the table.
    save_schema(NOTES_SCHEMA_WITH_TAG);
    EXPECT_TRUE(older->schema("@.schemas.notes").get("notes").contains("tag"));
    run(*older, R"({"model": "notes", "operation": "create", "data": {"text": "second", "tag": "x"}})");
    run(*newer, R"({"model": "notes", "operation": "create", "data": {"text": "third", "tag": "y"}})");
    const Value tagged = run(*newer, R"({"model": "notes", "operation": "read", "where": {"tag": "x"}})");
    ASSERT_EQ(tagged.items().size(), 1u);
    EXPECT_EQ(tagged.items()[0].get("text").as_str(), "second");

    // A schema file that goes away is no schema any more, for every connection.
    std::filesystem::remove(app_.root() / "schemas" / "notes.yaml");
    EXPECT_THROW(newer->schema("@.schemas.notes"), core::ValueError);
    EXPECT_THROW(older->model(Value("notes")), core::ValueError);
}

TEST_F(SchemaStoreTest, EachConnectionKeepsItsOwnDatabaseConnectionAndTransaction) {
    auto a = connection_cache();
    auto b = connection_cache();
    run(*b, R"({"model": "notes", "operation": "create", "data": {"text": "kept"}})");

    const Model notes = a->model(Value("$notes"));
    a->begin_transaction("notes", notes);
    a->database(notes).exec("INSERT INTO notes (text) VALUES ('pending')");
    EXPECT_TRUE(a->in_transaction());
    EXPECT_FALSE(b->in_transaction());
    // The other connection reads outside the open transaction.
    EXPECT_EQ(count_notes(*b), 1u);
    EXPECT_EQ(count_notes(*a), 2u);

    // An alias of another connection ends nothing here.
    b->rollback_transaction("notes");
    EXPECT_TRUE(a->in_transaction());
    a->rollback_transaction("notes");
    EXPECT_EQ(count_notes(*a), 1u);
    EXPECT_EQ(a->open_connections(), 1u);
    EXPECT_EQ(b->open_connections(), 1u);

    // Closing one connection's cache leaves the other working.
    a->close();
    a->clear();
    EXPECT_THROW(a->database(notes), core::RuntimeError);
    EXPECT_EQ(count_notes(*b), 1u);
}

TEST_F(SchemaStoreTest, ManyConnectionsOnManyThreadsUseOneStoreWhileTheSchemaChanges) {
    constexpr int THREADS = 6;
    constexpr int NOTES_EACH = 20;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            try {
                for (int i = 0; i < NOTES_EACH; ++i) {
                    // A new connection now and then, as pages come and go.
                    auto instance = connection();
                    auto cache = instance->make_schema_cache(instance->session());
                    run(*cache, R"({"model": "notes", "operation": "create", "data": {"text": "t)" + std::to_string(t) +
                                    "-" + std::to_string(i) + R"("}})");
                    const Value read = run(*cache, R"({"model": "notes", "operation": "read"})");
                    if (!read.is_list() || read.items().empty()) {
                        ADD_FAILURE() << core::to_json(instance->session().get("_vdata_errors"));
                        failures.fetch_add(1);
                    }
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                failures.fetch_add(1);
            }
        });
    }
    go = true;
    for (int i = 0; i < 10; ++i) {
        save_schema(i % 2 == 0 ? NOTES_SCHEMA_WITH_TAG : NOTES_SCHEMA);
        std::this_thread::yield();
    }
    save_schema(NOTES_SCHEMA_WITH_TAG);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    auto cache = connection_cache();
    EXPECT_EQ(count_notes(*cache), static_cast<std::size_t>(THREADS * NOTES_EACH));
    run(*cache, R"({"model": "notes", "operation": "create", "data": {"text": "last", "tag": "z"}})");
}

}  // namespace
}  // namespace halcor::data
