#pragma once
// Loader: framework paths to parsed YAML files of the app folder.
//
// A framework path is "@" (the app folder) followed by dot-separated names: "@.UI.ui.main".
// The names up to the file are folders; the file is "<last name>.yaml", or, when that file does
// not exist, the last two names joined by a dot ("ui.main.yaml"), then the last three, and so
// on: "@.UI.ui.main" finds UI/ui/main.yaml first and UI/ui.main.yaml next. A loader made with
// another file extension (a terminal run's own folder, ".fenwa") looks for that one instead.
//
// Names are names, never paths: each must be letters, digits, "_" or "-" (no "..", no slash, no
// empty name), and the file found must lie inside the app folder after symbolic links are
// resolved. When the first name is a folder of the app ("UI", "schemas"), the file is looked for
// in that folder only and must resolve inside it: a link UI/x.yaml -> ../app.yaml is refused. A
// path that breaks either rule throws core::ValueError with a message saying which.
// A path that names no existing file is no error for handle(), which answers none (a falsy
// value: "not loaded"); resolve() throws core::ValueError for it.
//
// Parsed files are cached by their resolved path together with modification time and size, and
// handed out as shared values: every caller receives the same dict until the file changes.
// Callers treat them as read-only. The cache is guarded by its own mutex, so one loader can
// serve every connection.
//
// cached() answers from memory alone: a file that handle() found unchanged within the last
// second (freshness()) is not checked again, so a page load on an event loop takes it without
// touching the disk; an older or unknown one is left to handle(), off the loop.
//
// With a logger, each parse of a page file reports the keys that nothing reads (page_check.hpp).

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {

// Page names. A page file, folder or block name that a browser sends is a name, never a path: one
// or more names joined by dots, each made of letters, digits, "_" and "-" (at most 128 bytes
// each, 200 in all); a block name may begin with the bounce-back markers "^". Pages live in the
// app's UI folder: a page folder is "UI" or a folder inside it ("@.UI", "UI", "@.UI.admin").
inline constexpr std::size_t MAX_PAGE_NAME_BYTES = 200;
inline constexpr std::string_view PAGE_FOLDER = "UI";

// True when `text` is a page or folder name under the rule above.
bool is_page_name(std::string_view text);
// True when `text` is a block name: "^" markers, then a page name.
bool is_block_name(std::string_view text);
// The folder part of a page folder: the folder without its leading "@" and "." characters
// ("@.UI" -> "UI", "@..Docs" -> "Docs").
std::string folder_part(std::string_view folder);
// True when the folder part `part` is the UI folder or a folder inside it.
bool is_page_folder(std::string_view part);
// The framework path of the page file `file` in the page folder `folder`: "@." + folder part +
// "." + file ("@.UI", "main" -> "@.UI.main"). Throws core::ValueError when the folder is not the
// UI folder or inside it, or when a name breaks the rule.
std::string page_path(std::string_view folder, std::string_view file);

// The names of a dotted text ("UI.ui.main" -> UI, ui, main); empty names are kept.
std::vector<std::string> split_dotted(std::string_view text);

class Loader {
  public:
    explicit Loader(std::filesystem::path app_dir, core::Logger* logger = nullptr,
                    std::string file_extension = ".yaml");

    // The parsed file of `path`, from the cache when the file is unchanged; none when there is
    // no such file (an empty file answers an empty dict).
    core::Value handle(const std::string& path);
    // The parsed file of `path` when handle() found it unchanged on disk within the last
    // freshness(); nullopt otherwise. Touches no file.
    std::optional<core::Value> cached(const std::string& path) const;
    // How long a check on disk is trusted by cached() (a second; zero: never).
    std::chrono::milliseconds freshness() const { return freshness_; }
    void set_freshness(std::chrono::milliseconds freshness) { freshness_ = freshness; }
    // The file `path` resolves to (checked as above, without reading it).
    std::filesystem::path resolve(const std::string& path) const;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    // How many files were parsed (not served from the cache) so far.
    std::size_t parse_count() const;

  private:
    // handle() on the calling thread: checks the file on disk and reads it when changed.
    core::Value load(const std::string& path);

    struct Entry {
        std::filesystem::file_time_type mtime;
        std::uintmax_t size = 0;
        core::Value value;
    };

    // The file `path` names, or nullopt when none exists (the places tried are added to
    // `looked`, when given). A refused path throws.
    std::optional<std::filesystem::path> locate(const std::string& path, std::string* looked) const;

    // When a framework path was last found to name an unchanged, cached file, and that file's
    // entry (cache_ keeps its entries in place and never drops one: a page load reaches the
    // parsed file without a second look-up by its full path).
    struct Checked {
        const Entry* entry = nullptr;
        std::chrono::steady_clock::time_point at;
    };

    std::filesystem::path app_dir_;  // canonical
    core::Logger* logger_;
    std::chrono::milliseconds freshness_{1000};
    std::string file_extension_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> cache_;
    std::map<std::string, Checked, std::less<>> checked_;
    std::size_t parse_count_ = 0;
};

}  // namespace halcor
