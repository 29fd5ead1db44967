#pragma once
// SparkInstance: a framework instance built from a start-up mapping (vSpark), with its walker,
// that runs one page file in the terminal mode to its end. The browser's terminal runs a pasted
// page on one (see host/sandbox/vui_run.hpp); it is built and dropped with the run.
//
// The start-up mapping (a dict; other keys are kept in the instance's `vspark_obj` and ignored):
//   "vMode"      "Kivel": the terminal mode, the only one an instance built this way runs in
//   "vSpace"     the folder that holds the page file; it is the instance's page folder: the page
//                file, the blocks it jumps to and the files it links to are read from there only
//                (SPARK_FILE_EXTENSION files), never from the app's UI folder
//   "vVaFolder"  "@" (the page file lies in vSpace itself) or "@.name" (a folder inside it)
//   "vVaFile"    the page file's name without its extension ("vUI.My_Title": vUI.My_Title.fenwa)
//   "vBlock"     the block run() runs; a page without that block runs its first block instead
//                (a page written for `palvar run` starts at its first block, Root as a rule)
//   "title", "vState", "vScrap"  kept in the session under their names
// A mapping that breaks these rules throws core::ValueError.
//
// What the owner supplies (SparkOptions): the app whose settings, users, roles and schema files
// apply, the database its data steps use, the login state the instance starts with, the login
// gate its password checks go through (none: it checks no password, refusing every login), the output
// stream the terminal writes to, the readers its questions go to (TerminalDisplay's `_read_raw`
// and `_read_password`, and `read_raw` as the instance's own input hook `_sandbox_input`; the
// instance never reads an input stream: its own is empty) and its logger. Nothing process-wide is read or changed: no
// standard stream, no other instance.
// The page file is the signed-in user's own code, not the app's: its functions answer only what
// that user may see (Halcor::runs_users_own_pages, functions.hpp).

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/walker.hpp"

namespace halcor {

// The extension of the page files a start-up mapping names.
inline constexpr std::string_view SPARK_FILE_EXTENSION = ".fenwa";

struct SparkOptions {
    // The app: its folder, its parsed app.yaml (none: read the folder's app.yaml) and the loader
    // of its schema files (null: data steps find no schema).
    std::filesystem::path app_dir;
    core::Value app;
    std::shared_ptr<Loader> schema_loader;
    // The database of the data steps (data::IN_MEMORY_DATABASE: an empty one of the run's own).
    std::filesystem::path database_path;
    // The session's "vAuth" record the instance starts with (a copy is taken; none: signed out).
    core::Value auth;
    // Where its logins' password checks go: the gate of the connection the run serves, so that a
    // page's guesses count against the same budget as the login form's (empty: every login is
    // refused without a check).
    LoginGate login_gate;
    // The terminal output (required) and the readers of the questions (see the header comment).
    std::ostream* output = nullptr;
    std::function<core::Value(const std::string& prompt, const core::Value& metadata)> read_raw;
    std::function<core::Value(const std::string& prompt)> read_password;
    // Null: a logger that discards everything.
    core::Logger* logger = nullptr;
};

class SparkInstance {
  public:
    SparkInstance(const core::Value& vspark, SparkOptions options);
    ~SparkInstance();
    SparkInstance(const SparkInstance&) = delete;
    SparkInstance& operator=(const SparkInstance&) = delete;

    Halcor& halcor() { return *halcor_; }
    // The framework path of the page file ("@.vUI.My_Title") and the block named by the mapping.
    const std::string& page_path() const { return page_path_; }

    // Loads the page file and runs its block (see the header comment) until the walk ends: the
    // block's end, "exit", "stop", or the instance's shutdown flag. Throws core::ValueError when
    // the page file is missing or holds no block, the loader's error when it cannot be read or
    // parsed, and whatever the walk lets through.
    void run();

  private:
    std::istringstream no_input_;
    std::unique_ptr<Halcor> halcor_;
    std::unique_ptr<BlockWalker> walker_;
    std::string page_path_;
    std::string block_;
};

}  // namespace halcor
