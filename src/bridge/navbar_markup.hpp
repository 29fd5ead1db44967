#pragma once
// Server-side markup of the meta navigation bar. The browser injects the returned HTML as the
// inner HTML of its container; a delegator there acts on the `data-nav-*` attributes.
//
// Every text that reaches the HTML is escaped, and every link target is a path on this site:
// names are percent-encoded as single path segments where they hold "/", "\" or control
// characters, so a target can never turn into a protocol-relative ("//host") or scheme link.

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace palvar::navbar_markup {

// The bar's HTML.
// - items: list of navbar items. A text is a link; a dict's first entry names a link, or a
//   dropdown when its value is a dict with a non-empty "vSub" list of sub-item names; items of
//   other kinds are skipped.
// - brand: text or none; a brand link is rendered for non-empty text only.
// - theme: text ("light" or "dark"), part of the bar's class name.
// - css_class: text, an extra class of the bar.
// An argument of another kind fails with core::TypeError naming the parameter.
std::string build_nav_html(const core::Value& items, const core::Value& brand = core::Value(),
                           const core::Value& theme = core::Value("light"),
                           const core::Value& css_class = core::Value("kivel-navbar-meta"));

namespace internal {

// "navbar-collapse-" and 9 hex digits of a fresh random UUID.
std::string collapse_id();
// The markup of one navbar item (empty for a skipped item).
std::string _render_item(const core::Value& item);
// The markup of one dropdown; `sub_items` must be a list (core::TypeError naming sub_items).
std::string _render_dropdown(std::string_view parent_name, const core::Value& sub_items);
// One link list element.
std::string _simple_li(std::string_view label, std::string_view href);
// The name without its leading run of navigation modifiers ("$", "^", "~").
std::string _strip(std::string_view item);
// "/" and the stripped name as one path segment.
std::string _to_href(std::string_view item);
// A name as one path segment: "/", "\", ASCII controls and DEL percent-encoded, the rest as is.
std::string path_segment(std::string_view name);
// "&", "<", ">" and the double quote as entities; the single quote stays (attributes use "...").
std::string _esc(std::string_view text);

}  // namespace internal

}  // namespace palvar::navbar_markup
