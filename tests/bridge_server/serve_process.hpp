#pragma once
// `palvar serve` as its own process, for tests that drive the built program: on an app folder
// and a free port, its standard output on a pipe (its first line names the port), its standard
// error in a file when asked. Killed when the object goes, unless it has exited already.
//
// The test program defines PALVAR_BINARY (the palvar program) and PALVAR_WEB_DIR.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace palvar::testing {

struct ServeOptions {
    std::vector<std::string> extra_args;  // after the app folder and the port
    std::vector<std::string> extra_env;   // NAME=value, added to this process's environment
    std::filesystem::path stderr_file;    // empty: the server's errors go to this process's
    std::string log_level = "error";      // empty: no --log-level, the level palvar serve starts with
    rlim_t open_files = 0;                // 0: this process's open-file limit
};

class ServeProcess {
  public:
    explicit ServeProcess(std::string app_dir, const ServeOptions& options = {}) {
        std::vector<std::string> args = {PALVAR_BINARY, "serve", app_dir, "--port", "0", "--web", PALVAR_WEB_DIR};
        if (!options.log_level.empty()) args.insert(args.end(), {"--log-level", options.log_level});
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string err_path = options.stderr_file.string();

        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // Only async-signal-safe calls between fork and exec: everything is prepared above.
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            if (!err_path.empty()) {
                const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (err >= 0) dup2(err, STDERR_FILENO);
            }
            if (options.open_files > 0) {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = options.open_files;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execve(PALVAR_BINARY, argv.data(), envp.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        const std::string first = line(std::chrono::seconds(60));
        const auto at = first.find("http://127.0.0.1:");
        if (at == std::string::npos) throw std::runtime_error("palvar serve did not start: " + first);
        port = static_cast<std::uint16_t>(std::stoi(first.substr(at + 17)));
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // The next line of its standard output ("" when it ends or the time runs out).
    std::string line(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c = 0;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }

    void signal(int number) { kill(pid_, number); }

    // Whether the process is still running (it has not exited or been killed).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            exit_status_ = status;
            return false;
        }
        return true;
    }

    // Waits for the exit; answers the exit status, or -1 when it did not end within `limit` (or
    // ended by a signal).
    int wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!running()) return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

    std::uint16_t port = 0;

  private:
    pid_t pid_ = 0;
    int out_ = -1;
    int exit_status_ = 0;
};

}  // namespace palvar::testing
