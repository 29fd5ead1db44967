// Faults injected into the built `palvar serve` on a copy of the demo app: the app's database held
// by another process during a data step and during a form, the disk full while the session store
// writes, a page step that throws in the middle of a chunk, work on a worker thread that throws,
// and a browser that vanishes while its page waits for input, while its transaction is open and
// while its write queue is full. Each time the browser that is still there gets a clear answer,
// nothing is half written, nothing is left behind (fibers, connections, descriptors) and the
// server serves the next request.

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/dialog_id.hpp"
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

constexpr const char* FAULT_PAGES = R"Y(Write:
  Add: {vData: {model: notes, operation: create, data: {text: written}}}
  Done: {vText: written}
Note:
  Ask:
    vDialog:
      title: A note
      model: "@.schemas.notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
Throws:
  Before: {vText: before the fault}
  Fault: {vFunc: "&fetch_user_id()"}
  After: {vText: after the fault}
Offer:
  Who:
    vDisplay: {event: vInput, name: who, label: User name}
  Look:
    vDisplay: {event: button, label: Look up, action: "&fetch_user_details()"}
Ask:
  Name:
    vInput: Your name?
  Said: {vText: "Hello {{ vHat.Name }}"}
Held:
  _transaction: true
  First: {vData: {model: $notes, operation: create, data: {text: held}}}
  Name:
    vInput: Your name?
  Second: {vData: {model: $notes, operation: create, data: {text: held}}}
Hello:
  Hi: {vText: hello}
)Y";

constexpr const char* NOTES_SCHEMA = "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n";

// A copy of the demo with the pages above, served by `palvar serve`; its log in a file.
class Served {
  public:
    explicit Served(const std::function<void(const halcor::testing::TempApp&)>& prepare = {}) {
        for (const char* part : {"app.yaml", "UI", "schemas"}) {
            std::filesystem::copy(std::filesystem::path(PALVAR_DEMO_DIR) / part, app.root() / part,
                                  std::filesystem::copy_options::recursive);
        }
        app.write("UI/faults.yaml", FAULT_PAGES);
        app.write("schemas/notes.yaml", NOTES_SCHEMA);
        std::string big = "Big:\n  List:\n    vUL:\n";
        for (int i = 0; i < 2500; ++i) big += "      - \"" + std::to_string(i) + std::string(400, 'x') + "\"\n";
        app.write("UI/big.yaml", big);
        if (prepare) prepare(app);
        start();
    }

    void start() {
        ServeOptions options;
        options.stderr_file = log_file;
        options.log_level = "warning";
        serve = std::make_unique<ServeProcess>(app.root().string(), options);
        port = serve->port;
        ada.clear();  // a session of the server before a restart may not have been kept
    }

    std::string log() const {
        std::ifstream in(log_file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string cookie() {
        if (ada.empty()) ada = login_cookie(port, "ada", "lovelace-demo");
        return ada;
    }

    std::unique_ptr<WsClient> connect() {
        auto client = std::make_unique<WsClient>(port, Headers{{"Cookie", cookie()}});
        EXPECT_EQ(client->read_json().get("event"), core::Value("connection_info"));
        return client;
    }

    double metric(const std::string& series) {
        const std::string text = http_request(port, "GET", "/metrics").body;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        return -1;
    }
    double fibers() { return metric("palvar_fibers_alive"); }
    double connections() { return metric("vpalvar_active_connections"); }

    long open_fds() const {
        long count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(serve->pid()) + "/fd"))
            ++count;
        return count;
    }

    std::string database() const { return (app.root() / "data" / "app.db").string(); }
    long rows(const std::string& table) const {
        SQLite::Database db(database(), SQLite::OPEN_READONLY);
        if (!db.tableExists(table)) return 0;
        return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt();
    }

    // The server goes on: a new connection is greeted and shown a page.
    void expect_serving() {
        ASSERT_TRUE(serve->running()) << log();
        auto client = connect();
        client->send(load("Hello", "next"));
        const auto page = read_until(*client, is_end);
        EXPECT_THAT(core::to_json(core::Value::list(page)), HasSubstr("hello"));
    }

