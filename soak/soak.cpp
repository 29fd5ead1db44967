// palvar_soak: holds a bridge server under a browser-like mix of work for a long time and
// reports whether it stays flat.
//
// It starts `palvar serve` on a copy of the demo app with the soak's pages added (or uses a
// running server given --port and --pid, which must serve those pages), signs in as the demo's
// two users, and runs --connections browser connections for --seconds. Each connection, again
// and again, does one of:
//   - a page load (one chunk);
//   - a page that stops at its gate, then the gate's form, which carries the page on;
//   - a page that asks for input, then the answer;
//   - a page with a form whose action writes a row to the app's database, then the form;
//   - a workflow gate answered with wizard_gate_submit;
//   - a disconnect: a normal close, a connection dropped while its page waits for input, or
//     dropped while its page waits at its gate; then it connects again.
// It also closes and reopens its connection every few actions.
//
// After a warm-up (a tenth of the run, at most 60 s) the connections pause, each after its
// current action, and the server's resident memory, open file descriptors and live fibers are
// read once it has settled: with every connection open ("loaded"), then with every connection
// closed ("idle"); the connections then go on. At the end the same two readings are taken. The
// run fails when any action failed (an error answer, a closed connection, no answer within 30 s),
// when no page was served, when the idle descriptors at the end are not within --tolerance (5 %
// by default) of those at the start, when a fiber is left at the end with no connection open, or,
// unless --no-memory-check, when memory (loaded or idle) grew by more than the tolerance (sanitizer
// builds keep freed memory quarantined, so their memory does not settle). Open connections hold
// what their pages opened (a database connection once a page used the database), which is why
// descriptors are judged idle.
//
//   palvar_soak [--connections 200] [--seconds 1800] [--think-ms 100] [--report-every 60]
//               [--tolerance 0.05] [--no-memory-check] [--server build/release-pgo/apps/palvar]
//               [--app examples/demo] [--port P --pid PID]

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto ANSWER_LIMIT = std::chrono::seconds(30);

struct Options {
    std::size_t connections = 200;
    double seconds = 1800;
    int think_ms = 100;
    double report_every = 60;
    double tolerance = 0.05;
    bool memory_check = true;
    std::string server = PALVAR_DEFAULT_SERVER;
    std::string app = PALVAR_DEFAULT_APP;
    unsigned short port = 0;
    pid_t pid = 0;
};

// The soak's pages, added to the page file of a copy of the app.
constexpr const char* SOAK_PAGES = R"yaml(
# Added by palvar_soak.
Soak_Page:
  Title: {vH2: A page}
  Text: {vText: A page that arrives in one chunk.}
  List: {vUL: [one, two, three]}
Soak_Gate:
  Intro: {vText: Before the gate}
  Pay!:
    vDialog:
      title: Pay
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
  After: {vText: After the gate}
Soak_Ask:
  Name:
    vInput: Your name?
  Said: {vText: "Hello {{ vHat.Name }}"}
Soak_Form:
  Note:
    vDialog:
      title: A note
      model: "@.schemas.soak_notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
Soak_Flow:
  Run:
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Said: {vText: "You said {{ vHat.Ask }}"}
)yaml";

constexpr const char* SOAK_SCHEMA = "soak_notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n";

// A copy of the app (its files, not its database) with the soak's pages and table; removed at exit.
struct SoakApp : bench::AppCopy {
    explicit SoakApp(const std::string& source) : AppCopy(source, "palvar-soak", SOAK_PAGES) {
        std::ofstream(dir / "schemas" / "soak_notes.yaml") << SOAK_SCHEMA;
    }
};

// `palvar serve` on a free port.
bench::Child start_server(const Options& options, const std::string& app) {
    bench::Child server = bench::start_child({options.server, "serve", app, "--port", "0", "--log-level", "error"});
    // "Palvar is serving <app> at http://127.0.0.1:<port>/ ..."
    if (bench::port_after(server.first_line, "http://127.0.0.1:") == 0)
        throw std::runtime_error("the server did not start: " + server.first_line);
    return server;
}

// --- What the server holds --------------------------------------------------------------------

struct Reading {
    long rss_kb = 0;
    long fds = 0;
    long fibers = -1;  // -1: the server does not show them
    long connections = 0;
};

