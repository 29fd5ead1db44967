#include "host/sandbox/run_cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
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

// Kills the group's processes until none is left (or `deadline` passes: one round at least).
// cgroup.kill (cgroup v2) ends them all at once, new children included; elsewhere each listed
// process is sent SIGKILL, round after round, which catches up with any fork: the group's own
// limit caps how many there are. `until_steady`: it also stops once the same processes are listed
// for STEADY_ROUNDS rounds: each has been sent SIGKILL, so none can start another, and what is
// left is their exit, which the group's end waits for (a process stuck in the kernel stays listed).
void kill_group_processes(const fs::path& group, bool unified, Clock::time_point deadline,
                          bool until_steady = false) noexcept {
    constexpr int STEADY_ROUNDS = 20;
    try {
        const bool kill_file = unified && fs::exists(group / "cgroup.kill");
        std::vector<pid_t> before;
        int steady = 0;
        while (true) {
            if (kill_file) write_file(group / "cgroup.kill", "1");
            bool gone = false;
            std::vector<pid_t> pids = read_procs(group, gone);
            if (gone || pids.empty()) return;
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            if (Clock::now() >= deadline) return;
            std::sort(pids.begin(), pids.end());
            steady = pids == before ? steady + 1 : 0;
            if (until_steady && steady >= STEADY_ROUNDS) return;
            before = std::move(pids);
            std::this_thread::sleep_for(END_POLL);
        }
    } catch (...) {
    }
}

// Kills what is in the group and removes it, trying until `deadline` (one round at least).
bool remove_empty_group(const fs::path& group, bool unified, Clock::time_point deadline) noexcept {
    while (true) {
        kill_group_processes(group, unified, deadline);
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
    // The part of the hierarchy the mount shows ("/" for all of it).
    std::string mounted_root = "/";
};

struct Hierarchies {
    std::optional<Hierarchy> pids;
    std::optional<Hierarchy> memory;
};

// The pids controller's hierarchy (cgroup v2 when its root offers `pids`, else cgroup v1's), and
// the memory controller's that goes with it: the same cgroup v2 hierarchy when it offers
// `memory`, else cgroup v1's memory hierarchy when pids is on cgroup v1.
Hierarchies find_hierarchies() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<Hierarchy> v1_pids;
    std::optional<Hierarchy> v1_memory;
    std::optional<Hierarchy> v2;
    bool v2_memory = false;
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
            if (controllers && has_word(*controllers, "pids")) {
                v2 = Hierarchy{mount, true, root};
                v2_memory = has_word(*controllers, "memory");
            }
        } else if (type == "cgroup") {
            std::istringstream options(super_options);
            for (std::string option; std::getline(options, option, ',');) {
                if (option == "pids" && !v1_pids) v1_pids = Hierarchy{mount, false, root};
                if (option == "memory" && !v1_memory) v1_memory = Hierarchy{mount, false, root};
            }
        }
    }
    if (v2) return Hierarchies{v2, v2_memory ? v2 : std::nullopt};
    return Hierarchies{v1_pids, v1_pids ? v1_memory : std::nullopt};
}

// This process's own group in the cgroup v1 hierarchy of `controller`, as a path below the
// hierarchy's mount (`mounted_root` is the part of the hierarchy the mount shows).
fs::path own_v1_group(const std::string& controller, const std::string& mounted_root) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // ID:CONTROLLERS:PATH
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::istringstream controllers(line.substr(first + 1, second - first - 1));
        bool named = false;
        for (std::string each; std::getline(controllers, each, ',');) named = named || each == controller;
        if (!named) continue;
        std::string path = line.substr(second + 1);
        if (mounted_root != "/" && path.starts_with(mounted_root)) path = path.substr(mounted_root.size());
        if (!path.starts_with("/")) return {};
        return fs::path(path).relative_path();
    }
    return {};
}

// The count after `key` in a flat keyed control file ("oom_kill 2"); nullopt when it has none.
std::optional<long long> keyed_count(const fs::path& file, const std::string& key) {
    const auto text = read_file(file);
    if (!text) return std::nullopt;
    std::istringstream fields(*text);
    std::string name;
    long long count = 0;
    while (fields >> name >> count)
        if (name == key) return count;
    return std::nullopt;
}

// Reaps `process` (a child of this process that has been sent SIGKILL) by `deadline`; false when
// it is still there then (stuck in the kernel). A process that is no child (reaped already) counts
// as reaped.
bool reap_by(pid_t process, Clock::time_point deadline) {
    auto pause = END_POLL;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(process, &status, WNOHANG);
        if (done == process || (done < 0 && errno == ECHILD)) return true;
        if (done < 0 && errno == EINTR) continue;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
    }
}

