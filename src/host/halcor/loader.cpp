/*
 * Turns framework paths into parsed YAML values, and checks the page, folder and block names that
 * lead to them. locate() splits a path into names and checks each one. It then picks the folder
 * the file must stay in and tries file names made of more and more trailing names, returning the
 * first existing file in canonical form. load() compares that file's modification time and size
 * with cache_ under mutex_, parses outside the lock on a miss, and stamps checked_ so cached() can
 * answer from memory until freshness_ runs out. handle() only moves load() off the event loop.
 */
#include "host/halcor/loader.hpp"

#include <vector>

#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/page_check.hpp"

namespace halcor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_PATH_TEXT = 512;

// Every dotted name passes through here: 1 to 128 bytes from letters, digits, "_" and "-". Since
// "." and "/" fail, a single name can never be a path step.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// True when `inner` lies inside the folder `root` (both canonical).
bool inside(const fs::path& root, const fs::path& inner) {
    // Compares whole path components, not text, so /app/UI2/x is not inside /app/UI: the
    // components "UI2" and "UI" differ.
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

// Caps a path quoted in an error message at 80 characters plus "...", so an overlong path cannot
// flood the message.
std::string shown(const std::string& path) { return path.size() > 80 ? path.substr(0, 80) + "..." : path; }

}  // namespace

