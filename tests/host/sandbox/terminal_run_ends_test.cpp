// A run that ends while the server still writes to it: the code handed over is larger than the
// pipe holds, and the run is stopped (no longer wanted, or past its time limit) before the
// sandbox has read it. The write fails, and the server goes on; no process of the run is left.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/sandbox/process_watch.hpp"
#include "host/sandbox/terminal_runs.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "support/isolation.hpp"

namespace palvar::sandbox {
namespace {

namespace asio = boost::asio;
using testing::no_process_left;

PythonRunResult run_on_loop(host::Task<PythonRunResult> task) {
    asio::io_context loop;
    std::optional<PythonRunResult> result;
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, PythonRunResult value) {
        failure = error;
        if (!error) result = std::move(value);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

InputPort never_asked() {
    InputPort port;
    port.arm = [] { return std::make_shared<halcor::PendingInputSlot>(); };
    port.send = [](const InputRequest&) -> host::Task<std::string> { co_return std::string("not expected"); };
    return port;
}

struct EndCase {
    const char* name;
    rlim_t address_space_bytes;
    bool wanted;
    RunOutcome outcome;
};

TEST(TerminalRunEnds, ARunThatEndsWhileItsCodeIsStillHandedOverEndsCleanly) {
    // Far more than a pipe holds, so that the server is still writing when the run ends.
    const std::string code = "x = '" + std::string(96 * 1024 * 1024, 'a') + "'";
    const EndCase cases[] = {
        // The sandbox cannot hold the code and ends before it has read it all.
        {"the sandbox runs out of memory", 64ULL * 1024 * 1024, true, RunOutcome::Error},
        // The first check (the browser has gone) stops the run before the sandbox has read it.
        {"no longer wanted", 0, false, RunOutcome::Cancelled},
    };
    for (const EndCase& c : cases) {
        core::RecordingLogger logger;
        TerminalOptions options;
        options.run_limit = std::chrono::minutes(1);
        if (c.address_space_bytes != 0) options.limits.address_space_bytes = c.address_space_bytes;
        TerminalService service(logger, core::Value("sandboxed"), options);
        if (!service.isolation_available())
            PALVAR_SKIP_WITHOUT_ISOLATION()
                << "bubblewrap cannot isolate on this machine: " << service.unavailable_reason();
        const bool wanted = c.wanted;
        const PythonRunResult run =
            run_on_loop(run_python(service, code, false, never_asked(), [wanted] { return wanted; }));
        EXPECT_EQ(run.outcome, c.outcome) << c.name << ": " << run.error;
        EXPECT_TRUE(no_process_left()) << c.name;
    }
}

}  // namespace
}  // namespace palvar::sandbox
