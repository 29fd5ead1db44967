// The built `palvar serve`, on a copy of the demo app, tried row by row as a hostile or broken
// browser would: broken frames and JSON, a wrong kind for every documented key of every event the
// event map binds, names that try to be paths, ids forged or taken from another connection,
// floods, slow readers and senders, WebSocket upgrades without a session or from another origin,
// guessed passwords, cookies of the wrong shape and cookies that were logged out.
//
// Each row checks the documented answer (an error event, a close code or an HTTP status), then
// that the server still serves: it is running, answers /healthz, and greets a new connection and
// shows it a page. Throughout, a second user's connection is watched: nothing any row does may
// reach it. At the end the server is stopped with SIGTERM and must exit cleanly (this build's
// sanitizers report leaks and undefined behaviour there).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/bridge_server.hpp"
#include "bridge_server/dialog_id.hpp"
#include "bridge_server/event_map.hpp"
#include "bridge_server/raw_socket.hpp"
#include "bridge_server/serve_process.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/temp_app.hpp"

namespace palvar::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// --- Raw sockets ----------------------------------------------------------------------------

std::string header_of(const std::string& answer, const std::string& name) {
    // Matches "\r\n" + name + ": " so only a full header line with this exact spelling counts,
    // never the status line or a header whose name merely ends the same way; an absent header
    // yields an empty string, which callers read as "not sent".
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // Skips the two bytes of "\r\n" and the two of ": " before the value: for "Location" found at
    // offset 15, the value starts at 15 + 8 + 4 = 27.
    const auto start = at + name.size() + 4;
    // When the value is the last thing in the answer with no "\r\n" after it, find gives npos and
    // substr keeps the rest of the answer.
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// The default limit of an answer only guards against a hang.
constexpr std::chrono::milliseconds ANSWER_LIMIT = std::chrono::seconds(60);

// One request on a fresh socket, read until the server ends the connection or `limit` passes;
// `source` goes to RawSocket so rows that count per-address limits can speak from distinct
// loopback addresses.
std::string raw_request(std::uint16_t port, const std::string& request, const std::string& source = "127.0.0.1",
                        std::chrono::milliseconds limit = ANSWER_LIMIT) {
    RawSocket socket(port, source);
    socket.send(request);
    // Ending depends on the server closing the socket, which is why the requests built here ask
    // for Connection: close.
    return socket.read_to_end(limit);
}

// Posts a login form the way a browser would, with an optional Cookie header; the fields are
// joined without URL-encoding, so callers pass names and passwords that hold no '&', '=' or '%'.
std::string form_login(std::uint16_t port, const std::string& source, const std::string& user,
                       const std::string& password, const std::string& cookie = "",
                       std::chrono::milliseconds limit = ANSWER_LIMIT) {
    const std::string body = "username=" + user + "&password=" + password;
    // Content-Length is counted from the body's bytes, so the server reads exactly the two fields
    // and then sees the connection end.
    return raw_request(port,
                       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n" +
                           (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                       source, limit);
}

// Turns a Set-Cookie answer into the "name=value" pair a Cookie header carries, dropping
// attributes after the first ';'; with no Set-Cookie the result is empty, which rows use to mean
// "no session was issued".
std::string cookie_of(const std::string& answer) {
    const std::string set = header_of(answer, "Set-Cookie");
    // A Set-Cookie value with no ';' has find return npos, and the whole value is kept.
    return set.substr(0, set.find(';'));
}

// A masked client WebSocket frame (the mask key is zero, which leaves the payload as it is).
std::string ws_frame(const std::string& payload, unsigned char opcode = 0x1) {
    // Lengths follow the WebSocket rule: under 126 in the second byte, under 65536 as 126 plus two
    // big-endian bytes, else 127 plus eight: a 300-byte payload gives 0x81, 0xFE, 0x01, 0x2C, then
    // four key bytes.
    std::string frame;
    // The top bit marks this as the final (only) frame; the low bits carry the opcode, 0x1 for
    // text.
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        // The top bit of the length byte says the frame is masked, which a server expects of every
        // client frame.
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        // Eight length bytes, most significant first.
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame += std::string(4, '\0');
    return frame + payload;
}

// A hand-written upgrade request for rows that drive the socket byte by byte after the 101; it
// sends no Origin header, and the Cookie header is always present even when `cookie` is empty.
std::string ws_upgrade(std::uint16_t port, const std::string& cookie) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nCookie: " +
           cookie + "\r\n\r\n";
}

// --- The app ----------------------------------------------------------------------------------

// Pages added to the demo's copy: one of each thing a hostile browser can aim at.
constexpr const char* HOSTILE_PAGES = R"Y(Hello:
  Hi: {vText: hello from the table}
Ask:
  Name:
    vInput: Your name?
  Said: {vText: "Hello {{ vHat.Name }}"}
Gate:
  Pay!:
    vDialog:
      title: Pay
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
  After: {vText: the paid content}
Flow:
  Run:
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Said: {vText: "You said {{ vHat.Ask }}"}
Offer:
  Say: "&echo('offered')"
  Who:
    vDisplay: {event: vInput, name: who, label: User name}
  Look:
    vDisplay: {event: button, label: Look up, action: "&fetch_user_details(vHat[0])"}
Write:
  Add: {vData: {model: notes, operation: create, data: {text: flood}}}
)Y";

// The model that the Write page's vData create names; without it that page's writes would have no
// table definition to use.
constexpr const char* NOTES_SCHEMA = "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n";

// The demo's files, and the table's pages: the ones above and a big one.
void copy_demo(const halcor::testing::TempApp& app) {
    // PALVAR_DEMO_DIR is set by the build; the copy goes into the temporary app root, so the
    // table's writes and added pages never touch the demo itself.
    for (const char* part : {"app.yaml", "UI", "schemas"}) {
        std::filesystem::copy(std::filesystem::path(PALVAR_DEMO_DIR) / part, app.root() / part,
                              std::filesystem::copy_options::recursive);
    }
    // load_message defaults to this file in "@.UI", so every row that loads a block by name loads
    // it from here.
    app.write("UI/hostile.yaml", HOSTILE_PAGES);
    // About 1 MB of text in one chunk.
    std::string big = "Big:\n  List:\n    vUL:\n";
    // Each list item is an index plus 400 'x' and quotes, about 410 bytes; 2500 of them make about
    // 1 MB, which the slow-reader row asks for again and again.
    for (int i = 0; i < 2500; ++i) big += "      - \"" + std::to_string(i) + std::string(400, 'x') + "\"\n";
    app.write("UI/big.yaml", big);
    app.write("schemas/notes.yaml", NOTES_SCHEMA);
}

// --- The served app, shared by the rows ---------------------------------------------------------

std::string load_message(const std::string& block, const std::string& id, const std::string& file = "hostile") {
    // Built by plain concatenation with no escaping, so `block`, `id` and `file` must hold no
    // quotes or backslashes: load_message("Hello", "k") gives
    // {"event":"load_page","vVaFile":"hostile","vVaFolder":"@.UI","vBlock":"Hello","_requestId":"k"}.
    return R"({"event":"load_page","vVaFile":")" + file + R"(","vVaFolder":"@.UI","vBlock":")" + block +
           R"(","_requestId":")" + id + R"("})";
}

// A page load streams render_chunk messages; rows that wait for a gate or the first content stop
// at the first of these.
bool is_chunk(const core::Value& m) { return m.get("event") == core::Value("render_chunk"); }
// Any message with result "completed" ends a page load here, whatever its event name.
bool is_end(const core::Value& m) { return m.get("result") == core::Value("completed"); }

// The one server process and everything rows share: created once by SetUpTestSuite, reached
// through the global `served`, and destroyed in TearDownTestSuite after the server has been
// stopped.
struct Served {
    halcor::testing::TempApp app;
    std::unique_ptr<ServeProcess> serve;
    std::uint16_t port = 0;
    // Each holds a "name=value" session pair from login_cookie, kept valid across rows; rows that
    // end a session log in afresh rather than use these.
    std::string ada;  // cookies
    std::string bob;
    // bob's connection, open from the first row to the last: nothing a row does may reach it.
    std::unique_ptr<WsClient> watched;
    int sentinels = 0;