long open_fds(pid_t pid) {
    long count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// What the server's descriptors are: "socket", "pipe", or the file's path, and how many of each.
std::map<std::string, long> fd_kinds(pid_t pid) {
    std::map<std::string, long> kinds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return kinds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        const auto n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string kind(target, static_cast<std::size_t>(n));
        if (kind.rfind("socket:", 0) == 0) kind = "socket";
        if (kind.rfind("pipe:", 0) == 0) kind = "pipe";
        if (kind.rfind("anon_inode:", 0) == 0) kind = kind.substr(0, kind.find('['));
        ++kinds[kind];
    }
    closedir(dir);
    return kinds;
}

std::string http_get(unsigned short port, const std::string& target) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.body();
}

// A gauge of /metrics (-1 when absent).
long metric(const std::string& exposition, const std::string& name) {
    std::istringstream lines(exposition);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + " ", 0) == 0) return static_cast<long>(std::stod(line.substr(name.size() + 1)));
    return -1;
}

Reading read_server(pid_t pid, unsigned short port) {
    Reading r;
    r.rss_kb = bench::resident_kb(pid);
    r.fds = open_fds(pid);
    const std::string exposition = http_get(port, "/metrics");
    r.fibers = metric(exposition, "palvar_fibers_alive");
    r.connections = metric(exposition, "vpalvar_active_connections");
    return r;
}

// --- The browsers -------------------------------------------------------------------------------

struct Soak {
    asio::io_context ioc;
    tcp::endpoint endpoint;
    std::vector<std::string> cookies;
    int think_ms = 100;
    bool pausing = false;
    bool closed_while_paused = false;  // a pause with every connection closed
    std::size_t pause_number = 0;      // which pause this is (two may follow each other at once)
    bool stopping = false;
    std::size_t idle = 0;     // connections paused between actions
    std::size_t running = 0;  // client tasks alive
    std::size_t actions = 0;
    std::size_t pages = 0;  // pages shown to the end (or to their gate's content)
    std::size_t forms = 0;
    std::size_t disconnects = 0;
    std::size_t errors = 0;
    std::vector<std::string> first_errors;

    void error(const std::string& what) {
        ++errors;
        if (first_errors.size() < 10) first_errors.push_back(what);
    }
};

class Browser {
  public:
    Browser(Soak& soak, std::size_t index)
        : soak_(soak), index_(index), random_(static_cast<unsigned>(index) * 7919u) {}

    asio::awaitable<void> run() {
        ++soak_.running;
        while (!soak_.stopping) {
            if (!co_await connect()) {
                co_await think(1000);
                continue;
            }
            const int actions = std::uniform_int_distribution<int>(5, 30)(random_);
            bool open = true;
            for (int i = 0; i < actions && open && !soak_.stopping; ++i) {
                open = co_await pause_point();
                if (!open || soak_.stopping) break;
                open = co_await one_action();
                ++soak_.actions;
                co_await think(soak_.think_ms);
            }
            if (open) co_await close();
        }
        --soak_.running;
    }

  private:
    using Message = json::object;

    asio::awaitable<void> think(int ms) {
        if (ms <= 0) co_return;
        asio::steady_timer timer(
            soak_.ioc, std::chrono::milliseconds(std::uniform_int_distribution<int>(ms / 2, ms * 3 / 2)(random_)));
        co_await timer.async_wait(use_tuple);
    }

    // Waits here while the soak is paused for a reading, the connection open and idle, or closed
    // when the pause asks for that; answers whether the connection is still open.
    asio::awaitable<bool> pause_point() {
        if (!soak_.pausing) co_return true;
        const bool open = !soak_.closed_while_paused;
        if (!open) co_await close();
        ++soak_.idle;
        const std::size_t pause = soak_.pause_number;
        while (soak_.pausing && soak_.pause_number == pause && !soak_.stopping) {
            asio::steady_timer timer(soak_.ioc, std::chrono::milliseconds(20));
            co_await timer.async_wait(use_tuple);
        }
        --soak_.idle;
        co_return open;
    }

