#pragma once
// TerminalService: what the server's terminal runs share: the server's terminal mode, whether
// its Python runs can be isolated on this machine, the start-up permission for the trusted
// mode, the limits of a run, and the count of runs in progress: a cap for the whole server
// (`max_runs`), and a share of it for each owner (half of the cap, at least one), so that one
// user's runs that only wait never keep every other user's out.
//
// Isolation: each Python run is its own process, Debian's python3 in isolated mode (-I -S)
// running the driver script (palvar-sandbox.py, installed beside the program) under bubblewrap:
// no network, no other namespace shared, a read-only view of the system's Python only (the
// interpreter, its standard library and the shared libraries), a private empty temporary folder
// as its working folder, no environment, and resource limits on address space, CPU time, file
// size, open files and (when the server runs as root, so that the run can be given the user
// nobody) processes. The server checks once at start-up that bubblewrap can isolate here; when
// it cannot, the terminal is disabled for the server's life and one log line says why.
//
// Processes: each run (Python or shell) gets a cgroup of its own (run_cgroup.hpp) that counts
// everything the run starts, limited to `limits.processes` for a Python run, and that is emptied
// and removed when the run ends. Where no such cgroup can be made (the server is not root, no
// writable pids controller) the Python runs fall back to RLIMIT_NPROC, which counts every
// process of the run user, so all runs share one limit; one warning line at start says so.
//
// Memory: a Python run's processes together may use `limits.run_memory_bytes`: the memory limit
// of its cgroup where the machine offers a memory controller; a run that reaches it has a process
// ended by the kernel and answers out_of_memory_text(), as does a run whose code meets the
// address-space limit. Where run cgroups count processes but cannot limit memory, each process
// may use the run's memory (its address space is at most that), and the process limit is lowered
// so that a run uses at most a few times that (memory_bounded_by_address_space()); one warning
// line at start gives the total. Without run cgroups the per-process address-space limit is the
// only bound.
//
// Safe from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/run_cgroup.hpp"

namespace palvar::sandbox {

struct TerminalOptions {
    // --allow-trusted-terminal: without it the trusted mode acts as the sandboxed one.
    bool allow_trusted = false;
    // A run's limit, the time waiting for the browser included; and one input wait's.
    std::chrono::milliseconds run_limit{60000};
    std::chrono::milliseconds input_limit{60000};
    // Runs in progress at once on the whole server; one owner may hold owner_share() of them.
    std::size_t max_runs = 8;
    // What a run's output may hold (bytes); more is cut with a note.
    std::size_t output_cap = 1024 * 1024;
    // Where page runs make their private folders; empty: the system's temporary folder.
    std::filesystem::path vui_folder_root;
    // What a page run's thread may hold allocated at once (vui_run.hpp).
    std::size_t vui_memory_bytes = 256 * 1024 * 1024;
    ResourceLimits limits{.address_space_bytes = 512ULL * 1024 * 1024,
                          .cpu_seconds = 60,
                          .processes = 64,
                          .file_size_bytes = 16ULL * 1024 * 1024,
                          .open_files = 64,
                          .run_memory_bytes = 512ULL * 1024 * 1024};
    // The user (and group) a Python run becomes when the server runs as root. Without run
    // cgroups the process limit counts all of this user's processes on the machine, not one
    // run's: runs that share a user share the limit.
    uid_t run_user = 65534;  // nobody
    // The cgroup the runs' own cgroups are made in: relative to the pids controller's hierarchy
    // (cgroup v2 when it offers pids, else v1), or absolute; empty: no run cgroups.
    std::filesystem::path runs_cgroup = "palvar-runs";
    std::filesystem::path python = "/usr/bin/python3";
    std::filesystem::path bwrap = "/usr/bin/bwrap";
    std::filesystem::path shell = "/bin/sh";
    // Empty: default_driver_path().
    std::filesystem::path driver;
};

// palvar-sandbox.py beside the running program, else the one of the source tree it was built from.
std::filesystem::path default_driver_path();

// How many times its memory a run whose cgroup cannot limit memory may hold at most: its
// processes' address spaces together. Four processes of the run's memory each: a run takes three
// (bubblewrap, bubblewrap's first process in the run's namespace, the interpreter), which leaves
// one for a thread or a child of the code; the two of bubblewrap hold a few MiB, so the code itself
// may take about twice the run's memory.
inline constexpr rlim_t UNBOUNDED_RUN_MEMORY_MULTIPLE = 4;

// The limits of a Python run whose cgroup cannot limit memory: each process's address space at
// most `limits.run_memory_bytes`, so that one process may use the run's whole memory, and at most
// as many processes (within `limits.processes`) as keep their address spaces together within
// UNBOUNDED_RUN_MEMORY_MULTIPLE times the run's memory.
ResourceLimits memory_bounded_by_address_space(const ResourceLimits& limits);

class TerminalService {
  public:
    // Resolves `configured_mode` (the app's VTERMINAL_MODE) and, unless it is disabled, checks
    // that a run can be isolated (a short run of the interpreter under bubblewrap). Logs one
    // warning line when the terminal is disabled for lack of isolation.
    TerminalService(core::Logger& logger, const core::Value& configured_mode, TerminalOptions options);

