#pragma once
// The processes a test has started, as /proc tells them: every process whose chain of parents
// leads to this test program (processes in the runs' own process namespaces included).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/sandbox/run_cgroup.hpp"

namespace palvar::sandbox::testing {

inline std::vector<pid_t> descendants_of_this_process() {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' || state == 'X') continue;
        parent[std::stoi(name)] = ppid;
    }
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, ppid] : parent) {
        pid_t up = ppid;
        for (int depth = 0; depth < 64 && up > 1; ++depth) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
            auto it = parent.find(up);
            if (it == parent.end()) break;
            up = it->second;
        }
    }
    return found;
}

// True once no process the test started is left: the run groups' ends, which finish on a thread
// of their own, are waited for, and then the killed processes' exits. False when some are still
// there after `limit`, which only guards against a hang.
inline bool no_process_left(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        wait_for_ends();
        if (descendants_of_this_process().empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace palvar::sandbox::testing
