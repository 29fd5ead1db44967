/*
 * Tests DataService, which runs data steps and dialog submissions over a schema cache. Each test
 * builds a service over the fixture's app folder, session and logger, then checks the answers, the
 * session entries and the files on disk. An active_cache callback, when given, is asked on every
 * call which cache to use; when it answers null, the service uses its own. A failing execute
 * leaves its messages in the session, while submit_dialog hands them back to the caller instead.
 */
#include "host/halcor/data/data_service.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "host/data/data_app_fixture.hpp"

namespace halcor::data {
namespace {

namespace fs = std::filesystem;
using core::Value;

using DataServiceTest = testing::DataAppTest;

TEST_F(DataServiceTest, UsesTheActiveCacheWhenThereIsOneAndItsOwnOtherwise) {
    // A second cache with a database file of its own; other.db appears only once this cache has
    // been made active and a step has used it.
    SqliteSchemaCache other(session_, logger_, CacheOptions{.app_dir = app_, .database_path = app_ / "other.db"});
    // The callback below reads this pointer on each call, so assigning it later switches the
    // service's cache without rebuilding the service.
    halcor::SchemaCache* active = nullptr;
    DataService service(DataServiceOptions{
        .session = session_, .logger = &logger_, .cache = CacheOptions{.app_dir = app_}, .active_cache = [&] {
            return active;
        }});
    const auto step = core::from_json(R"({"vData": {"model": "teams", "operation": "create", "data": {"name": "A"}}})");
    EXPECT_TRUE(service.execute(step, Value()).is_dict());
    // With no active cache, current_cache() is the service's own cache, and the create step has
    // opened exactly one connection on it.
    EXPECT_EQ(&service.current_cache(), service.schema_cache());
    EXPECT_EQ(service.schema_cache()->open_connections(), 1u);
    EXPECT_FALSE(fs::exists(app_ / "other.db"));

    active = &other;
    EXPECT_EQ(&service.current_cache(), &other);
    EXPECT_TRUE(service.execute(step, Value()).is_dict());
    EXPECT_TRUE(fs::exists(app_ / "other.db"));

    // The launcher reads through the service as well: the one team created through the active
    // cache comes back with id 1 and nulls for the columns it did not set.
    const auto answer = service.launcher()->_resolve_block_data(core::from_json(R"({"all": "teams"})"), Value::dict());
    EXPECT_EQ(core::to_json(answer), R"({"all":[{"id":1,"name":"A","description":null,"lead_id":null}]})");
}

TEST_F(DataServiceTest, AFailingStepLeavesItsMessagesInTheSessionAndAnswersFalse) {
    DataService service(
        DataServiceOptions{.session = session_, .logger = &logger_, .cache = CacheOptions{.app_dir = app_}});
    // A bare step in the dialog convention ("action" instead of "operation") with empty data fails
    // validation, so execute answers false rather than a row.
    const auto result =
        service.execute(core::from_json(R"({"model": "teams", "action": "insert", "data": {}})"), Value());
    EXPECT_TRUE(core::equals(result, Value(false)));
    EXPECT_EQ(core::to_json(session_.get("_vdata_errors")), R"(["name: This field is required"])");
}

TEST_F(DataServiceTest, SubmitsADialogThroughItsDataRequest) {
    DataService service(
        DataServiceOptions{.session = session_, .logger = &logger_, .cache = CacheOptions{.app_dir = app_}});
    const auto dialog = core::from_json(R"({"model": "@.schemas.teams", "onSubmit": {"vData": {"action": "insert"}}})");
    // The submitted values become the data of the onSubmit vData step, and the model comes from
    // the dialog's own model entry.
    auto [ok, messages] = service.submit_dialog(dialog, core::from_json(R"({"name": "Eng"})"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(messages.empty());
    std::tie(ok, messages) = service.submit_dialog(dialog, core::from_json(R"({"name": ""})"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(messages, std::vector<std::string>{"name: This field is required"});
    // Unlike execute, submit_dialog returns the messages and leaves no _vdata_errors entry behind
    // in the session.
    EXPECT_FALSE(session_.contains("_vdata_errors"));
    // Entries the page gave win over the dialog's: here the data itself.
    std::tie(ok, messages) = service.submit_dialog(
        core::from_json(R"({"onSubmit": {"vData": {"model": "teams", "action": "insert", "data": {"name": "Ops"}}}})"),
        core::from_json(R"({"name": "ignored"})"));
    EXPECT_TRUE(ok);
    const auto rows =
        service.execute(core::from_json(R"({"model": "teams", "operation": "read", "fields": ["name"]})"), Value());
    EXPECT_EQ(core::to_json(rows), R"([{"name":"Eng"},{"name":"Ops"}])");
    // An onSubmit that holds no vData step cannot be submitted, so the answer is not ok.
    std::tie(ok, messages) =
        service.submit_dialog(core::from_json(R"j({"onSubmit": {"vFunc": "&x()"}})j"), Value::dict());
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace halcor::data
