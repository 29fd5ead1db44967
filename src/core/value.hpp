#pragma once
// core::Value: the dynamic value of YAML definitions, JSON messages and step results.
//
// Containers (list, tuple, dict) and objects are held by shared pointers: copying a Value
// shares the container, so "the same value" means the same pointer and "a new mapping" means a
// new one. Scalars (none, bool, int, float, str) are held by value.

#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/text.hpp"

namespace core {

class Value;

// A text given as a dict key without a Value around it: a C string, std::string or string_view.
// (Spelled out rather than "convertible to string_view": a literal 0 or nullptr must stay a Value
// key, and a Value is no text key.)
template <typename K>
inline constexpr bool is_text_key =
    std::is_same_v<std::decay_t<K>, const char*> || std::is_same_v<std::decay_t<K>, char*> ||
    std::is_same_v<std::decay_t<K>, std::string> || std::is_same_v<std::decay_t<K>, std::string_view>;
template <typename K>
concept TextKey = is_text_key<K>;

// Hash and equality of dict keys follow the value rules: 1, 1.0 and true are one key.
// Both are transparent: a dict is searched with a TextKey as it is, without building a Value (a
// text key hashes and compares as the text Value of the same characters).
struct ValueHash {
    using is_transparent = void;
    std::size_t operator()(const Value& v) const;
    template <TextKey K>
    std::size_t operator()(const K& text) const {
        return hash_text(std::string_view(text));
    }
};
struct ValueEqual {
    using is_transparent = void;
    bool operator()(const Value& a, const Value& b) const;
    template <TextKey K>
    bool operator()(const K& text, const Value& v) const;
    template <TextKey K>
    bool operator()(const Value& v, const K& text) const {
        return (*this)(text, v);
    }
};

using List = std::vector<Value>;
// A tuple is an immutable sequence; it has its own type so that a list never equals a tuple.
struct Tuple : std::vector<Value> {
    using std::vector<Value>::vector;
};
// Insertion-ordered; replacing a value keeps the key in place. Erasing keeps the order too.
// The entries live in one vector (one allocation for a dict's entries): inserting a new key may
// move every entry, so a reference or iterator into a dict must not be held across an insertion
// into that same dict.
using Dict = tsl::ordered_map<Value, Value, ValueHash, ValueEqual, std::allocator<std::pair<Value, Value>>,
                              std::vector<std::pair<Value, Value>>>;

// Values that are not data: step results, chunk sequences, callables, caught errors...
class Object {
  public:
    virtual ~Object() = default;
    // The type name used in messages ("StepResults", "TypeError", ...).
    virtual std::string type_name() const = 0;
    // The repr form; the default is "<TypeName object>".
    virtual std::string repr() const;
    // The str form; the default is the repr form.
    virtual std::string str() const { return repr(); }
    virtual bool truthy() const { return true; }
};

using ListPtr = std::shared_ptr<List>;
using TuplePtr = std::shared_ptr<Tuple>;
using DictPtr = std::shared_ptr<Dict>;
using ObjectPtr = std::shared_ptr<Object>;

enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Dict, Object };

