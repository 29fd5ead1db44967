#include "core/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/text.hpp"

namespace core {

namespace {

// Nesting deeper than this in equality is refused rather than exhausting the stack
// (self-containing containers would otherwise recurse forever).
constexpr int MAX_COMPARE_DEPTH = 1000;

// The room Value::dict of a few pairs gets at once: such dicts (display events, replies) mostly
// go on to take a few keys more, and growing an ordered_map one key at a time reallocates and
// rehashes at 1, 2, 3 and 4 entries. (Not for dicts built by set alone: many of those keep one
// or two keys for long, and the room would cost memory per open page.)
constexpr std::size_t SMALL_DICT_ROOM = 4;

[[noreturn]] void wrong_kind(const Value& v, std::string_view expected) {
    throw TypeError("expected " + std::string(expected) + ", got " + type_name(v));
}

// Guards text forms of self-containing containers: an inner repeat prints as [...] or {...}.
struct ReprGuard {
    std::vector<const void*>& active;
    bool entered;
    ReprGuard(std::vector<const void*>& stack, const void* p) : active(stack) {
        entered = std::find(active.begin(), active.end(), p) == active.end();
        if (entered) active.push_back(p);
    }
    ~ReprGuard() {
        if (entered) active.pop_back();
    }
};

// Where a text form is written. The plain sink appends. The checking one, used on the thread of a
// run with a budget (run_budget.hpp), checks the run's stop every few kilobytes it appends: a list
// that holds itself many times over by sharing (each level two handles on the one below) has a
// text form far larger than the list, which ends at the run's memory limit (its allocation is
// refused) or at the run's stop, whichever comes first.
struct PlainSink {
    std::string& out;
    void put(std::string_view s) { out.append(s); }
    void put(char c) { out.push_back(c); }
};

class CheckingSink {
  public:
    explicit CheckingSink(std::string& out) : out_(out) {}
    void put(std::string_view s) {
        written(s.size());
        out_.append(s);
    }
    void put(char c) {
        written(1);
        out_.push_back(c);
    }

  private:
    static constexpr std::size_t CHECK_STEP = 4096;
    void written(std::size_t n) {
        since_check_ += n;
        if (since_check_ < CHECK_STEP) return;
        since_check_ = 0;
        check_run_stop();
    }
    std::string& out_;
    std::size_t since_check_ = 0;
};

template <typename Sink>
void repr_into(Sink& out, const Value& v, std::vector<const void*>& active) {
    switch (v.kind()) {
        case Kind::Str:
            out.put(repr_text(v.as_str()));
            return;
        case Kind::List: {
            ReprGuard guard(active, v.list_ptr().get());
            if (!guard.entered) {
                out.put("[...]");
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& item : v.as_list()) {
                if (!first) out.put(", ");
                first = false;
                repr_into(out, item, active);
            }
            out.put(']');
            return;
        }
        case Kind::Tuple: {
            const auto& items = v.as_tuple();
            out.put('(');
            bool first = true;
            for (const auto& item : items) {
                if (!first) out.put(", ");
                first = false;
                repr_into(out, item, active);
            }
            if (items.size() == 1) out.put(',');
            out.put(')');
            return;
        }
        case Kind::Dict: {
            ReprGuard guard(active, v.dict_ptr().get());
            if (!guard.entered) {
                out.put("{...}");
                return;
            }
            out.put('{');
            bool first = true;
            for (const auto& [key, value] : v.as_dict()) {
                if (!first) out.put(", ");
                first = false;
                repr_into(out, key, active);
                out.put(": ");
                repr_into(out, value, active);
            }
            out.put('}');
            return;
        }
        case Kind::Object:
            out.put(v.as_object()->repr());
            return;
        default:
            out.put(str(v));
            return;
    }
}

template <typename Sink>
void write_repr(Sink&& sink, const Value& v) {
    std::vector<const void*> active;
    repr_into(sink, v, active);
}

bool number_equals(const Value& a, const Value& b) {
    if (a.is_float() || b.is_float()) {
        const double x = a.as_float();
        const double y = b.as_float();
        // An int compared with a float: compare exactly, not after rounding the int.
        if (!a.is_float() || !b.is_float()) {
            const std::int64_t i = a.is_float() ? b.as_int() : a.as_int();
            const double d = a.is_float() ? x : y;
            if (!std::isfinite(d) || d != std::trunc(d)) return false;
            if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
            return static_cast<std::int64_t>(d) == i;
        }
        return x == y;
    }
    return a.as_int() == b.as_int();
}

bool equals_at(const Value& a, const Value& b, int depth) {
    if (depth > MAX_COMPARE_DEPTH) throw RuntimeError("maximum recursion depth exceeded in comparison");
    if (a.is_number() && b.is_number()) return number_equals(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::None:
            return true;
        case Kind::Str:
            return same_text(a.as_str(), b.as_str());
        case Kind::List:
        case Kind::Tuple: {
            if (a.same(b)) return true;
            const auto& x = a.items();
            const auto& y = b.items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equals_at(x[i], y[i], depth + 1)) return false;
            }
            return true;
        }
        case Kind::Dict: {
            if (a.same(b)) return true;
            const auto& x = a.as_dict().values_container();
            const Dict& y = b.as_dict();
            if (x.size() != y.size()) return false;
            const auto& y_entries = y.values_container();
            for (std::size_t i = 0; i < x.size(); ++i) {
                const auto& [key, value] = x[i];
                // Equal dicts mostly hold their keys in the same order (a copy and its original):
                // the entry at the same place is tried before hashing the key. A dict holds no
                // two equal keys, so it is the entry the look-up would find.
                const Value* other = nullptr;
                if (ValueEqual{}(key, y_entries[i].first)) {
                    other = &y_entries[i].second;
                } else if (auto it = y.find(key); it != y.end()) {
                    other = &it->second;
                }
                if (other == nullptr || !equals_at(value, *other, depth + 1)) return false;
            }
            return true;
        }
        case Kind::Object:
            return a.same(b);
        default:
            return false;
    }
}

