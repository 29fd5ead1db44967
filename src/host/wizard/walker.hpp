#pragma once
// BlockWalker: the walker of one framework instance. It runs blocks through the engine
// (vWizard) in the strategy of the session's mode, and serves the dispatcher's nested
// workflows and links.
//
// Terminal runs (run_file) move between blocks, one run after another in one loop, so that no
// move, however often it is made, nests one run inside another:
//  - a run that answers "$Name" jumps to the block Name of the current page file; the crumb
//    trail restarts as ["$Name"] (an arrival marker, so going back from its first menu leaves
//    the block);
//  - a run that follows a link answers the link request {"vLink": target} (follow_link); the
//    walk goes on in the block the link names ("Name", "$Name", or "@.folder.file.Name" in
//    another page file), in place of the block that linked: what that block answers is what
//    the linking one would have answered;
//  - a run that answers "vBack", or a block whose name begins with "^" (or that was linked to
//    from one) that ends normally, returns to the block it was jumped to from, at that block's
//    first anchor menu (at the top level "vBack" ends the run);
//  - any other answer ("exit", "stop", a results container at the end of a block) ends the run
//    and is answered.
// A move that cannot be made is reported (a warning in the log, an error line on the display)
// and the walk returns to the menu: the current block's first anchor menu, else that of the
// nearest block it was jumped to from; with none, the walk ends with "vBack". Such moves are a
// jump or link to a block or page file that does not exist, a link that names no block, and a
// loop: reaching a block (or returning to a menu) a second time while nobody was asked anything
// in between would repeat forever.
// When the instance's shutdown flag is set (the input has ended, or the walk's owner stops it)
// the walk goes no further: no step begins once it is set (the step throws InputClosed, as a
// question at the end of the input does), and between blocks the run stops with "stop".
//
// Bridge runs (session mode "vPalvar") answer the engine's chunk sequence:
//  - execute_loop runs the block with `block_context` as its run context (a new one per run when
//    the caller set none), so page streaming finds the run's "_resolved_data" there; menu choices
//    go to the crumb trail of the current page ("vVaFile", "vVaFolder", "vBlock");
//  - a nested workflow answers its own sequence, which the enclosing run drains in place; its
//    engine lives as long as that sequence;
//  - a link answers the target block's sequence (the session's page stays the loaded one); a
//    link that cannot be followed throws (a failed step), and so does one that would run more
//    than MAX_NESTED_LINKS linked blocks one inside another (a loop of links).

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/menu_continuation.hpp"
#include "host/wizard/vwizard.hpp"

namespace halcor {

// Bridge mode: the most linked blocks whose sequences run one inside another.
inline constexpr int MAX_NESTED_LINKS = 32;

class BlockWalker : public Walker, public BlockRunner {
  public:
    // Registers itself as the instance's walker.
    explicit BlockWalker(Halcor& halcor);
    ~BlockWalker() override;
    BlockWalker(const BlockWalker&) = delete;
    BlockWalker& operator=(const BlockWalker&) = delete;

    // Walker
    Framework* halcor() override { return &halcor_; }
    // The instance's dispatch, behind the shutdown check of terminal walks (see the header).
    Dispatch* dispatch() override { return halcor_.dispatch() != nullptr ? &checked_dispatch_ : nullptr; }
    Navigation* navigation() override { return halcor_.navigation(); }
    BlockRunner* block_runner() override { return this; }

    // Runs `block` (a dict of steps): in the bridge mode the answer is the chunk sequence; in the
    // terminal mode a block jump or a link it ends with is followed from the current page file
    // (session "vVaFile") as run_file does; one that cannot be is reported and answers "vBack".
    // Virtual, so that a test can stand in for a walker that answers something else.
    virtual core::Value execute_loop(const core::Value& block);
    // Bridge mode: goes on with the page block `block` after a choice in one of its menus, as
    // `continuation` says (menu_continuation.hpp): the steps the choice leads to, run on the run
    // context (and so the results) of the run that stopped at the menu. Answers the chunk
    // sequence; a menu the block does not hold throws core::KeyError.
    core::Value continue_at(const core::Value& block, const menu_continuation::MenuContinuation& continuation);
    // Runs the block `block_name` of the page file `file_path` ("@.UI.ui.main") in the terminal
    // mode, following jumps and links as described above. Records "vVaFile" and "vBlock" in the
    // session. A first block or page file that does not exist throws (core::KeyError for a
    // missing block, core::ValueError otherwise).
    core::Value run_file(const std::string& file_path, const std::string& block_name);

    // BlockRunner
    core::Value run_nested(const core::Value& block, const core::Value& context, const std::string& step_key) override;
    // Answers the link request {"vLink": target}; the walk checks and follows it (see above).
    core::Value follow_link(const core::Value& target) override;

    // The navigation callbacks of terminal runs: crumb trail, anchor return, stop on shutdown;
    // a failed step's reason is shown under the engine's "Dispatch error for" line.
    vwizard::NavigationCallbacks terminal_callbacks();

