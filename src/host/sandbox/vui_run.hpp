#pragma once
// vui_run: one page-file run of the in-browser terminal ("```vui" blocks). The page runs on a
// temporary framework instance of its own (halcor::SparkInstance) in the terminal mode, on a
// thread of the run's own: its steps never hold the connection's event loop, however long they
// compute (terminal runs are few, the server's cap, so a thread each costs little; the shared
// worker pool stays free for the other users' work). What the run hands to the loop is short:
//   - its output goes to the run's streaming buffer (StreamingOutput), which keeps the whole
//     text, up to the server's output cap, and hands every non-empty write to the loop at once;
//     the loop sends what has gathered as one "output" event (the writes' texts joined by "\n"),
//     then lets a few milliseconds pass so that what is written meanwhile leaves together: a
//     page that writes thousands of lines sends a few events, not one per line;
//   - its questions go to the browser as "request_input" events (the same as a Python run's),
//     after the output written before them; the run's thread waits for the answer (its slot is
//     filled from the loop); each answer that is neither empty nor given to a read-only or
//     disabled input is echoed as one "output" line ("  ↩  " and the answer, "••••••••" for a
//     password);
//   - its log lines go to a logger of the run's own that forwards them to the server's logger;
//     nothing process-wide (standard streams, another connection's instance or display, a
//     logger's handlers) is switched, so runs on several connections never see each other.
// The page file lies in a private folder of the run (mode 0700, under the terminal's folder
// root), named "vUI." + the safe title + ".fenwa"; the folder is the instance's only page
// folder and is removed when the run ends, however it ends.
// The instance is signed in as the connection's user; its data steps use an empty database in
// memory unless the run is trusted (then the app's own database).
// The run has a budget of its own (core/run_budget.hpp), installed on its thread: everything the
// thread allocates (its instance, its templates and results, its YAML, its display's lines, its
// database in memory) counts against `memory_limit` as it is allocated, an allocation past it is
// refused, and the run then ends with out_of_memory_text() (the Python runs' wording) while the
// server and every other run go on. The budget also carries the run's deadline and stop.
// At the time limit, and as soon as `still_wanted` answers false (both checked every 100 ms by a
// timer on the loop), the run is stopped: its instance's shutdown flag is set, which its walk
// checks before each step; long work in progress (a rendering, a text form, a table, an SQLite
// statement) ends at its next check of the budget (which also sees the deadline itself), and a
// wait on the run's thread (a question, a password check waiting for its turn) ends at once. The
// run then ends as stopped (timed out, or no longer wanted), once: no step's error is shown for it
// and no "vUI run complete" is logged. The instance and the folder are dropped; the run's thread
// is over before run_vui answers. A failure's text names the page as its user knows it, "the
// pasted page": never the run's folder or the file made of it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/loader.hpp"
#include "host/sandbox/terminal_runs.hpp"
#include "host/server/connection.hpp"

namespace boost::asio {
class execution_context;
}

namespace palvar::sandbox {

// The title of a run whose request names none, and of one whose title has no letter or digit.
inline constexpr std::string_view DEFAULT_TERMINAL_TITLE = "vTerminal_Swap";
// The echo of an answer; a password's answer is shown as the mask, whatever its length.
inline constexpr std::string_view ECHO_PREFIX = "  \u21A9  ";
inline constexpr std::string_view ECHO_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The reply texts of a page run.
inline constexpr std::string_view REPLY_VUI_TIMEOUT = "vUI execution timeout";
inline constexpr std::string_view REPLY_VUI_ERROR = "vUI error: ";
// The largest page file a run takes, in bytes: a larger one is refused before anything is made.
inline constexpr std::size_t MAX_PAGE_FILE_BYTES = 256 * 1024;
// The longest safe title a page file's name takes (a longer one is cut): the name stays far
// below the file system's limit.
inline constexpr std::size_t MAX_SAFE_TITLE = 128;

// Why a page file of `size` bytes is refused (past MAX_PAGE_FILE_BYTES), for the reply after
// REPLY_VUI_ERROR.
std::string page_too_large_text(std::size_t size);

// The file-safe form of a title: each character other than an ASCII letter or digit becomes "_",
// runs of "_" become one, and "_" at either end goes; cut to MAX_SAFE_TITLE characters (and "_"
// at the cut's end goes); DEFAULT_TERMINAL_TITLE when nothing is left.
std::string safe_title(std::string_view title);
// "vUI." + `safe` + ".fenwa".
std::string swap_file_name(std::string_view safe);
// The start-up mapping of a run: "vState", "title" ("vTerminal: " + the title as sent),
// "vScrap", "vMode" (the terminal mode), "vSpace" (the run's folder), "vVaFolder" ("@"),
// "vVaFile" ("vUI." + the safe title), "vBlock" ("vVaF"), in this order.
core::Value make_vspark(std::string_view title, std::string_view safe, const std::filesystem::path& space);
// The fields of the "request_input" event (after "event" and "requestId") for a question of a
// page: `metadata` as a form field or input gives it ("type", "required", "default", "readonly",
// "disabled", "placeholder", "datalist" (a list, else none), "min", "max", "step", "multiple"),
// the prompt without its colour and erase sequences.
InputRequest page_input_request(const std::string& prompt, const core::Value& metadata);

// The streaming buffer of a run (an unbuffered stream buffer: each write reaches write()).
class StreamingOutput : public std::streambuf {
  public:
    // `send` hands one "output" content to the browser and answers at once. Text past `cap` bytes
    // is dropped, and one OUTPUT_TRUNCATED line is kept and sent instead.
    StreamingOutput(std::function<void(std::string content)> send, std::size_t cap);