bool is_page_name(std::string_view text) {
    if (text.empty() || text.size() > MAX_PAGE_NAME_BYTES) return false;
    // Each dotted name in place (checked on every page load: nothing is copied).
    while (true) {
        // An empty part fails valid_name, so "a..b", ".a" and "a." are refused. For the last part,
        // find gives npos and substr(0, npos) takes the rest.
        const std::size_t dot = text.find('.');
        if (!valid_name(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

bool is_block_name(std::string_view text) {
    // "^^main" checks "main", and "main" without markers checks itself. "^^" alone or "" give npos
    // and fail.
    const std::size_t markers = text.find_first_not_of('^');
    return markers != std::string_view::npos && is_page_name(text.substr(markers));
}

std::string folder_part(std::string_view folder) {
    // Strips any mix of leading '@' and '.'. A folder made only of them gives "", which
    // is_page_folder refuses.
    const std::size_t start = folder.find_first_not_of("@.");
    return start == std::string_view::npos ? std::string() : std::string(folder.substr(start));
}

bool is_page_folder(std::string_view part) {
    // The check for a dot right after "UI" keeps "UIx" from counting as inside "UI", while
    // "UI.admin" passes.
    return is_page_name(part) &&
           (part == PAGE_FOLDER ||
            (part.starts_with(PAGE_FOLDER) && part.size() > PAGE_FOLDER.size() && part[PAGE_FOLDER.size()] == '.'));
}

std::string page_path(std::string_view folder, std::string_view file) {
    const std::string part = folder_part(folder);
    if (!is_page_folder(part)) throw core::ValueError("Not a page folder: " + shown(std::string(folder)));
    if (!is_page_name(file)) throw core::ValueError("Not a page name: " + shown(std::string(file)));
    return "@." + part + "." + std::string(file);
}

Loader::Loader(fs::path app_dir, core::Logger* logger, std::string file_extension)
    : logger_(logger), file_extension_(std::move(file_extension)) {
    std::error_code ec;
    // Made canonical once here, so inside() can compare it with the canonical files found later.
    app_dir_ = fs::canonical(app_dir, ec);
    if (ec) throw core::ValueError("App folder not found: " + app_dir.string());
}

std::vector<std::string> split_dotted(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Empty names are kept ("a..b" -> a, "", b), so locate() refuses them instead of silently
        // skipping them.
        names.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return names;
        start = dot + 1;
    }
}

std::optional<fs::path> Loader::locate(const std::string& path, std::string* looked) const {
    if (path.size() > MAX_PATH_TEXT) throw core::ValueError("Framework path too long");
    if (path.rfind("@.", 0) != 0) {
        throw core::ValueError("Not a framework path (it must begin with \"@.\"): " + shown(path));
    }
    const std::vector<std::string> names = split_dotted(std::string_view(path).substr(2));
    for (const auto& name : names) {
        if (!valid_name(name)) {
            throw core::ValueError("Path refused, it would leave the app folder or holds an invalid name: " +
                                   shown(path));
        }
    }
    // A path whose first name is a folder of the app stays inside that folder.
    std::error_code probe_ec;
    std::error_code top_ec;
    // Only a path with a name after the first is held to that folder. For "@.UI.main", top is the
    // canonical UI folder; for "@.main", top stays app_dir_.
    const fs::path top = names.size() > 1 && fs::is_directory(app_dir_ / names.front(), probe_ec)
                             ? fs::canonical(app_dir_ / names.front(), top_ec)
                             : app_dir_;
    if (top_ec) throw core::ValueError("Path refused, its folder cannot be resolved: " + shown(path));
    // When top is a subfolder, its name must stay a folder. So "@.UI.ui.main" tries UI/ui/main and
    // then UI/ui.main, but never UI.ui.main.
    const std::size_t most_file_parts = top == app_dir_ ? names.size() : names.size() - 1;
    for (std::size_t file_parts = 1; file_parts <= most_file_parts; ++file_parts) {
        fs::path candidate = app_dir_;
        const std::size_t folder_parts = names.size() - file_parts;
        for (std::size_t i = 0; i < folder_parts; ++i) candidate /= names[i];
        std::string file;
        for (std::size_t i = folder_parts; i < names.size(); ++i) file += (file.empty() ? "" : ".") + names[i];
        candidate /= file + file_extension_;
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) {
            if (looked != nullptr)
                *looked += (looked->empty() ? "" : ", ") + fs::relative(candidate, app_dir_, ec).string();
            continue;
        }
        const fs::path real = fs::canonical(candidate, ec);
        // The candidate is built from plain names, but a symbolic link can point anywhere, so the
        // canonical target is checked against app_dir_ and then against top.
        if (ec || !inside(app_dir_, real)) {
            throw core::ValueError("Path refused, it leaves the app folder: " + shown(path));
        }
        if (!inside(top, real)) {
            throw core::ValueError("Path refused, it leaves the folder " + names.front() + ": " + shown(path));
        }
        return real;
    }
    return std::nullopt;
}

fs::path Loader::resolve(const std::string& path) const {
    std::string looked;
    if (auto found = locate(path, &looked)) return *found;
    throw core::ValueError("No such file in the app folder: " + shown(path) + " (looked for " + looked + ")");
}

core::Value Loader::handle(const std::string& path) {
    // Checking and reading the file blocks: a page's fiber waits for it off its event loop.
    return core::run_blocking([&] { return load(path); });
}

core::Value Loader::load(const std::string& path) {
    const std::optional<fs::path> found = locate(path, nullptr);
    // A missing file is no error here: an empty Value answers "not loaded".
    if (!found) return core::Value();
    const fs::path& file = *found;
    std::error_code ec;
    const auto mtime = fs::last_write_time(file, ec);
    const auto size = fs::file_size(file, ec);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(file.string());
        if (it != cache_.end() && it->second.mtime == mtime && it->second.size == size) {
            // A cache hit renews the stamp, so cached() may serve this path for another
            // freshness_.
            checked_[path] = Checked{&it->second, now};
            return it->second.value;
        }
    }
    // Parse outside the lock; two threads may parse the same file once each, the later wins.
    core::Value value = core::load_yaml_file(file.string());
    // An empty YAML file parses to none. It becomes an empty dict, so it stays distinct from a
    // missing file.
    if (value.is_none()) value = core::Value::dict();
    if (logger_ != nullptr && is_page_file_path(path))
        report_page_keys(fs::relative(file, app_dir_).string(), value, *logger_);
    std::lock_guard lock(mutex_);
    ++parse_count_;
    // operator[] reuses an existing entry, and std::map nodes keep their address. The Entry
    // pointer stored in checked_ depends on that.
    Entry& entry = cache_[file.string()];
    entry = Entry{mtime, size, value};
    checked_[path] = Checked{&entry, now};
    return value;
}

std::optional<core::Value> Loader::cached(const std::string& path) const {
    // A zero or negative freshness turns the memory path off entirely.
    if (freshness_.count() <= 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto checked = checked_.find(path);
    // checked_ is keyed by the framework path as asked, so two paths naming one file are stamped
    // separately.
    if (checked == checked_.end() || now - checked->second.at >= freshness_) return std::nullopt;
    return checked->second.entry->value;
}

std::size_t Loader::parse_count() const {
    std::lock_guard lock(mutex_);
    return parse_count_;
}

}  // namespace halcor
