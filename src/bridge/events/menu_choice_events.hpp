#pragma once
// menu_choice_events: MenuEvents, the browser's menu selections, and the paused-walker registry.
//
// A page stops at a menu (a menu pause of its chunk sequence). The host then stores what the
// page needs to go on (store_walker_state, under the connection's bridge session id):
//   {"vVaFile", "vVaFolder", "vBlock": the page, "menu_key": the menu it stopped at,
//    "_requestId": the page load's id, "context": the run's context, with its results}
// and brings the page's crumb trail to the menu, as the terminal does when it shows one.
//
// "menu_selection" ({"menu_key", "selected"}) is served by handle_menu_selection:
//   1. "menu_key" falsy: error event "Missing menu_key in selection"; "selected" falsy: error event
//      "Missing selected option in selection"; no entry for the session: error event
//      "No paused walker state found for session". Each leaves the registry as it was.
//   2. The session's entry is taken out (it serves one selection) and the choice is resolved
//      against the menu that stopped the page (its page file is read off the loop first). A page
//      load or unload of the connection that arrived meanwhile (the page generation moved on
//      since the selection arrived) wins: the selection is dropped with an info line, nothing is
//      sent and the menu's entry stays out, so the later page keeps the connection's turn, its
//      input and its gate. A choice that is no option of that menu (or a page that is gone) is
//      answered with the error event "Not an option of this menu: ..." alone, nothing confirmed,
//      and the menu waits again (entry and trail as before the selection).
//   3. A choice the menu takes: the menu key and the option are appended to the framework's
//      crumb trail (a failure there is a warning only), and the confirmation {"event":
//      "menu_selected", "data": {"menu_key", "selected", "success": true}} goes to the requesting
//      connection only (nothing to any other connection); a failed send is answered with the
//      error event "Failed to resume walker execution: ...".
//   4. The page goes on, as the terminal would after the same answer (menu_continuation.hpp):
//        - a step of the menu's block (by key or by its position, 1 for the first option): the
//          crumb trail is sent ({"event": "crumbs", "trail": [{"key", "label"}], "_requestId"}),
//          then the page streams on from that step on the same page load id, as a page load of
//          the page's block that continues the stopped run (its context and results);
//        - a "$" option: nothing more; the browser opens that block as a page of its own;
//        - a link step: {"event": "follow_link", "target", "_requestId"}: the browser opens the
//          link's target, as when the link is clicked;
//        - back ("vBack", "back", 0) from a menu of the page block itself: {"event":
//          "navigate_back", "reason": "menu_back", "_requestId"};
//        - back from a menu inside a nested workflow: that workflow ends, as the terminal's does,
//          and the page streams on around it like a step choice (the crumb trail back at the
//          enclosing anchor menu, then the step holding the workflow bouncing back to that menu).
//      A page load or unload that arrives up to the moment the continuing page load holds the
//      connection's turn wins as well: the crumb trail goes out with that load
//      (MenuContinuation::opening), after its last check.
//
// Leaving the page ends its menu pause: each page load (no panel's) and page unload of the
// connection drops the session's entry (end_menu_pause), and a later selection of that menu is
// dropped with an info line and answered with nothing. A menu pause holds no open run (the run
// ended when the menu's chunk went out), so nothing else has to end with it.
//
// The registry is shared by the connections of a server and guarded by its own mutex. It holds
// at most one entry per session and at most `capacity` entries (the oldest goes first); the
// connection cleanup drops its session's entry (forget_session).

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"
#include "host/wizard/menu_continuation.hpp"

namespace halcor {
class Halcor;
}

namespace palvar::menu_choice_events {

namespace internal {
inline constexpr std::string_view KEY_MENU_KEY = "menu_key";
inline constexpr std::string_view KEY_SELECTED = "selected";
inline constexpr std::string_view MSG_KEY_EVENT = "event";
inline constexpr std::string_view MSG_KEY_DATA = "data";
inline constexpr std::string_view MSG_KEY_ERROR = "error";
inline constexpr std::string_view LOG_PREFIX = "[MenuEvents]";
inline constexpr std::string_view LOG_PREFIX_SELECTION = "[MenuEvents:Selection]";
inline constexpr std::string_view ERR_NO_MENU_KEY = "Missing menu_key in selection";
inline constexpr std::string_view ERR_NO_SELECTED = "Missing selected option in selection";
inline constexpr std::string_view ERR_NO_WALKER_STATE = "No paused walker state found for session";
inline constexpr std::string_view ERR_RESUME_FAILED = "Failed to resume walker execution";
inline constexpr std::string_view ERR_NOT_AN_OPTION = "Not an option of this menu: ";
}  // namespace internal

// The most entries the registry of a server holds (one per connection stopped at a menu).
inline constexpr std::size_t DEFAULT_REGISTRY_CAPACITY = 20000;

// The paused-walker registry: bridge session id -> the walker state stored for it.
class PausedWalkers {
  public:
    explicit PausedWalkers(std::size_t capacity = DEFAULT_REGISTRY_CAPACITY);
    PausedWalkers(const PausedWalkers&) = delete;
    PausedWalkers& operator=(const PausedWalkers&) = delete;