// The thread that ends run groups, so that no event loop waits for the kernel (see the header).
// Jobs run one after the other; the thread starts with the first and is joined at exit. A child
// that did not end within its job's limit is reaped later, when the thread has nothing else to
// do (checked every LATE_REAP_PAUSE), so that it never holds up the jobs after it.
class GroupEnds {
  public:
    ~GroupEnds() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Throws (and keeps nothing of `job`) when the job cannot be handed over.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                jobs_.pop_back();
                throw;
            }
        }
        work_.notify_one();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }
    // From a job: `process` is reaped once it ends, without holding up the jobs.
    void reap_later(pid_t process) {
        std::lock_guard lock(mutex_);
        late_.push_back(process);
    }

  private:
    static constexpr auto LATE_REAP_PAUSE = std::chrono::seconds(1);

    // Reaps the late children that have ended (under the lock: waitpid with WNOHANG never waits).
    void reap_ended() {
        std::erase_if(late_, [](pid_t process) {
            int status = 0;
            const pid_t done = ::waitpid(process, &status, WNOHANG);
            return done == process || (done < 0 && errno == ECHILD);
        });
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            const auto ready = [this] { return stopping_ || !jobs_.empty(); };
            if (late_.empty())
                work_.wait(lock, ready);
            else
                work_.wait_for(lock, LATE_REAP_PAUSE, ready);
            reap_ended();
            if (stopping_ && jobs_.empty()) return;
            if (jobs_.empty()) continue;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A group that cannot be ended is left to the server's stop, which removes its folder.
            }
            job = nullptr;
            lock.lock();
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<pid_t> late_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

GroupEnds& group_ends() {
    static GroupEnds ends;
    return ends;
}

// The deleter of the groups make_run() gives: whichever holder lets go of a group last, its end
// (which may wait for the kernel) runs on the thread that ends groups. Only when that thread
// cannot take it does the holder end it.
void end_on_the_end_thread(RunCgroup* group) noexcept {
    try {
        group_ends().post([group] { delete group; });
    } catch (...) {
        delete group;
    }
}

// Makes a group folder for `controller` (its limit file `limit_file` must show in it); on cgroup
// v2 first offers the controller to it (in the subtree control of the folder above), where it is
// not offered yet.
bool make_group(const fs::path& group, bool unified, std::string& why, const std::string& controller = "pids",
                const std::string& limit_file = "pids.max") {
    if (unified) {
        const auto offered = read_file(group.parent_path() / "cgroup.controllers");
        const auto enabled = read_file(group.parent_path() / "cgroup.subtree_control");
        if (!offered || !has_word(*offered, controller)) {
            why = "the " + controller + " controller is not offered at " + group.parent_path().string();
            return false;
        }
        if ((!enabled || !has_word(*enabled, controller)) &&
            !write_file(group.parent_path() / "cgroup.subtree_control", "+" + controller)) {
            why = "cannot enable the " + controller + " controller at " + group.parent_path().string() + ": " +
                  errno_text();
            return false;
        }
    }
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + group.string() + ": " + errno_text();
        return false;
    }
    if (!fs::exists(group / limit_file)) {
        why = "no " + controller + " limit in " + group.string();
        return false;
    }
    return true;
}

// Sets a run group's memory limit, without swap where swap is accounted.
bool limit_memory(const fs::path& group, bool unified, rlim_t bytes, std::string& why) {
    const std::string limit = std::to_string(bytes);
    bool done;
    if (unified) {
        done = write_file(group / "memory.max", limit);
        if (done && fs::exists(group / "memory.swap.max")) write_file(group / "memory.swap.max", "0");
    } else {
        done = write_file(group / "memory.limit_in_bytes", limit);
        // memory + swap: set after the memory limit, which it may not be below.
        if (done && fs::exists(group / "memory.memsw.limit_in_bytes"))
            write_file(group / "memory.memsw.limit_in_bytes", limit);
    }
    if (!done) why = "cannot limit the memory of " + group.string() + ": " + errno_text();
    return done;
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
        return remove_empty_group(path, unified, Clock::now() + END_LIMIT) && removed;
    } catch (...) {
        return false;
    }
}

