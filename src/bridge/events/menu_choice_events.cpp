#include "bridge/events/menu_choice_events.hpp"

#include <utility>

#include "bridge/message_hub.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/navigation.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/menu_continuation.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/step_markers.hpp"

namespace palvar::menu_choice_events {

using core::Value;
using namespace internal;
namespace mc = halcor::menu_continuation;

namespace {

// A browser's text as a log line or an error quotes it.
std::string shown(const Value& value) { return core::logged_text(core::str(value)); }

std::string selection_line(std::string_view text) { return std::string(LOG_PREFIX_SELECTION) + std::string(text); }

// The page file of a page load's folder and file names ("@.UI" and "ui.main": "@.UI.ui.main").
std::string page_file_path(const Value& folder, const Value& file) {
    const std::string folder_text = folder.is_str() ? folder.as_str() : std::string("@.UI");
    const std::size_t start = folder_text.find_first_not_of("@.");
    return "@." + (start == std::string::npos ? std::string() : folder_text.substr(start)) + "." + core::str(file);
}

// The crumb trail as the browser shows it: each key with the name a person reads.
Value trail_event(const Value& trail, const Value& request_id) {
    Value items = Value::list();
    if (trail.is_sequence()) {
        for (const Value& key : trail.items()) {
            const std::string text = core::str(key);
            items.as_list().push_back(
                Value::dict({{"key", text}, {"label", vwizard::step_markers::readable_name(text)}}));
        }
    }
    return Value::dict({{"event", "crumbs"}, {"trail", items}, {"_requestId", request_id}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The registry

PausedWalkers::PausedWalkers(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void PausedWalkers::store(const std::string& session_id, core::Value state) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(session_id); found != entries_.end()) {
        order_.erase(found->second.place);
        entries_.erase(found);
    }
    while (entries_.size() >= capacity_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(session_id);
    entries_.emplace(session_id, Entry{std::move(state), std::prev(order_.end())});
}

std::optional<core::Value> PausedWalkers::take(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session_id);
    if (found == entries_.end()) return std::nullopt;
    core::Value state = std::move(found->second.state);
    order_.erase(found->second.place);
    entries_.erase(found);
    return state;
}

bool PausedWalkers::drop(const std::string& session_id) { return take(session_id).has_value(); }

bool PausedWalkers::contains(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(session_id);
}

std::size_t PausedWalkers::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// MenuEvents

MenuEvents::MenuEvents(host::ServerObject& palvar_view, PausedWalkers& registry)
    : palvar(palvar_view), logger(palvar_view.logger), halcor(palvar_view.halcor), paused_walkers(registry) {
    if (logger == nullptr) throw core::AttributeError("The bridge server has no logger");
}

void MenuEvents::store_walker_state(const std::string& session_id, core::Value walker_state) {
    if (session_id.empty()) throw core::ValueError("store_walker_state needs the connection's session_id");
    paused_walkers.store(session_id, std::move(walker_state));
    if (logger->is_enabled_for(core::LogLevel::Debug))
        logger->debug(std::string(LOG_PREFIX) + " Stored walker state for session: " + session_id);
}

void MenuEvents::forget_session(const std::string& session_id) {
    if (session_id.empty() || !paused_walkers.drop(session_id)) return;
    logger->debug(std::string(LOG_PREFIX) + " Dropped the walker state of closed session: " + session_id);
}

void MenuEvents::end_menu_pause(host::Connection& ws) {
    if (ws.session_id.empty()) return;
    const std::optional<Value> state = paused_walkers.take(ws.session_id);
    if (!state) return;
    const Value menu_key = state->is_dict() ? state->get("menu_key") : Value();
    left_menu_ = menu_key;
    logger->info("%s The page was left at its menu %s: its pause has ended (session: %s)", LOG_PREFIX, shown(menu_key),
                 ws.full_session_id);
}

void MenuEvents::page_stopped_at_menu(host::Connection& ws, const core::Value& chunk_keys,
                                      const core::Value& request_id) {
    try {
        if (halcor == nullptr || !chunk_keys.is_sequence() || chunk_keys.items().empty()) return;
        const Value menu_key = chunk_keys.items().back();
        if (!menu_key.is_str()) return;
        Value state = Value::dict();
        {
            auto guard = halcor->lock();
            const Value session = halcor->session();
            for (const std::string_view key : {"vVaFile", "vVaFolder", "vBlock"}) state.set(key, session.get(key));
        }
        state.set("menu_key", menu_key);
        state.set("_requestId", request_id);
        auto* walker = dynamic_cast<halcor::BlockWalker*>(palvar.walker != nullptr ? palvar.walker : halcor->walker());
        state.set("context", walker != nullptr ? walker->block_context : Value());
        // The menu is the current place: the trail comes back to it, or gets it (as in the terminal).
        halcor::CrumbNavigation* navigation = halcor->navigation();
        if (navigation != nullptr) {
            bool in_trail = false;
            const Value trail = navigation->trail();
            for (const Value& crumb : trail.items()) in_trail = in_trail || core::equals(crumb, menu_key);
            navigation->handle_vCrumbs(menu_key.as_str(), nullptr, in_trail ? "POP_TO" : "APPEND");
        }
        store_walker_state(ws.session_id, std::move(state));
        left_menu_.reset();
    } catch (const std::exception& error) {
        logger->warning(std::string(LOG_PREFIX) + " Could not keep the menu's state: " + core::error_message(error));
    }
}

host::Task<void> MenuEvents::_send_error(host::Connection& ws, std::string error_message) {
    try {
        const Value event = Value::dict(
            {{std::string(MSG_KEY_EVENT), "error"}, {std::string(MSG_KEY_ERROR), std::move(error_message)}});
        co_await ws.send(core::to_json(event));
    } catch (const std::exception& error) {
        logger->error(std::string(LOG_PREFIX) + " Failed to send error: " + core::error_message(error));
    }
}

host::Task<void> MenuEvents::handle_menu_selection(host::Connection& ws, core::Value data) {
    logger->info(selection_line(" Received menu selection"));
    const Value menu_key = data.is_dict() ? data.get(KEY_MENU_KEY) : Value();
    const Value selected = data.is_dict() ? data.get(KEY_SELECTED) : Value();
    if (!core::truthy(menu_key)) {
        logger->error(selection_line(" " + std::string(ERR_NO_MENU_KEY)));
        co_await _send_error(ws, std::string(ERR_NO_MENU_KEY));
        co_return;
    }
    if (!core::truthy(selected)) {
        logger->error(selection_line(" " + std::string(ERR_NO_SELECTED)));
        co_await _send_error(ws, std::string(ERR_NO_SELECTED));
        co_return;
    }
    // The page this selection was made on: a page load or unload after it makes it stale.
    const std::optional<std::uint64_t> arrived_on = page_generation();
    const std::string& session_id = ws.session_id;
    const std::string& full_session_id = ws.full_session_id;
    if (logger->is_enabled_for(core::LogLevel::Debug)) {
        logger->debug(selection_line(" Session: " + full_session_id + ", Menu: " + shown(menu_key) +
                                     ", Selected: " + shown(selected)));
    }
    // Taking the entry out is one step: of two selections at once, one gets it.
    std::optional<Value> state = paused_walkers.take(session_id);
    if (!state && left_menu_ && core::equals(*left_menu_, menu_key)) {
        // A choice made on a page the browser has left since: nothing of that page goes on, and
        // the page shown now hears nothing of it.
        logger->info("%s The menu's page was left: the selection is dropped (session: %s)", LOG_PREFIX_SELECTION,
                     full_session_id);
        co_return;
    }
    if (!state) {
        logger->error(selection_line(" " + std::string(ERR_NO_WALKER_STATE) + " (session: " + full_session_id + ")"));
        co_await _send_error(ws, std::string(ERR_NO_WALKER_STATE));
        co_return;
    }
    logger->debug(selection_line(" Retrieved walker state for session: " + full_session_id));

    // Only a choice the menu takes is confirmed: the option is resolved first.
    const mc::MenuChoice choice = co_await resolve_choice(*state, menu_key, selected);
    // While the page file was read, the browser may have gone on to another page: the later page
    // has the connection's turn, and this choice of a left page's menu does nothing.
    if (page_moved_on(arrived_on)) co_return;
    if (choice.kind == mc::ChoiceKind::Unknown) {
        logger->warning(std::string(LOG_PREFIX) + " " + std::string(ERR_NOT_AN_OPTION) + shown(selected) +
                        " (menu: " + shown(menu_key) + ")");
        wait_again(ws, *state);
        co_await _send_error(ws, std::string(ERR_NOT_AN_OPTION) + shown(selected));
        co_return;
    }
    append_crumbs(menu_key, selected);
    if (!co_await confirm(ws, menu_key, selected)) co_return;
    co_await continue_page(ws, std::move(*state), choice, selected);
}

std::optional<std::uint64_t> MenuEvents::page_generation() const {
    if (palvar.message_hub == nullptr || !palvar.message_hub->_walker_events) return std::nullopt;
    return palvar.message_hub->_walker_events->_page_generation();
}

bool MenuEvents::page_moved_on(const std::optional<std::uint64_t>& arrived_on) const {
    if (page_generation() == arrived_on) return false;
    logger->info("%s A page was loaded or left after the menu selection: the selection is dropped",
                 LOG_PREFIX_SELECTION);
    return true;
}

host::Task<mc::MenuChoice> MenuEvents::resolve_choice(const core::Value& state, const core::Value& menu_key,
                                                      const core::Value& selected) {
    const Value stored_menu = state.is_dict() ? state.get("menu_key") : Value();
    // Only the menu that stopped the page takes a choice; an older menu on the page does not.
    if (halcor == nullptr || !stored_menu.is_str() || !core::equals(menu_key, stored_menu)) co_return mc::MenuChoice{};
    std::optional<std::string> problem;
    try {
        const std::string path = page_file_path(state.get("vVaFolder"), state.get("vVaFile"));
        auto read_page = [this, &path] { return halcor->loader().handle(path); };
        const Value page = co_await host::run_in_worker(read_page);
        const Value block = page.is_dict() ? page.get(state.get("vBlock")) : Value();
        co_return mc::resolve_choice(block, stored_menu.as_str(), selected);
    } catch (const std::exception& error) {
        problem = core::error_message(error);
    }
    logger->warning(std::string(LOG_PREFIX) + " The menu's page could not be read: " + *problem);
    co_return mc::MenuChoice{};
}

void MenuEvents::append_crumbs(const core::Value& menu_key, const core::Value& selected) {
    if (halcor == nullptr || halcor->navigation() == nullptr) return;
    try {
        halcor->navigation()->handle_vCrumbs(core::str(menu_key), nullptr, "APPEND");
        halcor->navigation()->handle_vCrumbs(core::str(selected), nullptr, "APPEND");
        if (logger->is_enabled_for(core::LogLevel::Debug))
            logger->debug(selection_line(" Breadcrumbs updated: " + shown(menu_key) + " > " + shown(selected)));
    } catch (const std::exception& error) {
        logger->warning(selection_line(" Failed to update breadcrumbs: " + core::error_message(error)));
    }
}

host::Task<bool> MenuEvents::confirm(host::Connection& ws, const core::Value& menu_key, const core::Value& selected) {
    // The confirmation goes to this connection only: the selection is nobody else's business.
    std::optional<std::string> failure;
    try {
        const Value confirmation =
            Value::dict({{std::string(MSG_KEY_EVENT), "menu_selected"},
                         {std::string(MSG_KEY_DATA), Value::dict({{std::string(KEY_MENU_KEY), menu_key},
                                                                  {std::string(KEY_SELECTED), selected},
                                                                  {"success", true}})}});
        co_await ws.send(core::to_json(confirmation));
        logger->info(selection_line(" Menu selection processed successfully"));
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (!failure) co_return true;
    logger->error(selection_line(" " + std::string(ERR_RESUME_FAILED) + ": " + *failure));
    co_await _send_error(ws, std::string(ERR_RESUME_FAILED) + ": " + *failure);
    co_return false;
}

host::Task<void> MenuEvents::continue_page(host::Connection& ws, core::Value state, mc::MenuChoice choice,
                                           core::Value selected) {
    const Value request_id = state.get("_requestId");
    const std::string stored_menu = state.get("menu_key").as_str();
    switch (choice.kind) {
        case mc::ChoiceKind::Jump:
        case mc::ChoiceKind::Unknown:
            // A jump: the browser opens the block as a page of its own.
            co_return;
        case mc::ChoiceKind::Link: {
            const Value follow =
                Value::dict({{"event", "follow_link"}, {"target", choice.key}, {"_requestId", request_id}});
            co_await ws.send(core::to_json(follow));
            co_return;
        }
        case mc::ChoiceKind::Back: {
            // Back from a menu of the page block itself leaves the page (a nested workflow's menu
            // is left as a Leave choice, and the page goes on around it).
            const Value back =
                Value::dict({{"event", "navigate_back"}, {"reason", "menu_back"}, {"_requestId", request_id}});
            co_await ws.send(core::to_json(back));
            co_return;
        }
        case mc::ChoiceKind::Step:
        case mc::ChoiceKind::Leave:
            break;
    }

    halcor::CrumbNavigation* navigation = halcor->navigation();
    if (navigation != nullptr && choice.kind == mc::ChoiceKind::Leave) {
        // Out of the nested workflow: the trail is back at the menu the run comes back to, or,
        // with none to come back to, where it stood before the left workflow's menu.
        if (choice.key.empty()) {
            navigation->cut_at(stored_menu);
        } else {
            navigation->handle_vCrumbs(choice.key, nullptr, "POP_TO");
        }
    } else if (navigation != nullptr && !choice.key.empty() && choice.key != core::str(selected)) {
        // The trail names the step taken, as the terminal's does, not the position it was chosen by.
        navigation->handle_vCrumbs(stored_menu, nullptr, "POP_TO");
        navigation->handle_vCrumbs(choice.key, nullptr, "APPEND");
    }
    if (palvar.message_hub == nullptr || !palvar.message_hub->_walker_events)
        throw core::RuntimeError("The connection has no page streamer to go on with the page");
    auto continuation = std::make_shared<mc::MenuContinuation>(stored_menu, choice, state.get("context"));
    // The trail is sent by the continuing load once it holds the connection's turn and its page is
    // still the browser's: from the page check to there, nothing more of this choice is sent.
    continuation->opening =
        trail_event(halcor->navigation() != nullptr ? halcor->navigation()->trail() : Value::list(), request_id);
    Value load = Value::dict({{"event", "load_page"},
                              {"vVaFile", state.get("vVaFile")},
                              {"vVaFolder", state.get("vVaFolder")},
                              {"vBlock", state.get("vBlock")},
                              {"_requestId", request_id}});
    load.set(mc::CONTINUATION_KEY, Value(std::move(continuation)));
    co_await palvar.message_hub->_walker_events->handle_walker_execution(ws, std::move(load));
}

void MenuEvents::wait_again(host::Connection& ws, const core::Value& state) {
    try {
        if (!state.is_dict() || ws.session_id.empty()) return;
        const Value menu_key = state.get("menu_key");
        if (halcor != nullptr && halcor->navigation() != nullptr && menu_key.is_str())
            halcor->navigation()->handle_vCrumbs(menu_key.as_str(), nullptr, "POP_TO");
        // Unless the page stopped at another menu meanwhile.
        if (!paused_walkers.contains(ws.session_id)) store_walker_state(ws.session_id, state);
    } catch (const std::exception& error) {
        logger->warning(std::string(LOG_PREFIX) + " The menu could not wait again: " + core::error_message(error));
    }
}

}  // namespace palvar::menu_choice_events