std::size_t hash_combine(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

Value deep_copy_with(const Value& v, std::unordered_map<const void*, Value>& memo) {
    switch (v.kind()) {
        case Kind::List: {
            auto found = memo.find(v.list_ptr().get());
            if (found != memo.end()) return found->second;
            Value copy = Value::list();
            memo.emplace(v.list_ptr().get(), copy);
            auto& out = copy.as_list();
            out.reserve(v.as_list().size());
            for (const auto& item : v.as_list()) out.push_back(deep_copy_with(item, memo));
            return copy;
        }
        case Kind::Tuple: {
            Tuple out;
            out.reserve(v.as_tuple().size());
            for (const auto& item : v.as_tuple()) out.push_back(deep_copy_with(item, memo));
            return Value::tuple(std::move(out));
        }
        case Kind::Dict: {
            auto found = memo.find(v.dict_ptr().get());
            if (found != memo.end()) return found->second;
            Value copy = Value::dict();
            memo.emplace(v.dict_ptr().get(), copy);
            auto& out = copy.as_dict();
            out.reserve(v.as_dict().size());
            for (const auto& [key, value] : v.as_dict()) {
                out.insert_or_assign(key, deep_copy_with(value, memo));
            }
            return copy;
        }
        default:
            return v;
    }
}

}  // namespace

std::string Object::repr() const {
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict on "<" + std::string&&.
    std::string out = "<";
    out += type_name();
    out += " object>";
    return out;
}

Value::Value(ListPtr l) : list_(l ? std::move(l) : std::make_shared<List>()), kind_(Kind::List) {}
Value::Value(TuplePtr t) : tuple_(t ? std::move(t) : std::make_shared<Tuple>()), kind_(Kind::Tuple) {}
Value::Value(DictPtr d) : dict_(d ? std::move(d) : std::make_shared<Dict>()), kind_(Kind::Dict) {}
Value::Value(ObjectPtr o) : Value() {
    // A null object is none.
    if (o) {
        new (&object_) ObjectPtr(std::move(o));
        kind_ = Kind::Object;
    }
}

Value Value::list() { return Value(std::make_shared<List>()); }
Value Value::tuple() { return Value(std::make_shared<Tuple>()); }
Value Value::dict() { return Value(std::make_shared<Dict>()); }
Value Value::list(List items) { return Value(std::make_shared<List>(std::move(items))); }
Value Value::tuple(Tuple items) { return Value(std::make_shared<Tuple>(std::move(items))); }
Value Value::dict(Dict items) { return Value(std::make_shared<Dict>(std::move(items))); }
Value Value::dict(std::initializer_list<std::pair<Value, Value>> items) {
    auto d = std::make_shared<Dict>();
    d->reserve(std::max(items.size(), SMALL_DICT_ROOM));
    for (const auto& [key, value] : items) d->insert_or_assign(key, value);
    return Value(std::move(d));
}