    // Stores `state` under `session_id`, replacing an earlier entry of that id; the oldest entry
    // goes when the registry is full.
    void store(const std::string& session_id, core::Value state);
    // Takes the entry of `session_id` out; nullopt when there is none.
    std::optional<core::Value> take(const std::string& session_id);
    // Drops the entry of `session_id`; true when there was one.
    bool drop(const std::string& session_id);
    bool contains(const std::string& session_id) const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

  private:
    using Order = std::list<std::string>;
    struct Entry {
        core::Value state;
        Order::iterator place;
    };
    mutable std::mutex mutex_;
    std::size_t capacity_;
    Order order_;  // oldest first
    std::unordered_map<std::string, Entry> entries_;
};

class MenuEvents {
  public:
    // One per connection: `palvar` is the connection's view of the server (its logger, framework
    // instance and page streamer); `paused_walkers` is the server's registry.
    MenuEvents(host::ServerObject& palvar, PausedWalkers& paused_walkers);
    MenuEvents(const MenuEvents&) = delete;
    MenuEvents& operator=(const MenuEvents&) = delete;

    // Stores `walker_state` for the session `session_id` (replacing an earlier one). An empty
    // session id (a connection that never got one) throws core::ValueError.
    void store_walker_state(const std::string& session_id, core::Value walker_state);
    host::Task<void> handle_menu_selection(host::Connection& ws, core::Value data);
    // Sends the error event; a failed send is logged, never raised.
    host::Task<void> _send_error(host::Connection& ws, std::string error_message);

    // The host's hook (page streamer): a page of `ws` stopped at the menu that ends `chunk_keys`.
    void page_stopped_at_menu(host::Connection& ws, const core::Value& chunk_keys, const core::Value& request_id);
    // The connection of `session_id` has closed: its entry goes.
    void forget_session(const std::string& session_id);
    // The page of `ws` has moved on (a page load or unload): the menu it stopped at takes no
    // choice any more; its entry goes.
    void end_menu_pause(host::Connection& ws);

    host::ServerObject& palvar;
    core::Logger* logger;
    halcor::Halcor* halcor;
    PausedWalkers& paused_walkers;

  private:
    // The choice `selected` makes in the menu of the stored `state` (the menu's page file is read
    // off the loop): Unknown when it is no option of the menu that stopped the page, or when that
    // page cannot be read.
    host::Task<halcor::menu_continuation::MenuChoice> resolve_choice(const core::Value& state,
                                                                     const core::Value& menu_key,
                                                                     const core::Value& selected);
    // The menu key and the option join the crumb trail (a failure there is a warning only).
    void append_crumbs(const core::Value& menu_key, const core::Value& selected);
    // Sends the confirmation of a taken choice; false when it could not be sent (answered with
    // the error event "Failed to resume walker execution: ...").
    host::Task<bool> confirm(host::Connection& ws, const core::Value& menu_key, const core::Value& selected);
    // Step 4 of the header comment: the page goes on as the confirmed `choice` says.
    host::Task<void> continue_page(host::Connection& ws, core::Value state,
                                   halcor::menu_continuation::MenuChoice choice, core::Value selected);
    // The connection's page generation (moved on by each page load and unload); none without a
    // page streamer.
    std::optional<std::uint64_t> page_generation() const;
    // True when a page load or unload came after the selection that arrived on `arrived_on`:
    // logged, and the selection goes no further.
    bool page_moved_on(const std::optional<std::uint64_t>& arrived_on) const;
    // The menu waits again: `state` back in the registry, the crumb trail back at its menu.
    void wait_again(host::Connection& ws, const core::Value& state);

    // The menu key of the connection's last menu pause that leaving its page ended (until the
    // next menu pause): a selection of it is a late click on a page that is gone.
    std::optional<core::Value> left_menu_;
};

}  // namespace palvar::menu_choice_events
