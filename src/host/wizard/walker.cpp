#include "host/wizard/walker.hpp"

#include <set>
#include <vector>

#include "core/errors.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/loader.hpp"
#include "workflow/step_markers.hpp"

namespace halcor {

namespace step_markers = vwizard::step_markers;

namespace {

bool is_text(const core::Value& v, std::string_view text) { return v.is_str() && v.as_str() == text; }

// True when the step value `value` runs a nested workflow holding an anchor menu.
bool runs_nested_menu(const core::Value& value) {
    if (!value.is_dict()) return false;
    const core::Value nested = value.get("vWizard");
    if (!nested.is_dict()) return false;
    for (const auto& [key, step] : nested.as_dict()) {
        if (step_markers::is_anchor_menu(core::str(key)) || runs_nested_menu(step)) return true;
    }
    return false;
}

// The first anchor menu key of a block (a key holding both "~" and "*"), where a user who
// comes back to the block starts again, or the step whose nested workflow holds the menu (the
// nested run starts again and shows its menu); empty when the block has neither.
std::string first_anchor_menu(const core::Value& block) {
    if (!block.is_dict()) return {};
    for (const auto& [key, value] : block.as_dict()) {
        const std::string k = core::str(key);
        if (step_markers::is_anchor_menu(k) || runs_nested_menu(value)) return k;
    }
    return {};
}

// The answer of a run that followed a link (BlockWalker::follow_link).
bool is_link_request(const core::Value& answer) {
    return answer.is_dict() && answer.as_dict().size() == 1 && answer.contains("vLink");
}

// The framework path of the session's current page file: "vVaFile" as the terminal walker
// writes it ("@.UI.ui.main"), or as a page load does, a name inside "vVaFolder" ("index" in
// "@.UI"). Empty when the session names none. Caller holds the instance's lock.
std::string current_page_file(const core::Value& session) {
    // Read in place (every page load asks): nothing of the session is copied.
    const core::Value* file = session.find(std::string_view("vVaFile"));
    if (file == nullptr || !file->is_str() || file->as_str().empty()) return {};
    if (file->as_str().rfind("@.", 0) == 0) return file->as_str();
    const core::Value* folder = session.find(std::string_view("vVaFolder"));
    if (folder != nullptr && !folder->is_str()) return {};
    const std::string_view folder_name = folder != nullptr ? std::string_view(folder->as_str()) : "@.UI";
    return "@." + folder_part(folder_name) + "." + file->as_str();
}

}  // namespace

BlockWalker::BlockWalker(Halcor& halcor) : halcor_(halcor) {
    halcor_.set_walker(this);
    engine_ = std::make_shared<vWizard>(&halcor_, this);
    engine_->read_session_in_place(&halcor_.session_ref());
    halcor_.wizard = engine_.get();
}

BlockWalker::~BlockWalker() {
    if (halcor_.walker() == this) halcor_.set_walker(nullptr);
    if (halcor_.wizard == engine_.get()) halcor_.wizard = nullptr;
}

vwizard::NavigationCallbacks BlockWalker::terminal_callbacks() {
    vwizard::NavigationCallbacks callbacks;
    callbacks.on_get_trail = [this]() { return halcor_.navigation()->trail(); };
    callbacks.on_anchor_return = [this](const std::string& anchor) {
        halcor_.navigation()->handle_vCrumbs(anchor, this, "POP_TO");
    };
    callbacks.on_error = [this](const core::Value& error, const std::string& key) -> core::Value {
        if (halcor_._shutdown_requested) return core::Value("stop");
        show_failure(error, key);
        return core::Value();
    };
    return callbacks;
}

void BlockWalker::show_failure(const core::Value& error, const std::string& key) {
    const auto failure = error.object_as<core::ErrorValue>();
    if (failure == nullptr) return;
    // A nested run's failure fails the step that ran it as well: its reason is shown once, and the
    // enclosing step's line says which failure ended it.
    std::string content = failure->message();
    if (failure->error() == last_failure_shown_) {
        content = "the failure of " + last_failed_key_ + " above";
    } else {
        last_failure_shown_ = failure->error();
        last_failed_key_ = key;
    }
    halcor_.display()->handle(core::Value::dict({{"event", "error"}, {"content", content}, {"indent", 1}}));
}

core::Value BlockWalker::execute_loop(const core::Value& block) {
    RunOptions options;
    options.context = block_context.is_dict() ? block_context : core::Value();
    if (halcor_.display()->bridge_mode()) {
        // Page streaming reads this run's context (its "_resolved_data" among others) here.
        if (!block_context.is_dict() || block_context.same(own_context_)) {
            own_context_ = core::Value::dict();
            block_context = own_context_;
        }
        options.context = block_context;
        return bridge_run(block, std::move(options));
    }
    options.navigation_callbacks = terminal_callbacks();
    core::Value answer = engine_->execute_loop(block, options);
    const bool jump = step_markers::is_block_jump(answer);
    if (!jump && !is_link_request(answer)) return answer;
    std::string from;
    {
        auto guard = halcor_.lock();
        from = current_page_file(halcor_.session());
    }
    std::string problem;
    std::optional<Place> target;
    if (jump) {
        if (!from.empty()) target = Place{from, step_markers::block_jump_target(answer)};
    } else {
        target = link_place(answer.get("vLink"), from, problem);
    }
    if (!target) {
        if (jump) return answer;
        report_refused_move(problem);
        return core::Value("vBack");
    }
    if (checked_file(*target, problem).is_none()) {
        report_refused_move(problem);
        return core::Value("vBack");
    }
    return run_file(target->file_path, target->block);
}

core::Value BlockWalker::bridge_run(const core::Value& block, RunOptions options) {
    // Menu choices of this page go to its own crumb trail.
    const std::string* trail = nullptr;
    {
        auto guard = halcor_.lock();
        trail = &page_trail(halcor_.session_ref());
    }
    if (!trail->empty()) halcor_.navigation()->use_trail(*trail);
    return engine_->execute_loop(block, options);
}

const std::string& BlockWalker::page_trail(const core::Value& session) {
    if (!page_trail_) page_trail_ = std::make_unique<PageTrail>();
    PageTrail& known = *page_trail_;
    const core::Value* file = session.find(std::string_view("vVaFile"));
    const core::Value* folder = session.find(std::string_view("vVaFolder"));
    const core::Value* name = session.find(std::string_view("vBlock"));
    const bool named =
        file != nullptr && folder != nullptr && name != nullptr && file->is_str() && folder->is_str() && name->is_str();
    // The same three names as last time (a page loaded again): the same trail.
    if (named && known.named && known.file == file->as_str() && known.folder == folder->as_str() &&
        known.block == name->as_str())
        return known.trail;
    std::string page_file = current_page_file(session);
    known.trail.clear();
    if (!page_file.empty() && name != nullptr && name->is_str())
        known.trail = std::move(page_file) + "." + name->as_str();
    known.named = named;
    if (named) {
        known.file = file->as_str();
        known.folder = folder->as_str();
        known.block = name->as_str();
    }
    return known.trail;
}

core::Value BlockWalker::continue_at(const core::Value& block,
                                     const menu_continuation::MenuContinuation& continuation) {
    menu_continuation::NextSteps next = menu_continuation::steps_for(block, continuation);
    if (next.steps.is_none()) throw core::KeyError("The page has no menu " + continuation.menu_key);
    RunOptions options;
    options.gate_steps = std::move(next.gates);
    if (continuation.context.is_dict()) {
        // The run that stopped at the menu goes on: its context, with its results. The context
        // counts as this walker's own, so the next page load starts afresh.
        options.context = continuation.context;
        options.results = continuation.context.get("vHat");
    } else {
        options.context = core::Value::dict();
    }
    own_context_ = options.context;
    block_context = own_context_;
    return bridge_run(next.steps, std::move(options));
}

core::Value BlockWalker::run_block(const core::Value& file, const std::string& block_name, bool returning) {
    RunOptions options;
    if (returning) {
        // Coming back to a block: start at its first anchor menu, not at its introduction.
        options.start_key = first_anchor_menu(file.get(block_name));
    }
    options.navigation_callbacks = terminal_callbacks();
    options.block_name = block_name;
    options.context = block_context.is_dict() ? block_context : core::Value();
    {
        auto guard = halcor_.lock();
        halcor_.session().set("vBlock", block_name);
    }
    return engine_->execute_loop(file, options);
}

core::Value BlockWalker::checked_file(const Place& place, std::string& problem, bool* missing_block) {
    core::Value file;
    try {
        file = halcor_.loader().handle(place.file_path);
    } catch (const std::exception& error) {
        problem = core::error_message(error);
        return core::Value();
    }
    if (!file.is_dict()) {
        problem = file.is_none() ? "No page file " + place.file_path
                                 : "The page file " + place.file_path + " is not a mapping of blocks";
        return core::Value();
    }
    if (!file.contains(place.block)) {
        if (missing_block != nullptr) *missing_block = true;
        problem = "No block named '" + place.block + "' in " + place.file_path;
        return core::Value();
    }
    if (!file.get(place.block).is_dict()) {
        problem = "The block '" + place.block + "' in " + place.file_path + " is not a mapping of steps";
        return core::Value();
    }
    return file;
}

std::optional<BlockWalker::Place> BlockWalker::link_place(const core::Value& target, const std::string& from_file,
                                                          std::string& problem) {
    if (!target.is_str() || target.as_str().empty()) {
        problem = "A link names a block (a text), not " + core::repr(target);
        return std::nullopt;
    }
    std::string link = target.as_str();
    if (step_markers::is_block_jump(target)) link = step_markers::block_jump_target(target);
    if (link.rfind("@.", 0) == 0) {
        const std::size_t dot = link.rfind('.');
        if (dot <= 1 || dot + 1 == link.size()) {
            problem = "A link to another file names a block after the file: " + link;
            return std::nullopt;
        }
        return Place{link.substr(0, dot), link.substr(dot + 1)};
    }
    if (link.empty() || from_file.empty()) {
        problem = "A link to the block '" + link + "' needs a current page file";
        return std::nullopt;
    }
    return Place{from_file, link};
}

void BlockWalker::report_refused_move(const std::string& message) {
    halcor_.logger()->warning("[Walker] %s", message);
    halcor_.display()->handle(core::Value::dict({{"event", "error"}, {"content", message}}));
}

// Where a terminal walk stands, from one run of a block to the next.
struct BlockWalker::Walk {
    Place here;
    core::Value file;               // the page file of `here`
    std::vector<Place> came_from;   // the blocks jumped from, for going back
    bool returning = false;         // start the next run at the block's first anchor menu
    bool bounce_back = false;       // a "^" block linked to the current one
    std::set<std::string> visited;  // blocks entered and menus returned to since the last answer
    std::size_t inputs_seen = 0;    // the display's input count when `visited` was last cleared
};

core::Value BlockWalker::CheckedDispatch::handle(const std::string& key, const core::Value& value,
                                                 const core::Value& context, Walker* walker) {
    if (walker_.terminal_walks_ > 0 && walker_.halcor_._shutdown_requested) throw InputClosed{};
    return walker_.halcor_.dispatch()->handle(key, value, context, walker);
}

core::Value BlockWalker::run_file(const std::string& file_path, const std::string& block_name) {
    ++terminal_walks_;
    struct Walking {
        int& walks;
        ~Walking() { --walks; }
    } walking{terminal_walks_};
    Walk walk;
    walk.here = Place{file_path, block_name};
    std::string problem;
    bool missing_block = false;
    walk.file = checked_file(walk.here, problem, &missing_block);
    if (walk.file.is_none()) {
        if (missing_block) throw core::KeyError(problem);
        throw core::ValueError(problem);
    }
    enter_file(walk.here.file_path);
    walk.inputs_seen = halcor_.display()->input_count();
    first_visit(walk, walk.here, false);

    while (true) {
        if (halcor_._shutdown_requested) return core::Value("stop");
        core::Value answer = run_block(walk.file, walk.here.block, walk.returning);
        walk.returning = false;
        if (halcor_._shutdown_requested) return core::Value("stop");

        const bool jump = step_markers::is_block_jump(answer);
        if (jump || is_link_request(answer)) {
            if (std::optional<Move> move = checked_move(walk, answer, jump)) {
                make_move(walk, *move, jump);
            } else if (!return_to_menu(walk, true)) {
                return core::Value("vBack");
            }
            continue;
        }
        const bool back = is_text(answer, "vBack");
        const bool bounce = !answer.is_str() && (step_markers::is_bounce_step(walk.here.block) || walk.bounce_back);
        if ((back || bounce) && return_to_menu(walk, false)) continue;
        return answer;
    }
}

void BlockWalker::enter_file(const std::string& path) {
    auto guard = halcor_.lock();
    halcor_.session().set("vVaFile", path);
}

void BlockWalker::restart_trail(const std::string& arrival) {
    CrumbNavigation* nav = halcor_.navigation();
    nav->reset();
    if (!arrival.empty()) nav->handle_vCrumbs(step_markers::block_jump_to(arrival), this, "APPEND");
}

bool BlockWalker::first_visit(Walk& walk, const Place& place, bool menu) {
    // Someone was asked something since the last visits: nothing repeats forever.
    const std::size_t inputs = halcor_.display()->input_count();
    if (inputs != walk.inputs_seen) {
        walk.visited.clear();
        walk.inputs_seen = inputs;
    }
    return walk.visited.insert(place.file_path + '\n' + place.block + (menu ? "\n*" : "")).second;
}

std::optional<BlockWalker::Move> BlockWalker::checked_move(Walk& walk, const core::Value& answer, bool jump) {
    std::string problem;
    if (jump) {
        Move move{Place{walk.here.file_path, step_markers::block_jump_target(answer)}, core::Value()};
        move.file = checked_file(move.place, problem);
        if (move.file.is_none()) {
            // The page names a block it does not have: the user sees it as a missing page.
            halcor_.logger()->warning("[Walker] No block named '%s' in %s", move.place.block, walk.here.file_path);
            const std::string shown =
                move.place.block.empty() ? "A jump names no page." : "No page named " + move.place.block + ".";
            halcor_.display()->handle(core::Value::dict({{"event", "error"}, {"content", shown}}));
            return std::nullopt;
        }
        return checked_against_loops(walk, std::move(move));
    }
    const std::optional<Place> target = link_place(answer.get("vLink"), walk.here.file_path, problem);
    core::Value file;
    if (target) file = checked_file(*target, problem);
    if (!target || file.is_none()) {
        report_refused_move("The link could not be followed: " + problem);
        return std::nullopt;
    }
    return checked_against_loops(walk, Move{*target, file});
}

std::optional<BlockWalker::Move> BlockWalker::checked_against_loops(Walk& walk, Move move) {
    if (first_visit(walk, move.place, false)) return move;
    report_refused_move("Stopped a loop: '" + move.place.block +
                        "' was reached again with no answer asked in between.");
    return std::nullopt;
}

void BlockWalker::make_move(Walk& walk, const Move& move, bool jump) {
    if (jump) {
        walk.came_from.push_back(walk.here);
        walk.bounce_back = false;
    } else {
        // The linked block takes the linking one's place; it bounces back as that would.
        walk.bounce_back = walk.bounce_back || step_markers::is_bounce_step(walk.here.block);
    }
    if (move.place.file_path != walk.here.file_path) enter_file(move.place.file_path);
    walk.here = move.place;
    walk.file = move.file;
    if (jump) restart_trail(walk.here.block);
}

bool BlockWalker::return_to_menu(Walk& walk, bool here_too) {
    auto has_menu = [](const core::Value& page, const std::string& block) {
        return !first_anchor_menu(page.get(block)).empty();
    };
    if (!(here_too && has_menu(walk.file, walk.here.block))) {
        // Back to the nearest block jumped from that has a menu.
        bool found = false;
        while (!found && !walk.came_from.empty()) {
            const Place back = walk.came_from.back();
            walk.came_from.pop_back();
            std::string ignored;
            const core::Value page = checked_file(back, ignored);
            if (page.is_none() || !has_menu(page, back.block)) continue;
            if (back.file_path != walk.here.file_path) enter_file(back.file_path);
            walk.here = back;
            walk.file = page;
            found = true;
        }
        if (!found) return false;
        restart_trail(walk.came_from.empty() ? std::string() : walk.here.block);
    }
    if (!first_visit(walk, walk.here, true)) {
        report_refused_move("Stopped a loop: the menu of '" + walk.here.block +
                            "' came round again with no answer asked in between.");
        return false;
    }
    walk.returning = true;
    walk.bounce_back = false;
    return true;
}

core::Value BlockWalker::run_nested(const core::Value& block, const core::Value& context, const std::string& step_key) {
    // Shared, so that a nested run of the bridge mode (a chunk sequence that the enclosing run
    // drains later) keeps its engine alive.
    auto nested = std::make_shared<vWizard>(&halcor_, this);
    nested->set_nested_block_name(step_key);
    nested->read_session_in_place(&halcor_.session_ref());
    // The data steps of a nested run work on the same schema cache as the enclosing ones.
    if (auto owner = engine_->schema_cache_owner()) {
        nested->set_schema_cache(std::move(owner));
    } else {
        nested->set_schema_cache(engine_->schema_cache());
    }
    RunOptions options;
    options.context = context;
    if (!halcor_.display()->bridge_mode()) options.navigation_callbacks = terminal_callbacks();
    return nested->execute_loop(block, options);
}

core::Value BlockWalker::follow_link(const core::Value& target) {
    if (!halcor_.display()->bridge_mode()) {
        // Checked and followed by the walk itself (run_file), so that a link never runs a block
        // inside the step that links, and a broken one is reported like any other failed move.
        return core::Value::dict({{"vLink", target}});
    }

    // Bridge mode: the target block runs as a chunk sequence, which the caller drains (the page
    // the browser shows stays the page it loaded). Each such sequence is drained inside the one
    // that linked, so their depth is bounded: a loop of links ends as a failed step.
    std::string from;
    {
        auto guard = halcor_.lock();
        from = current_page_file(halcor_.session());
    }
    std::string problem;
    const std::optional<Place> place = link_place(target, from, problem);
    if (!place) throw core::ValueError(problem);
    bool missing_block = false;
    const core::Value file = checked_file(*place, problem, &missing_block);
    if (missing_block) throw core::KeyError(problem);
    if (file.is_none()) throw core::ValueError(problem);
    if (*bridge_links_ >= MAX_NESTED_LINKS) {
        throw core::RuntimeError("Stopped following links at '" + place->block + "': " +
                                 std::to_string(MAX_NESTED_LINKS) + " links run one inside another (a loop of links?)");
    }
    RunOptions options;
    options.block_name = place->block;
    core::Value answer = engine_->execute_loop(file, options);
    if (const auto sequence = answer.object_as<vwizard::ChunkSequence>()) {
        ++*bridge_links_;
        sequence->on_end([links = bridge_links_](const std::exception*) { --*links; });
    }
    return answer;
}

}  // namespace halcor