RunCgroup::RunCgroup(fs::path path, bool unified, fs::path memory_path, rlim_t memory_limit, core::Logger* logger)
    : path_(std::move(path)),
      unified_(unified),
      memory_path_(std::move(memory_path)),
      memory_limit_(memory_limit),
      logger_(logger) {
    procs_fd_ = ::open((path_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs_fd_ < 0)
        throw core::RuntimeError("Cannot open " + (path_ / "cgroup.procs").string() + ": " + errno_text());
    if (!memory_path_.empty()) {
        memory_procs_fd_ = ::open((memory_path_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (memory_procs_fd_ < 0) {
            const std::string error = errno_text();
            ::close(procs_fd_);
            throw core::RuntimeError("Cannot open " + (memory_path_ / "cgroup.procs").string() + ": " + error);
        }
    }
}

RunCgroup::~RunCgroup() { end(Clock::now() + END_LIMIT); }

bool RunCgroup::end(std::chrono::steady_clock::time_point deadline) noexcept {
    if (ended_) return true;
    ended_ = true;
    if (procs_fd_ >= 0) ::close(procs_fd_);
    if (memory_procs_fd_ >= 0) ::close(memory_procs_fd_);
    procs_fd_ = memory_procs_fd_ = -1;
    bool removed = remove_empty_group(path_, unified_, deadline);
    if (!memory_path_.empty()) removed = remove_empty_group(memory_path_, false, deadline) && removed;
    if (!removed && logger_ != nullptr) {
        try {
            logger_->warning(
                "[vTerminal] The run cgroup %s could not be removed: a process in it did not end; the server removes "
                "it when it stops, or the next server when it starts",
                path_.string());
        } catch (...) {
            // Nothing more can be said.
        }
    }
    return removed;
}

bool RunCgroup::hit_memory_limit() const {
    if (memory_limit_ == 0) return false;
    if (unified_) {
        const fs::path events = path_ / "memory.events";
        const auto killed = keyed_count(events, "oom_kill");
        if (killed) return *killed > 0;
        return keyed_count(events, "oom").value_or(0) > 0;
    }
    const auto killed = keyed_count(memory_path_ / "memory.oom_control", "oom_kill");
    if (killed) return *killed > 0;
    const auto failures = read_file(memory_path_ / "memory.failcnt");
    return failures && std::atol(failures->c_str()) > 0;
}

std::vector<pid_t> RunCgroup::processes() const {
    bool gone = false;
    return read_procs(path_, gone);
}

void RunCgroup::kill_all() const noexcept { kill_group_processes(path_, unified_, Clock::now() + END_LIMIT); }

void RunCgroup::kill_all_later() const {
    std::error_code ec;
    if (unified_ && fs::exists(path_ / "cgroup.kill", ec)) {
        // One write ends them all, what they fork meanwhile included.
        write_file(path_ / "cgroup.kill", "1");
        return;
    }
    bool gone = false;
    for (const pid_t pid : read_procs(path_, gone)) ::kill(pid, SIGKILL);
    if (gone) return;
    // Until nothing new is started: the group's end waits for the processes' exit.
    group_ends().post(
        [path = path_, unified = unified_] { kill_group_processes(path, unified, Clock::now() + END_LIMIT, true); });
}

void end_later(std::shared_ptr<RunCgroup> group, pid_t process) {
    if (!group && process <= 0) return;
    group_ends().post([group = std::move(group), process]() mutable {
        // The child and its group together get END_LIMIT: one stuck in the kernel holds up the
        // ends after it no longer than that.
        const auto deadline = Clock::now() + END_LIMIT;
        if (process > 0 && !reap_by(process, deadline)) {
            group_ends().reap_later(process);
            core::Logger* logger = group ? group->logger() : nullptr;
            if (logger != nullptr)
                logger->warning(
                    "[vTerminal] A run's process %s did not end within %s s of its kill (stuck in the kernel): the "
                    "ends of the other runs go on, and it is reaped once it ends",
                    static_cast<std::int64_t>(process),
                    static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(END_LIMIT).count()));
        }
        // The last holder ends the group within what is left of the limit; another holder's
        // release ends it later, on this thread too (the group's deleter).
        if (group && group.use_count() == 1) group->end(deadline);
        group.reset();
    });
}

void wait_for_ends() { group_ends().wait_idle(); }

RunCgroups::RunCgroups(const fs::path& parent, core::Logger* logger) : logger_(logger) {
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
        const std::optional<Hierarchy> hierarchy = find_hierarchies().pids;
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
    set_up_memory(setting, parent);
    if (!make_group(parent, unified_, reason_)) return false;
    remove_leftovers(parent);
    const std::string own = server_folder_name(::getpid());
    if (own.empty()) {
        reason_ = "cannot read this process's start time";
        return false;
    }
    server_folder_ = parent / (own + "-" + std::to_string(next_server_instance.fetch_add(1)));
    if (!make_group(server_folder_, unified_, reason_)) return false;
    if (memory_available_) {
        std::string why;
        bool made;
        if (unified_) {
            made = make_group(server_folder_, true, why, "memory", "memory.max");
        } else {
            memory_server_folder_ = memory_parent_ / server_folder_.filename();
            made = make_memory_server_folder(why);
        }
        if (!made) {
            memory_available_ = false;
            memory_reason_ = why;
        }
    }
    // A first run group shows that the limits can be set here.
    try {
        make_run(1, memory_available_ ? 64ULL * 1024 * 1024 : 0);
    } catch (const std::exception& error) {
        if (!memory_available_) throw;
        memory_available_ = false;
        memory_reason_ = core::error_message(error);
        make_run(1);
    }
    return true;
}

void RunCgroups::set_up_memory(const fs::path& setting, const fs::path& parent) {
    if (setting.is_absolute()) {
        memory_reason_ = "the runs' cgroup is given as a folder of the pids hierarchy";
        return;
    }
    const std::optional<Hierarchy> memory = find_hierarchies().memory;
    if (!memory) {
        memory_reason_ = "no memory cgroup controller is mounted with the pids controller";
        return;
    }
    if (unified_) {
        std::string why;
        if (!make_group(parent, true, why, "memory", "memory.max")) {
            memory_reason_ = why;
            return;
        }
    } else {
        // Under the server's own memory group: the runs stay within whatever bounds the server.
        memory_parent_ = (memory->root / own_v1_group("memory", memory->mounted_root) / setting).lexically_normal();
        std::string why;
        if (!make_group(memory_parent_, false, why, "memory", "memory.limit_in_bytes")) {
            memory_reason_ = why;
            return;
        }
        remove_leftovers(memory_parent_, false);
    }
    memory_available_ = true;
}

void RunCgroups::remove_leftovers(const fs::path& parent, bool counted) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (!entry.is_directory(ec)) continue;
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        std::string start;
        if (!parse_server_folder(name, pid, start)) continue;
        // A running server's own folder (the same process: the same id and start time) stays.
        if (server_folder_name(pid) == SERVER_PREFIX + std::to_string(pid) + "-" + start) continue;
        if (remove_cgroup_tree(entry.path(), unified_) && counted) ++leftovers_removed_;
    }
}

