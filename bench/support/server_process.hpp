#pragma once
// What the load tools (palvar_load, palvar_soak, palvar_pgo_training) share about the programs they
// drive: a copy of the app to serve, starting one and reading its first line, reading its resident
// memory, and signing in over HTTP.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace bench {

// A copy of the app at `source` (its files, not its database) in a new temporary folder named
// after `prefix`, with `pages` added to its UI/ui.main.yaml; removed with this object.
struct AppCopy {
    AppCopy(const std::filesystem::path& source, const std::string& prefix, std::string_view pages) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        for (const char* part : {"app.yaml", "UI", "schemas"}) {
            if (fs::exists(source / part)) fs::copy(source / part, dir / part, fs::copy_options::recursive);
        }
        std::ofstream(dir / "UI" / "ui.main.yaml", std::ios::app) << pages;
    }
    ~AppCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    AppCopy(const AppCopy&) = delete;
    AppCopy& operator=(const AppCopy&) = delete;

    std::filesystem::path dir;
};

// A process this program started, and the first line it printed.
struct Child {
    pid_t pid = 0;
    std::string first_line;
    int output = -1;  // the read end of its standard output, kept open so its later lines do not fail

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept : pid(other.pid), first_line(std::move(other.first_line)), output(other.output) {
        other.pid = 0;
        other.output = -1;
    }
    ~Child() { stop(); }
    // Ends the process (SIGTERM) and gives its wait status (0 when it was already stopped).
    int stop() {
        int status = 0;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = 0;
        }
        if (output >= 0) {
            close(output);
            output = -1;
        }
        return status;
    }
};

// Starts `command` (pinned to `cpus` with taskset unless that is empty) and reads its first line.
inline Child start_child(const std::vector<std::string>& command, const std::string& cpus = "") {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args;
    if (!cpus.empty()) args = {"/usr/bin/taskset", "-c", cpus};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    // taskset runs the command in its own place: the pid is the command's.
    const int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (failed != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + command.front());
    }
    child.output = pipe_fds[0];
    char c = 0;
    while (read(child.output, &c, 1) == 1 && c != '\n') child.first_line += c;
    return child;
}

// The number after `marker` in a line (0 when it is not there).
inline unsigned short port_after(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<unsigned short>(std::stoi(line.substr(at + marker.size())));
}

// The process's resident memory in kB (-1 when unknown).
inline long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Signs `user` in on the server at 127.0.0.1:`port`; gives the session cookie ("palvar_session=...").
inline std::string login_cookie(unsigned short port, const std::string& user, const std::string& password) {
    namespace http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::beast::tcp_stream stream(ioc);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request{http::verb::post, "/login", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = "username=" + user + "&password=" + password;
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    const std::string cookie(response[http::field::set_cookie]);
    if (cookie.rfind("palvar_session=", 0) != 0) throw std::runtime_error("the login of " + user + " was refused");
    return cookie.substr(0, cookie.find(';'));
}

}  // namespace bench