    // Keeps `content` and sends it without its trailing "\n" characters when anything is left.
    // Answers the number of bytes it was given.
    std::size_t write(std::string_view content);
    // The whole kept text.
    std::string getvalue() const;
    bool truncated() const;

  protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type overflow(int_type c) override;

  private:
    std::function<void(std::string)> send_;
    mutable std::mutex mutex_;
    CappedText capped_;  // under mutex_
    std::string text_;
};

// The private folder of one run: made (mode 0700) on construction under `root` (empty: the
// system's temporary folder), removed with everything in it on destruction.
class RunFolder {
  public:
    explicit RunFolder(const std::filesystem::path& root = {});
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes `content` as the new file `name` (mode 0600; an existing file or link is an error).
    std::filesystem::path write_file(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

struct VuiRunSetup {
    // The request's title as sent, and its id's text, for the log lines.
    std::string title;
    std::string request_id;
    // The page file's text.
    std::string content;
    // From the connection's framework instance: the app folder, its parsed app.yaml, its loader
    // (the app's schema files), its database and the connection's login state ("vAuth").
    std::filesystem::path app_dir;
    core::Value app;
    std::shared_ptr<halcor::Loader> schema_loader;
    std::filesystem::path app_database;
    core::Value auth;
    // The connection's login gate: a page's logins count against the server's budget of guesses.
    halcor::LoginGate login_gate;
    // Trusted runs use the app's database; the others an empty one in memory.
    bool trusted = false;
    // Where run folders are made (empty: the system's temporary folder).
    std::filesystem::path folder_root;
    std::chrono::milliseconds run_limit{60000};
    std::chrono::milliseconds input_limit{60000};
    std::size_t output_cap = 1024 * 1024;
    // What the run's thread may hold allocated at once (see above).
    std::size_t memory_limit = 256 * 1024 * 1024;
    // Fault injection for the tests that drive each allocation of a run to a refusal: the nth
    // allocation of the run's thread is refused as if past the limit (0: none is).
    std::size_t refuse_allocation = 0;
    // The server's logger: the run's log lines and the instance's (forwarded).
    core::Logger* logger = nullptr;
    // How the questions reach the browser (as for a Python run).
    InputPort port;
    // Sends one "output" event with `content` on the connection (on its loop).
    std::function<host::Task<void>(std::string content)> send_output;
    // False once the run is no longer wanted (the connection has closed).
    std::function<bool()> still_wanted;
};

struct VuiRunResult {
    // Ok, Error (error: the run's failure), Timeout or Cancelled.
    RunOutcome outcome = RunOutcome::Error;
    std::string error;
    // Whether a live send of the buffer went out (echoes do not count), and the whole kept output.
    bool stream_ok = false;
    std::string captured;
};

// Runs the page. Throws (before anything runs) when its folder or file cannot be made, or its
// thread cannot be started.
host::Task<VuiRunResult> run_vui(VuiRunSetup setup);

// How many page runs are in progress in this process: from their start until they answer (their
// threads joined, their folders removed), or until their loop is gone.
std::size_t vui_runs_in_progress();
// The same for the runs started from `loop` alone.
std::size_t vui_runs_in_progress(boost::asio::execution_context& loop);

// Stops every page run started from `loop` (a stopping server), and every one that starts from it
// later: each ends the step it is in (long work at its next check, a wait at once; a later one at
// its first) and answers as cancelled. Safe from any thread; it waits for nothing.
void stop_vui_runs(boost::asio::execution_context& loop);

}  // namespace palvar::sandbox