bool RunCgroups::make_memory_server_folder(std::string& why) {
    const char* limit_file = "memory.limit_in_bytes";
    // The folder above is made again when another server of this process removed it at its stop.
    return make_group(memory_server_folder_, false, why, "memory", limit_file) ||
           (make_group(memory_parent_, false, why, "memory", limit_file) &&
            make_group(memory_server_folder_, false, why, "memory", limit_file));
}

RunCgroups::~RunCgroups() {
    // The ends handed over go first; then whatever is left of this server's runs.
    wait_for_ends();
    if (!server_folder_.empty()) remove_cgroup_tree(server_folder_, unified_);
    if (!memory_server_folder_.empty()) remove_cgroup_tree(memory_server_folder_, false);
    // cgroup v1: the runs' folder lies in the server's own memory group, which must be left as
    // the server found it (a service manager removes that group once the server has stopped). It
    // goes unless another server's folder is still in it (then the removal fails and changes nothing).
    if (!memory_parent_.empty()) ::rmdir(memory_parent_.c_str());
}

std::shared_ptr<RunCgroup> RunCgroups::make_run(rlim_t max_processes, rlim_t memory_bytes) {
    if (!available_ && server_folder_.empty()) throw core::RuntimeError("No run cgroups: " + reason_);
    const std::string name = "run-" + std::to_string(next_run_.fetch_add(1));
    const fs::path group = server_folder_ / name;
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
    fs::path memory_group;
    const bool limits_memory = memory_available_ && memory_bytes > 0;
    if (limits_memory) {
        bool made;
        if (unified_) {
            made = make_group(group, true, why, "memory", "memory.max");
        } else {
            memory_group = memory_server_folder_ / name;
            made = make_group(memory_group, false, why, "memory", "memory.limit_in_bytes") ||
                   (make_memory_server_folder(why) &&
                    make_group(memory_group, false, why, "memory", "memory.limit_in_bytes"));
        }
        if (!made || !limit_memory(unified_ ? group : memory_group, unified_, memory_bytes, why)) {
            if (!memory_group.empty()) ::rmdir(memory_group.c_str());
            ::rmdir(group.c_str());
            throw core::RuntimeError("Cannot make the run's memory cgroup: " + why);
        }
    }
    try {
        return std::shared_ptr<RunCgroup>(
            new RunCgroup(group, unified_, memory_group, limits_memory ? memory_bytes : 0, logger_),
            end_on_the_end_thread);
    } catch (...) {
        if (!memory_group.empty()) ::rmdir(memory_group.c_str());
        ::rmdir(group.c_str());
        throw;
    }
}

}  // namespace palvar::sandbox
