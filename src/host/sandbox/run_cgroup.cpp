#include "host/sandbox/run_cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/errors.hpp"

namespace palvar::sandbox {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long CGROUP_V1_MAGIC = 0x27e0eb;
constexpr long CGROUP_V2_MAGIC = 0x63677270;
// How long ending a group may take: its processes have been sent SIGKILL, so this is only ever
// reached when the kernel cannot end them (a process stuck in the kernel).
constexpr auto END_LIMIT = std::chrono::seconds(5);
constexpr auto END_POLL = std::chrono::milliseconds(1);
constexpr const char* SERVER_PREFIX = "server-";

std::string errno_text() { return std::strerror(errno); }

// The file's whole text; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Writes `text` to a control file in one write; false (errno set) when the kernel refuses it.
bool write_file(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    errno = error;
    return written == static_cast<ssize_t>(text.size());
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string each; words >> each;)
        if (each == word) return true;
    return false;
}

std::vector<pid_t> read_procs(const fs::path& group, bool& gone) {
    std::vector<pid_t> pids;
    const std::optional<std::string> text = read_file(group / "cgroup.procs");
    gone = !text;
    if (!text) return pids;
    std::istringstream lines(*text);
    for (long pid; lines >> pid;)
        if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Kills the group's processes until none is left (or END_LIMIT passes). cgroup.kill (cgroup v2)
// ends them all at once, new children included; elsewhere each listed process is sent SIGKILL,
// round after round, which catches up with any fork: the group's own limit caps how many there are.
void kill_group_processes(const fs::path& group, bool unified) noexcept {
    try {
        const bool kill_file = unified && fs::exists(group / "cgroup.kill");
        const auto deadline = Clock::now() + END_LIMIT;
        while (true) {
            if (kill_file) write_file(group / "cgroup.kill", "1");
            bool gone = false;
            const std::vector<pid_t> pids = read_procs(group, gone);
            if (gone || pids.empty()) return;
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            if (Clock::now() >= deadline) return;
            std::this_thread::sleep_for(END_POLL);
        }
    } catch (...) {
    }
}

bool remove_empty_group(const fs::path& group, bool unified) noexcept {
    const auto deadline = Clock::now() + END_LIMIT;
    while (true) {
        kill_group_processes(group, unified);
        if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return true;
        if (errno != EBUSY || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(END_POLL);
    }
}

// "server-PID-START-K": the server process's id and start time.
bool parse_server_folder(const std::string& name, pid_t& pid, std::string& start) {
    if (!name.starts_with(SERVER_PREFIX)) return false;
    std::istringstream fields(name.substr(std::strlen(SERVER_PREFIX)));
    long id = 0;
    char dash = 0;
    if (!(fields >> id >> dash) || dash != '-' || id <= 0) return false;
    std::getline(fields, start, '-');
    if (start.empty()) return false;
    pid = static_cast<pid_t>(id);
    return true;
}

// The file system type of `path` or of its nearest existing folder above it.
long file_system_type(fs::path path) {
    while (true) {
        struct statfs info {};
        if (::statfs(path.c_str(), &info) == 0) return static_cast<long>(info.f_type);
        if (errno != ENOENT || !path.has_relative_path()) return 0;
        path = path.parent_path();
    }
}

struct Hierarchy {
    fs::path root;
    bool unified = false;
};

// The pids controller's hierarchy: cgroup v2 when its root offers `pids`, else cgroup v1's.
std::optional<Hierarchy> find_pids_hierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<Hierarchy> v1;
    std::optional<Hierarchy> v2;
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::string id, parent, device, root, mount;
        fields >> id >> parent >> device >> root >> mount;
        std::string word;
        while (fields >> word && word != "-") {
        }
        std::string type, source, super_options;
        fields >> type >> source >> super_options;
        if (type == "cgroup2" && !v2) {
            const auto controllers = read_file(fs::path(mount) / "cgroup.controllers");
            if (controllers && has_word(*controllers, "pids")) v2 = Hierarchy{mount, true};
        } else if (type == "cgroup" && !v1) {
            std::istringstream options(super_options);
            for (std::string option; std::getline(options, option, ',');)
                if (option == "pids") v1 = Hierarchy{mount, false};
        }
    }
    return v2 ? v2 : v1;
}

// Makes a group folder; on cgroup v2 first offers `pids` to it (in the subtree control of the
// folder above), where it is not offered yet.
bool make_group(const fs::path& group, bool unified, std::string& why) {
    if (unified) {
        const auto offered = read_file(group.parent_path() / "cgroup.controllers");
        const auto enabled = read_file(group.parent_path() / "cgroup.subtree_control");
        if (!offered || !has_word(*offered, "pids")) {
            why = "the pids controller is not offered at " + group.parent_path().string();
            return false;
        }
        if ((!enabled || !has_word(*enabled, "pids")) &&
            !write_file(group.parent_path() / "cgroup.subtree_control", "+pids")) {
            why = "cannot enable the pids controller at " + group.parent_path().string() + ": " + errno_text();
            return false;
        }
    }
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + group.string() + ": " + errno_text();
        return false;
    }
    if (!fs::exists(group / "pids.max")) {
        why = "no pids limit in " + group.string();
        return false;
    }
    return true;
}