    asio::awaitable<bool> connect() {
        ws_ = std::make_unique<websocket::stream<tcp::socket>>(soak_.ioc);
        auto [connect_ec] = co_await ws_->next_layer().async_connect(soak_.endpoint, use_tuple);
        if (connect_ec) co_return fail("connect: " + connect_ec.message());
        ws_->next_layer().set_option(tcp::no_delay(true));
        const std::string cookie = soak_.cookies[index_ % soak_.cookies.size()];
        ws_->set_option(websocket::stream_base::decorator(
            [cookie](websocket::request_type& request) { request.set(http::field::cookie, cookie); }));
        ws_->read_message_max(16 * 1024 * 1024);
        auto [handshake_ec] = co_await ws_->async_handshake("127.0.0.1", "/ws", use_tuple);
        if (handshake_ec) co_return fail("handshake: " + handshake_ec.message());
        auto greeting = co_await next();
        if (!greeting || !is_event(*greeting, "connection_info")) co_return fail("no greeting");
        co_return true;
    }

    asio::awaitable<void> close() {
        auto [ec] = co_await ws_->async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
        ws_.reset();
    }

    void drop() {
        beast::error_code ignored;
        ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_->next_layer().close(ignored);
        ws_.reset();
        ++soak_.disconnects;
    }

    bool fail(const std::string& what) {
        soak_.error("connection " + std::to_string(index_) + ": " + what);
        if (ws_) {
            beast::error_code ignored;
            ws_->next_layer().close(ignored);
            ws_.reset();
        }
        return false;
    }

    static bool is_event(const Message& m, std::string_view name) {
        const auto* event = m.if_contains("event");
        return event != nullptr && event->is_string() && event->as_string() == name;
    }
    // The end of the page load `id` (an earlier page's end may still be on its way).
    static bool is_end_of(const Message& m, const std::string& id) {
        const auto* result = m.if_contains("result");
        const auto* request = m.if_contains("_requestId");
        return result != nullptr && result->is_string() && result->as_string() == "completed" && request != nullptr &&
               request->is_string() && request->as_string() == id;
    }
    auto page_end() const {
        return [id = page_id_](const Message& m) { return is_end_of(m, id); };
    }
    // A chunk whose keys include `key`.
    static bool chunk_with(const Message& m, std::string_view key) {
        if (!is_event(m, "render_chunk")) return false;
        const auto* keys = m.if_contains("keys");
        if (keys == nullptr || !keys->is_array()) return false;
        for (const auto& k : keys->as_array())
            if (k.is_string() && k.as_string() == key) return true;
        return false;
    }
    static std::string dialog_id_in(const json::value& v) {
        if (v.is_object()) {
            if (const auto* id = v.as_object().if_contains("_dialogId"); id != nullptr && id->is_string())
                return std::string(id->as_string());
            for (const auto& item : v.as_object())
                if (auto id = dialog_id_in(item.value()); !id.empty()) return id;
        } else if (v.is_array()) {
            for (const auto& item : v.as_array())
                if (auto id = dialog_id_in(item); !id.empty()) return id;
        }
        return "";
    }

    // The next message; none (after counting the error) when the connection ends, a message is
    // not JSON, or none comes within the limit.
    asio::awaitable<std::optional<Message>> next() {
        using namespace asio::experimental::awaitable_operators;
        buffer_.consume(buffer_.size());
        asio::steady_timer limit(soak_.ioc, ANSWER_LIMIT);
        auto result = co_await (ws_->async_read(buffer_, use_tuple) || limit.async_wait(use_tuple));
        if (result.index() == 1) {
            fail("no answer within 30 s");
            co_return std::nullopt;
        }
        auto [ec, n] = std::get<0>(result);
        (void)n;
        if (ec) {
            fail("read: " + ec.message());
            co_return std::nullopt;
        }
        boost::system::error_code parse_ec;
        json::value value = json::parse(beast::buffers_to_string(buffer_.data()), parse_ec);
        if (parse_ec || !value.is_object()) {
            fail("an answer that is no JSON object");
            co_return std::nullopt;
        }
        Message m = std::move(value.as_object());
        if (m.contains("error") || (m.contains("success") && m.at("success") == false)) {
            fail("error answer: " + json::serialize(m).substr(0, 300));
            co_return std::nullopt;
        }
        co_return m;
    }

    // Reads until `last` holds for a message; false after an error.
    template <typename Last>
    asio::awaitable<std::optional<Message>> until(Last last) {
        while (true) {
            auto m = co_await next();
            if (!m) co_return std::nullopt;
            if (last(*m)) co_return m;
        }
    }

    asio::awaitable<bool> send(const std::string& text) {
        ws_->text(true);
        auto [ec, n] = co_await ws_->async_write(asio::buffer(text), use_tuple);
        (void)n;
        if (ec) co_return fail("write: " + ec.message());
        co_return true;
    }

