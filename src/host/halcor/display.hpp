#pragma once
// TerminalDisplay: the display service of one framework instance.
//
// Two modes, read from the instance's session "vMode" at each call:
//  - "Kivel" (terminal, the default): events, step lines and texts are written to the output
//    stream as readable lines; colours are ANSI sequences, used only when colour is on (the
//    output is a terminal). Step lines (vDeclare) in the colours "MAIN" and "VWIZARD" are
//    shown only when `show_step_lines` is set; "ERROR" lines are always shown.
//  - "vPalvar" (bridge): nothing is written; every event is kept in the event buffer in its
//    finished form, the one the browser receives: {"event": name, ...fields}, "event" first and a
//    text (finished_display_event), until the bridge collects it (collect_display_events). An
//    event handed over in that form is kept itself, not copied: callers hand over events they no
//    longer change, and readers of the buffer never change what they collect. The older form of
//    a buffered event, BufferedDisplayEvent {"display_event": name, "data": fields} with the
//    event's "content" and "label", when they are texts, also at the top level, is still
//    answered by collect_buffered_events (buffered_display_event).
//
// Everything written to the terminal has its control characters made visible
// (core::visible_text): page texts, prompts, answers and data cannot clear the screen, move the
// cursor or set the window title.
//
// Input primitives: in the terminal mode they write the prompt and read one line from the
// input stream (a password without echo when the input is an interactive terminal; the echo
// comes back however the read ends, SIGINT, SIGTERM, SIGHUP and SIGQUIT included). An answer
// longer than MAX_ANSWER_BYTES is refused with a message and asked again, without being kept;
// NUL bytes are dropped from answers (the input hook's too). The end of the input sets the
// instance's shutdown flag and throws InputClosed, which is deliberately not a std::exception: no
// step handler swallows it, and `palvar run` ends cleanly on it. In the bridge mode they call the
// instance's input hook (`_sandbox_input`); without a hook they throw core::RuntimeError. The hook
// may answer none (an answer without a value), which reads as an empty answer.
//
// A display without terminal streams (the bridge flavour of the instance) writes nothing in the
// terminal mode and refuses a terminal read with core::RuntimeError: it never reads the
// process's standard input.
//
// Readers: in the terminal mode an owner may take the input away from the input stream (a page
// run from the browser's terminal asks the browser): `_read_raw` then answers read_line (the
// prompt and the input's metadata: "type", "required", "default", "readonly", "disabled",
// "placeholder", "datalist", "min", "max", "step", "multiple"; an empty dict when there are
// none) and a password read that has metadata (a form's password field, "type" "password");
// `_read_password` answers the other password reads (the prompt alone). A reader answers a
// text, or none for an empty answer; NUL bytes are dropped as from the terminal; the prompt is
// not written to the output. Set them before the instance runs.
//
// Answers typed by the user are never logged.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "host/halcor/line_editor.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class Halcor;

// The pause prompt of the stepping loop; the terminal waits for Enter after it.
inline constexpr std::string_view PAUSE_PROMPT = "Press Enter to continue...";

// The longest answer read from the terminal, in bytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = 65536;

// The input has ended (end of file on the terminal's input).
struct InputClosed {};

// The lines that show one display event in the terminal, without colour.
std::vector<std::string> render_event(const core::Value& event);

// The finished form of a display event (see the header comment): `event` itself when it is a
// dict whose first entry is "event" with a text; otherwise a new dict of the name (the text form
// of its "event", "text" when it has none) and the other fields in their order; an event that is
// no dict is the text {"event": "text", "content": event}.
core::Value finished_display_event(const core::Value& event);
// The finished event of `name` showing `data`: {"event": name, ...the fields of `data` but its
// "event"}, or {"event": name, "content": data} when `data` is no dict.
core::Value finished_display_event(std::string_view name, const core::Value& data);
// The BufferedDisplayEvent form of a finished event: {"display_event": name, "data": its other
// fields}, its "content" and "label" also at the top level when they are texts.
core::Value buffered_display_event(const core::Value& finished);

class TerminalDisplay : public Display {
  public:
    // `in` and `out` null: no terminal (see the header comment).
    TerminalDisplay(Halcor& halcor, std::istream* in, std::ostream* out, bool colour, bool interactive_input);