std::atomic<unsigned> next_server_instance{1};

}  // namespace

std::string server_folder_name(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return "";
    // pid (comm) state ppid ...: the command may hold blanks and parentheses. The start time is
    // the 22nd field, the 20th after the command.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return "";
    return SERVER_PREFIX + std::to_string(pid) + "-" + field;
}

bool remove_cgroup_tree(const fs::path& path, bool unified) noexcept {
    try {
        bool removed = true;
        std::error_code ec;
        std::vector<fs::path> below;
        for (const auto& entry : fs::directory_iterator(path, ec))
            if (entry.is_directory(ec)) below.push_back(entry.path());
        if (ec && ec != std::errc::no_such_file_or_directory) return false;
        for (const fs::path& group : below) removed = remove_cgroup_tree(group, unified) && removed;
        return remove_empty_group(path, unified) && removed;
    } catch (...) {
        return false;
    }
}

RunCgroup::RunCgroup(fs::path path, bool unified) : path_(std::move(path)), unified_(unified) {
    procs_fd_ = ::open((path_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs_fd_ < 0)
        throw core::RuntimeError("Cannot open " + (path_ / "cgroup.procs").string() + ": " + errno_text());
}

RunCgroup::~RunCgroup() {
    if (procs_fd_ >= 0) ::close(procs_fd_);
    remove_empty_group(path_, unified_);
}

std::vector<pid_t> RunCgroup::processes() const {
    bool gone = false;
    return read_procs(path_, gone);
}

void RunCgroup::kill_all() const noexcept { kill_group_processes(path_, unified_); }

RunCgroups::RunCgroups(const fs::path& parent) {
    try {
        available_ = set_up(parent);
    } catch (const std::exception& error) {
        reason_ = core::error_message(error);
        available_ = false;
    }
}

bool RunCgroups::set_up(const fs::path& setting) {
    if (setting.empty()) {
        reason_ = "no cgroup is set for the runs";
        return false;
    }
    fs::path parent = setting;
    if (setting.is_relative()) {
        const std::optional<Hierarchy> hierarchy = find_pids_hierarchy();
        if (!hierarchy) {
            reason_ = "no pids cgroup controller is mounted";
            return false;
        }
        parent = hierarchy->root / setting;
        unified_ = hierarchy->unified;
    } else {
        const long type = file_system_type(parent);
        if (type != CGROUP_V1_MAGIC && type != CGROUP_V2_MAGIC) {
            reason_ = parent.string() + " is not in a cgroup file system";
            return false;
        }
        unified_ = type == CGROUP_V2_MAGIC;
    }
    parent = parent.lexically_normal();
    if (::geteuid() != 0) {
        reason_ = "the server does not run as root";
        return false;
    }
    if (!make_group(parent, unified_, reason_)) return false;
    remove_leftovers(parent);
    const std::string own = server_folder_name(::getpid());
    if (own.empty()) {
        reason_ = "cannot read this process's start time";
        return false;
    }
    server_folder_ = parent / (own + "-" + std::to_string(next_server_instance.fetch_add(1)));
    if (!make_group(server_folder_, unified_, reason_)) return false;
    // A first run group shows that the limit can be set here.
    make_run(1);
    return true;
}

void RunCgroups::remove_leftovers(const fs::path& parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (!entry.is_directory(ec)) continue;
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        std::string start;
        if (!parse_server_folder(name, pid, start)) continue;
        // A running server's own folder (the same process: the same id and start time) stays.
        if (server_folder_name(pid) == SERVER_PREFIX + std::to_string(pid) + "-" + start) continue;
        if (remove_cgroup_tree(entry.path(), unified_)) ++leftovers_removed_;
    }
}

RunCgroups::~RunCgroups() {
    if (!server_folder_.empty()) remove_cgroup_tree(server_folder_, unified_);
}

std::unique_ptr<RunCgroup> RunCgroups::make_run(rlim_t max_processes) {
    if (!available_ && server_folder_.empty()) throw core::RuntimeError("No run cgroups: " + reason_);
    const fs::path group = server_folder_ / ("run-" + std::to_string(next_run_.fetch_add(1)));
    std::string why;
    if (!make_group(group, unified_, why)) {
        // Another server may have taken this server's folder for a leftover: it is made again.
        std::error_code ec;
        if (fs::exists(server_folder_, ec) || !make_group(server_folder_, unified_, why) ||
            !make_group(group, unified_, why))
            throw core::RuntimeError("Cannot make the run's cgroup: " + why);
    }
    const std::string limit = max_processes == 0 ? std::string("max") : std::to_string(max_processes);
    if (!write_file(group / "pids.max", limit)) {
        const std::string error = errno_text();
        ::rmdir(group.c_str());
        throw core::RuntimeError("Cannot limit the processes of " + group.string() + ": " + error);
    }
    try {
        return std::make_unique<RunCgroup>(group, unified_);
    } catch (...) {
        ::rmdir(group.c_str());
        throw;
    }
}

}  // namespace palvar::sandbox