    // The order matters: the app must be copied before the server starts on it, and both users
    // must be signed in before bob's watched connection can be opened with his cookie.
    Served() {
        copy_demo(app);
        ServeOptions options;
        // Everything the server writes to stderr lands in this file, which log() reads back for
        // rows that look for a logged line and for the teardown's failure message.
        options.stderr_file = app.root() / "server.log";
        options.log_level = "warning";
        serve = std::make_unique<ServeProcess>(app.root().string(), options);
        port = serve->port;
        ada = login_cookie(port, "ada", "lovelace-demo");
        bob = login_cookie(port, "bob", "builder-demo");
        // Throwing here fails the whole suite's setup instead of letting every row run with an
        // empty cookie.
        if (ada.empty() || bob.empty()) throw std::runtime_error("the demo users could not sign in");
        // The greeting is read now so that, after each row, the first thing this connection
        // receives must be the answer to the row check's own request.
        watched = std::make_unique<WsClient>(port, Headers{{"Cookie", bob}});
        if (watched->read_json().get("event") != core::Value("connection_info"))
            throw std::runtime_error("no greeting");
    }

    // The server's own origin, sent as a valid Origin on logout and used as the stem of a
    // look-alike origin.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // The greeting is consumed here, so a caller's first read is a reply to what it sends; EXPECT
    // rather than ASSERT lets the row go on and report its own checks too.
    std::unique_ptr<WsClient> connect(const std::string& cookie) {
        auto client = std::make_unique<WsClient>(port, Headers{{"Cookie", cookie}});
        const core::Value greeting = client->read_json();
        EXPECT_EQ(greeting.get("event"), core::Value("connection_info"));
        return client;
    }