void Value::copy_handle_from(const Value& other) {
    switch (kind_) {
        case Kind::Str:
            new (&str_) std::string(other.str_);
            return;
        case Kind::List:
            new (&list_) ListPtr(other.list_);
            return;
        case Kind::Tuple:
            new (&tuple_) TuplePtr(other.tuple_);
            return;
        case Kind::Dict:
            new (&dict_) DictPtr(other.dict_);
            return;
        case Kind::Object:
            new (&object_) ObjectPtr(other.object_);
            return;
        default:
            scalar_ = other.scalar_;
            return;
    }
}

void Value::release() noexcept {
    switch (kind_) {
        case Kind::Str:
            str_.~basic_string();
            return;
        case Kind::List:
            list_.~ListPtr();
            return;
        case Kind::Tuple:
            tuple_.~TuplePtr();
            return;
        case Kind::Dict:
            dict_.~DictPtr();
            return;
        case Kind::Object:
            object_.~ObjectPtr();
            return;
        default:
            return;
    }
}

void Value::wrong_kind(std::string_view expected) const { core::wrong_kind(*this, expected); }

const ObjectPtr& Value::as_object() const {
    if (!is_object()) core::wrong_kind(*this, "object");
    return object_;
}
const ListPtr& Value::list_ptr() const {
    if (!is_list()) core::wrong_kind(*this, "list");
    return list_;
}
const DictPtr& Value::dict_ptr() const {
    if (!is_dict()) core::wrong_kind(*this, "dict");
    return dict_;
}

namespace {

// Dicts of up to this many entries are searched for a text key by walking their entries: a few
// comparisons of short texts, most failing on the length, cost less than hashing the key. Most
// look-ups are of such dicts (display events, step mappings, replies).
constexpr std::size_t SCAN_LIMIT = 8;

const Value* find_text_in(const Dict& d, std::string_view key) {
    if (d.size() <= SCAN_LIMIT) {
        for (const auto& [k, v] : d.values_container()) {
            if (k.is_str() && same_text(k.as_str(), key)) return &v;
        }
        return nullptr;
    }
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

}  // namespace

bool Value::contains(const Value& key) const { return find(key) != nullptr; }
bool Value::contains_text(std::string_view key) const { return find_text_in(as_dict(), key) != nullptr; }

Value Value::get(const Value& key, const Value& fallback) const {
    const Value* found = find(key);
    return found != nullptr ? *found : fallback;
}

const Value* Value::find(const Value& key) const {
    const auto& d = as_dict();
    if (key.is_str()) return find_text_in(d, key.as_str());
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}
const Value* Value::find_text(std::string_view key) const { return find_text_in(as_dict(), key); }

void Value::set(const Value& key, Value value) const { as_dict().insert_or_assign(key, std::move(value)); }
void Value::set(Value&& key, Value value) const { as_dict().insert_or_assign(std::move(key), std::move(value)); }

bool Value::same(const Value& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::List:
            return list_ == other.list_;
        case Kind::Tuple:
            return tuple_ == other.tuple_;
        case Kind::Dict:
            return dict_ == other.dict_;
        case Kind::Object:
            return object_ == other.object_;
        default:
            return equals(*this, other);
    }
}

bool operator==(const Value& a, const Value& b) { return equals(a, b); }

bool truthy(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return false;
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return v.as_int() != 0;
        case Kind::Float:
            return v.as_float() != 0.0;
        case Kind::Str:
            return !v.as_str().empty();
        case Kind::List:
        case Kind::Tuple:
            return !v.items().empty();
        case Kind::Dict:
            return !v.as_dict().empty();
        case Kind::Object:
            return v.as_object()->truthy();
    }
    return false;
}

