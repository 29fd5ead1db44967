/*
 * Tests the "&name(args)" call text and the service that runs it. parse_invocation accepts literal
 * arguments only, can look up a bare word or one subscript in a context, and throws SyntaxError on
 * anything else. mapped_invocation and invocation_text turn a mapping into a call and the call
 * into text that parses back to it. FunctionService runs registered functions and built-ins by
 * their exact name. In bridge mode with users_own_pages, the user lookups depend on who is signed
 * in and what they may see.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

// Traced: a bare word found in the context takes its value, so user gives 'ann', and an unknown
// word stays as its own text. Strings take either quote with backslash escapes, numbers may carry
// a sign, and True, False and None are constants. A subscript takes a non-negative integer on a
// list or a quoted key on a mapping. Out of range, or on a string, the result is None, and an
// unknown word keeps the whole text 'other[2]'.
TEST(InvocationParser, AcceptsLiteralArguments) {
    const core::Value context = core::Value::dict(
        {{"user", "ann"}, {"vHat", core::Value::list({"first", 2})}, {"rows", core::Value::dict({{"b", "B"}})}});
    struct Case {
        const char* text;
        const char* name;
        const char* args;  // repr of the argument list
    };
    const Case cases[] = {
        {"&now()", "now", "[]"},
        {"  &echo( 'a' )  ", "echo", "['a']"},
        {"&name(arg, 'text', 3)", "name", "['arg', 'text', 3]"},
        {"&f(user)", "f", "['ann']"},
        {"&f(\"it's\", 'say \\\"hi\\\"', -2.5, +4, True, False, None)", "f",
         "[\"it's\", 'say \"hi\"', -2.5, 4, True, False, None]"},
        {"&f('a,b', 'c)d')", "f", "['a,b', 'c)d']"},
        {"&f('line\\nbreak')", "f", "['line\\nbreak']"},
        // Dotted plugin names, and one subscript on a word of the context (or the word as written).
        {"&input_group_demo.show_search_result(vHat[0])", "input_group_demo.show_search_result", "['first']"},
        {"&m.f(vHat[1], vHat[5], rows['b'], user[0], other[2])", "m.f", "[2, None, 'B', None, 'other[2]']"},
    };
    for (const auto& c : cases) {
        const Invocation inv = parse_invocation(c.text, context);
        EXPECT_EQ(inv.name, c.name) << c.text;
        EXPECT_EQ(core::repr(core::Value::list(inv.args)), c.args) << c.text;
    }
}

// Each text must throw SyntaxError: a missing & or missing parentheses, a name that starts with a
// digit or has an empty dotted part, or text after the call. So must nested calls, attributes,
// chained or non-literal subscripts, operators, bad escapes, empty or trailing commas, an integer
// too large to read, and brackets, braces or shell syntax.
TEST(InvocationParser, RefusesEverythingThatIsNotALiteral) {
    const char* const hostile[] = {
        "",
        "now()",
        "&",
        "&()",
        "&1abc()",
        "&now",
        "&now(",
        "&now())",
        "&now() ; rm -rf /",
        "&f(__import__('os'))",
        "&f(g())",
        "&f(a.b)",
        "&f(a[0][1])",
        "&f(a[b])",
        "&f(a[-1])",
        "&f(a[1.5])",
        "&f(a[0].x)",
        "&f(a[0]())",
        "&f(a[0)",
        "&.f()",
        "&f.()",
        "&f..g()",
        "&f(1 + 2)",
        "&f('unterminated)",
        "&f('bad \\x escape')",
        "&f(,)",
        "&f(1,)",
        "&f(1 2)",
        "&f(--1)",
        "&f(1.2.3)",
        "&f(99999999999999999999999)",
        "&f(`id`)",
        "&f($(id))",
        "&f({'a': 1})",
        "&f([1])",
        "&f(lambda: 0)",
    };
    for (const char* text : hostile) {
        EXPECT_THROW(parse_invocation(text), core::SyntaxError) << text;
    }
    // Built piece by piece because a NUL inside a string literal would end it early.
    std::string with_nul = "&f('a";
    with_nul += '\0';
    with_nul += "b') x";
    EXPECT_THROW(parse_invocation(with_nul), core::SyntaxError);
    std::string many = "&f(";
    for (int i = 0; i < 40; ++i) many += (i ? ",1" : "1");
    // Forty arguments is past the parser's count limit, since the writer below refuses even 33. A
    // 5000-character string is past its length limit.
    EXPECT_THROW(parse_invocation(many + ")"), core::SyntaxError);
    EXPECT_THROW(parse_invocation("&f('" + std::string(5000, 'a') + "')"), core::SyntaxError);
}

// A function step written as a mapping is written as the invocation text of the same call where
// the grammar can write it: the text reads back as that call.
TEST(InvocationParser, AMappedCallIsWrittenAsTheTextOfTheSameCall) {
    struct Case {
        const char* mapping;  // JSON
        const char* text;     // "" where the grammar cannot write it
    };
    // args may be a list or a single value, and name serves as function. 1e-3 is written 0.001,
    // true True and null None, and a single-quoted string escapes its quote and backslash. Nested
    // lists, mappings, 1e300 and a name with a space get no text.
    const Case cases[] = {
        {R"({"function": "echo", "args": ["hello", 3]})", "&echo('hello', 3)"},
        {R"({"name": "now"})", "&now()"},
        {R"({"function": "m.f", "args": "one"})", "&m.f('one')"},
        {R"({"function": "f", "args": [-2.5, 1e-3, true, false, null, -7]})", "&f(-2.5, 0.001, True, False, None, -7)"},
        {R"({"function": "f", "args": ["it's \\ \"q\"\nend"]})", "&f('it\\'s \\\\ \"q\"\nend')"},
        {R"({"function": "f", "args": [[1]]})", ""},
        {R"({"function": "f", "args": [{"a": 1}]})", ""},
        {R"({"function": "f", "args": [1e300]})", ""},
        {R"({"function": "not a name"})", ""},
    };
    // Each text that can be written must parse back to the same name and arguments. Where there is
    // no text the round trip is skipped.
    for (const Case& c : cases) {
        const Invocation call = mapped_invocation(core::from_json(c.mapping));
        const std::optional<std::string> text = invocation_text(call);
        EXPECT_EQ(text.value_or(""), c.text) << c.mapping;
        if (!text) continue;
        const Invocation read = parse_invocation(*text);
        EXPECT_EQ(read.name, call.name) << *text;
        EXPECT_TRUE(core::equals(core::Value::list(read.args), core::Value::list(call.args))) << *text;
    }
    // A mapping with neither function nor name throws ValueError.
    EXPECT_THROW(mapped_invocation(core::from_json(R"({"args": [1]})")), core::ValueError);
    // Past the grammar's limits: more arguments, or a longer text, than it reads.
    EXPECT_FALSE(invocation_text(Invocation{"f", core::List(33, core::Value(1))}));
    EXPECT_FALSE(invocation_text(Invocation{"f", {core::Value(std::string(5000, 'a'))}}));
}

// The users in app.yaml back the built-ins: fetch_user_id gives a known user's id and
// fetch_user_details that user's entry. An unknown name gets the same made-up id on every call,
// with details holding a text email. now returns a 19-character text.
TEST(FunctionService, RunsRegisteredFunctionsAndTheBuiltIns) {
    testing::TempApp app;
    app.write("app.yaml", "users:\n  ada: {id: 1, email: ada@example.org}\n");
    testing::ScriptedHalcor h(app.root());
    FunctionService& fns = h->vfunc;

    EXPECT_TRUE(core::equals(fns.execute_plugin("&fetch_user_id('ada')"), core::Value(1)));
    const core::Value details = fns.execute_plugin("&fetch_user_details(1)");
    EXPECT_EQ(core::str(details.get("email")), "ada@example.org");
    // Unknown users get a stable made-up id and an address of their own.
    const core::Value id = fns.call("fetch_user_id", {core::Value("zed")});
    EXPECT_TRUE(core::equals(id, fns.call("fetch_user_id", {core::Value("zed")})));
    EXPECT_TRUE(fns.call("fetch_user_details", {id}).get("email").is_str());
    EXPECT_EQ(core::str(fns.execute_plugin("&echo('hi')")), "hi");
    EXPECT_EQ(core::str(fns.handle("now")).size(), 19u);

    // A registered function is called with the argument list and the instance, and its return
    // value is the call's result.
    fns.register_function("twice",
                          [](const core::List& args, Halcor&) { return core::Value(args.at(0).as_int() * 2); });
    EXPECT_TRUE(core::equals(fns.execute_plugin("&twice(21)"), core::Value(42)));
    // Calling an unregistered name throws NameError, and so does handle given text that is no
    // name. register_function throws ValueError for a name with a space or an empty dotted part.
    EXPECT_THROW(fns.execute_plugin("&missing()"), core::NameError);
    // A dotted name is a name, never an attribute path: only a function registered under it runs.
    EXPECT_THROW(fns.execute_plugin("&os.system('ls')"), core::NameError);
    fns.register_function("demo.show", [](const core::List& args, Halcor&) { return args.at(0); });
    // The context given to resolve_plugin_invocation reaches the parser, so vHat['q'] reads laptop
    // from it.
    EXPECT_EQ(core::str(h->vparser.resolve_plugin_invocation(
                  "&demo.show(vHat['q'])", core::Value::dict({{"vHat", core::Value::dict({{"q", "laptop"}})}}))),
              "laptop");
    EXPECT_THROW(fns.register_function("demo.", nullptr), core::ValueError);
    EXPECT_THROW(fns.handle("rm -rf /"), core::NameError);
    EXPECT_THROW(fns.register_function("bad name", nullptr), core::ValueError);

    // The parser service answers other values unchanged and runs "&" texts.
    EXPECT_EQ(core::str(h->vparser.resolve_plugin_invocation("plain text")), "plain text");
    EXPECT_TRUE(core::equals(h->vparser.resolve_plugin_invocation(" &twice(2)"), core::Value(4)));
    EXPECT_TRUE(core::equals(h->vparser.resolve_plugin_invocation(core::Value(5)), core::Value(5)));
}

// With users_own_pages off, fetch_user_details reads any entry, even when signed out. With it on,
// signed-in users read their own entry by name or id. Other users' entries need a '*' permission
// from a role or a users.view permission of their own. Every other case throws RuntimeError,
// including a name that is no user and being signed out.
TEST(FunctionService, AUsersOwnPagesReadOnlyTheUserEntriesThatUserMaySee) {
    testing::TempApp app;
    app.write("app.yaml",
              "users:\n  ada: {id: 1, email: ada@example.org, roles: [admin]}\n"
              "  bob: {id: 2, email: bob@example.org, roles: [member]}\n"
              "  cy: {id: 3, email: cy@example.org, roles: [member], permissions: [users.view]}\n"
              "roles:\n  admin: {permissions: ['*']}\n  member: {permissions: [reports.view]}\n");
    struct Case {
        const char* name;
        bool users_own_pages;
        const char* caller;  // "" : signed out
        const char* call;
        const char* email;  // "" : refused
    };
    const Case cases[] = {
        {"the app's own page reads anyone", false, "bob", "&fetch_user_details('ada')", "ada@example.org"},
        {"the app's own page, signed out", false, "", "&fetch_user_details(1)", "ada@example.org"},
        {"one's own entry by name", true, "bob", "&fetch_user_details('bob')", "bob@example.org"},
        {"one's own entry by id", true, "bob", "&fetch_user_details(2)", "bob@example.org"},
        {"another user's", true, "bob", "&fetch_user_details('ada')", ""},
        {"another user's by id", true, "bob", "&fetch_user_details(1)", ""},
        {"a name that is no user", true, "bob", "&fetch_user_details('zed')", ""},
        {"signed out", true, "", "&fetch_user_details('bob')", ""},
        {"an admin's role grants it", true, "ada", "&fetch_user_details('bob')", "bob@example.org"},
        {"so does a permission of one's own", true, "cy", "&fetch_user_details('ada')", "ada@example.org"},
    };
    for (const Case& c : cases) {
        HalcorOptions options;
        options.app_dir = app.root();
        options.bridge = true;
        options.users_own_pages = c.users_own_pages;
        Halcor h(std::move(options));
        // An empty caller leaves vAuth unset. Otherwise vAuth carries the caller's name and the
        // roles listed for that user in app.yaml.
        if (*c.caller != '\0') {
            const core::Value roles = h.config().app().get("users").get(c.caller).get("roles");
            h.session().set("vAuth",
                            core::Value::dict({{"authenticated", true}, {"username", c.caller}, {"roles", roles}}));
        }
        if (*c.email == '\0') {
            EXPECT_THROW(h.vfunc.execute_plugin(c.call), core::RuntimeError) << c.name;
            continue;
        }
        EXPECT_EQ(core::str(h.vfunc.execute_plugin(c.call).get("email")), c.email) << c.name;
    }
    // The id alone follows the same rule.
    HalcorOptions options;
    options.app_dir = app.root();
    options.bridge = true;
    options.users_own_pages = true;
    Halcor h(std::move(options));
    h.session().set(
        "vAuth",
        core::Value::dict({{"authenticated", true}, {"username", "bob"}, {"roles", core::Value::list({"member"})}}));
    // fetch_user_id follows the same limit: bob gets his own id 2 but is refused ada's.
    EXPECT_TRUE(core::equals(h.vfunc.execute_plugin("&fetch_user_id('bob')"), core::Value(2)));
    EXPECT_THROW(h.vfunc.execute_plugin("&fetch_user_id('ada')"), core::RuntimeError);
}

}  // namespace
}  // namespace halcor
