#pragma once
// rendered_buttons: the plugin actions of the buttons that the page streamer rendered to one
// connection, and the page inputs those buttons collect.
//
// A button with a plugin action ({"e": "btn"} or {"event": "button"}, its "action" (else its
// "vFunc") a text beginning with "&") sends that action text back when it is pressed, with the
// values of the page's inputs. The browser names the action, so the server runs it only when this
// connection was shown exactly that action: the page streamer records every such action of every
// chunk it sends (register_rendered_buttons), and the button handler asks
// button_action_rendered() before it runs anything.
//
// With the actions, the page's inputs that a button collects (read_string, read_password,
// read_bool, selection and vInput events without a request id, in page order) are recorded as
// secret or not, so that a log line can mask a collected value whose field is a password.
//
// Both lists live in the connection's framework session, like the function calls it was offered:
// capped (the oldest goes first), dropped when the page is unloaded, and gone with the instance
// when the connection closes. Every access holds the instance's lock for that access only.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace halcor {
class Halcor;
}

namespace palvar::rendered_buttons {

// Session keys: action text -> true; and the page inputs' secrecy, a list of bools in page order.
inline constexpr std::string_view BUTTON_ACTION_REGISTRY_KEY = "_button_action_registry";
inline constexpr std::string_view PAGE_INPUTS_KEY = "_button_page_inputs";
// The most button actions, and page inputs, one connection keeps.
inline constexpr std::size_t MAX_BUTTON_ACTIONS = 256;
inline constexpr std::size_t MAX_PAGE_INPUTS = 256;

// Records the button actions and page inputs of one chunk's data as sent to the browser (any
// depth; plain and wire forms). An action is recorded as the browser sends it: without the
// blanks around it.
void register_rendered_buttons(halcor::Halcor& halcor, const core::Value& chunk_data);

// True when `action` is, exactly, an action rendered to this connection since its last unload.
bool button_action_rendered(halcor::Halcor& halcor, std::string_view action);

// Whether each recorded page input, by position, is a password field.
std::vector<bool> secret_page_inputs(halcor::Halcor& halcor);

// Forgets both lists (the page was left).
void drop_rendered_buttons(halcor::Halcor& halcor);

}  // namespace palvar::rendered_buttons