    std::string load(const std::string& block) {
        page_id_ = "s" + std::to_string(++request_);
        return R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":")" + block +
               R"(","_requestId":")" + page_id_ + R"("})";
    }

    // One action; false when the connection is gone (after an error, or dropped on purpose).
    asio::awaitable<bool> one_action() {
        const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
        if (pick < 30) co_return co_await page();
        if (pick < 48) co_return co_await gate(false);
        if (pick < 66) co_return co_await input(false);
        if (pick < 80) co_return co_await form();
        if (pick < 92) co_return co_await workflow_gate();
        if (pick < 95) co_return co_await input(true);
        if (pick < 98) co_return co_await gate(true);
        co_await close();
        ++soak_.disconnects;
        co_return false;
    }

    asio::awaitable<bool> page() {
        if (!co_await send(load("Soak_Page"))) co_return false;
        // Named: GCC 12 destroys a lambda that is a temporary of a co_await expression twice.
        const auto end = page_end();
        if (!co_await until(end)) co_return false;
        ++soak_.pages;
        co_return true;
    }

    asio::awaitable<bool> gate(bool leave_at_the_gate) {
        if (!co_await send(load("Soak_Gate"))) co_return false;
        auto parked = co_await until([](const Message& m) { return chunk_with(m, "Pay!"); });
        if (!parked) co_return false;
        if (leave_at_the_gate) {
            drop();
            co_return false;
        }
        const std::string dialog = dialog_id_in(parked->at("data"));
        if (dialog.empty()) co_return fail("a gate without its dialog id");
        if (!co_await send(R"({"event":"form_submit","dialogId":")" + dialog +
                           R"(","data":{"card":"4242"},"_requestId":"f)" + std::to_string(++request_) + R"("})"))
            co_return false;
        if (!co_await until([](const Message& m) { return chunk_with(m, "After"); })) co_return false;
        ++soak_.pages;
        ++soak_.forms;
        co_return true;
    }

    asio::awaitable<bool> input(bool leave_while_asked) {
        if (!co_await send(load("Soak_Ask"))) co_return false;
        auto asked = co_await until([](const Message& m) { return is_event(m, "request_input"); });
        if (!asked) co_return false;
        if (leave_while_asked) {
            drop();
            co_return false;
        }
        json::object answer{{"event", "input_response"}, {"requestId", asked->at("requestId")}, {"value", "soak"}};
        if (!co_await send(json::serialize(answer))) co_return false;
        // Named: GCC 12 destroys a lambda that is a temporary of a co_await expression twice.
        const auto end = page_end();
        if (!co_await until(end)) co_return false;
        ++soak_.pages;
        co_return true;
    }

    asio::awaitable<bool> form() {
        if (!co_await send(load("Soak_Form"))) co_return false;
        std::string dialog;
        const auto end = page_end();
        const auto shown = [&dialog, &end](const Message& m) {
            if (is_event(m, "render_chunk") && dialog.empty()) dialog = dialog_id_in(m.at("data"));
            return end(m);
        };
        auto ended = co_await until(shown);
        if (!ended) co_return false;
        if (dialog.empty()) co_return fail("a form without its dialog id");
        const std::string id = "n" + std::to_string(++request_);
        if (!co_await send(R"({"event":"form_submit","dialogId":")" + dialog +
                           R"(","data":{"text":"a note of the soak"},"_requestId":")" + id + R"("})"))
            co_return false;
        const auto answered = [&id](const Message& m) {
            const auto* rid = m.if_contains("_requestId");
            return rid != nullptr && rid->is_string() && rid->as_string() == id;
        };
        auto reply = co_await until(answered);
        if (!reply) co_return false;
        ++soak_.pages;
        ++soak_.forms;
        co_return true;
    }

    asio::awaitable<bool> workflow_gate() {
        if (!co_await send(load("Soak_Flow"))) co_return false;
        if (!co_await until([](const Message& m) { return is_event(m, "render_chunk"); })) co_return false;
        const std::string submit =
            R"({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask","value":"soak","_requestId":"w)" +
            std::to_string(++request_) + R"("})";
        if (!co_await send(submit)) co_return false;
        if (!co_await until([](const Message& m) { return is_event(m, "wizard_gate_result"); })) co_return false;
        ++soak_.pages;
        co_return true;
    }

    Soak& soak_;
    std::size_t index_;
    std::mt19937 random_;
    std::unique_ptr<websocket::stream<tcp::socket>> ws_;
    beast::flat_buffer buffer_;
    std::size_t request_ = 0;
    std::string page_id_;  // the _requestId of the last page load
};

