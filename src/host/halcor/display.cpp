/*
 * Turns display events into terminal lines, or keeps them for a browser, and reads answers from a
 * terminal or from hooks. Each shown event goes through handle or handle_taken, which read the
 * session's mode under the instance's lock. In bridge mode the event is pushed, in finished form,
 * onto buffer_, and collect_display_events or collect_buffered_events later drains it. Otherwise
 * write_event renders the event with render_event and writes each line through write_line, which
 * counts rows_written_. Reads choose, in order, the bridge input hook, the _read_raw or
 * _read_password hooks, or the terminal (the line editor, or read_bounded with EchoOff for
 * passwords); an end of input sets _shutdown_requested.
 */
#include "host/halcor/display.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <istream>
#include <ostream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/run_budget.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor {

namespace {

// Echo off on a terminal for one password read. The terminal gets its settings back however the
// read ends: the answer, the end of the input, an exception (the destructor), or a signal that
// would end the process (the handler restores them, then lets the signal act as before).
class EchoOff {
  public:
    // When tcgetattr fails (standard input is no terminal), saved_fd stays -1, so nothing is
    // changed and the destructor and handler do nothing. The handlers are installed before echo
    // goes off, so a signal that comes after the change always finds them in place.
    explicit EchoOff(int fd) {
        if (tcgetattr(fd, &saved_mode) != 0) return;
        saved_fd = fd;
        struct sigaction action {};
        action.sa_handler = &EchoOff::restore_and_reraise;
        sigemptyset(&action.sa_mask);
        // Each signal's earlier disposition is kept in previous[i], so the destructor and the
        // handler can put exactly that one back.
        for (std::size_t i = 0; i < HANDLED_SIGNALS.size(); ++i) sigaction(HANDLED_SIGNALS[i], &action, &previous[i]);
        termios quiet = saved_mode;
        // Only ECHO is cleared; the other local flags stay as they were, so the read is still line
        // by line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    // Echo and the signal dispositions come back in the same order the constructor changed them.
    // Setting saved_fd to -1 afterwards means a later signal restores no stale settings.
    ~EchoOff() {
        if (saved_fd < 0) return;
        tcsetattr(saved_fd, TCSANOW, &saved_mode);
        for (std::size_t i = 0; i < HANDLED_SIGNALS.size(); ++i) sigaction(HANDLED_SIGNALS[i], &previous[i], nullptr);
        saved_fd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr std::array<int, 4> HANDLED_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    // Async-signal-safe: tcsetattr, sigaction and raise only.
    static void restore_and_reraise(int signal) {
        // Echo is restored first, then only the received signal's earlier disposition is put back,
        // and raise delivers it again. For example, a SIGINT whose earlier action was the default
        // ends the process with echo already on.
        if (saved_fd >= 0) tcsetattr(saved_fd, TCSANOW, &saved_mode);
        for (std::size_t i = 0; i < HANDLED_SIGNALS.size(); ++i) {
            if (HANDLED_SIGNALS[i] == signal) sigaction(signal, &previous[i], nullptr);
        }
        raise(signal);
    }

    // One terminal, one password read at a time: the state a signal handler needs is static.
    static inline volatile sig_atomic_t saved_fd = -1;
    // The terminal settings as they were before echo was turned off; the handler writes these
    // back.
    static inline termios saved_mode{};
    // Indexed like HANDLED_SIGNALS: previous[0] holds the earlier action for SIGINT, and so on.
    static inline std::array<struct sigaction, 4> previous{};
};

// The columns a text takes: one per character.
std::size_t width(std::string_view s) { return core::count_code_points(s); }

// A one-byte unit uses the fill constructor. A longer unit, such as a multi-byte character, is
// appended n times.
std::string repeat(const std::string& unit, std::size_t n) {
    if (unit.size() == 1) return std::string(n, unit[0]);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Two spaces per level, and a negative level counts as zero: indent 3 gives six spaces, indent -1
// gives none.
std::string pad(int indent) { return std::string(static_cast<std::size_t>(std::max(indent, 0)) * 2, ' '); }

// A value that is not an int, such as the text "2" or a decimal, gives the fallback.
int int_field(const core::Value& event, const char* key, int fallback) {
    const core::Value v = event.get(key);
    return v.is_int() ? static_cast<int>(v.as_int()) : fallback;
}

// The main text of an event: "content", "label", "text", "title" or "value", first found.
std::string main_text(const core::Value& event) {
    // The order sets the priority, and a key that holds none is passed over: {"content": none,
    // "label": "Go"} gives "Go".
    for (const char* k : {"content", "label", "text", "title", "value"}) {
        const core::Value v = event.get(k);
        if (!v.is_none()) return core::str(v);
    }
    return "";
}

// The column names of a table event: its "columns", else the keys of its mapping rows in the
// order they first appear.
std::vector<std::string> table_columns(const core::Value& event, const core::Value& rows) {
    std::vector<std::string> columns;
    const core::Value given = event.get("columns");
    // Given columns win outright; the rows are not looked at for names, even when they are lists.
    if (given.is_sequence()) {
        for (const auto& c : given.items()) columns.push_back(core::str(c));
        return columns;
    }
    // Rows that are not mappings add no names. Rows {a, b} and {b, c} give the columns a, b, c.
    for (const auto& row : rows.items()) {
        if (!row.is_dict()) continue;
        for (const auto& [k, v] : row.as_dict()) {
            const std::string name = core::str(k);
            if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
        }
    }
    return columns;
}

// The text of one cell: an empty cell (none, a database NULL) shows as nothing.
std::string cell_text(const core::Value& cell) { return cell.is_none() ? std::string() : core::str(cell); }

// The cell texts of each row: a mapping row by the columns, a list row as it stands, anything
// else as one cell.
std::vector<std::vector<std::string>> table_cells(const core::Value& rows, const std::vector<std::string>& columns) {
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows.items()) {
        // A page run's table of many rows ends with its run.
        core::check_run_stop();
        std::vector<std::string> r;
        // A mapping row is read by column name, so a missing key shows as an empty cell, and a key
        // that is not a column is left out.
        if (row.is_dict()) {
            for (const auto& c : columns) r.push_back(cell_text(row.get(c)));
        } else if (row.is_sequence()) {
            for (const auto& c : row.items()) r.push_back(cell_text(c));
        } else {
            r.push_back(cell_text(row));
        }
        cells.push_back(std::move(r));
    }
    return cells;
}

// The width of each column: its widest cell, its name included.
std::vector<std::size_t> column_widths(const std::vector<std::string>& columns,
                                       const std::vector<std::vector<std::string>>& cells) {
    // There are as many widths as the larger of the column count and the longest row, so a list
    // row longer than the header still gets widths for its extra cells.
    std::size_t count = columns.size();
    for (const auto& r : cells) count = std::max(count, r.size());
    std::vector<std::size_t> widths(count, 0);
    for (std::size_t i = 0; i < columns.size(); ++i) widths[i] = width(columns[i]);
    for (const auto& r : cells) {
        for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], width(r[i]));
    }
    return widths;
}

// One table line: the cells padded to their column's width, joined by " | ".
std::string table_line(const std::string& ind, const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths) {
    std::string line = ind;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::string cell = i < cells.size() ? cells[i] : "";
        // widths[i] is at least the width of each cell in its column, so the subtraction cannot
        // wrap. With widths {4, 2} and the cells {"ab"}, the line is "ab   |   ", trimmed to "ab
        // |".
        line += (i ? " | " : "") + cell + std::string(widths[i] - width(cell), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void render_table(const core::Value& event, std::vector<std::string>& lines, const std::string& ind) {
    // Rows are taken from "rows", else "data", else "items". A value that is not a list becomes an
    // empty list, and the table then shows "(no rows)".
    core::Value rows = event.get("rows", event.get("data", event.get("items")));
    if (!rows.is_sequence()) rows = core::Value::list();
    const std::vector<std::string> columns = table_columns(event, rows);
    const std::vector<std::vector<std::string>> cells = table_cells(rows, columns);
    const std::vector<std::size_t> widths = column_widths(columns, cells);

    const core::Value title = event.get("title");
    if (!title.is_none()) lines.push_back(ind + core::str(title));
    // The header and its rule are shown only when there are column names, so list rows without
    // "columns" print no header.
    if (!columns.empty()) {
        lines.push_back(table_line(ind, columns, widths));
        std::string rule = ind;
        // "-+-" stands where the lines have " | ", so the crosses line up. Widths {3, 2} give the
        // rule "----+---" under "abc | de".
        for (std::size_t i = 0; i < widths.size(); ++i) rule += (i ? "-+-" : "") + repeat("-", widths[i]);
        lines.push_back(rule);
    }
    for (const auto& r : cells) {
        core::check_run_stop();
        lines.push_back(table_line(ind, r, widths));
    }
    // A table without rows still shows its title and header, then this marker.
    if (cells.empty()) lines.push_back(ind + "(no rows)");
}

}  // namespace

// Output is uncoloured lines. A value that is not a mapping is shown as its text on one line.
std::vector<std::string> render_event(const core::Value& event) {
    std::vector<std::string> lines;
    if (!event.is_dict()) {
        lines.push_back(core::str(event));
        return lines;
    }
    // An event without an "event" name is treated as text.
    const std::string name = core::str(event.get("event", "text"));
    // A header uses "indent" for its level (see below), so it is never indented.
    const std::string ind = pad(name == "header" ? 0 : int_field(event, "indent", 0));
    const std::string text = main_text(event);
    // Each line is shown with the indent. A final newline adds no empty line, and an empty text
    // still gives one line: "a\n\nb" gives "a", "", "b", while "a\n" gives "a".
    if (name == "text" || name == "rich_text" || name == "vMD" || name == "line") {
        std::size_t start = 0;
        do {
            const std::size_t nl = text.find('\n', start);
            lines.push_back(ind + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            start = nl == std::string::npos ? std::string::npos : nl + 1;
        } while (start != std::string::npos && start < text.size());
    } else if (name == "header") {
        // Level 1 (or less) is underlined with "=" and level 2 with "-", each as long as the text
        // in characters. Level 3 and up are marked with hashes, at most six, so level 9 gives
        // "######".
        const int level = int_field(event, "indent", 1);
        if (level <= 1) {
            lines.push_back("");
            lines.push_back(text);
            lines.push_back(repeat("=", width(text)));
        } else if (level == 2) {
            lines.push_back("");
            lines.push_back(text);
            lines.push_back(repeat("-", width(text)));
        } else {
            lines.push_back(repeat("#", static_cast<std::size_t>(std::min(level, 6))) + " " + text);
        }
    } else if (name == "list") {
        // The list is numbered only when the style is "number"; any other style gives bullets.
        const bool numbered = core::str(event.get("style", "bullet")) == "number";
        core::Value items = event.get("items", event.get("content"));
        // A single item that is not a list is shown as a list of one.
        if (!items.is_sequence()) items = core::Value::list({items});
        std::size_t n = 0;
        for (const auto& item : items.items()) {
            core::check_run_stop();
            ++n;
            lines.push_back(ind + "  " + (numbered ? std::to_string(n) + ". " : std::string("- ")) + core::str(item));
        }
    } else if (name == "vTable" || name == "table") {
        render_table(event, lines, ind);
    } else if (name == "error") {
        lines.push_back(ind + "Error: " + text);
    } else if (name == "success" || name == "warning" || name == "info") {
        std::string tag = name;
        // The tag is the event name with a capital first letter: "warning" shows as "Warning:
        // ...".
        tag[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[0])));
        lines.push_back(ind + tag + ": " + text);
    } else if (name == "image") {
        // The label is the "alt" text, else "src", else the event's main text.
        lines.push_back(ind + "[image: " + core::str(event.get("alt", event.get("src", text))) + "]");
    } else if (name == "vURL") {
        const std::string href = core::str(event.get("href", event.get("url", "")));
        // With a main text the link shows as "text <href>"; without one, only the href is shown.
        lines.push_back(ind + (text.empty() ? href : text + " <" + href + ">"));
    } else if (name == "break") {
        lines.push_back("");
    } else {
        // Any other event shows its name in brackets, then all its fields except "event" as JSON.
        core::Value fields = core::Value::dict();
        for (const auto& [k, v] : event.as_dict()) {
            if (!core::equals(k, core::Value("event"))) fields.set(k, v);
        }
        lines.push_back(ind + "[" + name + "] " + core::to_json(fields));
    }
    return lines;
}

namespace {

bool is_event_key(const core::Value& key) { return key.is_str() && key.as_str() == "event"; }

}  // namespace

// Builds a mapping whose first entry is "event" holding name, which is the shape is_finished_event
// checks. Data that is not a mapping becomes "content"; the fields of a mapping are copied after
// the name.
core::Value finished_display_event(std::string_view name, const core::Value& data) {
    // Every step a page shows passes here or in the shortcut below: the keys are made once.
    static const core::Value event_key("event");
    static const core::Value content_key("content");
    core::Value event = core::Value::dict();
    core::Dict& fields = event.as_dict();
    if (!data.is_dict()) {
        fields.reserve(2);
        fields.insert({event_key, core::Value(name)});
        fields.insert({content_key, data});
        return event;
    }
    const core::Dict& given = data.as_dict();
    fields.reserve(given.size() + 1);
    fields.insert({event_key, core::Value(name)});
    // Written straight in: the data's keys are distinct, and "event" is the one already there.
    for (const auto& [key, value] : given) {
        // The data's own "event" is dropped, so the name given here wins.
        if (!is_event_key(key)) fields.insert({key, value});
    }
    return event;
}

namespace {

// True when `event` is in its finished form: a dict whose first entry is "event" with a text.
bool is_finished_event(const core::Value& event) {
    if (!event.is_dict()) return false;
    const core::Dict& fields = event.as_dict();
    if (fields.empty()) return false;
    const auto& [key, name] = *fields.begin();
    return is_event_key(key) && name.is_str();
}

}  // namespace

// An event already in finished form is answered as it is, without a rebuild. Otherwise its "event"
// is moved to the front: {"content": "hi", "event": "error"} becomes {"event": "error", "content":
// "hi"}.
core::Value finished_display_event(const core::Value& event) {
    if (!event.is_dict()) return finished_display_event("text", event);
    if (is_finished_event(event)) return event;
    const core::Value* named = event.find("event");
    return finished_display_event(named != nullptr ? core::str(*named) : std::string("text"), event);
}

// Reshapes a finished event for the browser as {"display_event": name, "data": the other fields},
// and repeats "content" and "label" at the top when they are text. {"event": "text", "content":
// "hi"} gives {"display_event": "text", "data": {"content": "hi"}, "content": "hi"}. Values that
// are not mappings pass through unchanged.
core::Value buffered_display_event(const core::Value& finished) {
    static const core::Value display_event_key("display_event");
    static const core::Value data_key("data");
    static const core::Value text_keys[] = {core::Value("content"), core::Value("label")};
    if (!finished.is_dict()) return finished;
    core::Value data = core::Value::dict();
    // Stays none when the event holds no "event" key.
    core::Value name;
    for (const auto& [key, value] : finished.as_dict()) {
        if (is_event_key(key)) {
            name = value;
        } else {
            data.as_dict().insert({key, value});
        }
    }
    core::Value event = core::Value::dict();
    core::Dict& fields = event.as_dict();
    fields.insert({display_event_key, std::move(name)});
    fields.insert({data_key, data});
    for (const core::Value& key : text_keys) {
        const auto text = data.as_dict().find(key);
        if (text != data.as_dict().end() && text->second.is_str()) fields.insert({key, text->second});
    }
    return event;
}

TerminalDisplay::TerminalDisplay(Halcor& halcor, std::istream* in, std::ostream* out, bool colour,
                                 bool interactive_input)
    : halcor_(halcor), in_(in), out_(out), colour_(colour), interactive_input_(interactive_input) {}

// A session without a text mode word counts as the terminal.
std::string TerminalDisplay::mode() const {
    auto guard = halcor_.lock();
    const core::Value m = session_mode(halcor_.session_ref());
    return m.is_str() ? m.as_str() : std::string(MODE_TERMINAL);
}

void TerminalDisplay::set_mode(const std::string& mode) {
    auto guard = halcor_.lock();
    halcor_.session_ref().set(SESSION_KEY_VMODE, mode);
}

// Takes the lock; bridge_mode_locked is for callers that already hold it.
bool TerminalDisplay::bridge_mode() const {
    auto guard = halcor_.lock();
    return bridge_mode_locked();
}

bool TerminalDisplay::bridge_mode_locked() const {
    // Asked for every step shown: the mode word is looked at in place (a missing word is the
    // terminal's).
    static const core::Value mode_key(SESSION_KEY_VMODE);
    // A session that is not a mapping counts as terminal mode.
    const core::Value& session = halcor_.session_ref();
    if (!session.is_dict()) return false;
    const auto mode = session.as_dict().find(mode_key);
    return mode != session.as_dict().end() && is_bridge_mode(mode->second);
}

// Text is returned unchanged when colour is off, no colour or an unknown colour name is given, or
// the text is empty. Otherwise it is wrapped in the colour's escape code and a reset, so "ERROR"
// shows red.
std::string TerminalDisplay::paint(const std::string& text, const std::string& color) const {
    if (!colour_ || color.empty() || text.empty()) return text;
    const char* code = nullptr;
    if (color == "MAIN")
        code = "\033[36m";
    else if (color == "ERROR")
        code = "\033[31m";
    else if (color == "VWIZARD")
        code = "\033[35m";
    else if (color == "SUCCESS")
        code = "\033[32m";
    else if (color == "WARNING")
        code = "\033[33m";
    else if (color == "INFO")
        code = "\033[34m";
    else if (color == "BOLD")
        code = "\033[1m";
    if (code == nullptr) return text;
    return std::string(code) + text + "\033[0m";
}

// Without an output stream nothing is written and no row is counted. out_mutex_ keeps lines from
// different threads from mixing.
void TerminalDisplay::write_line(const std::string& line, const std::string& color) {
    if (out_ == nullptr) return;
    const std::string visible = core::visible_text(line);
    std::lock_guard lock(out_mutex_);
    *out_ << paint(visible, color) << '\n';
    out_->flush();
    // Counts wrapped rows as well: a 100-character line at 80 columns counts 2. The dispatcher's
    // listed_menus_ compares this count to tell whether a menu is still on the screen.
    rows_written_ += 1 + core::count_code_points(visible) / screen_columns();
}

// The window width of standard output when it is a terminal, else 80.
std::size_t TerminalDisplay::screen_columns() const {
    winsize size{};
    if (out_ != nullptr && ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// The window height of standard output when it is a terminal, else 24.
std::size_t TerminalDisplay::screen_rows() const {
    winsize size{};
    if (out_ != nullptr && ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return 24;
}

// The event is built before the lock is taken, so only the push is done under it.
void TerminalDisplay::buffer_event(std::string_view name, const core::Value& data) {
    core::Value event = finished_display_event(name, data);
    auto guard = halcor_.lock();
    buffer_.as_list().push_back(std::move(event));
}

void TerminalDisplay::clear_event_buffer() {
    auto guard = halcor_.lock();
    buffer_.as_list().clear();
}

// Hands the buffered events over in the order they were shown; the buffer starts empty for the
// next step.
core::Value TerminalDisplay::collect_display_events() {
    auto guard = halcor_.lock();
    core::List& buffered = buffer_.as_list();
    const std::size_t count = buffered.size();
    core::Value out = core::Value::list(std::move(buffered));
    buffered.clear();         // a moved-from vector is valid but unspecified
    buffered.reserve(count);  // the next steps tend to show as many events
    return out;
}

// The same events as collect_display_events, each reshaped by buffered_display_event.
core::Value TerminalDisplay::collect_buffered_events() {
    const core::Value finished = collect_display_events();
    core::List events;
    events.reserve(finished.as_list().size());
    for (const core::Value& event : finished.as_list()) events.push_back(buffered_display_event(event));
    return core::Value::list(std::move(events));
}

// In bridge mode the step line is always buffered. On the terminal it is shown only when
// show_step_lines is set or the colour is "ERROR".
void TerminalDisplay::vDeclare(const std::string& text, const std::string& color, int indent,
                               const std::string& style) {
    if (bridge_mode()) {
        const core::Value event = core::Value::dict(
            {{"event", "vDeclare"}, {"content", text}, {"color", color}, {"indent", indent}, {"style", style}});
        auto guard = halcor_.lock();
        buffer_.as_list().push_back(event);
        return;
    }
    if (color != "ERROR" && !show_step_lines) return;
    const std::string ind = pad(indent);
    if (style == "full") {
        const std::string body = " " + text + " ";
        const std::size_t w = width(body);
        // The full style centres the text in about 60 columns: " Menu " (6 wide) gets 27 "=" on
        // each side. Texts 56 or more wide get 2 on each side.
        const std::size_t side = w < 56 ? (60 - w) / 2 : 2;
        write_line(ind + repeat("=", side) + body + repeat("=", side), color);
    } else {
        write_line(ind + "-- " + text, color);
    }
}

void TerminalDisplay::text(const std::string& text, int indent, bool break_after) {
    if (bridge_mode()) {
        const core::Value event =
            core::Value::dict({{"event", "text"}, {"content", text}, {"indent", indent}, {"break_after", break_after}});
        auto guard = halcor_.lock();
        buffer_.as_list().push_back(event);
        return;
    }
    write_line(pad(indent) + text);
    if (break_after) write_line("");
    // A pause prompt waits for Enter when a person is at the terminal; scripts are not paused.
    if (interactive_input_ && in_ != nullptr && text == PAUSE_PROMPT) {
        std::string ignored;
        // An end of input at the pause asks the instance to shut down instead of throwing; an
        // answered pause counts as an input.
        if (read_bounded(ignored) == LineRead::End) {
            halcor_._shutdown_requested = true;
        } else {
            ++inputs_;
        }
    }
}

void TerminalDisplay::handle(const core::Value& event) {
    {
        // Every step a page shows passes here: the mode is read and the event kept under one
        // hold of the instance's lock, and an event made in its finished form is kept itself.
        auto guard = halcor_.lock();
        if (bridge_mode_locked()) {
            buffer_.as_list().push_back(finished_display_event(event));
            return;
        }
    }
    // Terminal output is written after the lock is released.
    write_event(event);
}

void TerminalDisplay::handle_taken(core::Value event) {
    {
        auto guard = halcor_.lock();
        if (bridge_mode_locked()) {
            // Moved in: the event's count is not raised here only to be lowered by its maker.
            buffer_.as_list().push_back(is_finished_event(event) ? std::move(event) : finished_display_event(event));
            return;
        }
    }
    write_event(event);
}

// An error, success or warning event takes its fixed colour over any "color" field; a header is
// bold only when it names no colour. Every line of the event gets the same colour, and
// "break_after" adds an empty line.
void TerminalDisplay::write_event(const core::Value& event) {
    std::string color;
    if (event.is_dict()) {
        const std::string name = core::str(event.get("event", ""));
        color = core::str(event.get("color", ""));
        if (name == "error")
            color = "ERROR";
        else if (name == "success")
            color = "SUCCESS";
        else if (name == "warning")
            color = "WARNING";
        else if (name == "header" && color.empty())
            color = "BOLD";
    }
    for (const auto& line : render_event(event)) write_line(line, color);
    if (event.is_dict() && core::truthy(event.get("break_after"))) write_line("");
}

// Reads byte by byte up to a newline. End is answered only when the input ends before any byte, so
// a last line without a newline is still an Answer. NUL bytes are dropped.
TerminalDisplay::LineRead TerminalDisplay::read_bounded(std::string& line) {
    line.clear();
    if (in_ == nullptr) return LineRead::End;
    std::streambuf* input = in_->rdbuf();
    // A stream already failed or at its end answers End without reading.
    if (input == nullptr || !in_->good()) return LineRead::End;
    bool any = false;
    bool too_long = false;
    while (true) {
        const int c = input->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Marks the end so the next call stops at the good() check.
            in_->setstate(std::ios::eofbit);
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (c == '\0' || too_long) continue;
        // Exactly MAX_ANSWER_BYTES bytes followed by a newline are taken, because the newline
        // breaks first. One byte more discards the line, and the rest is read up to the newline so
        // the next read starts on the next line.
        if (line.size() == MAX_ANSWER_BYTES) {
            too_long = true;
            line.clear();
            // Gives back the memory of the dropped line.
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return too_long ? LineRead::TooLong : LineRead::Answer;
}

// Throws when there are no streams. Echo is hidden only for a secret read from an interactive
// terminal. An answer that is too long is refused and asked again.
std::string TerminalDisplay::read_raw(const std::string& prompt, bool secret) {
    if (in_ == nullptr || out_ == nullptr) {
        throw core::RuntimeError("This framework instance has no terminal: answers come from the browser only");
    }
    const bool hide = secret && interactive_input_ && ::isatty(STDIN_FILENO);
    std::string line;
    // The line editor is used for every read except secrets.
    if (editor_ && !secret) return read_edited(prompt);
    while (true) {
        {
            std::lock_guard lock(out_mutex_);
            *out_ << core::visible_text(prompt);
            out_->flush();
        }
        LineRead read;
        if (hide) {
            // Echo is off only for this read; the destructor restores it even when the read
            // throws.
            EchoOff quiet(STDIN_FILENO);
            read = read_bounded(line);
        } else {
            read = read_bounded(line);
        }
        if (hide) {
            // The hidden Enter was not echoed, so the newline is written here.
            std::lock_guard lock(out_mutex_);
            *out_ << '\n';
        }
        // At the end of input a newline ends the prompt's line, shutdown is requested, and
        // InputClosed leaves the read.
        if (read == LineRead::End) {
            halcor_._shutdown_requested = true;
            {
                std::lock_guard lock(out_mutex_);
                *out_ << '\n';
                out_->flush();
            }
            throw InputClosed{};
        }
        if (read == LineRead::TooLong) {
            // Scripted answers are echoed below, so a placeholder marks the refused one in the
            // transcript.
            if (!interactive_input_) {
                std::lock_guard lock(out_mutex_);
                *out_ << "(a longer answer)\n";
            }
            write_line("That answer is longer than " + std::to_string(MAX_ANSWER_BYTES) +
                           " bytes and was not taken; please answer again.",
                       "ERROR");
            continue;
        }
        break;
    }
    // Drops a carriage return, so CRLF input gives the same answer as LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A scripted (non-interactive) answer is echoed after the prompt so transcripts read well.
    if (!interactive_input_) {
        std::lock_guard lock(out_mutex_);
        *out_ << (secret ? std::string(line.empty() ? 0 : 8, '*') : core::visible_text(line)) << '\n';
        out_->flush();
    }
    // The answer's line counts as one more row on the screen.
    ++inputs_;
    ++rows_written_;
    return line;
}

// Output is flushed first, so what came before shows ahead of the editor's prompt. The editor
// answering nothing counts as the end of input, and NUL bytes are removed after the length check.
std::string TerminalDisplay::read_edited(const std::string& prompt) {
    while (true) {
        {
            std::lock_guard lock(out_mutex_);
            out_->flush();
        }
        std::optional<std::string> typed = editor_->read(core::visible_text(prompt));
        if (!typed) {
            halcor_._shutdown_requested = true;
            {
                std::lock_guard lock(out_mutex_);
                *out_ << '\n';
                out_->flush();
            }
            throw InputClosed{};
        }
        if (typed->size() > MAX_ANSWER_BYTES) {
            write_line("That answer is longer than " + std::to_string(MAX_ANSWER_BYTES) +
                           " bytes and was not taken; please answer again.",
                       "ERROR");
            continue;
        }
        std::erase(*typed, '\0');
        ++inputs_;
        ++rows_written_;
        return std::move(*typed);
    }
}

// The hook is copied under the lock and called without it. It is set only while a page loads (see
// the error).
std::function<core::Value(const std::string&, const core::Value&)> TerminalDisplay::input_hook() const {
    auto guard = halcor_.lock();
    auto hook = halcor_._sandbox_input;
    if (!hook) throw core::RuntimeError("No input is available in the bridge mode outside a page load");
    return hook;
}

namespace {

// An answer without a value is an empty answer; NUL bytes are dropped as from the terminal.
std::string answer_text(const core::Value& answer) {
    // A none answer becomes the empty text.
    std::string text = answer.is_none() ? std::string() : core::str(answer);
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// The metadata of a password read: the caller's, if any, with "type" "password".
core::Value password_metadata(const core::Value& options) {
    // The caller's options are copied and their "type" is set to "password", replacing any type
    // given.
    core::Value metadata = options.is_dict() ? core::Value::dict(options.as_dict()) : core::Value::dict();
    metadata.set("type", "password");
    return metadata;
}

}  // namespace

std::string TerminalDisplay::ask_hook(const std::string& prompt, const core::Value& options) const {
    return answer_text(input_hook()(prompt, options));
}

// Tries the bridge hook, then the _read_raw hook, then the terminal. The first two count the input
// here; read_raw counts its own.
std::string TerminalDisplay::read_line(const std::string& prompt, const core::Value& options) {
    if (bridge_mode()) {
        std::string answer = ask_hook(prompt, options);
        ++inputs_;
        return answer;
    }
    if (_read_raw) {
        // Options that are not a mapping are passed as an empty mapping.
        std::string answer = answer_text(_read_raw(prompt, options.is_dict() ? options : core::Value::dict()));
        ++inputs_;
        return answer;
    }
    return read_raw(prompt, false);
}

std::string TerminalDisplay::read_password(const std::string& prompt, const core::Value& options) {
    if (bridge_mode()) {
        std::string answer = ask_hook(prompt, password_metadata(options));
        ++inputs_;
        return answer;
    }
    // _read_raw takes a password only when options were given as a mapping; otherwise
    // _read_password is tried, then the terminal with echo off.
    if (_read_raw && options.is_dict()) {
        std::string answer = answer_text(_read_raw(prompt, password_metadata(options)));
        ++inputs_;
        return answer;
    }
    if (_read_password) {
        std::string answer = answer_text(_read_password(prompt));
        ++inputs_;
        return answer;
    }
    return read_raw(prompt, true);
}

// The table is taken under the lock, and the slot is filled outside it. The answer is false when
// there is no pending table or take finds no slot for request_id.
bool TerminalDisplay::handle_input_response(const std::string& request_id, const core::Value& value) {
    std::shared_ptr<PendingInputTable> table;
    {
        auto guard = halcor_.lock();
        table = halcor_._palvar_pending_inputs;
    }
    if (!table) return false;
    auto slot = table->take(request_id);
    if (!slot) return false;
    slot->fill(value);
    return true;
}

}  // namespace halcor
