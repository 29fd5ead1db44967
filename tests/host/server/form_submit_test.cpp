// A form submitted end to end over a real WebSocket on the real server: the dialog of a page
// parked at its gate by the real engine, a refused forged dialog, a failed validation corrected
// and sent again, the row in the database, and the page resumed after the reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bridge/message_hub.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/server_fixture.hpp"
#include "host/server/ws_test_client.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::testing {
namespace {

using host::Connection;
using host::ServerObject;
using host::Task;

constexpr const char* kPageBlock = R"Y(Ask!:
  vDialog:
    title: A note
    model: "@.schemas.notes"
    fields: [text]
    onSubmit: {vData: {action: insert}}
Thanks: {vText: Saved}
)Y";

// Stands in for the page streamer's first pass: runs the block through the connection's walker
// up to its gate, registers the dialog's action as the page streamer does and parks the page.
Task<void> show_form(ServerObject& server, Connection& ws, core::Value data) {
    auto* walker = dynamic_cast<halcor::BlockWalker*>(server.walker);
    const core::Value block = core::from_yaml(kPageBlock);
    const core::Value sequence = walker->execute_loop(block);
    auto chunks = sequence.object_as<vwizard::ChunkSequence>();
    const auto first = chunks->next();
    const core::Value dialog = block.get("Ask!").get("vDialog");
    {
        auto guard = server.halcor->lock();
        server.halcor->session().set(
            "_dialog_registry",
            core::Value::dict({{"dialog-1", core::Value::dict({{"onSubmit", dialog.get("onSubmit")},
                                                               {"model", dialog.get("model")},
                                                               {"table", core::Value()},
                                                               {"fields", dialog.get("fields")}})}}));
    }
    server.message_hub->_paused_generators[host::connection_identity(ws)] =
        message_hub::PausedGeneratorState{sequence, block, "Notes", "@.UI.ui.main.Notes", data.get("_requestId"), 1};
    std::string reply = core::to_json(core::Value::dict({{"event", "shown"}, {"is_gate", first && first->is_gate}}));
    co_await ws.send(std::move(reply));
}

std::vector<std::string> notes_on_disk(const ServerFixture& fx) {
    const auto file = fx.app.root() / "data" / "app.db";
    if (!std::filesystem::exists(file)) return {};
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    if (!db.tableExists("notes")) return {};
    SQLite::Statement stmt(db, "SELECT text FROM notes ORDER BY id");
    std::vector<std::string> out;
    while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getString());
    return out;
}

TEST(FormSubmitOverWebSocket, AFormIsValidatedSavedAndItsPageResumes) {
    ServerFixture fx([](host::BridgeServerOptions& options) {
        options.events = host::default_event_map();
        options.events["show_form"] = show_form;
    });
    fx.app.write("schemas/notes.yaml",
                 "notes:\n  id: {type: int, primary_key: true}\n"
                 "  text: {type: str, required: true, max_length: 12}\n");
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    EXPECT_EQ(client.read_json().get("event"), core::Value("connection_info"));

    client.send(R"({"event":"show_form","_requestId":"page-1"})");
    EXPECT_EQ(client.read(), R"({"event":"shown","is_gate":true})");

    // A dialog id the server never registered: nothing runs.
    client.send(
        R"({"event":"form_submit","dialogId":"forged","data":{"text":"x"},"onSubmit":{"vData":{"model":"notes","action":"insert"}},"_requestId":"f0"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"f0"})");

    client.send(
        R"({"event":"form_submit","dialogId":"dialog-1","data":{"text":"a note far too long"},"_requestId":"f1"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Validation failed. Please correct the errors and try again.","errors":["text: Must be at most 12 characters"],"_requestId":"f1"})");

    client.send(R"({"event":"form_submit","dialogId":"dialog-1","data":{"text":"short note"},"_requestId":"f2"})");
    EXPECT_EQ(client.read(), R"({"success":true,"message":"[ok] Form submitted successfully!","_requestId":"f2"})");
    const core::Value chunk = client.read_json();
    EXPECT_EQ(chunk.get("event"), core::Value("render_chunk"));
    EXPECT_EQ(chunk.get("chunk_num"), core::Value(2));
    EXPECT_EQ(core::to_json(chunk.get("keys")), R"(["Thanks"])");
    EXPECT_EQ(chunk.get("_requestId"), core::Value("page-1"));
    EXPECT_EQ(notes_on_disk(fx), std::vector<std::string>{"short note"});

    // The page is over: nothing stays parked, and the dialog cannot be sent a second time.
    client.send(R"({"event":"form_submit","dialogId":"dialog-1","data":{"text":"again"},"_requestId":"f3"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"f3"})");
    EXPECT_EQ(fx.snapshot().hub_entries, 0u);
    client.close();
}

}  // namespace
}  // namespace palvar::testing