// --- The run ------------------------------------------------------------------------------------

void print_reading(const char* when, const Reading& r, const Soak& soak) {
    std::printf(
        "%-10s rss %8ld kB  fds %5ld  fibers %4ld  connections %4ld  | actions %8zu  pages %8zu  forms %7zu  "
        "disconnects %6zu  errors %zu\n",
        when, r.rss_kb, r.fds, r.fibers, r.connections, soak.actions, soak.pages, soak.forms, soak.disconnects,
        soak.errors);
    std::fflush(stdout);
}

// Reads the server once it has settled: its descriptors and fibers unchanged for two seconds (a
// closed connection's clean-up has finished), and a second more for memory to be given back.
Reading settled_reading(Soak& soak, pid_t pid, unsigned short port) {
    Reading last = read_server(pid, port);
    auto stable_since = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() - stable_since < std::chrono::seconds(2) && Clock::now() < deadline) {
        soak.ioc.run_for(std::chrono::milliseconds(200));
        const Reading now = read_server(pid, port);
        if (now.fds != last.fds || now.fibers != last.fibers || now.connections != last.connections)
            stable_since = Clock::now();
        last = now;
    }
    soak.ioc.run_for(std::chrono::seconds(1));
    return read_server(pid, port);
}

// Pauses every connection after its current action (closing it when `closed`) and reads the
// server once it has settled; the connections go on afterwards.
Reading paused_reading(Soak& soak, pid_t pid, unsigned short port, bool closed) {
    soak.pausing = true;
    soak.closed_while_paused = closed;
    ++soak.pause_number;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (soak.idle < soak.running && Clock::now() < deadline) soak.ioc.run_for(std::chrono::milliseconds(20));
    Reading r = settled_reading(soak, pid, port);
    soak.pausing = false;
    return r;
}

// Memory given back is no fault (the allocator returns what an idle server no longer uses), so
// memory is judged by its growth only.
bool not_grown(long start, long end, double tolerance) {
    return static_cast<double>(end - start) <= tolerance * static_cast<double>(std::max(start, 1L));
}

bool within(long start, long end, double tolerance) {
    if (start <= 0) return end <= 0;
    return std::abs(static_cast<double>(end - start)) <= tolerance * static_cast<double>(start);
}