    static std::string load(const std::string& block, const std::string& id, const std::string& file = "faults") {
        return R"({"event":"load_page","vVaFile":")" + file + R"(","vVaFolder":"@.UI","vBlock":")" + block +
               R"(","_requestId":")" + id + R"("})";
    }
    static bool is_end(const core::Value& m) { return m.get("result") == core::Value("completed"); }
    static bool is_chunk(const core::Value& m) { return m.get("event") == core::Value("render_chunk"); }
    static bool is_asked(const core::Value& m) { return m.get("event") == core::Value("request_input"); }
    static std::vector<core::Value> read_until(WsClient& client, const std::function<bool(const core::Value&)>& last,
                                               std::chrono::milliseconds limit = 20s) {
        std::vector<core::Value> out;
        while (true) {
            out.push_back(client.read_json(limit));
            if (last(out.back())) return out;
        }
    }

    halcor::testing::TempApp app;
    halcor::testing::TempApp logs;  // outside the app folder, which a test may fill up
    std::filesystem::path log_file = logs.root() / "server.log";
    std::unique_ptr<ServeProcess> serve;
    std::uint16_t port = 0;
    std::string ada;
};

// Another process's write lock on the app's database (this test is that process).
class DatabaseHolder {
  public:
    explicit DatabaseHolder(const std::string& file) : db_(file, SQLite::OPEN_READWRITE) {
        db_.exec("BEGIN IMMEDIATE");
    }
    void release() {
        if (held_) db_.exec("ROLLBACK");
        held_ = false;
    }
    ~DatabaseHolder() { release(); }

  private:
    SQLite::Database db_;
    bool held_ = true;
};

// --- The app's database held by another process ---------------------------------------------------

TEST(InjectedFaults, TheDatabaseHeldByAnotherProcessDuringADataStep) {
    Served s;
    auto client = s.connect();
    client->send(Served::load("Write", "w1"));
    Served::read_until(*client, Served::is_end);
    ASSERT_EQ(s.rows("notes"), 1);

    DatabaseHolder holder(s.database());
    client->send(Served::load("Write", "w2"));
    // The step gives up after its busy wait: the browser is told, and nothing was written.
    const auto answers = Served::read_until(
        *client, [](const core::Value& m) { return m.contains("error") || Served::is_end(m); }, 30s);
    const std::string page = core::to_json(core::Value::list(answers));
    EXPECT_THAT(page, HasSubstr("database is locked")) << page << s.log();
    holder.release();
    EXPECT_EQ(s.rows("notes"), 1);

    // Once the other process lets go, the same page writes its row.
    client->send(Served::load("Write", "w3"));
    const auto again = Served::read_until(*client, Served::is_end);
    EXPECT_THAT(core::to_json(core::Value::list(again)), Not(HasSubstr("locked")));
    EXPECT_EQ(s.rows("notes"), 2);
    s.expect_serving();
}

TEST(InjectedFaults, TheDatabaseHeldByAnotherProcessDuringAFormSubmission) {
    Served s;
    auto client = s.connect();
    client->send(Served::load("Write", "w"));
    Served::read_until(*client, Served::is_end);
    client->send(Served::load("Note", "n"));
    const auto shown = Served::read_until(*client, Served::is_end);
    std::string dialog;
    for (const auto& m : shown)
        if (dialog.empty()) dialog = dialog_id_in(m);
    ASSERT_FALSE(dialog.empty());
    const std::string submit =
        R"({"event":"form_submit","dialogId":")" + dialog + R"(","data":{"text":"a note"},"_requestId":"f"})";

    {
        DatabaseHolder holder(s.database());
        client->send(submit);
        const core::Value reply = client->read_json(30s);
        EXPECT_EQ(reply.get("success"), core::Value(false)) << core::to_json(reply);
        EXPECT_THAT(core::to_json(reply), HasSubstr("database is locked"));
    }
    EXPECT_EQ(s.rows("notes"), 1);
    // The form can be sent again, and then it is stored once.
    client->send(submit);
    const core::Value reply = client->read_json(30s);
    EXPECT_EQ(reply.get("success"), core::Value(true)) << core::to_json(reply);
    EXPECT_EQ(s.rows("notes"), 2);
    s.expect_serving();
}

// --- The disk full while the session store writes -------------------------------------------------

// A disk that can be filled up under the app's data folder, and freed again.
class FullDisk {
  public:
    virtual ~FullDisk() = default;
    // False when this machine does not allow this way of filling a disk.
    virtual bool usable() const = 0;
    // Fills the disk; answers whether it is now full.
    virtual bool fill() = 0;
    virtual void free() = 0;
};