    // The engine of this walker's runs.
    vWizard& engine() { return *engine_; }

    // An optional run context mapping handed to every run (none: a new one per run). In the
    // bridge mode it holds the latest run's context (see the header comment); a page streamer
    // reads it after that run's entry call, on the thread that awaited it.
    core::Value block_context;

  private:
    struct Place {
        std::string file_path;
        std::string block;
    };
    core::Value run_block(const core::Value& file, const std::string& block_name, bool returning);
    // A bridge run of `block` with `options` (its context and results set by the caller).
    core::Value bridge_run(const core::Value& block, RunOptions options);
    // The page file of `place` when it holds `place.block` as a mapping of steps; otherwise the
    // problem, in words, in `problem` (and none is answered). `missing_block` tells a missing
    // block from the other problems.
    core::Value checked_file(const Place& place, std::string& problem, bool* missing_block = nullptr);
    // Where the link request `target` leads from the page file `from_file`, or the problem.
    std::optional<Place> link_place(const core::Value& target, const std::string& from_file, std::string& problem);
    // Shows and logs a move that was not made.
    void report_refused_move(const std::string& message);
    // Shows why the step `key` failed (`error` is the core::ErrorValue a failed dispatch hands its
    // on_error callback); the same error again, as it leaves an enclosing step, is not repeated:
    // that step's line points to the failure above instead.
    void show_failure(const core::Value& error, const std::string& key);

    // A terminal walk (run_file) and its moves.
    struct Walk;
    // A jump or link the walk may make: the block it leads to and that block's page file.
    struct Move {
        Place place;
        core::Value file;
    };
    void enter_file(const std::string& path);
    // Starts the crumb trail afresh, with the arrival marker of `arrival` when it names a block.
    void restart_trail(const std::string& arrival);
    // False when `place` (or its menu) was reached before with nobody asked anything in between.
    bool first_visit(Walk& walk, const Place& place, bool menu);
    // The move that the block jump or link request `answer` asks for, when it can be made;
    // otherwise nullopt, with the reason reported.
    std::optional<Move> checked_move(Walk& walk, const core::Value& answer, bool jump);
    std::optional<Move> checked_against_loops(Walk& walk, Move move);
    void make_move(Walk& walk, const Move& move, bool jump);
    // Goes back to the nearest block with a menu to return to, starting with the current one when
    // `here_too`; false when there is none, or when that menu came round again in a loop.
    bool return_to_menu(Walk& walk, bool here_too);

    // The instance's dispatch; during a terminal walk (run_file) no step begins once the
    // instance's shutdown flag is set.
    class CheckedDispatch : public Dispatch {
      public:
        explicit CheckedDispatch(BlockWalker& walker) : walker_(walker) {}
        core::Value handle(const std::string& key, const core::Value& value, const core::Value& context,
                           Walker* walker) override;
        Launcher* launcher() override { return walker_.halcor_.dispatch()->launcher(); }

      private:
        BlockWalker& walker_;
    };

    Halcor& halcor_;
    CheckedDispatch checked_dispatch_{*this};
    // How many terminal walks (run_file) of this walker are in progress.
    int terminal_walks_ = 0;
    std::shared_ptr<vWizard> engine_;
    // The context this walker made for a bridge run (replaced by the next one).
    core::Value own_context_;
    // Bridge mode: how many linked blocks' sequences are being drained, one inside another.
    std::shared_ptr<std::atomic<int>> bridge_links_ = std::make_shared<std::atomic<int>>(0);
    // The failure whose reason was shown last (show_failure).
    std::exception_ptr last_failure_shown_;
    std::string last_failed_key_;
    // The crumb trail of the page a bridge run showed last, and the session's page names it was
    // made of: a connection that loads the same page again makes it once (page_trail). Made by
    // the first bridge run (a connection that never loads a page keeps none).
    struct PageTrail {
        bool named = false;  // made of the three names below
        std::string file;
        std::string folder;
        std::string block;
        std::string trail;
    };
    std::unique_ptr<PageTrail> page_trail_;
    // The crumb trail of the session's current page ("" when it names none). The caller holds the
    // instance's lock; the answer stays valid until the next call.
    const std::string& page_trail(const core::Value& session);
};

// One browser connection's framework instance (the bridge flavour, Halcor::for_bridge) and its
// walker, built together; the walker goes first when it ends. The connection's parked page (a
// chunk sequence) must be dropped before it.
struct BridgeInstance {
    explicit BridgeInstance(const SharedApp& app, core::Logger* logger = nullptr)
        : halcor(Halcor::for_bridge(app, logger)), walker(std::make_unique<BlockWalker>(*halcor)) {}

    std::unique_ptr<Halcor> halcor;
    std::unique_ptr<BlockWalker> walker;
};

}  // namespace halcor