int run(const Options& options, pid_t pid, unsigned short port) {
    Soak soak;
    soak.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    soak.cookies = {bench::login_cookie(port, "ada", "lovelace-demo"),
                    bench::login_cookie(port, "bob", "builder-demo")};
    soak.think_ms = options.think_ms;
    const Reading before = read_server(pid, port);
    print_reading("before", before, soak);

    std::vector<std::unique_ptr<Browser>> browsers;
    for (std::size_t i = 0; i < options.connections; ++i) {
        browsers.push_back(std::make_unique<Browser>(soak, i));
        asio::co_spawn(soak.ioc, browsers.back()->run(), asio::detached);
    }
    const auto started = Clock::now();
    const double warm_up = std::min(60.0, options.seconds / 10);
    auto run_until = [&](double at) {
        const auto until = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
        while (Clock::now() < until) soak.ioc.run_for(std::chrono::milliseconds(50));
    };
    run_until(warm_up);
    // The start and the end are read twice: with every connection open and paused between two
    // actions ("loaded"), and with every connection closed ("idle").
    const Reading start = paused_reading(soak, pid, port, false);
    print_reading("start", start, soak);
    const Reading start_idle = paused_reading(soak, pid, port, true);
    print_reading("start idle", start_idle, soak);
    const std::size_t pages_at_start = soak.pages;
    const auto measuring = Clock::now();
    for (double at = warm_up + options.report_every; at < options.seconds; at += options.report_every) {
        run_until(at);
        print_reading("running", read_server(pid, port), soak);
    }
    run_until(options.seconds);
    const Reading end = paused_reading(soak, pid, port, false);
    print_reading("end", end, soak);
    const Reading end_idle = paused_reading(soak, pid, port, true);
    print_reading("end idle", end_idle, soak);
    soak.stopping = true;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (soak.running > 0 && Clock::now() < deadline) soak.ioc.run_for(std::chrono::milliseconds(20));
    if (end_idle.fds > before.fds) {
        std::printf("palvar_soak: the idle server holds %ld descriptors, %ld before the soak:", end_idle.fds,
                    before.fds);
        for (const auto& [kind, count] : fd_kinds(pid)) std::printf("  %s x%ld", kind.c_str(), count);
        std::printf("\n");
    }

    const double measured = std::chrono::duration<double>(Clock::now() - measuring).count();
    std::printf(
        "\npalvar_soak: %zu connections for %.0f s: %zu pages served (%.0f per second after the warm-up), "
        "%zu forms, %zu disconnects, %zu errors\n",
        options.connections, options.seconds, soak.pages,
        static_cast<double>(soak.pages - pages_at_start) / std::max(1.0, measured), soak.forms, soak.disconnects,
        soak.errors);
    auto change = [](long a, long b) {
        return a > 0 ? 100.0 * static_cast<double>(b - a) / static_cast<double>(a) : 0;
    };
    std::printf(
        "palvar_soak: from start to end, loaded: memory %+.1f %%, file descriptors %+.1f %%, fibers %ld -> %ld\n",
        change(start.rss_kb, end.rss_kb), change(start.fds, end.fds), start.fibers, end.fibers);
    std::printf(
        "palvar_soak: from start to end, idle:   memory %+.1f %%, file descriptors %ld -> %ld, fibers %ld -> %ld "
        "(aim: within %.0f %%)\n",
        change(start_idle.rss_kb, end_idle.rss_kb), start_idle.fds, end_idle.fds, start_idle.fibers, end_idle.fibers,
        options.tolerance * 100);
    int status = 0;
    for (const auto& e : soak.first_errors) std::printf("palvar_soak: error: %s\n", e.c_str());
    if (soak.errors > 0) status = 1;
    if (soak.pages == 0) {
        std::printf("palvar_soak: no page was served\n");
        status = 1;
    }
    // Open connections hold what their pages opened (a database connection once a page used
    // the database), so descriptors and fibers are judged with every connection closed.
    if (!within(start_idle.fds, end_idle.fds, options.tolerance)) {
        std::printf("palvar_soak: open file descriptors did not stay flat\n");
        status = 1;
    }
    if (end_idle.fibers != 0) {
        std::printf("palvar_soak: fibers are left with no connection open\n");
        status = 1;
    }
    if (options.memory_check && (!not_grown(start.rss_kb, end.rss_kb, options.tolerance) ||
                                 !not_grown(start_idle.rss_kb, end_idle.rss_kb, options.tolerance))) {
        std::printf("palvar_soak: resident memory grew\n");
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--connections")
                options.connections = std::stoul(next());
            else if (arg == "--seconds")
                options.seconds = std::stod(next());
            else if (arg == "--think-ms")
                options.think_ms = std::stoi(next());
            else if (arg == "--report-every")
                options.report_every = std::stod(next());
            else if (arg == "--tolerance")
                options.tolerance = std::stod(next());
            else if (arg == "--no-memory-check")
                options.memory_check = false;
            else if (arg == "--server")
                options.server = next();
            else if (arg == "--app")
                options.app = next();
            else if (arg == "--port")
                options.port = static_cast<unsigned short>(std::stoi(next()));
            else if (arg == "--pid")
                options.pid = std::stoi(next());
            else
                throw std::runtime_error("unknown argument " + arg);
        }
    } catch (const std::exception& error) {
        std::cerr << "palvar_soak: " << error.what() << "\n";
        return 2;
    }
    pid_t pid = options.pid;
    unsigned short port = options.port;
    std::unique_ptr<SoakApp> app;
    std::optional<bench::Child> server;
    if (port == 0) {
        app = std::make_unique<SoakApp>(options.app);
        server.emplace(start_server(options, app->dir.string()));
        pid = server->pid;
        port = bench::port_after(server->first_line, "http://127.0.0.1:");
    }
    std::cout << "palvar_soak: server pid " << pid << " on port " << port << "\n";
    int status = 0;
    try {
        status = run(options, pid, port);
    } catch (const std::exception& error) {
        std::cerr << "palvar_soak: " << error.what() << "\n";
        status = 1;
    }
    if (app) {
        const int wait_status = server->stop();
        // A server that did not stop cleanly (a sanitizer's report at exit) fails the soak.
        if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
            std::cout << "palvar_soak: the server did not exit cleanly\n";
            status = 1;
        }
    }
    return status;
}