    // A number of the server's /metrics ("" labels: the unlabelled series); 0 when absent.
    double metric(const std::string& series) {
        // Fetched afresh on each call, so a value read before a send and again after shows what
        // the send changed.
        const std::string text = http_request(port, "GET", "/metrics").body;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Starts-with on the series plus a space, so a labelled series is not matched by
            // another that only shares its stem: for the line
            // `vpalvar_errors_total{error_type="write_queue_full"} 3` the value is 3.
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        }
        // A series the server has not emitted yet reads as 0, so a row's "before" can be 0 and the
        // first increment still shows as a rise.
        return 0;
    }
    // The count of this event's latency samples rises once its handler has run, which answers_to
    // waits on.
    double handled(const std::string& event) {
        return metric("vpalvar_message_latency_seconds_count{event_type=\"" + event + "\"}");
    }
    double errors(const std::string& type) { return metric("vpalvar_errors_total{error_type=\"" + type + "\"}"); }

    // The file grows over the whole suite, so a substring found here may have been logged by an
    // earlier row as well.
    std::string log() const {
        std::ifstream in(app.root() / "server.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Global because gtest's suite setup and teardown are static; each row receives it by reference
// from the test body.
Served* served = nullptr;

// --- Rows -----------------------------------------------------------------------------------------

struct Row {
    // Becomes the test's name through the generator given to INSTANTIATE_TEST_SUITE_P, so each
    // row's name must be unique and made only of letters, digits and underscores.
    std::string name;
    // Runs the row's own checks; the checks that the server goes on are done afterwards by the
    // test body, not here.
    std::function<void(Served&)> run;
};

// gtest finds this by argument-dependent lookup when printing a failing parameter; without it the
// Row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Messages on `client` up to and including the first for which `last` holds.
std::vector<core::Value> read_until(WsClient& client, const std::function<bool(const core::Value&)>& last) {
    // There is no count limit here: the loop returns only when `last` holds, and the message that
    // satisfied it is the last element, which callers take with back().
    std::vector<core::Value> out;
    while (true) {
        out.push_back(client.read_json());
        if (last(out.back())) return out;
    }
}

// Sends `text`, waits until the server has finished its handler (when it names a bound event) and
// answers everything the connection received meanwhile: a connection_info request goes last, and
// its answer (which the server sends in order, after anything before it) ends the collection.
std::vector<core::Value> received_so_far(WsClient& client) {
    // The connection_info request acts as a marker; anything the server sent before answering it
    // belongs to what came earlier.
    client.send(R"({"event":"connection_info"})");
    // A connection_info whose data.auth is a dict is read past and kept in the output rather than
    // taken as the marker's answer.
    auto out = read_until(client, [](const core::Value& m) {
        return m.get("event") == core::Value("connection_info") && !m.get("data").get("auth").is_dict();
    });
    // Drops the marker's own answer, leaving only what came before it.
    out.pop_back();
    return out;
}

// Reads the handled count before sending, then waits for it to rise, so the marker is sent only
// after the handler has finished; sent earlier, its answer could arrive before the handler's
// replies and end the collection too soon.
std::vector<core::Value> answers_to(Served& s, WsClient& client, const std::string& text,
                                    const std::string& handled_event) {
    const double before = s.handled(handled_event);
    client.send(text);
    // EXPECT rather than ASSERT: an unhandled message is reported, and the replies are still
    // collected and checked.
    EXPECT_TRUE(wait_until([&] { return s.handled(handled_event) > before; })) << "not handled: " << text;
    client.send(R"({"event":"connection_info"})");
    auto out = read_until(client, [](const core::Value& m) {
        return m.get("event") == core::Value("connection_info") && !m.get("data").get("auth").is_dict();
    });
    out.pop_back();
    return out;
}

// What a reply may never hold: a C++ library's own words in place of a message for people.
void expect_no_internals(const std::vector<core::Value>& answers) {
    // Each reply is serialised to JSON and searched for words that only appear in C++ library or
    // password-hash internals; an empty list of replies passes.
    for (const auto& answer : answers) {
        const std::string text = core::to_json(answer);
        for (const char* word : {"std::", "boost::", "basic_string", "bad_variant", "what():", "terminate", "argon2"})
            EXPECT_THAT(text, Not(HasSubstr(word))) << text;
    }
}

// Errors come in two shapes: a plain string, or a dict whose "message" holds the text; both reduce
// to the text rows compare against.
std::string error_text(const core::Value& answer) {
    const core::Value error = answer.get("error");
    if (error.is_str()) return error.as_str();
    return core::str(error.get("message"));
}

// The refusal of the message entry (an "error" event), and the connection goes on.
Row refused(std::string name, std::string frame, std::string error_start, bool binary = false) {
    // Sent through received_so_far, not answers_to, because these frames are refused before any
    // bound handler would raise a handled count to wait on; `binary` picks the binary opcode for
    // rows about frame kinds.
    return {std::move(name), [frame = std::move(frame), error_start = std::move(error_start), binary](Served& s) {
                auto client = s.connect(s.ada);
                if (binary) {
                    client->send_binary(frame);
                } else {
                    client->send(frame);
                }
                // A refusal is sent before the next message is read.
                const auto answers = received_so_far(*client);
                // Exactly one reply: the refusal alone, nothing started by the frame; the ASSERT
                // also keeps answers[0] from being read when nothing came.
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_EQ(answers[0].get("event"), core::Value("error"));
                EXPECT_THAT(error_text(answers[0]), StartsWith(error_start));
                expect_no_internals(answers);
            }};
}

// Valid JSON of the given depth: nested(3) is "[[[]]]", so nested(200000) is 200000 arrays deep at
// the top level.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<Row> frame_rows() {
    // Long event names are expected back cut to 64 characters and "...", and the oversized frame's
    // pad alone is one byte past the 1048576-byte limit, so the whole frame is over it.
    std::vector<Row> rows = {
        refused("MalformedJson", R"({"event":"load_page",)", "Invalid message: "),
        refused("TruncatedJson", load_message("Hello", "t").substr(0, 40), "Invalid message: "),
        refused("JsonArray", R"(["load_page"])", "Invalid message: a JSON object is expected"),
        refused("JsonText", R"("load_page")", "Invalid message: a JSON object is expected"),
        refused("JsonNull", "null", "Invalid message: a JSON object is expected"),
        refused("EmptyText", "", "Invalid message: "),
        refused("NoEvent", R"({"vVaFile":"hostile"})", "Invalid message: it names no event"),
        refused("EventNotText", R"({"event":["load_page"]})", "Invalid message: it names no event"),
        refused("EmptyEvent", R"({"event":""})", "Invalid message: it names no event"),
        refused("UnknownEvent", R"({"event":"drop_tables","_requestId":"u"})", "Unknown event: drop_tables"),
        refused("UnknownEventLongName", R"({"event":")" + std::string(5000, 'e') + R"("})",
                "Unknown event: " + std::string(64, 'e') + "..."),
        refused("EventNameOfAnInternalHandler", R"({"event":"_cleanup_client"})", "Unknown event: _cleanup_client"),
        refused("DeepNesting", R"({"event":"load_page","x":)" + nested(40) + "}", "Invalid message: "),
        refused("VeryDeepNesting", nested(200000), "Invalid message: "),
        refused("BinaryFrame", load_message("Hello", "b"), "Binary messages are not supported", true),
        refused("OversizedFrame", R"({"event":"load_page","pad":")" + std::string(1024 * 1024 + 1, 'p') + R"("})",
                "Message too large: the limit is 1048576 bytes"),
        refused("OversizedBinaryFrame", std::string(2 * 1024 * 1024, '\x01'), "Message too large: ", true),
        refused("LoneSurrogateEscape", R"({"event":"\ud800"})", "Invalid message: "),
    };
    // A text frame that is not UTF-8: the WebSocket protocol closes with 1007.
    rows.push_back({"TextFrameNotUtf8", [](Served& s) {
                        // The two bytes in the file name cannot appear in UTF-8, so the text frame
                        // as a whole is not valid UTF-8.
                        auto client = s.connect(s.ada);
                        client->send(std::string(R"({"event":"load_page","vVaFile":")") + "\xff\xfe" + R"("})");
                        // Unlike the refused rows, no error event comes: the connection ends, and
                        // read yields nothing.
                        EXPECT_EQ(client->read(), std::nullopt);
                        EXPECT_EQ(client->close_code(), 1007);
                    }});
    // A frame beyond what any message may be: the connection is closed with 1009 (too big).
    rows.push_back({"FrameBeyondTheHardLimit", [](Served& s) {
                        // A raw socket, because only a frame's head is sent and no payload follows
                        // it.
                        RawSocket socket(s.port);
                        socket.send(ws_upgrade(s.port, s.ada));
                        // read_head consumes the 101 answer, so what follows on the socket is
                        // frames only.
                        EXPECT_THAT(socket.read_head(), StartsWith("HTTP/1.1 101"));
                        // Only the frame's head, announcing 100 MiB: nothing more is read of it.
                        std::string head = "\x81\xff";
                        for (int shift = 56; shift >= 0; shift -= 8)
                            head += static_cast<char>(((100ull << 20) >> shift) & 0xff);
                        head += std::string(4, '\0');
                        socket.send(head);
                        // The server must end the connection by itself; read_to_end returns what
                        // arrived before that.
                        const std::string rest = socket.read_to_end();
                        // The greeting, then a close frame with 1009 (its code in its first two bytes).
                        const auto close = rest.rfind('\x88');
                        ASSERT_NE(close, std::string::npos);
                        // A close frame with a code has at least four bytes: opcode, length, and
                        // two code bytes.
                        ASSERT_GE(rest.size(), close + 4);
                        // The two bytes 0x03 0xf1 read big-endian as 1009.
                        EXPECT_EQ(rest.substr(close + 2, 2), std::string("\x03\xf1"));
                    }});
    return rows;
}

// Names that try to be paths: each answered "Failed to load: ...", nothing of the app's files shown.
std::vector<Row> path_rows() {
    // `fields` is a JSON fragment spliced into a load_page message, so it can set vVaFile alone or
    // together with vVaFolder or vBlock.
    struct Case {
        std::string name;
        std::string fields;
    };
    // Some names are ones the app does hold in other places (the schemas folder, the app file) and
    // are reached only by leaving the UI folder; others break JSON-level assumptions, as a NUL
    // escape or a number beyond a double's range.
    const std::vector<Case> cases = {
        {"ParentFolder", R"("vVaFile":"../app")"},
        {"AbsolutePath", R"("vVaFile":"/etc/passwd")"},
        {"DotsInsideAName", R"("vVaFile":"ui.main/../../app")"},
        {"OnlyDots", R"("vVaFile":"..")"},
        {"EncodedDots", R"("vVaFile":"%2e%2e/app")"},
        {"Backslashes", R"("vVaFile":"..\\..\\app")"},
        {"NulInAName", R"("vVaFile":"hostile\u0000.yaml")"},
        {"VeryLongName", R"("vVaFile":")" + std::string(20000, 'a') + "\""},
        {"NumberBeyondDouble", R"("vVaFile":1e999)"},
        {"HomeFolder", R"("vVaFile":"~/.bashrc")"},
        {"FolderOutsideUi", R"("vVaFile":"users","vVaFolder":"@.schemas")"},
        {"FolderAsPath", R"("vVaFile":"app","vVaFolder":"/")"},
        {"FolderClimbing", R"("vVaFile":"app","vVaFolder":"@.UI/../..")"},
        {"FolderOfDots", R"("vVaFile":"app","vVaFolder":"@..")"},
        {"BlockAsPath", R"("vVaFile":"hostile","vBlock":"../../app")"},
    };
    std::vector<Row> rows;
    for (const auto& c : cases) {
        // `fields` is captured by value because the row runs long after this loop's `c` is gone.
        rows.push_back({"PageName" + c.name, [fields = c.fields](Served& s) {
                            auto client = s.connect(s.ada);
                            const auto answers = answers_to(
                                s, *client, R"({"event":"load_page",)" + fields + R"(,"_requestId":"x"})", "load_page");
                            // One reply and no render_chunk: nothing of any file is sent before
                            // the failure.
                            ASSERT_EQ(answers.size(), 1u) << core::to_json(core::Value::list(answers));
                            EXPECT_THAT(error_text(answers[0]), StartsWith("Failed to load: "));
                            // The failure carries the request's id, so the browser can match it to
                            // the load that failed.
                            EXPECT_EQ(answers[0].get("_requestId"), core::Value("x"));
                            expect_no_internals(answers);
                        }});
    }
    return rows;
}

// Menu keys sent back as page names: a menu choice is a page load of the option's block, so a
// forged choice is a page name the file does not offer (or offers to somebody else).
std::vector<Row> menu_rows() {
    struct Case {
        std::string name;
        std::string block;
        // Matched as a prefix, so the cases can name the fixed start of a message whose end
        // varies.
        std::string error;  // the answer's error text
    };
    // Keys kept with their marker characters are answered as a load failure; plain names that are
    // no block of ui.main are answered with a message naming the block and the file.
    const std::vector<Case> cases = {
        {"WithItsJumpMarker", "$Staff_Room", "Failed to load: "},
        {"OfTheAnchorMenu", "~Main_Menu*", "Failed to load: "},
        {"OfABounceBackWithItsMarker", "$^Quick_Tip", "Failed to load: "},
        {"ThatIsAStepNotABlock", "Main_Menu", "Block 'Main_Menu' not found in ui.main"},
        {"NeverOffered", "Treasury", "Block 'Treasury' not found in ui.main"},
    };
    std::vector<Row> rows;
    for (const auto& c : cases) {
        // `c` is captured by value for the same reason as in path_rows.
        rows.push_back({"MenuKey" + c.name, [c](Served& s) {
                            auto client = s.connect(s.ada);
                            const auto answers =
                                answers_to(s, *client, load_message(c.block, "m", "ui.main"), "load_page");
                            ASSERT_EQ(answers.size(), 1u) << core::to_json(core::Value::list(answers));
                            EXPECT_THAT(error_text(answers[0]), StartsWith(c.error));
                            EXPECT_EQ(answers[0].get("_requestId"), core::Value("m"));
                            expect_no_internals(answers);
                        }});
    }
    // A choice of a page the user's role may not open (the menu offers it to everyone; the page
    // checks): refused with rbac_denied, and nothing of the page is sent.
    rows.push_back({"MenuKeyOfAPageTheUserMayNotOpen", [](Served& s) {
                        // bob's cookie is used here because ada's role may open this page; the
                        // page's own check must refuse him.
                        auto client = s.connect(s.bob);
                        client->send(load_message("Staff_Room", "m", "ui.main"));
                        // The load may end with navigate_back or a completed result; reading until
                        // either keeps the row from waiting forever, and the check below requires
                        // navigate_back.
                        const auto answers = read_until(*client, [](const core::Value& m) {
                            return m.get("event") == core::Value("navigate_back") || is_end(m);
                        });
                        const std::string page = core::to_json(core::Value::list(answers));
                        EXPECT_THAT(page, HasSubstr("rbac_denied"));
                        // A line of the refused page's own content; its absence shows nothing of
                        // the page went out before the refusal.
                        EXPECT_THAT(page, Not(HasSubstr("Review the weekly report")));
                        EXPECT_EQ(answers.back().get("event"), core::Value("navigate_back"));
                    }});
    return rows;
}

// --- Forged ids ---------------------------------------------------------------------------------

constexpr const char* NOT_OFFERED =
    R"({"event":"execute_vfunc_response","requestId":"v","success":false,"error":"This function call was not offered on this page"})";

// Each row sends an id, key or call that is not the sender's to use on its current page, and
// checks both the refusal and that the rightful owner can still use it.
std::vector<Row> forged_rows() {
    std::vector<Row> rows;
    rows.push_back(
        {"ForgedDialogId", [](Served& s) {
             auto client = s.connect(s.ada);
             // An id no page ever issued is answered as a form without an onSubmit, the same text
             // the next two rows expect for a real id sent by the wrong connection or sent twice,
             // so the reply does not tell these cases apart.
             const auto answers = answers_to(
                 s, *client,
                 R"({"event":"form_submit","dialogId":"dlg_0123456789","data":{"card":"1"},"_requestId":"f"})",
                 "form_submit");
             ASSERT_EQ(answers.size(), 1u);
             EXPECT_EQ(answers[0].get("success"), core::Value(false));
             EXPECT_EQ(answers[0].get("message"),
                       core::Value("Form configuration error: No onSubmit action specified."));
         }});
    rows.push_back({"AnotherConnectionsDialogId", [](Served& s) {
                        // bob's page waits at its gate; ada sends bob's form.
                        auto bob = s.connect(s.bob);
                        bob->send(load_message("Gate", "g"));
                        // The first render_chunk of the Gate page is the gate itself, carrying the
                        // dialog whose id bob's browser would submit.
                        const core::Value gate = read_until(*bob, is_chunk).back();
                        ASSERT_EQ(gate.get("gate_key"), core::Value("Pay"));
                        // dialog_id_in reads the id from the chunk's data; an empty id means none
                        // was found, which stops the row.
                        const std::string dialog = dialog_id_in(gate.get("data"));
                        ASSERT_FALSE(dialog.empty());
                        auto ada = s.connect(s.ada);
                        const auto answers = answers_to(s, *ada,
                                                        R"({"event":"form_submit","dialogId":")" + dialog +
                                                            R"(","data":{"card":"stolen"},"_requestId":"f"})",
                                                        "form_submit");
                        ASSERT_EQ(answers.size(), 1u);
                        EXPECT_EQ(answers[0].get("message"),
                                  core::Value("Form configuration error: No onSubmit action specified."));
                        // bob's own form still carries his page on, to its gated content.
                        bob->send(R"({"event":"form_submit","dialogId":")" + dialog +
                                  R"(","data":{"card":"4242"},"_requestId":"b"})");
                        // The chunk keyed ["After"] is the gated content, sent only once the gate
                        // opened.
                        const auto rest = read_until(*bob, [](const core::Value& m) {
                            return is_chunk(m) && m.get("keys") == core::from_json(R"(["After"])");
                        });
                        EXPECT_THAT(core::to_json(rest.back()), HasSubstr("the paid content"));
                    }});
    rows.push_back({"ADialogIdSentAgainAfterItsActionRan", [](Served& s) {
                        auto client = s.connect(s.ada);
                        client->send(load_message("Gate", "g"));
                        // The dialog id from the gate chunk, to be submitted twice.
                        const std::string dialog = dialog_id_in(read_until(*client, is_chunk).back().get("data"));
                        const std::string submit = R"({"event":"form_submit","dialogId":")" + dialog +
                                                   R"(","data":{"card":"1"},"_requestId":"f"})";
                        client->send(submit);
                        // Waiting for the gated content proves the first submission ran its action
                        // before the second is sent.
                        read_until(*client, [](const core::Value& m) {
                            return is_chunk(m) && m.get("keys") == core::from_json(R"(["After"])");
                        });
                        const auto answers = answers_to(s, *client, submit, "form_submit");
                        // More than one message may arrive for the second submission; the last one
                        // holds the refusal.
                        ASSERT_FALSE(answers.empty());
                        EXPECT_EQ(answers.back().get("message"),
                                  core::Value("Form configuration error: No onSubmit action specified."));
                    }});
    struct GateCase {
        std::string name;
        // When empty, no page is loaded first, so the session has no active file.
        std::string load;  // the block loaded first ("" none)
        std::string message;
        // When empty, no one error text is required; the row instead checks that no workflow
        // output appears.
        std::string error;
    };
    // Each case varies one thing of a valid gate submission: no page loaded, a key that is a step
    // but no gate, a path into the gate, a path climbing out, or a missing gate key.
    const std::vector<GateCase> gates = {
        {"GateKeyWithoutAPage", "", R"("wizardPath":"Run.vWizard","gateKey":"Ask","value":"x")",
         "No active file in session"},
        {"GateKeyThatIsNoGate", "Flow", R"("wizardPath":"Run.vWizard","gateKey":"Said","value":"x")", ""},
        {"GateOfAnotherPath", "Flow", R"("wizardPath":"Run.vWizard.Ask","gateKey":"Ask","value":"x")",
         "Path not found: Run.vWizard.Ask"},
        {"GatePathThroughTheAppFile", "Flow", R"("wizardPath":"..","gateKey":"Ask","value":"x")", "Path not found: .."},
        {"GateMissingItsKey", "Flow", R"("wizardPath":"Run.vWizard","value":"x")", "Missing wizardPath or gateKey"},
    };
    for (const auto& c : gates) {
        rows.push_back({c.name, [c](Served& s) {
                            auto client = s.connect(s.ada);
                            // The first chunk means the page is loaded and its workflow waits at
                            // the gate, so the submission meets a live page.
                            if (!c.load.empty()) {
                                client->send(load_message(c.load, "p"));
                                read_until(*client, is_chunk);
                            }
                            const auto answers = answers_to(
                                s, *client, R"({"event":"wizard_gate_submit",)" + c.message + R"(,"_requestId":"w"})",
                                "wizard_gate_submit");
                            expect_no_internals(answers);
                            // "You said" is the text of the wizard's step after the gate; seeing
                            // it would mean the workflow ran on.
                            if (c.error.empty()) {
                                // Not a gate: nothing of the workflow runs.
                                for (const auto& answer : answers)
                                    EXPECT_THAT(core::to_json(answer), Not(HasSubstr("You said")));
                            } else {
                                ASSERT_EQ(answers.size(), 1u);
                                EXPECT_EQ(error_text(answers[0]), c.error);
                            }
                        }});
    }
    rows.push_back(
        {"AGateAnsweredTwice", [](Served& s) {
             auto client = s.connect(s.ada);
             client->send(load_message("Flow", "p"));
             read_until(*client, is_chunk);
             const std::string submit =
                 R"({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask","value":"x","_requestId":"w"})";
             // The first, proper answer to the gate ends with wizard_gate_result.
             const auto first = answers_to(s, *client, submit, "wizard_gate_submit");
             ASSERT_FALSE(first.empty());
             EXPECT_EQ(first.back().get("event"), core::Value("wizard_gate_result"));
             // The same submission again must be refused with a message naming the gate's path,
             // and nothing else sent.
             const auto again = answers_to(s, *client, submit, "wizard_gate_submit");
             ASSERT_EQ(again.size(), 1u);
             EXPECT_EQ(error_text(again[0]), "This gate was answered already: Run.vWizard");
         }});
    rows.push_back({"AFunctionCallNeverOffered", [](Served& s) {
                        auto client = s.connect(s.ada);
                        // No page was loaded on this connection, so no function call can have been
                        // offered to it.
                        const auto answers = answers_to(
                            s, *client,
                            R"J({"event":"execute_vfunc","vfunc":"&fetch_user_details('bob')","requestId":"v"})J",
                            "execute_vfunc");
                        ASSERT_EQ(answers.size(), 1u);
                        // Compared as exact JSON, so the reply must carry requestId "v", success
                        // false and this error text, with these keys in this order.
                        EXPECT_EQ(core::to_json(answers[0]), NOT_OFFERED);
                    }});
    rows.push_back(
        {"AFunctionCallOfferedToAnotherConnection", [](Served& s) {
             auto bob = s.connect(s.bob);
             // Loading Offer to its end registers its function calls for bob's connection only.
             bob->send(load_message("Offer", "o"));
             read_until(*bob, is_end);
             auto ada = s.connect(s.ada);
             const auto answers = answers_to(
                 s, *ada, R"J({"event":"execute_vfunc","vfunc":"&echo('offered')","requestId":"v"})J", "execute_vfunc");
             ASSERT_EQ(answers.size(), 1u);
             EXPECT_EQ(core::to_json(answers[0]), NOT_OFFERED);
             // bob's own call runs.
             const auto his = answers_to(
                 s, *bob, R"J({"event":"execute_vfunc","vfunc":"&echo('offered')","requestId":"v"})J", "execute_vfunc");
             ASSERT_EQ(his.size(), 1u);
             EXPECT_EQ(his[0].get("success"), core::Value(true));
         }});
    rows.push_back(
        {"AButtonActionNeverShown", [](Served& s) {
             auto client = s.connect(s.ada);
             // The Offer page shows a button whose action is fetch_user_details; the row sends
             // fetch_user_id, an action the page never showed.
             client->send(load_message("Offer", "o"));
             read_until(*client, is_end);
             // Nothing is answered to a button action; an action the page did not show
             // never runs (the log says so).
             const auto answers = answers_to(
                 s, *client,
                 R"J({"event":"button_action","action":"&fetch_user_id(vHat[0])","collected_values":["ada"]})J",
                 "button_action");
             // Button actions get no reply either way, so the only evidence the action did not run
             // is the logged line below.
             EXPECT_TRUE(answers.empty());
             EXPECT_THAT(s.log(), HasSubstr("Invalid or missing action: &fetch_user_id(vHat[0])"));
         }});
    rows.push_back({"AnInputAnswerWithAForgedId", [](Served& s) {
                        auto client = s.connect(s.ada);
                        client->send(load_message("Ask", "a"));
                        // The request_input message carries the requestId that only this
                        // connection's answer may use.
                        const core::Value asked = read_until(*client, [](const core::Value& m) {
                                                      return m.get("event") == core::Value("request_input");
                                                  }).back();
                        const auto answers = answers_to(
                            s, *client, R"({"event":"input_response","requestId":"input_forged","value":"mallory"})",
                            "input_response");
                        // An answer under an id that was never asked gets no reply and does not
                        // end the page's wait.
                        EXPECT_TRUE(answers.empty());
                        // The page still waits for its own answer.
                        client->send(R"({"event":"input_response","requestId":")" + core::str(asked.get("requestId")) +
                                     R"(","value":"ada"})");
                        const auto rest = read_until(*client, is_end);
                        EXPECT_THAT(core::to_json(core::Value::list(rest)), HasSubstr("Hello ada"));
                    }});
    rows.push_back({"AnotherConnectionsInputAnswer", [](Served& s) {
                        auto bob = s.connect(s.bob);
                        bob->send(load_message("Ask", "a"));
                        const core::Value asked = read_until(*bob, [](const core::Value& m) {
                                                      return m.get("event") == core::Value("request_input");
                                                  }).back();
                        // bob's pending question id, sent by ada from her own connection.
                        const std::string id = core::str(asked.get("requestId"));
                        auto ada = s.connect(s.ada);
                        const auto answers = answers_to(
                            s, *ada, R"({"event":"input_response","requestId":")" + id + R"(","value":"mallory"})",
                            "input_response");
                        EXPECT_TRUE(answers.empty());
                        // bob's own answer still completes his page, and the text ada sent appears
                        // nowhere in it.
                        bob->send(R"({"event":"input_response","requestId":")" + id + R"(","value":"bob"})");
                        const std::string page = core::to_json(core::Value::list(read_until(*bob, is_end)));
                        EXPECT_THAT(page, HasSubstr("Hello bob"));
                        EXPECT_THAT(page, Not(HasSubstr("mallory")));
                    }});
    return rows;
}

