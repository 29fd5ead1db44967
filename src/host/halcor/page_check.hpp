#pragma once
// page_check: the keys of a page file that nothing reads, reported when the file is loaded.
//
// A step runs only what it understands: a key beside "vText" that is no step word ("colour: red"),
// a misspelt condition ("iff:"), a word in the wrong case ("vtext") or a dialog key spelt wrong
// ("fileds", "titel", "requierd") would otherwise be dropped without a word, and what it was
// meant to do would silently not happen. The loader calls report_page_keys once per parse of a
// page file (every file outside schemas/), so the terminal and the browser see the same warnings:
//
//   [Page check] UI/ui.main.yaml, block Root, step Hello: unknown key 'iff' (ignored; did you
//   mean 'if'?)
//
// What is checked, besides the keys every mapping may hold ("if", "vRBAC", keys beginning with
// "_"):
//  - a step's mapping: step words only (or a menu's "title" and "options", a menu item's
//    "label", "action" and "description", a flat step's "type" and that word's keys);
//  - the mapping of a display word (vText, vH1.., vUL, vTable, ...): the fields a display event
//    has (vDisplay, an event of any kind written out, is not checked); of vDialog: its own keys,
//    and each field's; of vInput, vFunc, vData, vLogin:
//    theirs; a nested workflow (vWizard) is checked as a block, its steps named "Outer > Inner".
// Nothing is changed and nothing is refused: the page runs as before, the warning says what was
// left out and, for a near miss, which key was probably meant.

#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {

// True for a framework path of a page file ("@.UI.ui.main"), false for a schema file
// ("@.schemas.notes").
bool is_page_file_path(const std::string& framework_path);

// The problems of the parsed page file `page`, one text each, without the file's name
// ("block Root, step Hello: unknown key 'iff' (ignored; did you mean 'if'?)"), in file order.
std::vector<std::string> page_key_problems(const core::Value& page);

// Writes each problem of `page` as one warning naming `file` (shown as given).
void report_page_keys(const std::string& file, const core::Value& page, core::Logger& logger);

}  // namespace halcor
