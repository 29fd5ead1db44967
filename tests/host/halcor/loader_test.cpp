/*
 * Builds a Loader over a temporary app folder and checks how it turns a path such as "@.UI.page"
 * into a YAML file under that folder and gives back the parsed value. Parsed values are cached,
 * and parse_count() shows whether a call read the file again. Paths that are malformed or lead
 * outside the folder raise core::ValueError. A file that is simply missing makes handle() answer a
 * none value, while resolve() raises an error that names the file. The last test has several
 * threads share one loader and get the same cached value back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/errors.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

using testing::TempApp;

// The two files differ only in "_" versus ".", so each lookup below checks which file name the
// dotted path is turned into.
TEST(Loader, ResolvesDottedPathsInsideTheAppFolder) {
    TempApp app;
    app.write("UI/ui_main.yaml", "Root: {a: 1}\n");
    app.write("UI/ui.main.yaml", "Root: {b: 2}\n");
    app.write("UI/deep/page.yaml", "Page: {c: 3}\n");
    Loader loader(app.root());

    EXPECT_TRUE(loader.handle("@.UI.ui_main").get("Root").contains("a"));
    // "ui.main" is no folder here, so the last two names make the file name.
    EXPECT_TRUE(loader.handle("@.UI.ui.main").get("Root").contains("b"));
    // "deep" is a real folder, so its dotted name becomes a folder step before the last name
    // becomes "page.yaml".
    EXPECT_TRUE(loader.handle("@.UI.deep.page").contains("Page"));
}

TEST(Loader, CachesByPathAndModificationAndSharesTheValue) {
    TempApp app;
    app.write("UI/page.yaml", "Root: {a: 1}\n");
    Loader loader(app.root());

    const core::Value first = loader.handle("@.UI.page");
    const core::Value second = loader.handle("@.UI.page");
    // same() checks that the second call returns the value already held, and parse_count staying
    // at 1 shows the file was read once.
    EXPECT_TRUE(first.same(second));
    EXPECT_EQ(loader.parse_count(), 1u);

    app.write("UI/page.yaml", "Root: {a: 1, b: 22}\n");  // a different size, so a change even within one tick
    const core::Value third = loader.handle("@.UI.page");
    // Rewriting the file with a new size makes the cache entry stale, so the third call parses
    // again and gets a new value.
    EXPECT_FALSE(first.same(third));
    EXPECT_TRUE(third.get("Root").contains("b"));
    EXPECT_EQ(loader.parse_count(), 2u);
}

TEST(Loader, RefusesPathsThatLeaveTheAppFolderOrHoldNoName) {
    TempApp app;
    app.write("UI/page.yaml", "Root: {}\n");
    Loader loader(app.root());
    // These cover doubled or trailing dots, "@." with no name, a missing "@." prefix, slashes,
    // backslashes, percent escapes, "~", spaces, ";", a newline and the empty string; each must be
    // refused with an error rather than answered as "not loaded".
    const char* const refused[] = {
        "@..UI.page",   "@.UI..page", "@.UI./etc/passwd", "@./etc.passwd", "@.UI.page.",        "@.",
        "UI.page",      "../UI/page", "@.UI.pa ge",       "@.UI.%2e%2e",   "@.UI.\\..\\secret", "@.UI.~root",
        "@.UI.page;rm", "",           "@.UI.page\n",
    };
    for (const char* path : refused) {
        EXPECT_THROW(loader.handle(path), core::ValueError) << path;
    }
    // The explicit length 10 keeps the NUL byte inside the string, whereas a plain C string would
    // end at it and become a valid-looking name.
    EXPECT_THROW(loader.handle(std::string("@.UI.pa\0ge", 10)), core::ValueError);
    // A name 600 characters long is refused, so the loader caps how long a name may be.
    EXPECT_THROW(loader.handle("@." + std::string(600, 'a')), core::ValueError);
}

TEST(Loader, RefusesALinkThatLeadsOutOfTheAppFolder) {
    TempApp app;
    TempApp outside;
    outside.write("secret.yaml", "token: x\n");
    std::filesystem::create_directories(app.root() / "UI");
    // The link's own path is valid, so the refusal has to come from where the link points, not
    // from the text of the path.
    std::filesystem::create_symlink(outside.root() / "secret.yaml", app.root() / "UI" / "leak.yaml");
    Loader loader(app.root());
    try {
        loader.handle("@.UI.leak");
        FAIL() << "a link out of the app folder was followed";
    } catch (const core::ValueError& e) {
        EXPECT_NE(e.message().find("leaves the app folder"), std::string::npos) << e.message();
    }
}

// handle() and resolve() are told apart here: the first answers none for a missing file, and the
// second raises an error that names the relative file it looked for.
TEST(Loader, AMissingFileIsNotLoadedAndResolveNamesIt) {
    TempApp app;
    Loader loader(app.root());
    // handle answers a falsy value, so a page load can answer "Failed to load" for it.
    EXPECT_TRUE(loader.handle("@.UI.nothing").is_none());
    // A refused path is still an error, not "not loaded".
    EXPECT_THROW(loader.handle("@.UI..nothing"), core::ValueError);
    try {
        loader.resolve("@.UI.nothing");
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("UI/nothing.yaml"), std::string::npos) << e.message();
    }
}

TEST(Loader, ServesManyThreadsTheSameValue) {
    TempApp app;
    app.write("UI/page.yaml", "Root: {a: 1}\n");
    Loader loader(app.root());
    // Loading once before the threads start leaves the cache warm, so each thread's calls must
    // give back that exact value.
    const core::Value reference = loader.handle("@.UI.page");
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) same += loader.handle("@.UI.page").same(reference) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    // Four threads each make 50 calls, so 4 × 50 = 200 hits are expected; any reparse or torn read
    // drops the count.
    EXPECT_EQ(same.load(), 200);
}

}  // namespace
}  // namespace halcor
