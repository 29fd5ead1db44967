// The keys of a page file that nothing reads, reported when the file is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/yaml.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/page_check.hpp"
#include "host/halcor/temp_app.hpp"

namespace {

using halcor::page_key_problems;

// The result keeps the order in which problems are found, and the tests compare whole vectors, so
// both order and count matter.
std::vector<std::string> problems_of(const std::string& yaml) { return page_key_problems(core::from_yaml(yaml)); }

// name becomes the test's own name through the lambda at the end of the instantiation; yaml is the
// page text and expected the exact messages.
struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> expected;
};

class PageCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(PageCheckCases, ReportsEachUnknownKeyWithBlockAndStep) {
    EXPECT_EQ(problems_of(GetParam().yaml), GetParam().expected);
}

// Each message names the block and step, calls the key ignored (or says the step fails, for an
// unknown step word) and suggests the nearest known key where there is one. "clean_page" gathers
// keys that must pass: underscore-led keys, vRBAC, "*" menus, typed steps, plain text and vLink.
INSTANTIATE_TEST_SUITE_P(
    Keys, PageCheckCases,
    ::testing::Values(
        Case{"colour_beside_vtext",
             "Root:\n  Hello:\n    vText: Hi\n    colour: red\n",
             {"block Root, step Hello: unknown key 'colour' (ignored; a step's keys are step words such as vText, "
              "and if)"}},
        Case{"misspelt_condition",
             "Root:\n  Hello:\n    vText: Hi\n    iff: vHat.Ask\n",
             {"block Root, step Hello: unknown key 'iff' (ignored; did you mean 'if'?)"}},
        Case{"word_in_the_wrong_case",
             "Root:\n  Hello:\n    vtext: Hi\n",
             {"block Root, step Hello: unknown key 'vtext' (ignored; did you mean 'vText'?)"}},
        Case{"bare_text_key",
             "Root:\n  Hello:\n    text: Hi\n",
             {"block Root, step Hello: unknown key 'text' (ignored; did you mean 'vText'?)"}},
        Case{"misspelt_dialog_keys",
             "Root:\n  Ask:\n    vDialog:\n      titel: Order\n      fields:\n        - {name: a, requierd: true}\n",
             {"block Root, step Ask: unknown key 'titel' in vDialog (ignored; did you mean 'title'?)",
              "block Root, step Ask: unknown key 'requierd' in field 'a' of vDialog (ignored; did you mean "
              "'required'?)"}},
        Case{"misspelt_fields",
             "Root:\n  Ask:\n    vDialog:\n      fileds: [{name: a}]\n",
             {"block Root, step Ask: unknown key 'fileds' in vDialog (ignored; did you mean 'fields'?)"}},
        Case{"display_word_fields",
             "Root:\n  vText: {content: Hi, colour: red}\n",
             {"block Root, step vText: unknown key 'colour' in vText (ignored; did you mean 'color'?)"}},
        Case{"nested_workflow_steps",
             "Root:\n  Inside:\n    vWizard:\n      Look:\n        vTxet: x\n        iff: y\n",
             {"block Root, step Inside > Look: unknown step word 'vTxet' (the step fails when it runs; did you "
              "mean 'vText'?)",
              "block Root, step Inside > Look: unknown key 'iff' (ignored; did you mean 'if'?)"}},
        Case{
            "clean_page",
            "Root:\n  _data: {notes: {model: notes}}\n  vRBAC: {require_auth: true}\n  _note: shown in the browser\n"
            "  Menu*: {title: Pick, options: [A, B]}\n  Flat: {type: vFunc, function: now}\n  Press: {type: vDisplay, "
            "event: button, action: x}\n"
            "  Who: {vDisplay: {event: vInput, name: who}}\n"
            "  Item: {label: Go, action: A}\n  Hello:\n    vText: Hi\n    if: vHat.x\n    vRBAC: {require_auth: true}\n"
            "  Ask:\n    vDialog:\n      title: T\n      fields: [{name: a, label: A, type: int, default: 1}]\n"
            "  One: {vDialog: {prompt: \"Name?\", required: true}}\n  Plain: A text\n  Go: {vLink: Other}\n",
            {}}),
    [](const ::testing::TestParamInfo<Case>& test_case) { return std::string(test_case.param.name); });

// The pages shipped with the project hold no key that nothing reads, but for the guide's example
// of a misspelt step word.
TEST(PageCheck, TheDemoAndTheGuideExamplesAreClean) {
    // The project's source folder comes from the PALVAR_SOURCE_DIR environment variable.
    const std::filesystem::path source = std::getenv("PALVAR_SOURCE_DIR");
    std::vector<std::string> found;
    // Each entry directly inside the two UI folders is loaded and checked, and each problem is
    // prefixed with its file's name so the expected list can name steps.yaml.
    for (const char* folder : {"examples/demo/UI", "docs/examples/UI"}) {
        for (const auto& entry : std::filesystem::directory_iterator(source / folder)) {
            for (const auto& problem : page_key_problems(core::load_yaml_file(entry.path().string()))) {
                found.push_back(entry.path().filename().string() + ": " + problem);
            }
        }
    }
    // Only the guide's deliberate misspelt step word may be reported.
    EXPECT_EQ(found, std::vector<std::string>{"steps.yaml: block Mistake, step Odd: unknown step word 'vTxet' (the "
                                              "step fails when it runs; did you mean 'vText'?)"});
}

// The loader reports a page file's problems once per parse, naming the file; schema files are
// not page files.
TEST(PageCheck, TheLoaderReportsOncePerParseWithTheFile) {
    halcor::testing::TempApp app;
    app.write("app.yaml", "name: t\n");
    app.write("UI/ui.main.yaml", "Root:\n  Hello:\n    vText: Hi\n    iff: x\n");
    app.write("schemas/notes.yaml", "notes:\n  id: {type: int, primary_key: true}\n");
    core::RecordingLogger log;
    // The loader is given a RecordingLogger so the warnings it writes can be read back.
    halcor::Loader loader(app.root(), &log);
    loader.handle("@.UI.ui.main");
    // The second handle() is served from the cache with no new parse, so the warning must appear
    // only once.
    loader.handle("@.UI.ui.main");
    // This file is loaded through the same loader but is not page-checked, since it is under
    // schemas.
    loader.handle("@.schemas.notes");
    // A warning reads "[Page check] ", the file's path relative to the app folder, ", " and then
    // the problem text.
    EXPECT_EQ(log.texts(core::LogLevel::Warning),
              std::vector<std::string>{"[Page check] UI/ui.main.yaml, block Root, step Hello: unknown key 'iff' "
                                       "(ignored; did you mean 'if'?)"});
    EXPECT_FALSE(halcor::is_page_file_path("@.schemas.notes"));
    // A schema file in another folder (a model may name one) is no page either.
    EXPECT_TRUE(page_key_problems(core::from_yaml("notes:\n  id: {type: int, primary_key: true}\n")).empty());
    // Any name under "@.UI." counts as a page path, even for a file that does not exist.
    EXPECT_TRUE(halcor::is_page_file_path("@.UI.garden"));
}

}  // namespace
