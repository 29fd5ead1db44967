/*
 * Builds the HTML for a navigation bar from a list of items. The bar is a nav element with theme
 * and extra classes, an optional brand link, a hamburger toggler tied to a random collapse id, and
 * a list with one entry per item. A string item becomes a link, and a mapping's first entry names
 * an item that may hold a "vSub" list of sub-items for a dropdown. All text and attribute values
 * go through HTML escaping. Path parts are percent-escaped so that a name stays a single segment.
 */
#include "bridge/navbar_markup.hpp"

#include "core/errors.hpp"
#include "core/random_id.hpp"
#include "core/text.hpp"
#include "workflow/step_markers.hpp"

namespace palvar::navbar_markup {

namespace {

using core::Value;
using vwizard::step_markers::strip_modifiers;

// `plain` marks the start of the current run of unescaped characters, and each run is copied with
// one append. For "a<b": at i=1 it appends "a" then "&lt;" and sets plain=2, and the final append
// adds "b". Single quotes pass through unchanged, so every attribute here must use double quotes.
void append_esc(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            default:
                continue;
        }
        out.append(text.substr(plain, i - plain));
        out.append(entity);
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

// Control bytes, DEL, '/' and '\\' are percent-escaped so a name cannot add or climb path levels.
// Every other byte, including spaces and non-ASCII bytes, is copied as it is.
void append_segment(std::string& out, std::string_view name) {
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            core::append_percent_escape(out, c);
        } else {
            out += ch;
        }
    }
}

const Value& require_str(const Value& v, std::string_view parameter) {
    if (!v.is_str()) core::throw_argument_type(parameter, "str", v);
    return v;
}

}  // namespace

namespace internal {

std::string _esc(std::string_view text) {
    std::string out;
    // The escaped text is never shorter than the input, so this reserve is a lower bound.
    out.reserve(text.size());
    append_esc(out, text);
    return out;
}

std::string _strip(std::string_view item) { return std::string(strip_modifiers(item)); }

std::string path_segment(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    append_segment(out, name);
    return out;
}

std::string _to_href(std::string_view item) {
    std::string out = "/";
    append_segment(out, strip_modifiers(item));
    return out;
}

// One fresh random suffix per call, taking at most nine characters of core::random_hex(5).
std::string collapse_id() { return "navbar-collapse-" + core::random_hex(5).substr(0, 9); }

// The href goes into both href and data-nav-href, escaped each time, and the label is escaped as
// link text.
std::string _simple_li(std::string_view label, std::string_view href) {
    std::string out = R"(<li class="vNav-item"><a href=")";
    append_esc(out, href);
    out += R"(" class="vNav-link" data-nav-action="navigate" data-nav-href=")";
    append_esc(out, href);
    out += R"(">)";
    append_esc(out, label);
    out += "</a></li>";
    return out;
}

std::string _render_dropdown(std::string_view parent_name, const Value& sub_items) {
    // Non-string sub-items are skipped without error, but a non-list sub_items throws.
    if (!sub_items.is_list()) core::throw_argument_type("sub_items", "list", sub_items);
    const std::string parent_href = _to_href(parent_name);
    std::string out = R"(<li class="vNav-item vDropdown">)";
    out += R"(<a href=")";
    append_esc(out, parent_href);
    out += R"(" class="vNav-link vDropdown-toggle" data-nav-action="dropdown-toggle" )"
           R"(aria-haspopup="true" aria-expanded="false">)";
    append_esc(out, strip_modifiers(parent_name));
    out += "</a>";
    out += R"(<div class="vDropdown-menu">)";
    for (const Value& sub : sub_items.as_list()) {
        if (!sub.is_str()) continue;
        const std::string& name = sub.as_str();
        // The sub-item's target keeps its modifiers; only its label drops them.
        std::string href = parent_href;
        href += '/';
        append_segment(href, name);
        out += R"(<a href=")";
        append_esc(out, href);
        out += R"(" class="vDropdown-item" data-nav-action="navigate" data-nav-href=")";
        append_esc(out, href);
        out += R"(">)";
        append_esc(out, strip_modifiers(name));
        out += "</a>";
    }
    out += "</div>";
    out += "</li>";
    return out;
}

// Anything that is neither a string nor a mapping renders as an empty string, so it drops out
// silently. A mapping uses only its first entry: an empty mapping throws ValueError and a
// non-string key throws TypeError.
std::string _render_item(const Value& item) {
    if (item.is_str()) return _simple_li(strip_modifiers(item.as_str()), _to_href(item.as_str()));
    if (!item.is_dict()) return {};
    const auto& entries = item.as_dict();
    if (entries.empty()) throw core::ValueError("a navbar item mapping needs an entry to name the item");
    const auto& [key, value] = *entries.begin();
    if (!key.is_str()) {
        throw core::TypeError("a navbar item name must be str, not " + core::type_name(key));
    }
    const std::string& name = key.as_str();
    // A value that is not a mapping, or a mapping without a truthy "vSub", yields a plain link.
    // For a name without modifiers, {"Docs": {"vSub": ["API"]}} gives a toggle to "/Docs" and a
    // link to "/Docs/API".
    const Value sub_items = value.is_dict() ? value.get("vSub", Value::list()) : Value::list();
    if (core::truthy(sub_items)) return _render_dropdown(name, sub_items);
    return _simple_li(strip_modifiers(name), _to_href(name));
}

}  // namespace internal

std::string build_nav_html(const Value& items, const Value& brand, const Value& theme, const Value& css_class) {
    // All arguments are checked before any markup is built, so a bad argument throws without
    // producing any output.
    if (!items.is_list()) core::throw_argument_type("items", "list", items);
    if (!brand.is_none() && !brand.is_str()) core::throw_argument_type("brand", "str or None", brand);
    require_str(theme, "theme");
    require_str(css_class, "css_class");

    // The same id is written to the toggler's data-nav-target and aria-controls and to the
    // collapse div, so the three always match within one bar.
    const std::string id = internal::collapse_id();
    std::string out = R"(<nav class="vNavbar vNavbar-)";
    append_esc(out, theme.as_str());
    out += ' ';
    append_esc(out, css_class.as_str());
    out += R"(" role="navigation">)";
    // A None or empty brand leaves out the brand link entirely.
    if (brand.is_str() && !brand.as_str().empty()) {
        out += R"(<a href="/" class="vNavbar-brand">)";
        append_esc(out, brand.as_str());
        out += "</a>";
    }
    out += R"(<button class="vNavbar-toggler" data-nav-action="hamburger" data-nav-target=")";
    out += id;
    out += R"(" aria-controls=")";
    out += id;
    out += R"(" aria-expanded="false" aria-label="Toggle navigation"><i class="bi bi-list" )"
           R"(style="font-size:1.5rem;"></i></button>)";
    out += R"(<div class="vNavbar-collapse" id=")";
    out += id;
    out += R"(">)";
    out += R"(<ul class="vNavbar-nav">)";
    for (const Value& item : items.as_list()) out += internal::_render_item(item);
    out += "</ul>";
    out += "</div>";
    out += "</nav>";
    return out;
}

}  // namespace palvar::navbar_markup