namespace {

// Powers of ten up to 10^19, the largest below 2^64.
constexpr std::uint64_t POW10[] = {1ULL,
                                   10ULL,
                                   100ULL,
                                   1000ULL,
                                   10000ULL,
                                   100000ULL,
                                   1000000ULL,
                                   10000000ULL,
                                   100000000ULL,
                                   1000000000ULL,
                                   10000000000ULL,
                                   100000000000ULL,
                                   1000000000000ULL,
                                   10000000000000ULL,
                                   100000000000000ULL,
                                   1000000000000000ULL,
                                   10000000000000000ULL,
                                   100000000000000000ULL,
                                   1000000000000000000ULL,
                                   10000000000000000000ULL};

// The number of decimal digits of `v` (1 for 0).
std::size_t digit_count(std::uint64_t v) {
    std::size_t n = 1;
    while (n < std::size(POW10) && v >= POW10[n]) ++n;
    return n;
}

// Writes the `width` lowest decimal digits of `v` at `p`, with leading zeros, two at a time.
void write_digits(char* p, std::uint64_t v, std::size_t width) {
    static constexpr char DIGIT_PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* q = p + width;
    for (; width >= 2; width -= 2) {
        q -= 2;
        std::memcpy(q, DIGIT_PAIRS + 2 * (v % 100), 2);
        v /= 100;
    }
    if (width == 1) *--q = static_cast<char>('0' + v % 10);
}

// Writes `negative`, then `whole` and the `fraction` digits of `digits` after a point ("12.5",
// "0.05"), or ".0" when there are none ("3.0"). Answers the length.
std::size_t write_decimal(bool negative, std::uint64_t whole, std::uint64_t digits, std::size_t fraction, char* out) {
    char* p = out;
    if (negative) *p++ = '-';
    const std::size_t whole_digits = digit_count(whole);
    write_digits(p, whole, whole_digits);
    p += whole_digits;
    *p++ = '.';
    if (fraction == 0) {
        *p++ = '0';
    } else {
        write_digits(p, digits, fraction);
        p += fraction;
    }
    return static_cast<std::size_t>(p - out);
}

// The positional form of a value whose exact decimal is short: a whole number, or a fraction of
// few binary digits (0.5, 4.625, 0.0001220703125). The exact decimal of m * 2^-q has q fraction
// digits and ends in 5; with at most 15 significant digits it is the shortest that reads back: a
// decimal of fewer digits lies at least 5 units of that last place away, far more than half a
// unit in the last place of the double. Answers 0 when the value is not of that kind.
std::size_t exact_decimal_to(double d, double magnitude, char* out) {
    constexpr std::uint64_t MAX_DIGITS = 1000000000000000;  // 10^15
    if (!(magnitude >= 1e-4 && magnitude < 1e15)) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    // magnitude = mantissa * 2^exponent (normal: the range check excludes subnormals)
    std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    int exponent = static_cast<int>(bits >> 52) - 1075;
    const int zeros = std::countr_zero(mantissa);
    mantissa >>= zeros;
    exponent += zeros;
    if (exponent >= 0) return write_decimal(d < 0, mantissa << exponent, 0, 0, out);  // below 10^15
    // 5^q for q up to 21 (below 2^49)
    static constexpr std::uint64_t POW5[] = {1,
                                             5,
                                             25,
                                             125,
                                             625,
                                             3125,
                                             15625,
                                             78125,
                                             390625,
                                             1953125,
                                             9765625,
                                             48828125,
                                             244140625,
                                             1220703125,
                                             6103515625,
                                             30517578125,
                                             152587890625,
                                             762939453125,
                                             3814697265625,
                                             19073486328125,
                                             95367431640625,
                                             476837158203125};
    const auto fraction = static_cast<std::size_t>(-exponent);
    if (fraction >= std::size(POW5)) return 0;
    std::uint64_t scaled;  // the decimal's digits
    if (__builtin_mul_overflow(mantissa, POW5[fraction], &scaled) || scaled >= MAX_DIGITS) return 0;
    // The whole part is exact in the double; with it at least 1, the fraction has at most 15 digits.
    const auto whole = static_cast<std::uint64_t>(magnitude);
    return write_decimal(d < 0, whole, whole == 0 ? scaled : scaled - whole * POW10[fraction], fraction, out);
}

// Powers of ten that doubles hold exactly.
constexpr double EXACT_POW10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                  1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// The positional form of a value that a short decimal m / 10^k (m below 2^50) reads back as,
// or 0 when there is none (the general path then applies). Such a decimal, with the fewest
// fraction digits, is the shortest round-trip form: below 2^50 the decimals of k fraction
// digits are more than 4 units in the last place apart, so at most one reads back as the value,
// and rounding the scaled value finds it (the product is off by less than 1/8, the decimal by
// less than 1/8 of a step). The check m /
// 10^k == magnitude is exact: m and 10^k are exact and the division is correctly rounded, as
// reading the decimal back would be.
std::size_t short_decimal_to(double d, double magnitude, char* out) {
    constexpr double POSITIONAL_LIMIT = 1125899906842624.0;  // 2^50
    if (!(magnitude >= 1e-4 && magnitude < POSITIONAL_LIMIT)) return 0;
    for (int k = 0; k < static_cast<int>(std::size(EXACT_POW10)); ++k) {
        const double scaled = magnitude * EXACT_POW10[k];
        if (scaled >= POSITIONAL_LIMIT) return 0;
        // The nearest integer (the sum is exact below 2^50); a decimal that reads back lies within
        // 1/4 of the scaled value, so only then is the exact check made.
        const double m = static_cast<double>(static_cast<std::uint64_t>(scaled + 0.5));
        if (std::fabs(scaled - m) >= 0.25 || m / EXACT_POW10[k] != magnitude) continue;
        // The whole part of the value is that of the decimal: the value lies closer to the
        // decimal than one unit of its last fraction digit, and the decimal is not whole unless
        // the value is.
        const auto whole = static_cast<std::uint64_t>(magnitude);
        const auto fraction = static_cast<std::size_t>(k);
        return write_decimal(d < 0, whole, static_cast<std::uint64_t>(m) - whole * POW10[fraction], fraction, out);
    }
    return 0;
}

}  // namespace