class Value {
  public:
    Value() noexcept : scalar_(0), kind_(Kind::None) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : scalar_(b ? 1 : 0), kind_(Kind::Bool) {}
    Value(int i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(long i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(long long i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(unsigned i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(unsigned long i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(unsigned long long i) noexcept : Value(static_cast<std::int64_t>(i), Kind::Int) {}
    Value(double d) noexcept : scalar_(std::bit_cast<std::uint64_t>(d)), kind_(Kind::Float) {}
    Value(const char* s) : str_(s), kind_(Kind::Str) {}
    Value(std::string s) noexcept : str_(std::move(s)), kind_(Kind::Str) {}
    Value(std::string_view s) : str_(s), kind_(Kind::Str) {}
    Value(ListPtr l);
    Value(TuplePtr t);
    Value(DictPtr d);
    Value(ObjectPtr o);
    template <typename T>
    requires std::is_base_of_v<Object, T> Value(std::shared_ptr<T> o) : Value(ObjectPtr(std::move(o))) {}

    // Copies, moves and destruction are written out here rather than left to a std::variant:
    // values are copied and moved on every path, and this way a scalar's copy is one word, a
    // text (every dict key) is copied inline, a move copies the handle inline, and a moved-from or
    // scalar value ends without a call. A text, container or object moved from leaves none behind
    // (a scalar stays as it was). (A text's destruction stays out of line: inline, GCC 12 warns
    // of a maybe-uninitialized text in callers that it cannot follow.)
    Value(const Value& other) : kind_(other.kind_) {
        if (is_scalar()) {
            scalar_ = other.scalar_;
        } else if (kind_ == Kind::Str) {
            new (&str_) std::string(other.str_);
        } else {
            copy_handle_from(other);
        }
    }
    Value(Value&& other) noexcept : kind_(other.kind_) { take_from(other); }
    Value& operator=(const Value& other) {
        if (is_scalar() && other.is_scalar()) {
            scalar_ = other.scalar_;
            kind_ = other.kind_;
            return *this;
        }
        // Copied before the old value goes: `other` may live inside it.
        return *this = Value(other);
    }
    Value& operator=(Value&& other) noexcept {
        if (this == &other) return *this;
        if (is_scalar()) {
            // Nothing to release first (`other` cannot live inside a scalar).
            kind_ = other.kind_;
            take_from(other);
            return *this;
        }
        // Taken out before the old value goes: `other` may live inside it.
        Value taken(std::move(other));
        destroy();
        kind_ = taken.kind_;
        take_from(taken);
        return *this;
    }
    ~Value() { destroy(); }

    // New containers (an empty one is made in place, without moving an empty container in).
    static Value list();
    static Value list(List items);
    static Value tuple();
    static Value tuple(Tuple items);
    static Value dict();
    static Value dict(Dict items);
    // A dict from key/value pairs, in order: Value::dict({{"a", 1}, {"b", "x"}}).
    static Value dict(std::initializer_list<std::pair<Value, Value>> items);

    Kind kind() const { return kind_; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }  // not bool
    bool is_float() const { return kind() == Kind::Float; }
    bool is_number() const { return is_bool() || is_int() || is_float(); }
    bool is_str() const { return kind() == Kind::Str; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_tuple() const { return kind() == Kind::Tuple; }
    bool is_sequence() const { return is_list() || is_tuple(); }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_object() const { return kind() == Kind::Object; }

    // Typed access; the wrong kind throws core::TypeError.
    bool as_bool() const;
    std::int64_t as_int() const;  // int or bool
    double as_float() const;      // int, bool or float
    const std::string& as_str() const;
    List& as_list() const;
    Tuple& as_tuple() const;
    std::vector<Value>& items() const;  // list or tuple elements
    Dict& as_dict() const;
    const ObjectPtr& as_object() const;
    // The object as T, or null when it is not an object of that class.
    template <typename T>
    std::shared_ptr<T> object_as() const {
        return is_object() ? std::dynamic_pointer_cast<T>(as_object()) : nullptr;
    }

    const ListPtr& list_ptr() const;
    const DictPtr& dict_ptr() const;

    // Dict conveniences (a non-dict throws core::TypeError). Each takes a Value key or a text key
    // (TextKey); a text key is looked up as it is, no Value is built for it.
    bool contains(const Value& key) const;
    template <TextKey K>
    bool contains(const K& key) const {
        return contains_text(std::string_view(key));
    }
    // The value under key, or `fallback` when the key is missing.
    Value get(const Value& key, const Value& fallback = Value()) const;
    template <TextKey K>
    Value get(const K& key, const Value& fallback = Value()) const {
        const Value* found = find(key);
        return found != nullptr ? *found : fallback;
    }
    // The value under key in place, or null when the key is missing: a read without copying the
    // value. The pointer is into the dict's entries, so it is valid only until the dict changes.
    const Value* find(const Value& key) const;
    template <TextKey K>
    const Value* find(const K& key) const {
        return find_text(std::string_view(key));
    }
    // Sets a key of a dict (in place, visible to every holder of the dict). An existing key keeps
    // its place and takes the new value. (A text key is made a Value here: a new key needs one
    // anyway, and the dict hashes the key once either way.) A key given as a temporary, such as
    // a text made a Value for the call, is moved into the dict rather than copied.
    void set(const Value& key, Value value) const;
    void set(Value&& key, Value value) const;

    // Identity: the same container or object (scalars compare by equality).
    bool same(const Value& other) const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    Value(std::int64_t i, Kind kind) noexcept : scalar_(static_cast<std::uint64_t>(i)), kind_(kind) {}

    // None, bool, int and float: their whole value is the word `scalar_`.
    bool is_scalar() const { return kind_ <= Kind::Float; }

    // Constructs the text, container or object of `kind_` (already other's kind) as a copy of
    // `other`'s.
    void copy_handle_from(const Value& other);
    // Constructs the member of `kind_` (already other's kind) from `other`'s; `other` is left
    // none unless it is a scalar.
    void take_from(Value& other) noexcept {
        switch (kind_) {
            case Kind::Str:
                new (&str_) std::string(std::move(other.str_));
                other.str_.~basic_string();
                break;
            case Kind::List:
                new (&list_) ListPtr(std::move(other.list_));
                break;
            case Kind::Tuple:
                new (&tuple_) TuplePtr(std::move(other.tuple_));
                break;
            case Kind::Dict:
                new (&dict_) DictPtr(std::move(other.dict_));
                break;
            case Kind::Object:
                new (&object_) ObjectPtr(std::move(other.object_));
                break;
            default:
                scalar_ = other.scalar_;
                return;
        }
        // A null handle left behind needs no destruction.
        other.scalar_ = 0;
        other.kind_ = Kind::None;
    }
    // Ends the member of `kind_`; the kind is then to be set anew.
    void destroy() noexcept {
        if (!is_scalar()) release();
    }
    void release() noexcept;

    [[noreturn]] void wrong_kind(std::string_view expected) const;
    bool contains_text(std::string_view key) const;
    const Value* find_text(std::string_view key) const;

    // One member at a time, the one `kind_` names (none uses `scalar_`, as 0).
    union {
        std::uint64_t scalar_;  // bool as 0 or 1, int as its two's complement, float as its bits
        std::string str_;
        ListPtr list_;
        TuplePtr tuple_;
        DictPtr dict_;
        ObjectPtr object_;
    };
    Kind kind_;
};

// The typed accessors are inline: they sit on every path that walks values.
inline bool Value::as_bool() const {
    if (kind_ == Kind::Bool) return scalar_ != 0;
    wrong_kind("bool");
}
inline std::int64_t Value::as_int() const {
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return static_cast<std::int64_t>(scalar_);
    wrong_kind("int");
}
inline double Value::as_float() const {
    if (kind_ == Kind::Float) return std::bit_cast<double>(scalar_);
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return static_cast<double>(static_cast<std::int64_t>(scalar_));
    wrong_kind("float");
}
inline const std::string& Value::as_str() const {
    if (kind_ == Kind::Str) return str_;
    wrong_kind("str");
}
inline List& Value::as_list() const {
    if (kind_ == Kind::List) return *list_;
    wrong_kind("list");
}
inline Tuple& Value::as_tuple() const {
    if (kind_ == Kind::Tuple) return *tuple_;
    wrong_kind("tuple");
}
inline std::vector<Value>& Value::items() const {
    if (kind_ == Kind::List) return *list_;
    if (kind_ == Kind::Tuple) return *tuple_;
    wrong_kind("list or tuple");
}
inline Dict& Value::as_dict() const {
    if (kind_ == Kind::Dict) return *dict_;
    wrong_kind("dict");
}

// Truth: none, false, 0, 0.0, empty text/list/tuple/dict and falsy objects are false.
bool truthy(const Value& v);
// Text forms: str leaves a text unquoted, repr quotes it; containers hold reprs.
// On the thread of a run with a budget (run_budget.hpp) a container's text form checks the run's
// stop as it grows (RunStopped, RunOutOfMemory).
std::string str(const Value& v);
std::string repr(const Value& v);
// str(v) and repr(v) appended to `out`.
void str_to(std::string& out, const Value& v);
void repr_to(std::string& out, const Value& v);
// Equality across kinds: numbers by value (bools as 0/1), none only with none, a list never equals
// a tuple, dicts by key set and values; objects by identity. Never throws for differing kinds.
bool equals(const Value& a, const Value& b);
// Hash consistent with equals; lists and dicts are unhashable (core::TypeError).
std::size_t hash(const Value& v);
// NoneType, bool, int, float, str, list, tuple, dict, or the object's own name.
std::string type_name(const Value& v);
// A copy of every container (shared sub-containers stay shared inside the copy).
Value deep_copy(const Value& v);

// Text keys, the common case, are hashed and compared here directly (as hash() and equals()
// would); other keys go through the general rules.
inline std::size_t ValueHash::operator()(const Value& v) const {
    if (v.is_str()) return hash_text(v.as_str());
    return hash(v);
}
inline bool ValueEqual::operator()(const Value& a, const Value& b) const {
    if (a.is_str() && b.is_str()) return same_text(a.as_str(), b.as_str());
    return equals(a, b);
}
// A text equals only a text Value (never a number, none or container).
template <TextKey K>
bool ValueEqual::operator()(const K& text, const Value& v) const {
    return v.is_str() && same_text(v.as_str(), std::string_view(text));
}

// The shortest text that reads back as the same double, in the form described for str().
std::string format_float(double d);
// The most characters format_float_to writes.
inline constexpr std::size_t MAX_FLOAT_CHARS = 40;
// format_float(d) written to `out`, which has room for MAX_FLOAT_CHARS; returns the length.
std::size_t format_float_to(double d, char* out);
// A text quoted the way repr() quotes texts.
std::string repr_text(std::string_view s);

}  // namespace core
