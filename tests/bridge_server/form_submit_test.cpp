// A form submitted end to end over a real WebSocket on the real server: a page loaded by the
// browser stops at its dialog's gate; a forged dialog is refused, a failed validation is corrected
// and sent again, the row reaches the database and the page resumes after the reply. The function
// call the page offered runs; one it did not offer does not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

constexpr const char* kPage = R"Y(Notes:
  Say: "&echo('offered')"
  Ask!:
    vDialog:
      title: A note
      model: "@.schemas.notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
  Thanks: {vText: Saved}
)Y";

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
    ServerFixture fx;
    fx.app.write("UI/ui.main.yaml", kPage);
    fx.app.write("schemas/notes.yaml",
                 "notes:\n  id: {type: int, primary_key: true}\n"
                 "  text: {type: str, required: true, max_length: 12}\n");
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    EXPECT_EQ(client.read_json().get("event"), core::Value("connection_info"));

    client.send(
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Notes","_requestId":"page-1"})");
    const core::Value gate = client.read_json();
    EXPECT_EQ(gate.get("event"), core::Value("render_chunk"));
    EXPECT_EQ(gate.get("gate_key"), core::Value("Ask"));
    const std::string dialog_id = dialog_id_in(gate.get("data"));
    ASSERT_EQ(dialog_id.size(), 36u) << core::to_json(gate);

    // The function call the page offered runs again on request; one it did not offer does not.
    client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('offered')","requestId":"v1"})J");
    EXPECT_EQ(client.read(),
              R"({"event":"execute_vfunc_response","requestId":"v1","success":true,"result":"offered"})");
    client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('forged')","requestId":"v2"})J");
    EXPECT_EQ(
        client.read(),
        R"({"event":"execute_vfunc_response","requestId":"v2","success":false,"error":"This function call was not offered on this page"})");

    // A dialog id the server never registered: nothing runs.
    client.send(
        R"({"event":"form_submit","dialogId":"forged","data":{"text":"x"},"onSubmit":{"vData":{"model":"notes","action":"insert"}},"_requestId":"f0"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"f0"})");

    client.send(R"({"event":"form_submit","dialogId":")" + dialog_id +
                R"(","data":{"text":"a note far too long"},"_requestId":"f1"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Validation failed. Please correct the errors and try again.","errors":["text: Must be at most 12 characters"],"_requestId":"f1"})");

    client.send(R"({"event":"form_submit","dialogId":")" + dialog_id +
                R"(","data":{"text":"short note"},"_requestId":"f2"})");
    EXPECT_EQ(client.read(), R"({"success":true,"message":"[ok] Form submitted successfully!","_requestId":"f2"})");
    const core::Value chunk = client.read_json();
    EXPECT_EQ(chunk.get("event"), core::Value("render_chunk"));
    EXPECT_EQ(chunk.get("chunk_num"), core::Value(2));
    EXPECT_EQ(core::to_json(chunk.get("keys")), R"(["Thanks"])");
    EXPECT_EQ(chunk.get("_requestId"), core::Value("page-1"));
    EXPECT_EQ(notes_on_disk(fx), std::vector<std::string>{"short note"});

    // The page is over (the connection keeps only its schema cache), and the dialog cannot be sent
    // a second time.
    client.send(R"({"event":"form_submit","dialogId":")" + dialog_id +
                R"(","data":{"text":"again"},"_requestId":"f3"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"f3"})");
    EXPECT_EQ(fx.snapshot().hub_entries, 1u);
    client.close();
}

}  // namespace
}  // namespace palvar::testing
