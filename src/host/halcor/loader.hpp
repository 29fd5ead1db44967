#pragma once
// Loader: framework paths to parsed YAML files of the app folder.
//
// A framework path is "@" (the app folder) followed by dot-separated names: "@.UI.ui.main".
// The names up to the file are folders; the file is "<last name>.yaml", or, when that file does
// not exist, the last two names joined by a dot ("ui.main.yaml"), then the last three, and so
// on: "@.UI.ui.main" finds UI/ui/main.yaml first and UI/ui.main.yaml next.
//
// Names are names, never paths: each must be letters, digits, "_" or "-" (no "..", no slash, no
// empty name), and the file found must lie inside the app folder after symbolic links are
// resolved. A path that breaks either rule throws core::ValueError with a message saying which.
// A path that names no existing file is no error for handle(), which answers none (a falsy
// value: "not loaded"); resolve() throws core::ValueError for it.
//
// Parsed files are cached by their resolved path together with modification time and size, and
// handed out as shared values: every caller receives the same dict until the file changes.
// Callers treat them as read-only. The cache is guarded by its own mutex, so one loader can
// serve every connection.
//
// With a logger, each parse of a page file reports the keys that nothing reads (page_check.hpp).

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

// The names of a dotted text ("UI.ui.main" -> UI, ui, main); empty names are kept.
std::vector<std::string> split_dotted(std::string_view text);

class Loader {
  public:
    explicit Loader(std::filesystem::path app_dir, core::Logger* logger = nullptr);

    // The parsed file of `path`, from the cache when the file is unchanged; none when there is
    // no such file (an empty file answers an empty dict).
    core::Value handle(const std::string& path);
    // The file `path` resolves to (checked as above, without reading it).
    std::filesystem::path resolve(const std::string& path) const;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    // How many files were parsed (not served from the cache) so far.
    std::size_t parse_count() const;

  private:
    struct Entry {
        std::filesystem::file_time_type mtime;
        std::uintmax_t size = 0;
        core::Value value;
    };

    // The file `path` names, or nullopt when none exists (the places tried are added to
    // `looked`, when given). A refused path throws.
    std::optional<std::filesystem::path> locate(const std::string& path, std::string* looked) const;

    std::filesystem::path app_dir_;  // canonical
    core::Logger* logger_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> cache_;
    std::size_t parse_count_ = 0;
};

}  // namespace halcor
