#include "host/wizard/walker.hpp"

#include <vector>

#include "core/errors.hpp"

namespace halcor {

namespace {

bool is_text(const core::Value& v, std::string_view text) { return v.is_str() && v.as_str() == text; }

// The first anchor menu key of a block (a key holding both "~" and "*"), where a user who
// comes back to the block starts again; empty when the block has none.
std::string first_anchor_menu(const core::Value& block) {
    if (!block.is_dict()) return {};
    for (const auto& [key, _] : block.as_dict()) {
        const std::string k = core::str(key);
        if (k.find('~') != std::string::npos && k.find('*') != std::string::npos) return k;
    }
    return {};
}

// The framework path of the session's current page file: "vVaFile" as the terminal walker
// writes it ("@.UI.ui.main"), or as a page load does, a name inside "vVaFolder" ("index" in
// "@.UI"). Empty when the session names none. Caller holds the instance's lock.
std::string current_page_file(const core::Value& session) {
    const core::Value file = session.get("vVaFile");
    if (!file.is_str() || file.as_str().empty()) return {};
    if (file.as_str().rfind("@.", 0) == 0) return file.as_str();
    const core::Value folder = session.get("vVaFolder", "@.UI");
    if (!folder.is_str()) return {};
    const std::size_t part = folder.as_str().find_first_not_of("@.");
    return "@." + (part == std::string::npos ? std::string() : folder.as_str().substr(part)) + "." + file.as_str();
}

}  // namespace

BlockWalker::BlockWalker(Halcor& halcor) : halcor_(halcor) {
    halcor_.set_walker(this);
    engine_ = std::make_shared<vWizard>(&halcor_, this);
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
    callbacks.on_error = [this](const core::Value&, const std::string&) -> core::Value {
        return halcor_._shutdown_requested ? core::Value("stop") : core::Value();
    };
    return callbacks;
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
        // Menu choices of this page go to its own crumb trail.
        std::string trail;
        {
            auto guard = halcor_.lock();
            const core::Value session = halcor_.session();
            const std::string file = current_page_file(session);
            const core::Value name = session.get("vBlock");
            if (!file.empty() && name.is_str()) trail = file + "." + name.as_str();
        }
        if (!trail.empty()) halcor_.navigation()->use_trail(trail);
        return engine_->execute_loop(block, options);
    }
    options.navigation_callbacks = terminal_callbacks();
    core::Value answer = engine_->execute_loop(block, options);
    if (answer.is_str() && answer.as_str().size() > 1 && answer.as_str()[0] == '$') {
        core::Value file;
        {
            auto guard = halcor_.lock();
            file = halcor_.session().get("vVaFile");
        }
        if (file.is_str()) return run_file(file.as_str(), answer.as_str().substr(1));
    }
    return answer;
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

core::Value BlockWalker::load_page_file(const std::string& file_path) {
    const core::Value file = halcor_.loader().handle(file_path);
    if (file.is_none()) throw core::ValueError("No such page file in the app folder: " + file_path);
    if (!file.is_dict()) throw core::ValueError("The page file " + file_path + " is not a mapping of blocks");
    return file;
}

core::Value BlockWalker::run_file(const std::string& file_path, const std::string& block_name) {
    const core::Value file = load_page_file(file_path);
    {
        auto guard = halcor_.lock();
        halcor_.session().set("vVaFile", file_path);
    }
    std::vector<std::string> came_from;
    std::string current = block_name;
    bool returning = false;
    auto set_trail = [this](const std::string& arrival) {
        CrumbNavigation* nav = halcor_.navigation();
        nav->reset();
        if (!arrival.empty()) nav->handle_vCrumbs("$" + arrival, this, "APPEND");
    };
    while (true) {
        if (halcor_._shutdown_requested) return core::Value("stop");
        if (!file.contains(current)) throw core::KeyError("No block named '" + current + "' in " + file_path);
        if (!file.get(current).is_dict()) {
            throw core::ValueError("The block '" + current + "' in " + file_path + " is not a mapping of steps");
        }
        core::Value answer = run_block(file, current, returning);
        returning = false;
        if (halcor_._shutdown_requested) return core::Value("stop");
        if (answer.is_str() && answer.as_str().size() > 1 && answer.as_str()[0] == '$') {
            const std::string target = answer.as_str().substr(1);
            if (!file.contains(target) || !file.get(target).is_dict()) {
                halcor_.logger()->warning("[Walker] No block named '%s' in %s", target, file_path);
                halcor_.display()->handle(
                    core::Value::dict({{"event", "error"}, {"content", "No page named " + target + "."}}));
                // Without a menu to come back to, running the block again would only repeat
                // the same jump: end here instead.
                if (first_anchor_menu(file.get(current)).empty()) return core::Value("vBack");
                returning = true;
                continue;
            }
            came_from.push_back(current);
            current = target;
            set_trail(current);
            continue;
        }
        const bool back = is_text(answer, "vBack");
        const bool bounce = !answer.is_str() && !current.empty() && current[0] == '^';
        if (back || bounce) {
            // Return to the nearest earlier block that has a menu to come back to. A block
            // without one would run from its start again and repeat the jump that left it.
            bool found = false;
            while (!found && !came_from.empty()) {
                current = came_from.back();
                came_from.pop_back();
                found = !first_anchor_menu(file.get(current)).empty();
            }
            if (found) {
                set_trail(came_from.empty() ? std::string() : current);
                returning = true;
                continue;
            }
        }
        return answer;
    }
}

core::Value BlockWalker::run_nested(const core::Value& block, const core::Value& context) {
    // Shared, so that a nested run of the bridge mode (a chunk sequence that the enclosing run
    // drains later) keeps its engine alive.
    auto nested = std::make_shared<vWizard>(&halcor_, this);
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
    if (!target.is_str() || target.as_str().empty()) core::throw_argument_type("vLink", "non-empty str", target);
    std::string link = target.as_str();
    if (link[0] == '$') link.erase(0, 1);
    std::string file_path;
    std::string block_name = link;
    if (link.rfind("@.", 0) == 0) {
        const std::size_t dot = link.rfind('.');
        if (dot <= 1) throw core::ValueError("A link to another file names a block after the file: " + link);
        file_path = link.substr(0, dot);
        block_name = link.substr(dot + 1);
    } else {
        auto guard = halcor_.lock();
        file_path = current_page_file(halcor_.session());
        if (file_path.empty()) throw core::ValueError("A link to the block '" + link + "' needs a current page file");
    }
    if (!halcor_.display()->bridge_mode()) return run_file(file_path, block_name);

    // Bridge mode: the target block runs as a chunk sequence, which the caller drains (the page
    // the browser shows stays the page it loaded).
    const core::Value file = load_page_file(file_path);
    if (!file.contains(block_name)) throw core::KeyError("No block named '" + block_name + "' in " + file_path);
    if (!file.get(block_name).is_dict()) {
        throw core::ValueError("The block '" + block_name + "' in " + file_path + " is not a mapping of steps");
    }
    RunOptions options;
    options.block_name = block_name;
    return engine_->execute_loop(file, options);
}

}  // namespace halcor
