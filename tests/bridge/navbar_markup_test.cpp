/*
 * Tests build_nav_html, which turns a list of navbar items plus brand, theme and CSS class values
 * into one nav element of HTML. Each call embeds a random collapse id three times, so expected
 * markup is compared only after without_id has replaced that id with ID. The helpers frame, li,
 * dropdown and entry rebuild the expected pieces from the same templates the output uses. items_of
 * renders one item and cuts out the list contents, so the parameterised cases compare only item
 * markup. Further tests cover item order, error types and messages for wrong parameter kinds, and
 * the internal escaping, stripping and href helpers.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/navbar_markup.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace {

using core::Value;
using palvar::navbar_markup::build_nav_html;
namespace internal = palvar::navbar_markup::internal;

// Parses JSON text into a Value, so nested item cases can be written as literals.
Value J(const std::string& text) { return core::from_json(text); }

// The fixed 16-character prefix plus nine lowercase hex digits gives the 25-character id length
// checked in TwoCallsDifferOnlyInTheCollapseId.
const std::string ID_PATTERN = "navbar-collapse-[0-9a-f]{9}";

// The markup with its collapse id replaced by "ID", after checking that the id is well formed
// and appears exactly three times.
std::string without_id(const std::string& html) {
    const std::regex id_re(ID_PATTERN);
    std::smatch first;
    // EXPECT rather than ASSERT, so a missing id records a failure and the function still runs to
    // the end.
    EXPECT_TRUE(std::regex_search(html, first, id_re)) << html;
    const std::string id = first.str();
    std::size_t count = 0;
    // Counts every occurrence of the first id by plain substring search, stepping one past each
    // hit; three hits show the same id is reused for the toggler target, aria-controls and the
    // collapse div.
    for (std::size_t at = html.find(id); at != std::string::npos; at = html.find(id, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << html;
    // The regex count also rules out a second, different id elsewhere in the markup, which the
    // substring count for the first id would not see.
    EXPECT_EQ(std::distance(std::sregex_iterator(html.begin(), html.end(), id_re), std::sregex_iterator()), 3);
    // Every match becomes ID, the placeholder frame uses in all three places.
    return std::regex_replace(html, id_re, "ID");
}

// Expected nav markup; classes follows the vNavbar- prefix, so theme and css_class come in as one
// string, e.g. "dark x" gives class "vNavbar vNavbar-dark x".
std::string frame(const std::string& classes, const std::string& brand_link, const std::string& list_items) {
    return R"(<nav class="vNavbar vNavbar-)" + classes + R"(" role="navigation">)" + brand_link +
           R"(<button class="vNavbar-toggler" data-nav-action="hamburger" data-nav-target="ID" )"
           R"(aria-controls="ID" aria-expanded="false" aria-label="Toggle navigation">)"
           R"(<i class="bi bi-list" style="font-size:1.5rem;"></i></button>)"
           R"(<div class="vNavbar-collapse" id="ID"><ul class="vNavbar-nav">)" +
           list_items + "</ul></div></nav>";
}

// Expected plain item; the same href appears both as the link target and in data-nav-href.
std::string li(const std::string& href, const std::string& label) {
    return R"(<li class="vNav-item"><a href=")" + href +
           R"(" class="vNav-link" data-nav-action="navigate" )"
           R"(data-nav-href=")" +
           href + R"(">)" + label + "</a></li>";
}

// Expected dropdown item; the toggle link carries no data-nav-href, and entries are placed inside
// the menu div as given.
std::string dropdown(const std::string& href, const std::string& label, const std::string& entries) {
    return R"(<li class="vNav-item vDropdown"><a href=")" + href +
           R"(" class="vNav-link vDropdown-toggle" data-nav-action="dropdown-toggle" aria-haspopup="true" )"
           R"(aria-expanded="false">)" +
           label + R"(</a><div class="vDropdown-menu">)" + entries + "</div></li>";
}

// Expected dropdown entry, with the href repeated in data-nav-href as in li.
std::string entry(const std::string& href, const std::string& label) {
    return R"(<a href=")" + href + R"(" class="vDropdown-item" data-nav-action="navigate" data-nav-href=")" + href +
           R"(">)" + label + "</a>";
}

// The list items rendered for one navbar item.
std::string items_of(const Value& item) {
    // Wraps the item in a one-element list and uses the default brand, theme and class.
    const std::string html = without_id(build_nav_html(Value::list({item})));
    const std::string open = R"(<ul class="vNavbar-nav">)";
    // The slice starts just past the opening list tag; rfind takes the frame's own closing tag,
    // the last one in the output.
    const auto start = html.find(open) + open.size();
    return html.substr(start, html.rfind("</ul>") - start);
}

TEST(NavbarFrame, EmptyItemsGiveTheFrameAlone) {
    // Defaults are theme light and class kivel-navbar-meta; with no brand there is no brand link.
    const std::string expected = frame("light kivel-navbar-meta", "", "");
    EXPECT_EQ(without_id(build_nav_html(Value::list())), expected);
    // An empty-text brand gives no brand link, the same as no brand at all.
    EXPECT_EQ(without_id(build_nav_html(Value::list(), Value(""))), expected);
    // Passing the defaults explicitly gives identical markup.
    EXPECT_EQ(without_id(build_nav_html(Value::list(), Value(), Value("light"), Value("kivel-navbar-meta"))), expected);
}

TEST(NavbarFrame, BrandThemeAndClass) {
    struct Case {
        Value brand, theme, css_class;
        std::string classes, brand_link;
    };
    // An empty css_class still leaves the space after the theme ("light "); theme, class and brand
    // text are all HTML-escaped, with the single quote left as it is.
    const std::vector<Case> cases = {
        {Value("Acme"), Value("dark"), Value("x"), "dark x", R"(<a href="/" class="vNavbar-brand">Acme</a>)"},
        {Value(), Value("light"), Value(""), "light ", ""},
        {Value("A & <B> \"C\" 'D'"), Value("da\"rk"), Value("a<b>&"), "da&quot;rk a&lt;b&gt;&amp;",
         R"(<a href="/" class="vNavbar-brand">A &amp; &lt;B&gt; &quot;C&quot; 'D'</a>)"},
        {Value(""), Value("dark"), Value("kivel-navbar-meta"), "dark kivel-navbar-meta", ""},
    };
    for (const auto& c : cases) {
        // Tags any failure with the case's expected class string.
        SCOPED_TRACE(c.classes);
        EXPECT_EQ(without_id(build_nav_html(Value::list(), c.brand, c.theme, c.css_class)),
                  frame(c.classes, c.brand_link, ""));
    }
}

TEST(NavbarFrame, TwoCallsDifferOnlyInTheCollapseId) {
    const Value items = J(R"(["Home", {"^Reports": {"vSub": ["~daily"]}}])");
    // Same arguments twice, so only the random id may differ between a and b.
    const std::string a = build_nav_html(items, Value("Brand"));
    const std::string b = build_nav_html(items, Value("Brand"));
    EXPECT_EQ(without_id(a), without_id(b));
    // Equal lengths show the id has a fixed width.
    EXPECT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);  // 9 random hex digits; a chance match is negligible
    EXPECT_EQ(internal::collapse_id().size(), 25u);
    EXPECT_TRUE(std::regex_match(internal::collapse_id(), std::regex(ID_PATTERN)));
}

struct ItemCase {
    std::string name;
    Value item;
    std::string expected;
};

class NavbarItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(NavbarItems, RenderAsExpected) {
    const ItemCase& c = GetParam();
    EXPECT_EQ(items_of(c.item), c.expected);
}

// Leading $, ^ and ~ are stripped from text and href, trailing ones kept; empty text gives href
// "/". Dict items use only their first key, and only a non-empty list under vSub makes a dropdown.
// Non-text sub-items are dropped, and items that are neither text nor dict render nothing. Slash,
// backslash and tab are percent-encoded in the href, so each link stays a path under the site
// root. The last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Markup, NavbarItems,
    ::testing::Values(
        ItemCase{"plain_word", Value("Home"), li("/Home", "Home")},
        ItemCase{"modifier_run", Value("$^~$Home"), li("/Home", "Home")},
        ItemCase{"single_modifier", Value("^Home"), li("/Home", "Home")},
        ItemCase{"trailing_modifier_stays", Value("~Home$"), li("/Home$", "Home$")},
        ItemCase{"empty_text", Value(""), li("/", "")}, ItemCase{"only_modifiers", Value("$$~"), li("/", "")},
        ItemCase{"escaped_text", Value("A&B <c> \"q\" 'x'"),
                 li("/A&amp;B &lt;c&gt; &quot;q&quot; 'x'", "A&amp;B &lt;c&gt; &quot;q&quot; 'x'")},
        ItemCase{"attribute_breakout", Value("x\" onmouseover=\"alert(1)"),
                 li("/x&quot; onmouseover=&quot;alert(1)", "x&quot; onmouseover=&quot;alert(1)")},
        ItemCase{"first_entry_only", J(R"({"Home": null, "Other": {"vSub": ["a"]}})"), li("/Home", "Home")},
        ItemCase{"value_text", J(R"({"~Docs": "ignored"})"), li("/Docs", "Docs")},
        ItemCase{"value_list", J(R"({"Docs": ["a", "b"]})"), li("/Docs", "Docs")},
        ItemCase{"value_none", J(R"({"Docs": null})"), li("/Docs", "Docs")},
        ItemCase{"value_without_vsub", J(R"({"Docs": {"vRBAC": {"roles": ["admin"]}}})"), li("/Docs", "Docs")},
        ItemCase{"empty_vsub_list", J(R"({"Docs": {"vSub": []}})"), li("/Docs", "Docs")},
        ItemCase{"vsub_none", J(R"({"Docs": {"vSub": null}})"), li("/Docs", "Docs")},
        ItemCase{"vsub_false", J(R"({"Docs": {"vSub": false}})"), li("/Docs", "Docs")},
        ItemCase{"vsub_zero", J(R"({"Docs": {"vSub": 0}})"), li("/Docs", "Docs")},
        ItemCase{"vsub_empty_text", J(R"({"Docs": {"vSub": ""}})"), li("/Docs", "Docs")},
        ItemCase{"vsub_empty_dict", J(R"({"Docs": {"vSub": {}}})"), li("/Docs", "Docs")},
        ItemCase{"dropdown", J(R"({"Tools": {"vSub": ["Search", "Export"], "vRBAC": {}}})"),
                 dropdown("/Tools", "Tools", entry("/Tools/Search", "Search") + entry("/Tools/Export", "Export"))},
        ItemCase{
            "dropdown_modifiers", J(R"({"^Reports": {"vSub": ["~daily", "$^weekly"]}})"),
            dropdown("/Reports", "Reports", entry("/Reports/~daily", "daily") + entry("/Reports/$^weekly", "weekly"))},
        ItemCase{"dropdown_mixed_kinds", J(R"({"Tools": {"vSub": [1, "A", null, 2.5, ["x"], "B"]}})"),
                 dropdown("/Tools", "Tools", entry("/Tools/A", "A") + entry("/Tools/B", "B"))},
        ItemCase{"dropdown_without_text", J(R"({"Tools": {"vSub": [1, 2]}})"), dropdown("/Tools", "Tools", "")},
        ItemCase{"dropdown_escaped", J(R"({"a&b": {"vSub": ["<x>"]}})"),
                 dropdown("/a&amp;b", "a&amp;b", entry("/a&amp;b/&lt;x&gt;", "&lt;x&gt;"))},
        ItemCase{"number_skipped", Value(5), ""}, ItemCase{"none_skipped", Value(), ""},
        ItemCase{"list_skipped", J(R"(["Home"])"), ""}, ItemCase{"bool_skipped", Value(true), ""},
        // Link targets stay paths on this site.
        ItemCase{"no_protocol_relative", Value("/evil.example"), li("/%2Fevil.example", "/evil.example")},
        ItemCase{"no_protocol_relative_after_modifiers", Value("$//evil.example"),
                 li("/%2F%2Fevil.example", "//evil.example")},
        ItemCase{"no_backslash_host", Value("\\evil.example"), li("/%5Cevil.example", "\\evil.example")},
        ItemCase{"no_stripped_controls", Value("\t/evil.example"), li("/%09%2Fevil.example", "\t/evil.example")},
        ItemCase{"scheme_stays_a_path", Value("javascript:alert(1)"),
                 li("/javascript:alert(1)", "javascript:alert(1)")},
        ItemCase{"sub_item_segment", J(R"({"P": {"vSub": ["/x", "a\\b"]}})"),
                 dropdown("/P", "P", entry("/P/%2Fx", "/x") + entry("/P/a%5Cb", "a\\b"))},
        ItemCase{"dropdown_parent_protocol_relative", J(R"({"//evil": {"vSub": ["x"]}})"),
                 dropdown("/%2F%2Fevil", "//evil", entry("/%2F%2Fevil/x", "x"))}),
    [](const auto& test_case) { return test_case.param.name; });

// The number and null entries are skipped without disturbing the order of the others.
TEST(NavbarItems, ItemsKeepTheirOrder) {
    const Value items = J(R"(["A", 3, {"B": {"vSub": ["c"]}}, null, "~D"])");
    const std::string expected = li("/A", "A") + dropdown("/B", "B", entry("/B/c", "c")) + li("/D", "D");
    EXPECT_EQ(without_id(build_nav_html(items, Value("Brand"), Value("dark"), Value("nav-x"))),
              frame("dark nav-x", R"(<a href="/" class="vNavbar-brand">Brand</a>)", expected));
}

// Each case gives one parameter a wrong kind. The TypeError message must start with that
// parameter's name and " must be". A tuple is refused for items, and None is refused for theme and
// css_class though brand accepts it.
TEST(NavbarErrors, WrongParameterKindsNameTheParameter) {
    struct Case {
        Value items, brand, theme, css_class;
        std::string parameter;
    };
    const Value ok = Value::list();
    const std::vector<Case> cases = {
        {Value(), Value(), Value("light"), Value("c"), "items"},
        {Value("Home"), Value(), Value("light"), Value("c"), "items"},
        {Value::tuple(), Value(), Value("light"), Value("c"), "items"},
        {ok, Value(3), Value("light"), Value("c"), "brand"},
        {ok, Value::list(), Value("light"), Value("c"), "brand"},
        {ok, Value(), Value(), Value("c"), "theme"},
        {ok, Value(), Value(1), Value("c"), "theme"},
        {ok, Value(), Value("light"), Value(), "css_class"},
        {ok, Value(), Value("light"), Value::list(), "css_class"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        try {
            (void)build_nav_html(c.items, c.brand, c.theme, c.css_class);
            ADD_FAILURE() << "accepted a wrong " << c.parameter;
        } catch (const core::TypeError& e) {
            // rfind from position 0 matches only at the start, so this checks for a prefix.
            EXPECT_EQ(e.message().rfind(c.parameter + " must be", 0), 0u) << e.message();
        }
    }
}

// A single bad item fails the whole call instead of being skipped: an empty dict raises ValueError
// and a dict with a non-text key raises TypeError.
TEST(NavbarErrors, MalformedItemsFailTheWholeCall) {
    EXPECT_THROW((void)build_nav_html(Value::list({Value("ok"), Value::dict()})), core::ValueError);
    EXPECT_THROW((void)build_nav_html(Value::list({Value::dict({{1, "x"}})})), core::TypeError);
    // Truthy vSub values that are not lists must raise TypeError starting "sub_items must be
    // list", while falsy ones were shown above to give a plain link.
    const std::vector<std::string> bad_vsubs = {R"("text")", R"({"a": 1})", "1", "true", "2.5"};
    for (const auto& sub : bad_vsubs) {
        SCOPED_TRACE(sub);
        const Value items = J(R"([{"Docs": {"vSub": )" + sub + "}}]");
        try {
            (void)build_nav_html(items);
            ADD_FAILURE() << "accepted vSub " << sub;
        } catch (const core::TypeError& e) {
            EXPECT_EQ(e.message().rfind("sub_items must be list", 0), 0u) << e.message();
        }
    }
}

TEST(NavbarHelpers, EscapeStripAndHref) {
    // _esc escapes &, <, > and the double quote but not the single quote, and escaping twice
    // escapes the ampersand again.
    EXPECT_EQ(internal::_esc(R"(&<>"')"), "&amp;&lt;&gt;&quot;'");
    EXPECT_EQ(internal::_esc("&amp;"), "&amp;amp;");
    EXPECT_EQ(internal::_esc(""), "");
    // _strip removes only the leading run of modifier characters, keeping later ones.
    EXPECT_EQ(internal::_strip("^~$a$^b"), "a$^b");
    EXPECT_EQ(internal::_strip("plain"), "plain");
    EXPECT_EQ(internal::_to_href("~~x"), "/x");
    // _to_href percent-encodes the slash and DEL but leaves UTF-8 bytes and spaces as they are.
    EXPECT_EQ(internal::_to_href("a/b\x7f"), "/a%2Fb%7F");
    EXPECT_EQ(internal::_to_href("caf\xc3\xa9 menu"), "/caf\xc3\xa9 menu");
    EXPECT_EQ(internal::_simple_li("L", "/h"), li("/h", "L"));
    // The parent loses its modifier in both href and label; the sub-item keeps it in its path but
    // not in its label.
    EXPECT_EQ(internal::_render_dropdown("^P", J(R"(["~s"])")), dropdown("/P", "P", entry("/P/~s", "s")));
    // A text sub_items value raises TypeError here too.
    EXPECT_THROW((void)internal::_render_dropdown("P", Value("s")), core::TypeError);
}

}  // namespace