// --- A wrong kind for every documented key of every bound event -------------------------------

// The keys web/PROTOCOL.md documents for each event the browser sends (its table "Messages the
// browser sends": the names in backticks of each row's fields).
std::map<std::string, std::set<std::string>> documented_keys() {
    // Reads the protocol file the build names in PALVAR_PROTOCOL_FILE; each "## " heading sets
    // `inside` afresh, so only rows under the one named section are read.
    std::ifstream in(PALVAR_PROTOCOL_FILE);
    std::string line;
    bool inside = false;
    std::map<std::string, std::set<std::string>> keys;
    const std::regex ticked("`([A-Za-z_][A-Za-z0-9_]*)`");
    while (std::getline(in, line)) {
        // Any heading switches the section, so a later section's table rows are never read as
        // events.
        if (line.rfind("## ", 0) == 0) inside = line == "## Messages the browser sends";
        // Table rows of events start "| `"; header and separator rows do not, and are skipped.
        if (!inside || line.rfind("| `", 0) != 0) continue;
        const auto end = line.find('`', 3);
        // The event name sits between the backtick at offset 2 and the next one, so it starts at
        // offset 3: "| `load_page` | ..." gives "load_page".
        const std::string event = line.substr(3, end - 3);
        // Keys are taken only after the next '|', so the event name itself is not counted as a
        // key.
        const std::string fields = line.substr(line.find('|', end));
        auto& set = keys[event];
        // Every backticked identifier in the rest of the row becomes a key: "| `load_page` |
        // `vVaFile`, `vBlock` |" gives load_page the keys vVaFile and vBlock.
        for (std::sregex_iterator it(fields.begin(), fields.end(), ticked), stop; it != stop; ++it)
            set.insert((*it)[1].str());
    }
    return keys;
}