    void vDeclare(const std::string& text, const std::string& color, int indent, const std::string& style) override;
    void text(const std::string& text, int indent, bool break_after) override;
    void handle(const core::Value& event) override;
    // As handle(), for an event the caller hands over and no longer uses: the bridge mode keeps
    // it without a copy (an event made in its finished form is kept itself, as by handle()).
    void handle_taken(core::Value event);

    // The mode word of the session ("Kivel" when unset), and a setter that writes the session.
    std::string mode() const;
    void set_mode(const std::string& mode);
    bool bridge_mode() const;

    // The event buffer of the bridge mode.
    void clear_event_buffer();
    // The buffered events in their finished form (a new list) and an empty buffer.
    core::Value collect_display_events();
    // As collect_display_events, each event in its BufferedDisplayEvent form.
    core::Value collect_buffered_events();
    // Adds the finished event of `name` showing `data` (finished_display_event).
    void buffer_event(std::string_view name, const core::Value& data);

    // Reads one answer (see the header comment). `options` (the input's metadata) travel to the
    // bridge input hook and to `_read_raw`.
    std::string read_line(const std::string& prompt, const core::Value& options = core::Value());
    // As read_line, without echo in an interactive terminal.
    std::string read_password(const std::string& prompt, const core::Value& options = core::Value());

    // An answer from the browser for the input request `request_id` (a text, or none when the
    // answer carried no value): fills the waiting slot of the current page load. False when no
    // such request waits.
    bool handle_input_response(const std::string& request_id, const core::Value& value);

    // Writes one line, control characters made visible (colour name optional).
    void write_line(const std::string& line, const std::string& color = "");

    // Roughly how many terminal rows the output has taken so far (a long line counts the rows it
    // wraps over; a prompt and its answer count one), and how many rows the terminal shows (24
    // when the output is no terminal): a menu whose options are still on the screen need not be
    // listed again.
    std::size_t rows_written() const { return rows_written_; }
    std::size_t screen_rows() const;
    std::size_t screen_columns() const;

    // Reads the terminal's answers (passwords aside) through `editor`: line editing and history
    // for a person at a terminal (line_editor.hpp). Without one, answers are read from the input
    // stream as they come.
    void use_line_editor(std::unique_ptr<LineEditor> editor) { editor_ = std::move(editor); }

    // How many answers were read so far (any mode, the pause prompt's Enter included): the
    // walker tells moves made with nobody asked in between from moves a person chose.
    std::size_t input_count() const { return inputs_; }

    bool show_step_lines = false;

    // The readers of the terminal mode (see the header comment); empty: the input stream.
    std::function<core::Value(const std::string& prompt, const core::Value& metadata)> _read_raw;
    std::function<core::Value(const std::string& prompt)> _read_password;

  private:
    // bridge_mode() for a caller that holds the instance's lock.
    bool bridge_mode_locked() const;
    // The instance's input hook (taken under its lock); none: core::RuntimeError.
    std::function<core::Value(const std::string&, const core::Value&)> input_hook() const;
    std::string ask_hook(const std::string& prompt, const core::Value& options) const;
    // handle() in the terminal mode: the event's lines written to the output.
    void write_event(const core::Value& event);
    std::string paint(const std::string& text, const std::string& color) const;
    std::string read_raw(const std::string& prompt, bool secret);
    // read_raw through the line editor.
    std::string read_edited(const std::string& prompt);
    // Reads one line of at most MAX_ANSWER_BYTES into `line` (NUL bytes dropped, the rest of a
    // longer line consumed and dropped).
    enum class LineRead { Answer, TooLong, End };
    LineRead read_bounded(std::string& line);

    Halcor& halcor_;
    std::istream* in_;
    std::ostream* out_;
    bool colour_;
    bool interactive_input_;
    std::mutex out_mutex_;
    core::Value buffer_ = core::Value::list();
    std::atomic<std::size_t> inputs_{0};
    std::unique_ptr<LineEditor> editor_;
    std::atomic<std::size_t> rows_written_{0};
};

}  // namespace halcor
