#pragma once
// The function service (vfunc) and the invocation parser (vparser).
//
// Functions are C++ callables registered by name. Pages call them with invocation texts:
//
//   &name()   &name(arg, 'text', "more", 3, -2.5, True, None)   &module.name(vHat[0])
//
// A function's name may be dotted ("module.name"); it is looked up as a whole. The parser is
// small and hand-written and accepts literals only: quoted texts (with \\, \', \", \n and \t
// escapes), integers, decimal floats, True, False and None, and bare words, each optionally with
// one subscript ("vHat[0]", "vHat['key']"). A bare word is looked up in the caller's context
// mapping, its subscript reading a position or key of that entry (none when missing); a word
// the context has no entry for stands for itself as written (as text). Nothing is ever
// evaluated as code: no nested calls, no operators, no attribute access. A text that breaks these rules, is longer than
// 4096 bytes or has more than 32 arguments throws core::SyntaxError; an unknown function name throws core::NameError.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace halcor {

class Halcor;

// One parsed invocation.
struct Invocation {
    std::string name;
    core::List args;
};

// Parses "&name(args...)" (blanks allowed around the parts). `context` is a dict or none.
Invocation parse_invocation(const std::string& text, const core::Value& context = core::Value());

// The call of a function step written as a mapping: {"function": name, "args": [...]} ("name"
// for "function"; an argument that is no list is the only one). Throws core::ValueError when it
// names no function.
Invocation mapped_invocation(const core::Value& spec);

// `call` as an invocation text that parse_invocation reads back as the same call, without a
// context; nullopt when the grammar cannot write it: an argument that is neither a text, a whole
// number, a float in decimal digits, True, False nor None, or a text past the grammar's limits.
std::optional<std::string> invocation_text(const Invocation& call);

// The permission that lets a user's own pages read other users' entries (see FunctionService).
inline constexpr std::string_view USERS_VIEW_PERMISSION = "users.view";

class FunctionService {
  public:
    using Function = std::function<core::Value(const core::List& args, Halcor& halcor)>;

    // Registers the built-ins:
    //   fetch_user_id(name)             the id of app.yaml's user of that name
    //   fetch_user_details(name or id)  {"id", "username", "email"} of that user
    //   now(), echo(x, ...)
    // An app's own pages read any user: the app's author decides what its pages show. Pages
    // that are the signed-in user's own code (a page file run from the browser's terminal,
    // Halcor::runs_users_own_pages) read only what that user could see in the app: their own
    // entry, or another user's when one of their roles (or their own entry) grants
    // USERS_VIEW_PERMISSION ("*" grants it too); any other name or id, a user or not, is refused
    // alike with core::RuntimeError, so such a page cannot tell which names are users either.
    // A name or id no user has answers made-up values (a stable id, an address of its own).
    explicit FunctionService(Halcor& halcor);

    // Adds or replaces a function. Names are identifiers (letters, digits, "_"), or identifiers
    // joined by dots.
    void register_function(const std::string& name, Function fn);
    bool has(const std::string& name) const;
    // Calls a registered function; an unknown name throws core::NameError.
    core::Value call(const std::string& name, const core::List& args);

    // Runs an "&" invocation text.
    core::Value execute_plugin(const std::string& expression, const core::Value& context = core::Value());
    // An "&" text runs as execute_plugin; a bare registered name is called without arguments;
    // anything else throws core::NameError.
    core::Value handle(const std::string& expression);

  private:
    Halcor& halcor_;
    mutable std::mutex mutex_;
    std::map<std::string, Function> functions_;
};

// The parser service: resolves invocation texts through the function service.
class Parser {
  public:
    explicit Parser(FunctionService& functions) : functions_(functions) {}
    // An "&..." text (after leading blanks) runs the invocation and answers its result; any other
    // value is answered unchanged.
    core::Value resolve_plugin_invocation(const core::Value& expression, const core::Value& context = core::Value());

  private:
    FunctionService& functions_;
};

}  // namespace halcor
