// Client events over a real WebSocket on the real server: the connection information as the
// server answers it, a page unload that drops the page parked at its gate, and a button whose
// plugin action the page rendered (it runs; an action the page did not render does not).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;

// The page holds two blocks: Notes parks at its Ask dialog gate, whose onSubmit inserts into the
// notes model, and Search renders an input plus a button whose action echoes the first collected
// value.
constexpr const char* kPage = R"Y(Notes:
  Ask!:
    vDialog:
      title: A note
      model: "@.schemas.notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
  Thanks: {vText: Saved}
Search:
  Term: {vDisplay: {event: vInput, name: term, label: Search term}}
  Go: {vDisplay: {event: button, label: Search, action: "&echo(vHat[0])"}}
)Y";

// Scans every logged text for the substring and stops at the first match; an empty log yields
// false.
bool logged(const ServerFixture& fx, const std::string& part) {
    for (const std::string& line : fx.logger.texts())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class ClientEventsOverWebSocket : public ::testing::Test {
  protected:
    // Every test starts with the page written into the app's UI folder, since fx is constructed
    // before this body runs.
    ClientEventsOverWebSocket() { fx.app.write("UI/ui.main.yaml", kPage); }
    ServerFixture fx;
};

TEST_F(ClientEventsOverWebSocket, ConnectionInfoIsTheServersOwnWithoutTheGreetingsUser) {
    // Right after login, the server pushes a connection_info greeting unasked, and each test reads
    // it first.
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    const core::Value greeting = client.read_json();
    ASSERT_EQ(greeting.get("event"), core::Value("connection_info"));
    // A plain requestId, unlike _requestId, is not echoed back, as the later check confirms.
    client.send(R"({"event":"connection_info","requestId":"ignored"})");
    const core::Value answer = client.read_json();
    // Checks key order: event must be the answer's first key, not merely present.
    EXPECT_EQ(core::to_json(answer.as_dict().begin()->first), R"("event")");
    EXPECT_EQ(answer.get("event"), core::Value("connection_info"));
    EXPECT_FALSE(answer.contains("requestId"));
    // The expected data is the greeting's data without its auth entry; comparing serialized JSON
    // also checks key order.
    core::Value expected = core::Value::dict(greeting.get("data").as_dict());
    expected.as_dict().erase(core::Value("auth"));
    EXPECT_EQ(core::to_json(answer.get("data")), core::to_json(expected));
    // The notes schema appears because the Notes dialog names it as its model.
    EXPECT_THAT(core::to_json(answer.get("data").get("models")), HasSubstr(R"("model":"notes")"));
    client.close();
}

TEST_F(ClientEventsOverWebSocket, PageUnloadDropsTheParkedPageSoALaterSubmissionFindsNothing) {
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    client.read_json();
    client.send(
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Notes","_requestId":"page-1"})");
    // Loading Notes stops at the dialog, whose gate key is Ask without the exclamation mark.
    const core::Value gate = client.read_json();
    ASSERT_EQ(gate.get("gate_key"), core::Value("Ask"));
    const std::string dialog_id = dialog_id_in(gate.get("data"));
    ASSERT_FALSE(dialog_id.empty());
    // The parked page and the connection's schema cache.
    EXPECT_EQ(fx.snapshot().hub_entries, 2u);

    // The unload and the submission go out back to back, so the submission can only reach a server
    // that has already dropped the parked page and its dialog configuration.
    client.send(R"({"event":"page_unload","reason":"unload"})");
    client.send(R"({"event":"form_submit","dialogId":")" + dialog_id +
                R"(","data":{"text":"late"},"_requestId":"f1"})");
    EXPECT_EQ(
        client.read(),
        R"({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"f1"})");
    // Only the schema cache is left, so the count drops from two to one.
    EXPECT_EQ(fx.snapshot().hub_entries, 1u);
    EXPECT_TRUE(logged(fx, "[ClientEvents] Cleaned up paused generator for block: Notes | User: 1"));
    // Nothing of the dropped page follows: the next message answers the next request.
    client.send(R"({"event":"connection_info"})");
    // Reading connection_info here shows no leftover message from the dropped page was queued
    // ahead of it.
    EXPECT_EQ(client.read_json().get("event"), core::Value("connection_info"));
    client.close();
}

TEST_F(ClientEventsOverWebSocket, AButtonRunsTheActionItsPageRenderedAndNoOther) {
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    client.read_json();
    client.send(
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Search","_requestId":"page-1"})");
    const core::Value chunk = client.read_json();
    ASSERT_EQ(chunk.get("event"), core::Value("render_chunk"));
    EXPECT_THAT(core::to_json(chunk.get("data")), HasSubstr(R"J("action":"&echo(vHat[0])")J"));
    // The render chunk is followed by a completion message before any button is pressed.
    EXPECT_EQ(client.read_json().get("result"), core::Value("completed"));

    // The forged action was never rendered on this page, so it is rejected and logged instead of
    // run.
    client.send(R"J({"event":"button_action","action":"&echo('forged')","collected_values":[]})J");
    // The quote and parentheses in the value check that it reaches vHat[0] intact rather than
    // being parsed as part of the action.
    client.send(R"J({"event":"button_action","action":"&echo(vHat[0])","collected_values":["it's (me)"]})J");
    // Button actions send no reply, so the test polls the log until the plugin result appears.
    EXPECT_TRUE(wait_until([&] { return logged(fx, "Plugin executed successfully | User: 1 | Result: it's (me)"); }));
    EXPECT_TRUE(logged(fx, "[Input] Invalid or missing action: &echo('forged')"));
    EXPECT_FALSE(logged(fx, "Result: forged"));
    // A button action is answered with nothing.
    client.send(R"({"event":"connection_info"})");
    EXPECT_EQ(client.read_json().get("event"), core::Value("connection_info"));
    client.close();
}

}  // namespace
}  // namespace palvar::testing