std::size_t format_float_to(double d, char* out) {
    if (std::isnan(d)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(d)) {
        if (d > 0) {
            std::memcpy(out, "inf", 3);
            return 3;
        }
        std::memcpy(out, "-inf", 4);
        return 4;
    }
    char* const end = out + MAX_FLOAT_CHARS;
    const double magnitude = std::fabs(d);
    if (const std::size_t n = exact_decimal_to(d, magnitude, out)) return n;
    if (const std::size_t n = short_decimal_to(d, magnitude, out)) return n;
    // The shortest round-trip digits have a decimal exponent from -4 to 15 exactly when the
    // value itself lies in [1e-4, 1e16): rounding is monotone, so digits below 1e-4 (or from 1e16
    // up) could not read back as a double at or above 1e-4 (or below 1e16). Those values are
    // written positionally, the others in scientific form ("1e+16", "1.5e-05").
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        char* p = std::to_chars(out, end, d, std::chars_format::fixed).ptr;
        // Positional digits have a point exactly when the value is not whole.
        if (d == std::trunc(d)) {
            *p++ = '.';
            *p++ = '0';
        }
        return static_cast<std::size_t>(p - out);
    }
    // Scientific: shortest digits, a sign and at least two exponent digits, as wanted.
    return static_cast<std::size_t>(std::to_chars(out, end, d, std::chars_format::scientific).ptr - out);
}

std::string format_float(double d) {
    char buf[MAX_FLOAT_CHARS];
    return std::string(buf, format_float_to(d, buf));
}

std::string repr_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += HEX_DIGITS[c >> 4];
                    out += HEX_DIGITS[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

std::string str(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return "None";
        case Kind::Bool:
            return v.as_bool() ? "True" : "False";
        case Kind::Int:
            return std::to_string(v.as_int());
        case Kind::Float:
            return format_float(v.as_float());
        case Kind::Str:
            return v.as_str();
        case Kind::Object:
            return v.as_object()->str();
        default:
            return repr(v);
    }
}

std::string repr(const Value& v) {
    std::string out;
    repr_to(out, v);
    return out;
}

void repr_to(std::string& out, const Value& v) {
    if (current_run_budget() == nullptr) {
        write_repr(PlainSink{out}, v);
    } else {
        write_repr(CheckingSink(out), v);
    }
}

void str_to(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Str:
            out += v.as_str();
            return;
        case Kind::Int: {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
            out.append(digits, static_cast<std::size_t>(end - digits));
            return;
        }
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
            repr_to(out, v);
            return;
        default:
            out += str(v);
            return;
    }
}

bool equals(const Value& a, const Value& b) { return equals_at(a, b, 0); }

std::size_t hash(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return 0x5eed;
        case Kind::Bool:
        case Kind::Int:
            return std::hash<std::int64_t>{}(v.as_int());
        case Kind::Float: {
            const double d = v.as_float();
            // Whole floats hash like the equal int, so 1.0 and 1 are one dict key.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
                return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
            }
            return std::hash<double>{}(d);
        }
        case Kind::Str:
            return hash_text(v.as_str());
        case Kind::Tuple: {
            std::size_t seed = 0x7u;
            for (const auto& item : v.as_tuple()) seed = hash_combine(seed, hash(item));
            return seed;
        }
        case Kind::Object:
            return std::hash<const void*>{}(v.as_object().get());
        default:
            throw TypeError("unhashable type: '" + type_name(v) + "'");
    }
}

std::string type_name(const Value& v) {
    switch (v.kind()) {
        case Kind::None:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Str:
            return "str";
        case Kind::List:
            return "list";
        case Kind::Tuple:
            return "tuple";
        case Kind::Dict:
            return "dict";
        case Kind::Object:
            return v.as_object()->type_name();
    }
    return "object";
}

Value deep_copy(const Value& v) {
    std::unordered_map<const void*, Value> memo;
    return deep_copy_with(v, memo);
}

}  // namespace core