// A small tmpfs mounted on the data folder (as root), filled with a file; unmounted at the end.
class SmallFileSystem : public FullDisk {
  public:
    explicit SmallFileSystem(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
    }
    ~SmallFileSystem() override {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool usable() const override { return mounted_; }
    bool fill() override {
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
        return !filler;
    }
    void free() override { std::filesystem::remove(folder_ / "filler"); }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// Any machine: the server's files may not grow past the session journal's present size (its
// next write fails as on a full disk; the server inherits SIGXFSZ ignored from this test, so the
// write fails instead of ending the process).
class FileSizeLimit : public FullDisk {
  public:
    explicit FileSizeLimit(std::filesystem::path journal) : journal_(std::move(journal)) { ::signal(SIGXFSZ, SIG_IGN); }
    void attach(pid_t server) { server_ = server; }
    bool usable() const override { return true; }
    bool fill() override {
        std::error_code error;
        const auto size = std::filesystem::file_size(journal_, error);
        if (error || size == 0) return false;
        const rlimit limit{static_cast<rlim_t>(size), RLIM_INFINITY};
        return ::prlimit(server_, RLIMIT_FSIZE, &limit, nullptr) == 0;
    }
    void free() override {
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::prlimit(server_, RLIMIT_FSIZE, &none, nullptr);
    }

  private:
    std::filesystem::path journal_;
    pid_t server_ = 0;
};

class DiskFull : public ::testing::TestWithParam<std::string> {};

TEST_P(DiskFull, WhileTheSessionStoreWrites) {
    const bool mount = GetParam() == "SmallFileSystem";
    std::unique_ptr<FullDisk> disk;
    FileSizeLimit* limit = nullptr;
    Served s([&](const halcor::testing::TempApp& app) {
        if (mount) {
            disk = std::make_unique<SmallFileSystem>(app.root() / "data");
        } else {
            auto owned = std::make_unique<FileSizeLimit>(app.root() / "data" / "sessions.db-wal");
            limit = owned.get();
            disk = std::move(owned);
        }
    });
    if (limit != nullptr) limit->attach(s.serve->pid());
    // Unmounted before the app's folder is removed.
    struct Unmount {
        std::unique_ptr<FullDisk>& disk;
        ~Unmount() { disk.reset(); }
    } unmount{disk};
    if (!disk->usable()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
    const std::string first = login_cookie(s.port, "ada", "lovelace-demo");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(disk->fill());

    // A login while the disk is full still signs in (for as long as the server runs), and says why
    // it is not kept.
    const std::string second = login_cookie(s.port, "bob", "builder-demo");
    ASSERT_FALSE(second.empty());
    WsClient bob(s.port, {{"Cookie", second}});
    EXPECT_EQ(bob.read_json().get("data").get("auth").get("user"), core::Value("bob"));
    // A logout while the disk is full ends the session.
    const auto out = http_request(s.port, "POST", "/logout", "",
                                  {{"Cookie", first}, {"Origin", "http://127.0.0.1:" + std::to_string(s.port)}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(http_request(s.port, "GET", "/", "", {{"Cookie", first}}).header("location"),
              "/login.html?error=expired");
    s.expect_serving();

    // Once there is room again and the server has restarted, the logged-out session stays ended and
    // the session file is whole.
    disk->free();
    s.serve->signal(SIGTERM);
    ASSERT_EQ(s.serve->wait_exit(30s), 0) << s.log();
    s.start();
    if (limit != nullptr) limit->attach(s.serve->pid());
    EXPECT_EQ(http_request(s.port, "GET", "/", "", {{"Cookie", first}}).header("location"),
              "/login.html?error=expired");
    SQLite::Database sessions((s.app.root() / "data" / "sessions.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(sessions.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_THAT(s.log(), HasSubstr("Could not store the session of bob"));
    s.expect_serving();
}

INSTANTIATE_TEST_SUITE_P(InjectedFaults, DiskFull, ::testing::Values("SmallFileSystem", "FileSizeLimit"),
                         [](const ::testing::TestParamInfo<std::string>& disk) { return disk.param; });

// --- Steps and worker tasks that throw ------------------------------------------------------------

TEST(InjectedFaults, APageStepThatThrowsInTheMiddleOfAChunk) {
    Served s;
    auto client = s.connect();
    client->send(Served::load("Throws", "t"));
    const auto answers =
        Served::read_until(*client, [](const core::Value& m) { return m.contains("error") || Served::is_end(m); });
    const std::string page = core::to_json(core::Value::list(answers));
    // The browser is told what failed, in words.
    EXPECT_THAT(page, HasSubstr("fetch_user_id() needs a user name")) << page;
    EXPECT_THAT(page, Not(HasSubstr("std::")));
    s.expect_serving();
    EXPECT_EQ(s.fibers(), 0);
}

TEST(InjectedFaults, AWorkerTaskThatThrows) {
    Served s;
    auto client = s.connect();
    // A page file that cannot be read, which fails while a worker thread loads it: the page's
    // request is answered with the reason.
    s.app.write("UI/broken.yaml", "Broken: [unclosed\n");
    client->send(Served::load("Broken", "b", "broken"));
    const core::Value failed = client->read_json();
    EXPECT_EQ(failed.get("_requestId"), core::Value("b"));
    EXPECT_THAT(core::str(failed.get("error")), HasSubstr("invalid YAML"));
    // A button's action, which fails on the worker thread that runs it: a button action is
    // answered with nothing, and the failure is logged.
    client->send(Served::load("Offer", "o"));
    Served::read_until(*client, Served::is_end);
    client->send(R"J({"event":"button_action","action":"&fetch_user_details()","collected_values":["ada"]})J");
    EXPECT_TRUE(wait_until([&] { return s.log().find("Plugin execution failed") != std::string::npos; }));
    EXPECT_THAT(s.log(), HasSubstr("fetch_user_details() needs a user id or name"));
    client->send(R"({"event":"connection_info"})");
    EXPECT_EQ(client->read_json().get("event"), core::Value("connection_info"));
    s.expect_serving();
}

// --- The browser vanishes -------------------------------------------------------------------------

TEST(InjectedFaults, TheBrowserVanishesWhileItsPageWaitsForInput) {
    Served s;
    const long fds = s.open_fds();
    {
        auto client = s.connect();
        client->send(Served::load("Ask", "a"));
        Served::read_until(*client, Served::is_asked);
        EXPECT_EQ(s.fibers(), 1);  // the page's fiber waits for the answer
        client->drop();
    }
    // The waiting page ends with its connection: no fiber, no connection, no descriptor is left.
    EXPECT_TRUE(wait_until([&] { return s.fibers() == 0 && s.connections() == 0; }, 20s));
    EXPECT_TRUE(wait_until([&] { return s.open_fds() <= fds + 3; }, 20s)) << s.open_fds() << " > " << fds;
    s.expect_serving();
}

TEST(InjectedFaults, TheBrowserVanishesWhileItsTransactionIsOpen) {
    Served s;
    {
        auto client = s.connect();
        // The first row is written inside the page's transaction, which stays open while the page
        // waits for its input.
        client->send(Served::load("Held", "h"));
        Served::read_until(*client, Served::is_asked);
        client->drop();
    }
    EXPECT_TRUE(wait_until([&] { return s.fibers() == 0 && s.connections() == 0; }, 20s));
    // Rolled back: nothing of it is in the database, and the database is free for the next writer.
    EXPECT_EQ(s.rows("notes"), 0);
    auto client = s.connect();
    client->send(Served::load("Write", "w"));
    const auto page = Served::read_until(*client, Served::is_end, 30s);
    EXPECT_THAT(core::to_json(core::Value::list(page)), Not(HasSubstr("locked")));
    EXPECT_EQ(s.rows("notes"), 1);
    s.expect_serving();
}

TEST(InjectedFaults, TheBrowserVanishesWhileItsWriteQueueIsFull) {
    Served s;
    const long fds = s.open_fds();
    {
        // A reader with a tiny receive buffer asks for big pages and never reads, then goes.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(s.port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string upgrade =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: " +
            s.cookie() + "\r\n\r\n";
        ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
        // The handshake's answer first (a client sends no frame before it).
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        ASSERT_THAT(head, StartsWith("HTTP/1.1 101"));
        std::string request;
        for (int i = 0; i < 3; ++i) {
            // A masked text frame (mask key zero) of a page load.
            const std::string load = Served::load("Big", "b" + std::to_string(i), "big");
            ASSERT_LT(load.size(), 126u);
            request += std::string("\x81") + static_cast<char>(0x80 | load.size()) + std::string(4, '\0') + load;
        }
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // The server has written what the socket takes and queued the rest.
        ASSERT_TRUE(wait_until(
            [&] { return s.metric("vpalvar_messages_sent_total{message_type=\"render_chunk\"}") >= 1; }, 30s));
        ::close(fd);
    }
    EXPECT_TRUE(wait_until([&] { return s.fibers() == 0 && s.connections() == 0; }, 30s));
    EXPECT_TRUE(wait_until([&] { return s.open_fds() <= fds + 3; }, 20s)) << s.open_fds() << " > " << fds;
    s.expect_serving();
}

}  // namespace
}  // namespace palvar::testing
