#pragma once
// A cgroup v1 freezer group of the test's own: a process frozen there cannot end, even at SIGKILL,
// until it is thawed, as a process stuck in the kernel. Where the machine has no cgroup v1
// freezer (or the test is not root), usable() is false.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace palvar::sandbox::testing {

class Freezer {
  public:
    Freezer() : path_(std::filesystem::path(ROOT) / ("palvar-freeze-test-" + std::to_string(::getpid()))) {
        std::error_code ec;
        if (!std::filesystem::exists(ROOT, ec)) return;
        std::filesystem::create_directories(path_, ec);
        usable_ = !ec && std::filesystem::exists(path_ / "freezer.state", ec);
    }
    ~Freezer() {
        thaw();
        ::rmdir(path_.c_str());
    }
    Freezer(const Freezer&) = delete;
    Freezer& operator=(const Freezer&) = delete;

    bool usable() const { return usable_; }
    void freeze(pid_t pid) {
        std::ofstream(path_ / "cgroup.procs") << pid;
        std::ofstream(path_ / "freezer.state") << "FROZEN";
        while (state() != "FROZEN\n") ::usleep(1000);
    }
    void thaw() {
        if (usable_) std::ofstream(path_ / "freezer.state") << "THAWED";
    }

  private:
    static constexpr const char* ROOT = "/sys/fs/cgroup/freezer";

    std::string state() const {
        std::ifstream file(path_ / "freezer.state");
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::filesystem::path path_;
    bool usable_ = false;
};

}  // namespace palvar::sandbox::testing