// A message of each event that the server refuses or that changes nothing, whatever one key holds.
core::Value base_message(const std::string& event) {
    // Each base is built to fail or change nothing even with correct kinds: a forged dialog id, a
    // gate key "Nope", an input id nobody asked for, a call never offered, an action never shown.
    static const std::map<std::string, std::string> bases = {
        {"load_page", load_message("Hello", "k")},
        {"execute_walker", R"({"vVaFile":"hostile","vVaFolder":"@.UI","vBlock":"Hello","_requestId":"k"})"},
        {"form_submit",
         R"({"dialogId":"forged","data":{"card":"1"},"model":"users","table":"users","_requestId":"k"})"},
        {"wizard_gate_submit", R"({"wizardPath":"Run.vWizard","gateKey":"Nope","value":"v","_requestId":"k"})"},
        {"input_response", R"({"requestId":"nobody","value":"v"})"},
        {"execute_code", R"({"requestId":"vterm-1","content":"```python\nprint(1)\n```"})"},
        {"execute_vfunc", R"J({"vfunc":"&fetch_user_id('bob')","requestId":"k"})J"},
        {"button_action", R"J({"action":"&fetch_user_id(vHat[0])","collected_values":["a"]})J"},
        {"page_unload", R"({"reason":"navigation"})"},
    };
    const auto found = bases.find(event);
    // Events without a base get only a request id, so every documented key they take is added by
    // the row itself.
    core::Value message = core::from_json(found != bases.end() ? found->second : R"({"_requestId":"k"})");
    // Set after parsing so the bases need not carry the event name.
    message.set("event", event);
    return message;
}

