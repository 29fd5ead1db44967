#pragma once
// BlockWalker: the walker of one framework instance. It runs blocks through the engine
// (vWizard) in the strategy of the session's mode, and serves the dispatcher's nested
// workflows and links.
//
// Terminal runs (run_file) move between the blocks of one page file:
//  - a run that answers "$Name" jumps to the block Name; the crumb trail restarts as
//    ["$Name"] (an arrival marker, so going back from its first menu leaves the block);
//  - a run that answers "vBack", or a block whose name begins with "^" that ends normally,
//    returns to the block it was entered from, at that block's first anchor menu (at the top
//    level "vBack" ends the run);
//  - any other answer ("exit", "stop", a results container at the end of a block) ends the run
//    and is answered.
// When the instance's shutdown flag is set (the input has ended) the run stops with "stop".
//
// Bridge runs (session mode "vPalvar") answer the engine's chunk sequence:
//  - execute_loop runs the block with `block_context` as its run context (a new one per run when
//    the caller set none), so page streaming finds the run's "_resolved_data" there; menu choices
//    go to the crumb trail of the current page ("vVaFile", "vVaFolder", "vBlock");
//  - a nested workflow answers its own sequence, which the enclosing run drains in place; its
//    engine lives as long as that sequence;
//  - a link answers the target block's sequence (the session's page stays the loaded one).

#include <memory>
#include <string>

#include "core/value.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/vwizard.hpp"

namespace halcor {

class BlockWalker : public Walker, public BlockRunner {
public:
    // Registers itself as the instance's walker.
    explicit BlockWalker(Halcor& halcor);
    ~BlockWalker() override;
    BlockWalker(const BlockWalker&) = delete;
    BlockWalker& operator=(const BlockWalker&) = delete;

    // Walker
    Framework* halcor() override { return &halcor_; }
    Dispatch* dispatch() override { return halcor_.dispatch(); }
    Navigation* navigation() override { return halcor_.navigation(); }

    // Runs `block` (a dict of steps): in the bridge mode the answer is the chunk sequence; in the
    // terminal mode block jumps are followed within the current page file (session "vVaFile").
    core::Value execute_loop(const core::Value& block);
    // Runs the block `block_name` of the page file `file_path` ("@.UI.ui.main") in the terminal
    // mode, following jumps as described above. Records "vVaFile" and "vBlock" in the session.
    core::Value run_file(const std::string& file_path, const std::string& block_name);

    // BlockRunner
    core::Value run_nested(const core::Value& block, const core::Value& context) override;
    core::Value follow_link(const core::Value& target) override;

    // The navigation callbacks of terminal runs: crumb trail, anchor return, stop on shutdown.
    vwizard::NavigationCallbacks terminal_callbacks();

    // The engine of this walker's runs.
    vWizard& engine() { return *engine_; }

    // An optional run context mapping handed to every run (none: a new one per run). In the
    // bridge mode it holds the latest run's context (see the header comment); a page streamer
    // reads it after that run's entry call, on the thread that awaited it.
    core::Value block_context;

private:
    core::Value run_block(const core::Value& file, const std::string& block_name, bool returning);
    // The page file at `file_path` (a dict of blocks); core::ValueError when it is missing or
    // not a mapping.
    core::Value load_page_file(const std::string& file_path);

    Halcor& halcor_;
    std::shared_ptr<vWizard> engine_;
    // The context this walker made for a bridge run (replaced by the next one).
    core::Value own_context_;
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
