#pragma once
// page_templates: the one reference grammar of page texts, and the one pass that fills it in.
//
// A text of a step may refer to the run's results and to the block data resolved from "_data":
//
//   {{ reference }}   reference := root segment { segment }
//                     root      := "vHat" (the run's results) | "data" (the resolved block data)
//                     segment   := "." name | "[" position "]" | "[" name "]" | "[" quoted name "]"
//                     e.g. {{ vHat.Ask.name }}, {{ vHat['create_team'].id }}, {{ vHat[0] }},
//                          {{ data.users.0.name }}
//     Blanks may stand around the reference and inside the brackets. A name is any run of
//     characters other than blanks, dots, brackets, braces and quotes; a position is a whole
//     number. On the run's results a name reads the latest result of that step and a position the
//     result at that place. Further segments read a mapping's key, a list's position (negative
//     positions count from the end; a name made of digits is a position too) or a nested run's
//     results. A reference that reads nothing gives none, written "None" inside a longer text; a
//     text that is exactly one reference becomes the value itself, keeping its kind. Anything else
//     between braces is not a reference and stays as written.
//   vHat[key]         outside braces, the bare result reference of result_templating
//                     (interpolate_vhat): replaced by the result's text form.
//
// In a function invocation text (first non-blank character "&", functions.hpp) a reference of
// either form inserts its value's text form as exactly one text argument (InvocationQuotes), so
// that what a reference reads can never change what the call's arguments are.
//
// The run context (a dict) holds the results under "vHat" (a StepResults, or a dict of step key
// to result) and the block data under "_resolved_data".
//
// Rendering is applied once, to the page's own text, right before a step runs (the engine does it).
// What a reference inserts (an answer someone typed, a row of the database) is data: it is never
// scanned again, so it can neither read other results nor act as a template.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {

// One parsed "{{ }}" expression in the grammar above, whatever its root: a root name and the
// names and positions after it. The dialog placeholders of a submitted form ("{{ vConv.email }}",
// inject_placeholders in halcor.hpp) use the same grammar with their own roots.
struct Path {
    std::string root;
    // Names (texts) and positions (ints), in order; may be empty.
    std::vector<core::Value> segments;
};

// The path that `expression` (the text between "{{" and "}}") spells, or nullopt.
std::optional<Path> parse_path(std::string_view expression);

// What `segments` read from `value` (mapping keys, list positions, a results container's step
// keys and positions, as above), or nullopt when something on the way is missing.
std::optional<core::Value> read_path(core::Value value, const std::vector<core::Value>& segments);

// One parsed "{{ }}" reference of a step (the roots vHat and data).
struct Reference {
    enum class Root { Results, Data };
    Root root = Root::Results;
    // Names (texts) and positions (ints), in order; never empty.
    std::vector<core::Value> path;
};

// The reference that `expression` (the text between "{{" and "}}") spells, or nullopt.
std::optional<Reference> parse_reference(std::string_view expression);

// What `reference` reads from the run context `context`; none when anything on the way is missing.
core::Value read_reference(const Reference& reference, const core::Value& context);

// True when `text` is a function invocation text: its first non-blank character is "&".
bool is_invocation(std::string_view text);

// Writes values into an invocation text as data. Feed it the page's own text in order (read)
// and each inserted value (insert): where the page has no quote open, a value becomes one quoted
// literal; inside a quoted literal of the page it is escaped for that quote (and a backslash the
// page leaves dangling before it escapes a backslash, not the value's first character). Either
// way the parser reads it back as exactly the value's text within one argument.
class InvocationQuotes {
  public:
    // Follows the quotes and escapes of the page's own text `text` (never of inserted values).
    void read(std::string_view text);
    // Appends `value_text` to `out` as described above.
    void insert(std::string& out, std::string_view value_text);

  private:
    char quote_ = 0;        // the quote the page's text stands in, or 0
    bool escaped_ = false;  // the page's text ended in a backslash inside that quote
};

// `value` with its templates filled in from `context`: a text is rendered as described above; a
// dict becomes a new dict with the same keys whose values are rendered, except the values under
// "if" (conditions are read as written) and "vWizard" (a nested workflow renders its own steps
// against its own run), and a button event's action, whose bare vHat[N] are left for the page
// inputs the button collects; a list becomes a new list of rendered items; anything else is `value`
// itself. A text, dict or list that holds no template at all is answered as it is, not copied (so
// the result may share its parts with `value`: both are read-only). `logger` receives the bare references' warnings
// about missing step keys. Structures nested deeper than 1000 levels throw core::RuntimeError.
core::Value render_templates(const core::Value& value, const core::Value& context, core::Logger& logger);

}  // namespace halcor
