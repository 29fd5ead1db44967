/*
 * Each TempApp makes a fresh temporary app folder that tests fill with write() and hand to a
 * loader or instance through root(); the folder and everything in it are removed when the object
 * goes out of scope. ScriptedHalcor builds a Halcor whose logger, input and output are its own
 * members, so answers come from a string and output and log lines can be read back.
 */
#pragma once
// A throw-away app folder for tests, and a framework instance reading scripted answers.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor::testing {

class TempApp {
  public:
    TempApp() {
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix, so the pattern
        // string must be writable; root_ is set only once that has worked.
        std::string pattern = (std::filesystem::temp_directory_path() / "palvar-app-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~TempApp() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempApp(const TempApp&) = delete;
    TempApp& operator=(const TempApp&) = delete;

    // Writes `content` to `relative` (folders created as needed).
    void write(const std::string& relative, const std::string& content) const {
        const auto file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        // Truncating means a second write to the same path replaces the content rather than
        // appending to it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

// A framework instance over an app folder with scripted input and captured output.
struct ScriptedHalcor {
    explicit ScriptedHalcor(const std::filesystem::path& app_dir, const std::string& answers = "",
                            bool interactive = false)
        : input(answers) {
        HalcorOptions options;
        options.interactive = interactive;
        options.app_dir = app_dir;
        options.logger = &logger;
        options.input = &input;
        options.output = &output;
        instance = std::make_unique<Halcor>(std::move(options));
    }
    Halcor& operator*() { return *instance; }
    Halcor* operator->() { return instance.get(); }

    core::RecordingLogger logger;
    std::istringstream input;
    std::ostringstream output;
    // Declared after the logger and streams, so the instance is built after and destroyed before
    // the members its options point to.
    std::unique_ptr<Halcor> instance;
};

}  // namespace halcor::testing