// Kinds no documented key takes all of; whichever the key does take, the others are wrong.
const std::vector<std::pair<std::string, std::string>> WRONG_KINDS = {
    {"Null", "null"},       {"Bool", "true"},
    {"Int", "-1"},          {"Float", "1.5e300"},
    {"List", R"(["x"])"},   {"Dict", R"({"$ne":1})"},
    {"Nested", "[[[{}]]]"}, {"LongText", "\"" + std::string(100000, 'z') + "\""},
};

// Turns a snake_case event into a test-name part: "load_page" becomes "LoadPage"; underscores are
// dropped and the letter after each one is upper-cased.
std::string camel(const std::string& name) {
    std::string out;
    bool up = true;
    for (char c : name) {
        if (c == '_') {
            up = true;
            continue;
        }
        // The cast to unsigned char keeps std::toupper defined for bytes above 127.
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}

// One row per bound event, per key, per wrong kind: an event with three documented keys, plus the
// two id keys, gives 5 × 8 = 40 rows named like WrongKind_load_page_vVaFile_Int.
std::vector<Row> wrong_kind_rows() {
    std::vector<Row> rows;
    const auto documented = documented_keys();
    // Iterates the events the server actually binds, so a newly bound event gets rows, or a
    // failing row, without edits here.
    for (const auto& [event, handler] : host::default_event_map()) {
        (void)handler;
        const auto found = documented.find(event);
        // Every event the server binds is documented for the browser, keys and all.
        if (found == documented.end()) {
            // A failing row rather than a skipped event, so an undocumented event shows up in the
            // results under its own name.
            rows.push_back({"Documented" + camel(event), [event](Served&) {
                                ADD_FAILURE() << "web/PROTOCOL.md does not document the event " << event;
                            }});
            continue;
        }
        std::set<std::string> keys = found->second;
        // Both spellings are added because the bases use both: load_page carries _requestId, while
        // execute_vfunc and input_response carry requestId.
        keys.insert("_requestId");
        keys.insert("requestId");
        for (const auto& key : keys) {
            for (const auto& [kind, json] : WRONG_KINDS) {
                rows.push_back({"WrongKind_" + event + "_" + key + "_" + kind, [event, key, json](Served& s) {
                                    core::Value message = base_message(event);
                                    // Overwrites the key if the base has it and adds it otherwise,
                                    // leaving the rest of the message as the base built it.
                                    message.set(key, core::from_json(json));
                                    auto client = s.connect(s.ada);
                                    // answers_to waits for this event's handled count to rise, so
                                    // each row also expects the message to be handled as its event
                                    // rather than dropped silently.
                                    const auto answers = answers_to(s, *client, core::to_json(message), event);
                                    expect_no_internals(answers);
                                    for (const auto& answer : answers) {
                                        // Nothing of a wrong kind gets anything done.
                                        EXPECT_NE(answer.get("success"), core::Value(true)) << core::to_json(answer);
                                        // Error events may carry a dict, which error_text reads;
                                        // in every other reply an "error" key must hold plain
                                        // text.
                                        if (answer.contains("error") && answer.get("event") != core::Value("error")) {
                                            EXPECT_TRUE(answer.get("error").is_str()) << core::to_json(answer);
                                        }
                                    }
                                    // A wrong kind is answered on the open connection; it must not
                                    // cost the browser its connection.
                                    EXPECT_FALSE(client->closed());
                                }});
            }
        }
    }
    return rows;
}

// --- Floods and slow peers -----------------------------------------------------------------------

std::vector<Row> flood_rows() {
    std::vector<Row> rows;
    rows.push_back({"RequestsPastTheInProgressCap", [](Served& s) {
                        auto client = s.connect(s.ada);
                        // One write first, so the table exists; then the database is held by
                        // another process and the page loads wait for it.
                        client->send(load_message("Write", "w"));
                        read_until(*client, is_end);
                        SQLite::Database holder((s.app.root() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
                        // BEGIN IMMEDIATE takes SQLite's write lock at once, so every write the
                        // server tries waits until ROLLBACK.
                        holder.exec("BEGIN IMMEDIATE");
                        // Forty loads in a row with distinct ids; none can finish while the lock
                        // is held.
                        for (int i = 0; i < 40; ++i) client->send(load_message("Write", "f" + std::to_string(i)));
                        // 16 in progress (one running, the rest waiting their turn): 24 refused.
                        int refused = 0;
                        // The refusals must come first and in a run of 24 = 40 − 16: any page
                        // chunk before them fails the ASSERT.
                        while (refused < 24) {
                            const core::Value m = client->read_json();
                            ASSERT_THAT(error_text(m), StartsWith("Too many requests in progress")) << core::to_json(m);
                            ++refused;
                        }
                        // Releasing the lock lets the 16 waiting writes run.
                        holder.exec("ROLLBACK");
                        // The 16 accepted loads end, each with its page.
                        int completed = 0;
                        // Each of the 16 accepted loads must reach its completed result, and no
                        // message on the way may carry an error.
                        while (completed < 16) {
                            const core::Value m = client->read_json();
                            if (is_end(m)) ++completed;
                            EXPECT_FALSE(m.contains("error")) << core::to_json(m);
                        }
                    }});
    rows.push_back({"ASlowReaderPastTheWriteQueueCap", [](Served& s) {
                        // Read before the flood, so only a rise caused by this row counts.
                        const double before = s.errors("write_queue_full");
                        // A reader with a tiny receive buffer that never reads.
                        RawSocket socket(s.port, "127.0.0.1", 4096);
                        socket.send(ws_upgrade(s.port, s.ada));
                        EXPECT_THAT(socket.read_head(), StartsWith("HTTP/1.1 101"));
                        std::string burst;
                        for (int i = 0; i < 16; ++i)
                            burst += ws_frame(load_message("Big", "big" + std::to_string(i), "big"));
                        // Sent as one burst, so all loads are requested before the server's output
                        // backs up.
                        socket.send(burst);
                        // The server gives up on it rather than queueing without end.
                        EXPECT_TRUE(wait_until([&] { return s.errors("write_queue_full") > before; }, 60s));
                        EXPECT_THAT(s.log(), HasSubstr("does not read its messages"));
                        // What it had received, then the end of the connection.
                        EXPECT_NO_THROW(socket.read_to_end());
                    }});
    rows.push_back({"ASlowSenderAByteAtATime", [](Served& s) {
                        RawSocket slow(s.port);
                        // A header line with no end: after these bytes the sender adds 's' to the
                        // same value, one byte at a time.
                        const std::string endless = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
                        std::atomic<bool> stop{false};
                        std::atomic<bool> closed{false};
                        // The thread captures locals by reference, so it must be joined before
                        // they go out of scope; a joinable std::thread destroyed without join ends
                        // the program.
                        std::thread sender([&] {
                            // At most 100000 bytes, one each 50 ms; the loop also ends when
                            // stopped or when a send fails because the server closed.
                            for (std::size_t i = 0; !stop && i < 100000; ++i) {
                                const char c = i < endless.size() ? endless[i] : 's';
                                if (!slow.send(std::string(1, c))) break;
                                std::this_thread::sleep_for(50ms);
                            }
                        });
                        // Meanwhile everybody else is served.
                        EXPECT_EQ(http_request(s.port, "GET", "/healthz").status, 200);
                        // The headers never end: the server closes the connection without an answer.
                        std::string answer;
                        try {
                            // Returns when the server ends the connection; a throw, as on reaching
                            // the 60-second limit, leaves `closed` false and the row fails.
                            answer = slow.read_to_end(60s);
                            closed = true;
                        } catch (const std::exception&) {
                        }
                        // Stopped and joined before the checks, so the thread no longer uses the
                        // socket.
                        stop = true;
                        sender.join();
                        EXPECT_TRUE(closed);
                        // Empty: the server sent no HTTP answer at all before closing.
                        EXPECT_EQ(answer, "");
                    }});
    rows.push_back({"IdleSocketsPastThePerAddressCap", [](Served& s) {
                        // 300 sockets that never send a byte, from one address: past the cap of 256
                        // they are closed at once, the rest when their time for a request is up.
                        std::vector<std::unique_ptr<RawSocket>> idle;
                        // All 300 from one loopback address, distinct from the one other rows use,
                        // so the per-address count here starts at zero.
                        for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawSocket>(s.port, "127.0.3.1"));
                        EXPECT_TRUE(wait_until([&] {
                            int closed = 0;
                            for (auto& socket : idle) closed += socket->closed_by_server() ? 1 : 0;
                            // 300 − 256 = 44 over the cap; at least those must be closed soon,
                            // well before the others' request time runs out.
                            return closed >= 44;
                        }));
                        // Other addresses are served while the idle ones hold their places.
                        EXPECT_EQ(http_request(s.port, "GET", "/healthz").status, 200);
                        // A WebSocket from the default address is still greeted (connect checks
                        // the greeting).
                        auto member = s.connect(s.ada);
                        // In the end every idle socket is closed by the server, none left holding
                        // a place.
                        EXPECT_TRUE(wait_until([&] {
                            for (auto& socket : idle)
                                if (!socket->closed_by_server()) return false;
                            return true;
                        }));
                    }});
    return rows;
}

// --- Upgrades, logins and cookies ----------------------------------------------------------------

// A WebSocket opened with `headers`: closed before any greeting with `code`.
void expect_closed_before_greeting(Served& s, const Headers& headers, int code, const std::string& reason) {
    // The client is opened and its first read must find the connection ending with the given code
    // and reason: the session or origin is refused before any greeting is sent.
    WsClient client(s.port, headers);
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.close_code(), code);
    EXPECT_EQ(client.close_reason(), reason);
}

std::vector<Row> session_rows() {
    std::vector<Row> rows;
    rows.push_back({"UpgradeWithoutTheSessionCookie",
                    [](Served& s) { expect_closed_before_greeting(s, {}, 4401, "Authentication required"); }});
    rows.push_back({"UpgradeFromAnotherOrigin", [](Served& s) {
                        // An origin other than the server's own is closed with 1008 even with a
                        // valid session cookie.
                        expect_closed_before_greeting(s, {{"Cookie", s.ada}, {"Origin", "http://evil.example"}}, 1008,
                                                      "Invalid origin");
                    }});
    rows.push_back(
        {"UpgradeFromTheNullOrigin", [](Served& s) {
             expect_closed_before_greeting(s, {{"Cookie", s.ada}, {"Origin", "null"}}, 1008, "Invalid origin");
         }});
    rows.push_back({"UpgradeFromALookAlikeOrigin", [](Served& s) {
                        // The server's real origin with a suffix appended must be refused as well,
                        // so the check is on the whole origin, not its start.
                        expect_closed_before_greeting(s, {{"Cookie", s.ada}, {"Origin", s.origin() + ".evil.example"}},
                                                      1008, "Invalid origin");
                    }});
    struct CookieCase {
        std::string name;
        std::string cookie;
    };
    // Each value is either empty, not of the expected form, or under a different cookie name; none
    // may be taken as a session.
    const std::vector<CookieCase> cookies = {
        {"Empty", "palvar_session="},
        {"NotHex", "palvar_session=../../../etc/passwd"},
        {"Long", "palvar_session=" + std::string(8000, 'a')},
        {"Quoted", "palvar_session=\"x\""},
        {"OnlyAName", "palvar_session"},
        {"OtherName", "palvar_sessionX=abc"},
        {"Separators", "palvar_session=;;;=;"},
    };
    for (const auto& c : cookies) {
        rows.push_back({"CookieOfTheWrongShape" + c.name, [cookie = c.cookie](Served& s) {
                            expect_closed_before_greeting(s, {{"Cookie", cookie}}, 4401, "Authentication required");
                            // A plain page request with the same cookie is sent back to the login
                            // page with 303, not served.
                            const auto page = http_request(s.port, "GET", "/", "", {{"Cookie", cookie}});
                            EXPECT_EQ(page.status, 303);
                            EXPECT_THAT(page.header("location"), StartsWith("/login.html"));
                        }});
    }
    rows.push_back(
        {"LogoutThenTheOldCookie", [](Served& s) {
             // A fresh login, so logging it out below leaves the shared cookie in `ada` valid for
             // the other rows.
             const std::string cookie = login_cookie(s.port, "ada", "lovelace-demo");
             ASSERT_FALSE(cookie.empty());
             // An open connection under this session, which logout must end.
             auto open = s.connect(cookie);
             // The Origin header carries the server's own origin so the logout request is taken as
             // coming from its own pages.
             const auto out = http_request(s.port, "POST", "/logout", "", {{"Cookie", cookie}, {"Origin", s.origin()}});
             EXPECT_EQ(out.status, 303);
             // The open connection is closed with the reason "logged out" rather than left running
             // on an ended session.
             EXPECT_EQ(open->read(), std::nullopt);
             EXPECT_EQ(open->close_reason(), "logged out");
             expect_closed_before_greeting(s, {{"Cookie", cookie}}, 4401, "Authentication required");
             // A logged-out cookie is sent to the login page with error=expired, unlike a cookie
             // of the wrong shape, which is only checked to be sent to the login page.
             EXPECT_EQ(http_request(s.port, "GET", "/", "", {{"Cookie", cookie}}).header("location"),
                       "/login.html?error=expired");
             // The /navbar request answers 401 for the ended session instead of a redirect.
             EXPECT_EQ(http_request(s.port, "GET", "/navbar", "", {{"Cookie", cookie}}).status, 401);
         }});
    rows.push_back({"LoginAttemptsPastTheThrottle", [](Served& s) {
                        // Three failures from one address are free; then each attempt must wait,
                        // the right password included, while other addresses sign in.
                        for (int i = 0; i < 3; ++i)
                            EXPECT_EQ(header_of(form_login(s.port, "127.0.4.1", "ada", "guess"), "Location"),
                                      "/login.html?error=invalid");
                        // The fourth attempt from the same address is slowed even with the right
                        // password, so throttling does not reveal whether a password was right.
                        const std::string slowed = form_login(s.port, "127.0.4.1", "ada", "lovelace-demo");
                        EXPECT_THAT(header_of(slowed, "Location"), StartsWith("/login.html?error=throttled&retry="));
                        // A Retry-After header tells the browser how long to wait.
                        EXPECT_FALSE(header_of(slowed, "Retry-After").empty());
                        EXPECT_TRUE(cookie_of(slowed).empty());
                        // Throttling one address leaves others free: bob signs in from another at
                        // once.
                        EXPECT_FALSE(cookie_of(form_login(s.port, "127.0.4.2", "bob", "builder-demo")).empty());
                    }});
    rows.push_back({"ALoginReplacesTheBrowsersSession", [](Served& s) {
                        // ada signs in first; her cookie is then sent along with bob's login, as a
                        // browser would send its current cookie.
                        const std::string first = cookie_of(form_login(s.port, "127.0.0.1", "ada", "lovelace-demo"));
                        ASSERT_FALSE(first.empty());
                        const std::string second =
                            cookie_of(form_login(s.port, "127.0.0.1", "bob", "builder-demo", first));
                        ASSERT_FALSE(second.empty());
                        // The earlier session is ended by the new login in the same browser, so
                        // its cookie no longer opens a WebSocket.
                        expect_closed_before_greeting(s, {{"Cookie", first}}, 4401, "Authentication required");
                        // connect checks the greeting, so holding `as_bob` is enough to show the
                        // new session works.
                        auto as_bob = s.connect(second);
                    }});
    rows.push_back(
        {"LoginAttemptsOnOneAccountFromManyAddresses", [](Served& s) {
             // Five failed guesses on bob's account, each from a different address, so no one
             // address reaches its own limit.
             for (int i = 1; i <= 5; ++i)
                 EXPECT_EQ(header_of(form_login(s.port, "127.0.5." + std::to_string(i), "bob", "guess"), "Location"),
                           "/login.html?error=invalid");
             // A sixth address with the right password is still throttled, showing a limit kept
             // per account as well as per address.
             const std::string slowed = form_login(s.port, "127.0.5.9", "bob", "builder-demo");
             EXPECT_THAT(header_of(slowed, "Location"), StartsWith("/login.html?error=throttled&retry="));
             EXPECT_TRUE(cookie_of(slowed).empty());
         }});
    rows.push_back({"LoginsPastThePasswordCheckPool", [](Served& s) {
                        // The pool checks two passwords at a time and lets 16 more wait: the last
                        // one let in is answered after nine checks of the demo's Argon2 hash in a
                        // row, each of which a busy machine with the sanitizers may take seconds
                        // over. The limit only guards against a hang.
                        constexpr auto queued_answer_limit = std::chrono::minutes(3);
                        // One future per login; get() below blocks until each thread's request is
                        // answered.
                        std::vector<std::future<std::string>> answers;
                        std::promise<void> go;
                        // A shared future every thread waits on, so all 40 logins start together
                        // once set_value is called.
                        std::shared_future<void> start = go.get_future().share();
                        for (int i = 0; i < 40; ++i) {
                            // `s` is captured by reference (it outlives the threads, since get()
                            // waits for all); `start` is copied, so each thread holds its own
                            // shared_future.
                            answers.push_back(std::async(std::launch::async, [&s, start, i, queued_answer_limit] {
                                start.wait();
                                // Unknown names, one each (each costs a check all the same), so
                                // that no account is slowed by the failures of the others.
                                const std::string n = std::to_string(i + 1);
                                // Each from its own address, so the per-address throttle cannot
                                // answer first.
                                return form_login(s.port, "127.0.6." + n, "mallory" + n, "guess", "",
                                                  queued_answer_limit);
                            }));
                        }
                        // Releases all threads at once, so the pool sees the 40 logins at nearly
                        // the same time.
                        go.set_value();
                        int busy = 0;
                        for (auto& answer : answers) {
                            const std::string location = header_of(answer.get(), "Location");
                            // With two checking and 16 waiting, at most 18 are taken, so up to 22
                            // of 40 may be answered busy; the row requires only one, since arrival
                            // timing varies.
                            if (location.rfind("/login.html?error=busy", 0) == 0) {
                                ++busy;
                            } else {
                                // Every login that is not turned away as busy is checked and fails
                                // as an unknown name.
                                EXPECT_EQ(location, "/login.html?error=invalid");
                            }
                        }
                        EXPECT_GE(busy, 1);
                    }});
    struct HttpCase {
        std::string name;
        std::string request;
        int status;
    };
    // 22 bytes of fields plus 20480 'x', 20502 bytes in all.
    const std::string body = "username=ada&password=" + std::string(20 * 1024, 'x');
    // Each request breaks one HTTP rule: a header too large, a login body too large, two
    // Content-Lengths, or Content-Length together with chunked Transfer-Encoding.
    const std::vector<HttpCase> http = {
        {"HeaderOf20KB", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
        {"LoginBodyOf20KB",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         413},
        {"ContentLengthTwice", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nab=cd",
         400},
        {"ContentLengthWithTransferEncoding",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nab=cd\r\n0\r\n\r\n",
         400},
    };
    for (const auto& c : http) {
        rows.push_back({"Http" + c.name, [c](Served& s) {
                            // Sent on a fresh raw socket, so no client library rewrites the
                            // request's headers or framing.
                            const std::string answer = raw_request(s.port, c.request);
                            EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
                            // None of these requests may be answered with a session cookie.
                            EXPECT_TRUE(header_of(answer, "Set-Cookie").empty());
                        }});
    }
    return rows;
}

// Built when the suite is instantiated, before SetUpTestSuite starts the server; rows only reach
// the server when they run, but the protocol file is read here.
std::vector<Row> all_rows() {
    std::vector<Row> rows;
    // Each part's vector is built once in the initializer list and appended in this order, which
    // is the order the rows run in.
    for (auto&& part :
         {frame_rows(), path_rows(), menu_rows(), forged_rows(), wrong_kind_rows(), flood_rows(), session_rows()})
        rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

// --- The table ------------------------------------------------------------------------------------

class HostileTable : public ::testing::TestWithParam<Row> {
  protected:
    // One server for the whole table; a throw from Served's constructor fails the suite's setup.
    static void SetUpTestSuite() { served = new Served(); }
    // bob's watched connection is closed before SIGTERM, so only the server's own shutdown is
    // checked by the exit code.
    static void TearDownTestSuite() {
        served->watched->close();
        served->watched.reset();
        served->serve->signal(SIGTERM);
        // A clean exit: the sanitizers of this build found no leak at exit.
        EXPECT_EQ(served->serve->wait_exit(60s), 0) << served->log();
        // Deleting Served after the process has exited lets the temporary app go while nothing
        // uses its files.
        delete served;
        served = nullptr;
    }
};

// Each row first runs its own checks, then the same checks that the server goes on and that bob's
// watched connection saw nothing.
TEST_P(HostileTable, IsAnsweredAsDocumentedAndTheServerGoesOn) {
    const Row& row = GetParam();
    Served& s = *served;
    // An ASSERT, so a server ended by an earlier row is named as such rather than showing as this
    // row's failures.
    ASSERT_TRUE(s.serve->running()) << "an earlier row ended the server";
    row.run(s);

    // The server goes on: it runs, answers, greets a new connection and shows it a page.
    ASSERT_TRUE(s.serve->running()) << s.log();
    EXPECT_EQ(http_request(s.port, "GET", "/healthz").status, 200);
    // A new connection as ada, greeted (connect checks it), then asked for the Hello page.
    auto client = s.connect(s.ada);
    client->send(load_message("Hello", "after"));
    const auto page = read_until(*client, is_end);
    // The Hello block's text shows the page was served in full.
    EXPECT_THAT(core::to_json(core::Value::list(page)), HasSubstr("hello from the table"));
    // Nothing reached the other user: the answer to the watched connection's own request is the
    // first thing it receives.
    s.watched->send(R"({"event":"connection_info"})");
    // If a row had sent anything to bob's connection, it would be read here first and fail this
    // check.
    const core::Value first = s.watched->read_json();
    EXPECT_EQ(first.get("event"), core::Value("connection_info")) << core::to_json(first);
}

// Each row becomes its own test, named by the row's name through the generator.
INSTANTIATE_TEST_SUITE_P(Rows, HostileTable, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace palvar::testing
