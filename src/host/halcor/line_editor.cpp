#include "host/halcor/line_editor.hpp"

#include <histedit.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "core/errors.hpp"

namespace halcor {

namespace {

constexpr int HISTORY_SIZE = 500;

}  // namespace

struct LineEditor::State {
    EditLine* editor = nullptr;
    History* history = nullptr;
    HistEvent event{};
    std::string prompt;

    // libedit asks for the prompt through a plain function; the state travels as client data.
    static char* prompt_of(EditLine* editor) {
        void* data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        return static_cast<State*>(data)->prompt.data();
    }
};

LineEditor::LineEditor() : state_(std::make_unique<State>()) {
    // Typed text is UTF-8: without a character set from the environment, libedit would read every
    // byte beyond ASCII as a character of its own.
    const char* ctype = std::setlocale(LC_CTYPE, "");
    if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    state_->history = history_init();
    state_->editor = el_init("palvar", stdin, stdout, stderr);
    if (state_->history == nullptr || state_->editor == nullptr) {
        if (state_->editor != nullptr) el_end(state_->editor);
        if (state_->history != nullptr) history_end(state_->history);
        throw core::RuntimeError("The terminal's line editor could not be started");
    }
    history(state_->history, &state_->event, H_SETSIZE, HISTORY_SIZE);
    history(state_->history, &state_->event, H_SETUNIQUE, 1);
    el_set(state_->editor, EL_CLIENTDATA, state_.get());
    el_set(state_->editor, EL_PROMPT, &State::prompt_of);
    el_set(state_->editor, EL_EDITOR, "emacs");
    el_set(state_->editor, EL_HIST, history, state_->history);
    el_set(state_->editor, EL_SIGNAL, 1);
    el_source(state_->editor, nullptr);  // the user's ~/.editrc, when there is one
}

LineEditor::~LineEditor() {
    el_end(state_->editor);
    history_end(state_->history);
}

std::optional<std::string> LineEditor::read(const std::string& prompt) {
    state_->prompt = prompt;
    int count = 0;
    const char* typed = el_gets(state_->editor, &count);
    if (typed == nullptr || count <= 0) return std::nullopt;
    std::string line(typed, static_cast<std::size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) history(state_->history, &state_->event, H_ENTER, line.c_str());
    return line;
}

}  // namespace halcor
