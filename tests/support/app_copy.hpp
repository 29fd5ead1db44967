#pragma once
// A copy of an app folder (the demo, the guide's examples) in a fresh temporary folder, for a
// test that runs an app: the test works on the copy and leaves the source folder as it was. A user
// may have run the app in place (`make run`) and left databases there; the copy leaves them out,
// so that it starts with databases of its own.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace palvar::testing {

// Whether `file` is an SQLite database or one of its side files (journal, write-ahead log).
inline bool is_database_file(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    for (const char* ending : {".db", ".db-journal", ".db-wal", ".db-shm"}) {
        if (name.ends_with(ending)) return true;
    }
    return false;
}

class AppCopy {
  public:
    // Copies every file of `source` but its databases into a new folder of the temporary folder
    // named `prefix`-XXXXXX.
    explicit AppCopy(const std::filesystem::path& source, const std::string& prefix = "palvar-app") {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        if (!fs::is_directory(source)) throw std::runtime_error("no app folder at " + source.string());
        for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path to = root_ / fs::relative(it->path(), source);
            if (it->is_directory()) {
                fs::create_directories(to);
            } else if (!is_database_file(it->path())) {
                fs::copy_file(it->path(), to);
            }
        }
    }
    ~AppCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    AppCopy(const AppCopy&) = delete;
    AppCopy& operator=(const AppCopy&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path() const { return root_.string(); }

  private:
    std::filesystem::path root_;
};

}  // namespace palvar::testing
