// The terminal's fixed rules: the code fence, the mode a setting selects, the error texts.

#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "host/sandbox/terminal_policy.hpp"

namespace palvar::sandbox {
namespace {

// One row of the fence table: the raw message content, the language word and the code that
// parse_code_fence must return, and whether the fence must be reported as unclosed (false unless
// the row says true).
struct FenceCase {
    const char* name;
    std::string content;
    std::string language;
    std::string code;
    bool unclosed = false;
};

TEST(TerminalPolicy, CodeFences) {
    // The rows show that a block is recognised only when three backticks begin the content at its
    // very first character and the word follows them at once. The closing run must end the
    // content, with only trailing blanks after it. Otherwise the language is "text" and the
    // content comes back byte for byte. The word is lower-cased and the code trimmed. Backticks
    // beyond the closing three stay in the code, as the four- and five-backtick rows show.
    const FenceCase cases[] = {
        {"python block", "```python\nprint(1)\n```", "python", "print(1)"},
        {"upper-case word", "```PYTHON\nprint(1)\n```", "python", "print(1)"},
        {"bash block", "```bash\necho hi\n```", "bash", "echo hi"},
        {"no fence", "print(1)", "text", "print(1)"},
        {"no fence keeps blanks", "  print(1)\n", "text", "  print(1)\n"},
        {"fence without a word", "```\nprint(1)\n```", "text", "print(1)"},
        {"blank between backticks and word", "``` python\nprint(1)\n```", "text", "python\nprint(1)"},
        {"text before the fence", " ```python\nprint(1)\n```", "text", " ```python\nprint(1)\n```"},
        {"no closing run", "```python\nprint(1)\n", "text", "```python\nprint(1)\n", true},
        {"only the opening backticks", "```", "text", "```", true},
        {"text after the closing run", "```python\nprint(1)```x", "text", "```python\nprint(1)```x"},
        {"one line with text after the closing run", "```python print(1)``` x", "text", "```python print(1)``` x"},
        {"an indented closing line and text after it", "```python\nx\n  ```\nmore", "text",
         "```python\nx\n  ```\nmore"},
        {"four opening backticks only", "````", "text", "````", true},
        {"text after the closing line", "```python\nx\n```\nmore", "text", "```python\nx\n```\nmore"},
        {"a closing line with text on it", "```python\nx\n```more", "text", "```python\nx\n```more"},
        {"code that is not UTF-8", "```python\nx = '\xff'\n```", "text", "```python\nx = '\xff'\n```"},
        {"not UTF-8 and no closing line", "```python\nx = '\xff'\n", "text", "```python\nx = '\xff'\n", true},
        {"five closing backticks", "```python\nx = 1  \n`````", "python", "x = 1``"},
        {"four closing backticks after a blank line", "```python\nx\n\n````", "python", "x`"},
        {"trailing blanks after the fence", "```python\nprint(1)\n```  \n", "python", "print(1)"},
        {"code on the fence line", "```python print(1)```", "python", "print(1)"},
        {"inner whitespace trimmed", "```python\n\n   print(1)\n\n```", "python", "print(1)"},
        {"a closing run inside the code", "```python\na\n```\nb\n```", "python", "a\n```\nb"},
        {"word with digits and underscore", "```py_3\nx\n```", "py_3", "x"},
        {"empty block", "```python\n```", "python", ""},
        {"empty content", "", "text", ""},
    };
    // Every row is checked on all three fields, each message carrying the row's name so that a
    // failure points at its case.
    for (const FenceCase& c : cases) {
        const FencedCode fenced = parse_code_fence(c.content);
        EXPECT_EQ(fenced.language, c.language) << c.name;
        EXPECT_EQ(fenced.content, c.code) << c.name;
        // unclosed is true only for content that opens with backticks and has no closing run.
        // Content that is simply no valid block, such as text after the closing run, comes back as
        // "text" with unclosed false.
        EXPECT_EQ(fenced.unclosed, c.unclosed) << c.name;
    }
}

// A configured setting, the mode it must resolve to, and whether resolving it must log exactly one
// warning.
struct ModeCase {
    core::Value configured;
    std::string mode;
    bool warns;
};

TEST(TerminalPolicy, ModeResolution) {
    // The three known words match in any case. An empty string, a missing value and false resolve
    // to "disabled" silently. An unknown word, a number, or a known word with a leading blank
    // resolves to "disabled" too, but with a warning.
    const ModeCase cases[] = {
        {core::Value("sandboxed"), "sandboxed", false}, {core::Value("TRUSTED"), "trusted", false},
        {core::Value("Disabled"), "disabled", false},   {core::Value("everything"), "disabled", true},
        {core::Value(""), "disabled", false},           {core::Value(), "disabled", false},
        {core::Value(false), "disabled", false},        {core::Value(std::int64_t{3}), "disabled", true},
        {core::Value(" sandboxed"), "disabled", true},
    };
    for (const ModeCase& c : cases) {
        // A fresh logger for each row, so the count below sees only this row's call.
        core::RecordingLogger logger;
        EXPECT_EQ(resolve_terminal_mode(c.configured, &logger), c.mode) << core::repr(c.configured);
        // ASSERT rather than EXPECT: the check below reads records()[0], which must exist whenever
        // a warning is expected.
        ASSERT_EQ(logger.records().size(), c.warns ? 1U : 0U) << core::repr(c.configured);
        if (c.warns) {
            EXPECT_EQ(logger.records()[0].text, "[ClientEvents] Unknown VTERMINAL_MODE '" + core::str(c.configured) +
                                                    "' \u2014 falling back to 'disabled'");
        }
    }
}

// Each error kind puts a fixed prefix before the interpreter's message; only the sandbox error
// also gets the "(blocked for security)" suffix.
TEST(TerminalPolicy, ErrorTexts) {
    EXPECT_EQ(sandbox_error_text("name 'open' is not defined"),
              "Sandbox Error: name 'open' is not defined (blocked for security)");
    EXPECT_EQ(syntax_error_text("invalid syntax (<string>, line 1)"),
              "Syntax Error: invalid syntax (<string>, line 1)");
    EXPECT_EQ(execution_error_text("division by zero"), "Execution Error: division by zero");
}

}  // namespace
}  // namespace palvar::sandbox
