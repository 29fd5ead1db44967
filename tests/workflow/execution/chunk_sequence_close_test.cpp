// Ending a chunk sequence from outside its consumer: the sequence ends where it is closed, its
// end functions run wherever the closer chooses, and a close that meets a resume on another
// thread never touches the run state that resume works on (run under ThreadSanitizer).

#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace vwizard {
namespace {

using testing::block;

// What the end functions were told, from any thread.
struct EndLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;

    ChunkSequence::EndFn fn(const std::string& name) {
        return [this, name](const std::exception* error) {
            std::lock_guard lock(mutex);
            calls.push_back(name + ": " + (error == nullptr ? std::string("done") : core::error_message(*error)));
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A run parked at the gate of the nested run it drains, as a page waits for its form.
struct ParkedRun {
    // First: the runs, which may tell it of their end, go before it.
    EndLog log;
    FakeEnvironment env;
    ChunkedExecutor outer_strategy{env.host};
    ChunkedExecutor inner_strategy{env.host};
    testing::ScriptedDispatch outer_dispatch;
    testing::ScriptedDispatch inner_dispatch;
    std::shared_ptr<ChunkSequence> sequence;

    ParkedRun() {
        auto inner = inner_strategy.execute_sequence(block(R"({"x!": 1, "y": 2, "z!": 3})"), inner_dispatch.fn(),
                                                     core::Value(), core::Value(), core::Value());
        inner->on_end(log.fn("inner"));
        outer_dispatch.answer("nest", {core::Value(inner)});
        sequence = outer_strategy.execute_sequence(block(R"({"nest": 1, "after": 2})"), outer_dispatch.fn(),
                                                   core::Value(), core::Value(), core::Value());
        sequence->on_end(log.fn("outer"));
        if (!sequence->next()) throw core::RuntimeError("the run did not park");
    }
};

const std::vector<std::string> CLOSED = {"inner: The run was closed before it finished",
                                         "outer: The run was closed before it finished"};

TEST(ChunkSequenceClose, DeferredCloseEndsAtOnceAndLeavesTheEndFunctionsToTheCaller) {
    ParkedRun run;
    std::function<void()> ending = run.sequence->close_deferred();
    ASSERT_TRUE(ending);
    EXPECT_TRUE(run.sequence->done());
    EXPECT_FALSE(run.sequence->next().has_value());
    EXPECT_TRUE(run.log.taken().empty());

    std::thread worker([&] { ending(); });
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(run.log.taken(), CLOSED);
    for (const auto& id : run.log.threads) EXPECT_EQ(id, worker_id);

    // Ended already: nothing left to do, and nobody is told twice.
    EXPECT_FALSE(run.sequence->close_deferred());
    run.sequence.reset();
    EXPECT_EQ(run.log.taken(), CLOSED);
}

TEST(ChunkSequenceClose, DeferredCloseOfARunningSequenceIsRefused) {
    ParkedRun run;
    std::latch step_started(1);
    std::latch release_step(1);
    run.inner_dispatch.hook = [&](const std::string& key) {
        if (key != "y") return;
        step_started.count_down();
        release_step.wait();
    };
    std::optional<StepChunk> chunk;
    std::thread consumer([&] { chunk = run.sequence->send(core::Value::dict({{"form", 1}})); });
    step_started.wait();
    EXPECT_THROW(run.sequence->close_deferred(), core::ValueError);
    release_step.count_down();
    consumer.join();
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(run.sequence->done());
    EXPECT_TRUE(run.log.taken().empty());
}

// A parked page is resumed by its answer while its connection's end closes it from elsewhere.
// Whichever comes first wins whole: the resume finds the run ended, or the close finds it
// running (and the run is closed after it), or the resume is over before the close; the end
// functions are told exactly once in every case.
TEST(ChunkSequenceClose, CloseAndResumeOnTwoThreadsNeverOverlap) {
    for (int round = 0; round < 200; ++round) {
        ParkedRun run;
        std::latch start(2);
        std::optional<StepChunk> chunk;
        std::thread consumer([&] {
            start.arrive_and_wait();
            chunk = run.sequence->send(core::Value::dict({{"form", round}}));
        });
        std::function<void()> ending;
        bool refused = false;
        start.arrive_and_wait();
        try {
            ending = run.sequence->close_deferred();
        } catch (const core::ValueError&) {
            refused = true;
        }
        consumer.join();
        if (refused) {
            // The resume was running: it went on to its next chunk, and the run is closed after it.
            ASSERT_TRUE(chunk) << "round " << round;
            run.sequence->close();
        } else {
            ASSERT_TRUE(ending) << "round " << round;
            ending();
        }
        EXPECT_TRUE(run.sequence->done());
        EXPECT_EQ(run.log.taken(), CLOSED) << "round " << round;
    }
}

}  // namespace
}  // namespace vwizard
