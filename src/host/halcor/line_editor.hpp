#pragma once
// LineEditor: the answers of a person at a terminal, read with line editing and history
// (libedit): the arrow keys move in the line and go back to earlier answers, Ctrl+A/Ctrl+E,
// Ctrl+W, Ctrl+R and the rest of Emacs-style editing work, and a user's ~/.editrc applies.
//
// The history lives in memory for one run and is never written to a file: answers may be private.
// Passwords are never read through it (the display reads them without echo) and never enter the
// history. The display uses an editor only when its input and output are both a terminal.

#include <memory>
#include <optional>
#include <string>

namespace halcor {

class LineEditor {
  public:
    // An editor on the process's standard input and output, which must be a terminal.
    LineEditor();
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    // The line typed after `prompt` (without its line end); nullopt at the end of the input
    // (Ctrl+D on an empty line). A non-empty line joins the history.
    std::optional<std::string> read(const std::string& prompt);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halcor