    // The server's mode in effect: "disabled" when configured so or when runs cannot be isolated;
    // "sandboxed" for a configured "trusted" without allow_trusted.
    const std::string& mode() const { return mode_; }
    // Whether runs can be isolated here (checked only when the mode is not disabled).
    bool isolation_available() const { return isolated_; }
    const TerminalOptions& options() const { return options_; }
    // Why isolation is unavailable ("" when it is available or was not checked).
    const std::string& unavailable_reason() const { return reason_; }
    // The runs' cgroups; null when the terminal is disabled. Runs use them when available().
    const RunCgroups* run_cgroups() const { return cgroups_.get(); }

    // The command line of one Python run (bubblewrap, the interpreter, the driver). `token`
    // marks the run's processes (it is the driver's argument).
    std::vector<std::string> python_command(const std::string& token) const;
    SpawnOptions python_spawn_options(const std::string& token) const;
    SpawnOptions shell_spawn_options(const std::string& command) const;

    // Which limit refused a run its place.
    enum class RunLimit { None, Server, Owner };

    // One run's place under the server's cap and its owner's share; released when it goes.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        explicit operator bool() const { return service_ != nullptr; }
        // For an empty ticket: the limit that refused it (None for a default one).
        RunLimit refused_by() const { return refused_by_; }

      private:
        friend class TerminalService;
        Ticket(TerminalService* service, std::string owner) : service_(service), owner_(std::move(owner)) {}
        explicit Ticket(RunLimit refused_by) : refused_by_(refused_by) {}
        void release() noexcept;

        TerminalService* service_ = nullptr;
        std::string owner_;
        RunLimit refused_by_ = RunLimit::None;
    };
    // A place for a run of `owner` (whose run it is: "user " and the name, as the worker pool's
    // host::work_owner_of names it), or an empty ticket that says which limit was reached: the
    // owner's share (checked first: it is what the owner can change) or the server's cap.
    Ticket try_start_run(const std::string& owner);
    std::size_t runs_in_progress() const;
    std::size_t runs_of(const std::string& owner) const;
    // How many runs one owner may hold at once: half of max_runs, at least one.
    std::size_t owner_share() const;

  private:
    bool probe(std::string& why);

    core::Logger& logger_;
    TerminalOptions options_;
    std::string mode_;
    bool isolated_ = false;
    std::string reason_;
    std::filesystem::path python_real_;
    std::filesystem::path stdlib_;
    std::vector<std::filesystem::path> library_dirs_;
    mutable std::mutex runs_mutex_;
    std::size_t runs_ = 0;
    // The owners with runs in progress, and how many each holds.
    std::map<std::string, std::size_t, std::less<>> runs_by_owner_;
    std::unique_ptr<RunCgroups> cgroups_;
    ResourceLimits python_limits_;
};

}  // namespace palvar::sandbox
