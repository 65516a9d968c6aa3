/*
 * Implements PHP's arithmetic, number conversion and type-testing builtins, published through the
 * table that math_builtins returns. Integer steps that could overflow are done in uint64_t, so
 * they wrap instead of being undefined. Text in a given base goes through radix_parse, which
 * accepts the whole text or nothing; its callers do the trimming, strip prefixes and choose the
 * fallback value. The handlers written here give nullopt when an argument they need is absent,
 * except get_class, which gives false.
 */
#include "php_vm/builtins/math.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "php_vm/builtins/args.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using Kind = PhpValue::Kind;

constexpr int64_t INT_MIN64 = std::numeric_limits<int64_t>::min();

// Negates in unsigned arithmetic, where wrapping is defined. The smallest int64_t has no positive
// counterpart and comes back unchanged; cast to uint64_t, it still reads as the right magnitude,
// 9223372036854775808.
int64_t wrapping_abs(int64_t i) { return i < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(i)) : i; }

// The integer form cut to its low 32 bits, read as a signed 32-bit number.
int32_t int32_arg_or(Args a, std::size_t i, int32_t dflt) {
    // For example, 4294967298 (2^32 + 2) becomes 2, and 4294967295 becomes -1. Range checks in the
    // callers see the value after this cut.
    return has_arg(a, i) ? static_cast<int32_t>(static_cast<uint32_t>(int_arg(a, i))) : dflt;
}

// The result is a view into the caller's buffer, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && value::is_php_whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && value::is_php_whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// Removes each leading repetition, so "0x0x1F" leaves "1F". The prefix must not be empty: an empty
// one matches without shortening the text, and the loop would never end.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than the highest base, 36, so a byte that is no digit fails any "less than base"
    // test.
    return 99;
}

std::string magnitude_in_base(uint64_t v, int base) {
    // The longest result is a 64-bit value in base 2, which is 64 digits, so std::to_chars cannot
    // run out of room. It writes no terminator, hence the string is built up to r.ptr.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    return std::string(buf, r.ptr);
}

Answer ceil_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // The answer is a Float even for an Int argument: 5 gives 5.0.
    return PhpValue(std::ceil(a[0].to_float()));
}

Answer floor_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(std::floor(a[0].to_float()));
}

Answer sqrt_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(std::sqrt(a[0].to_float()));
}

Answer fmod_answer(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    return PhpValue(std::fmod(a[0].to_float(), a[1].to_float()));
}

Answer log_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    double x = std::log(a[0].to_float());
    // Change of base: log(8, 2) is ln 8 / ln 2, about 3. Without a second argument the natural
    // logarithm is returned.
    if (has_arg(a, 1)) x /= std::log(a[1].to_float());
    return PhpValue(x);
}

Answer intdiv_answer(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    int64_t x = int_arg(a, 0), y = int_arg(a, 1);
    // Both guards must precede the division, which C++ leaves undefined for a zero divisor and for
    // INT_MIN64 / -1, whose true result does not fit in int64_t. Other quotients are cut toward
    // zero: -7 by 2 gives -3.
    if (y == 0) return PhpValue(false);
    if (x == INT_MIN64 && y == -1) return PhpValue(INT_MIN64);
    return PhpValue(x / y);
}

Answer floatval_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(a[0].to_float());
}

Answer strval_answer(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(str_arg(a, 0));
}

template <int Base>
Answer radix_to_int(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    if (!utils::utf8::is_valid(s.bytes())) return PhpValue(int64_t{0});
    // All or nothing: " ff " in base 16 gives 255, but "12z" gives 0 because of the leftover
    // letter. A value beyond int64_t gives 0 as well.
    return PhpValue(radix_parse(trim_ascii(s.bytes()), Base).value_or(0));
}

template <int Base>
Answer int_to_radix(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // A negative number is shown through its two's complement bits: -1 in base 16 is sixteen f
    // digits.
    return string_answer(magnitude_in_base(static_cast<uint64_t>(int_arg(a, 0)), Base));
}

bool is_numeric_value(const PhpValue& v) {
    switch (v.kind()) {
        case Kind::Int:
        case Kind::Float:
        case Kind::Bool: return true;
        case Kind::String: return value::parse_numeric_string(v.string_value().bytes()).has_value();
        default: return false;
    }
}

// The predicate is a template argument, not a captured value, so each instantiation is a plain
// function whose address can sit in the constexpr table.
template <bool (*Test)(const PhpValue&)>
Answer type_test(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return PhpValue(Test(a[0]));
}

template <Kind K>
bool kind_is(const PhpValue& v) {
    return v.kind() == K;
}
bool never(const PhpValue&) { return false; }

// A String argument comes straight back. Any other value, an Object included, gives false, and so
// does an absent argument.
Answer get_class_answer(Args a) {
    if (has_arg(a, 0) && a[0].is_string()) return a[0];
    return PhpValue(false);
}

constexpr BuiltinCase CASES[] = {
    {"abs", builtin_abs},
    {"max", builtin_max},
    {"min", builtin_min},
    {"pow", builtin_pow},
    {"round", builtin_round},
    {"ceil", ceil_answer},
    {"floor", floor_answer},
    {"sqrt", sqrt_answer},
    {"fmod", fmod_answer},
    {"intdiv", intdiv_answer},
    {"log", log_answer},
    {"intval", builtin_intval},
    {"floatval", floatval_answer},
    {"strval", strval_answer},
    {"base_convert", builtin_base_convert},
    {"bindec", radix_to_int<2>},
    {"hexdec", radix_to_int<16>},
    {"octdec", radix_to_int<8>},
    {"decbin", int_to_radix<2>},
    {"dechex", int_to_radix<16>},
    {"decoct", int_to_radix<8>},
    {"gettype", builtin_gettype},
    {"is_null", type_test<kind_is<Kind::Null>>},
    {"is_bool", type_test<kind_is<Kind::Bool>>},
    {"is_int", type_test<kind_is<Kind::Int>>},
    {"is_integer", type_test<kind_is<Kind::Int>>},
    {"is_long", type_test<kind_is<Kind::Int>>},
    {"is_float", type_test<kind_is<Kind::Float>>},
    {"is_double", type_test<kind_is<Kind::Float>>},
    {"is_real", type_test<kind_is<Kind::Float>>},
    {"is_string", type_test<kind_is<Kind::String>>},
    {"is_array", type_test<kind_is<Kind::Array>>},
    {"is_object", type_test<kind_is<Kind::Object>>},
    {"is_resource", type_test<never>},
    {"is_numeric", type_test<is_numeric_value>},
    {"settype", answer_bool<true>},
    {"get_class", get_class_answer},
    {"get_class_methods", answer_empty_array},
    {"get_object_vars", answer_empty_array},
    {"class_exists", answer_bool<false>},
    {"interface_exists", answer_bool<false>},
    {"trait_exists", answer_bool<false>},
    {"method_exists", answer_bool<false>},
    {"property_exists", answer_bool<false>},
    {"get_parent_class", answer_bool<false>},
    {"is_a", answer_bool<false>},
};

}  // namespace

// Reads one optional sign and then digits of the base. Gives nullopt for empty text, a lone sign,
// leftover characters or a value outside int64_t. Whitespace and prefixes such as "0x" are not
// skipped, and base must lie in 2 to 36, the range std::from_chars accepts.
std::optional<int64_t> radix_parse(std::string_view text, int base) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    // from_chars on an unsigned type takes digits only (no sign of its own).
    auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The error code covers a missing first digit and uint64_t overflow; the pointer test catches
    // text that parsed only in part, such as "12z" in base 10.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted after a minus sign
    // and refused otherwise. Negating it unsigned below avoids signed overflow in that case.
    if (magnitude > MAX + (negative ? 1 : 0)) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Answer builtin_abs(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpValue& v = a[0];
    if (v.is_int()) return PhpValue(wrapping_abs(v.int_value()));
    if (v.is_float()) return PhpValue(std::fabs(v.float_value()));
    double x = v.to_float();
    // Other kinds go through a float and return to Int when the value is whole and in range: "-5"
    // gives the Int 5, "-5.5" the Float 5.5. The upper bound is strict because 2^63 does not fit
    // in int64_t and casting it would be undefined. A NaN fails these tests and goes to std::fabs.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 && x == std::trunc(x))
        return PhpValue(wrapping_abs(static_cast<int64_t>(x)));
    return PhpValue(std::fabs(x));
}

namespace {

// The candidates of max and min: one Array's values, the single value
// itself, or all the arguments.
template <bool (*Replaces)(double best, double candidate)>
Answer pick(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    if (a.size() == 1 && !a[0].is_array()) return a[0];
    // Points at the winner, so the answer keeps its own kind: max("10", 9) returns the String "10"
    // although it was compared as 10.0. The candidates must stay in place until the final copy.
    const PhpValue* best = nullptr;
    double best_f = 0;
    PerStorage<double> numbers;
    auto consider = [&](const PhpValue& v) {
        double f = numbers.get(v, [&] { return v.to_float(); });
        // The first candidate is taken without a comparison, so the initial 0 in best_f never
        // competes.
        if (!best || Replaces(best_f, f)) {
            best = &v;
            best_f = f;
        }
    };
    if (a.size() == 1) {
        for (const auto& [k, v] : a[0].array_value()) consider(v);
    } else {
        for (const PhpValue& v : a) consider(v);
    }
    // Still null only when the single argument is an empty array.
    if (!best) return std::nullopt;
    return *best;
}

// max keeps the later of equal values and always takes a NaN; min takes only
// a strictly smaller value, so a NaN never wins.
bool max_replaces(double best, double candidate) { return !(candidate < best); }
bool min_replaces(double best, double candidate) { return candidate < best; }

}  // namespace

Answer builtin_max(Args a) { return pick<max_replaces>(a); }
Answer builtin_min(Args a) { return pick<min_replaces>(a); }

Answer builtin_pow(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    // Any other operands, such as a negative exponent or a Float, go to std::pow and give a Float.
    if (a[0].is_int() && a[1].is_int() && a[1].int_value() >= 0 && a[1].int_value() <= 63) {
        uint64_t base = static_cast<uint64_t>(a[0].int_value()), result = 1;
        // Squares the base once per exponent bit and multiplies it in where the bit is set. For 3
        // to the 5 (binary 101), result becomes 3, base goes 9, 81, and result ends as 3 * 81 =
        // 243. Results past 64 bits wrap.
        for (int64_t e = a[1].int_value(); e > 0; e >>= 1) {
            if (e & 1) result *= base;
            base *= base;
        }
        return PhpValue(static_cast<int64_t>(result));
    }
    return PhpValue(std::pow(a[0].to_float(), a[1].to_float()));
}

Answer builtin_round(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const double x = a[0].to_float();
    const int32_t precision = int32_arg_or(a, 1, 0);
    // The factor brings the wanted digit next to the decimal point: for 3.14159 with precision 2
    // it is 100, so 314.159 rounds to 314 and gives 3.14. Precision -2 uses 1/100 and rounds to
    // hundreds. std::round takes halves away from zero.
    double f = 1;
    // Past the range the factor stays infinite, so the loop can stop there.
    for (int64_t k = 0, n = precision < 0 ? -int64_t{precision} : precision; k < n && !std::isinf(f); ++k) f *= 10;
    if (precision < 0) f = 1 / f;
    return PhpValue(std::round(x * f) / f);
}

Answer builtin_intval(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // Without a base, or with base 10, the value converts itself, so a Float or Bool is not turned
    // into text first.
    if (!has_arg(a, 1)) return PhpValue(a[0].to_int());
    const int64_t base = int_arg(a, 1);
    if (base == 10) return PhpValue(a[0].to_int());
    // Must stay a named local, since t and the stripped pieces are views into it.
    const std::string text = str_arg(a, 0).to_string_lossy();
    const std::string_view t = utils::utf8::trim(text);
    // Prefixes go first because radix_parse does not know them: "0x1F" gives 31 and "0755" in base
    // 8 gives 493. Plain "0" in base 8 is stripped to nothing, and value_or supplies the 0.
    switch (base) {
        case 16: return PhpValue(radix_parse(strip_repeated(strip_repeated(t, "0x"), "0X"), 16).value_or(0));
        case 2: return PhpValue(radix_parse(strip_repeated(strip_repeated(t, "0b"), "0B"), 2).value_or(0));
        case 8: return PhpValue(radix_parse(strip_repeated(t, "0"), 8).value_or(0));
        default: {
            std::optional<double> d = whole_decimal_float(t);
            return PhpValue(d ? PhpValue(*d).to_int() : int64_t{0});
        }
    }
}

Answer builtin_base_convert(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const std::string text = str_arg(a, 0).to_string_lossy();
    const int32_t from = int32_arg_or(a, 1, 10), to = int32_arg_or(a, 2, 10);
    // Checked before any conversion because std::from_chars and std::to_chars require a base from
    // 2 to 36.
    if (from < 2 || from > 36 || to < 2 || to > 36) return PhpValue(false);
    const std::string_view t = utils::utf8::trim(text);
    std::optional<int64_t> parsed = radix_parse(t, from);
    // When the whole text does not parse, the leading digits valid in the source base are used:
    // "12z" in base 10 is read as 12. A digit run too large for int64_t becomes 0.
    if (!parsed) {
        std::size_t n = 0;
        while (n < t.size() && digit_value(t[n]) < from) ++n;
        if (n == 0) return string_answer("0");
        parsed = radix_parse(t.substr(0, n), from).value_or(0);
    }
    const int64_t v = *parsed;
    if (to == 10) return string_answer(std::to_string(v));
    if (v == 0) return string_answer("0");
    return string_answer(magnitude_in_base(static_cast<uint64_t>(wrapping_abs(v)), to));
}

Answer builtin_gettype(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // There is no default case, so a compiler can warn when a new Kind is not handled here.
    switch (a[0].kind()) {
        case Kind::Null: return bytes_answer("NULL");
        case Kind::Bool: return bytes_answer("boolean");
        case Kind::Int: return bytes_answer("integer");
        case Kind::Float: return bytes_answer("double");
        case Kind::String: return bytes_answer("string");
        case Kind::Array: return bytes_answer("array");
        case Kind::Object:
        case Kind::Closure: return bytes_answer("object");
    }
    return std::nullopt;
}

BuiltinTable math_builtins() { return CASES; }

// A whole decimal float: sign, digits with an optional point and fraction,
// an optional exponent; or the words for infinity and NaN in any case.
std::optional<double> whole_decimal_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string lowered = ascii_lowered(body);
    // The words are matched after the sign was removed, so "-INF" gives negative infinity; a sign
    // before "nan" has no effect.
    if (lowered == "inf" || lowered == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, digits = 0;
    // Moves the shared index i past a run of digits and returns the run's length, which may be 0.
    auto run = [&] {
        std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        return i - start;
    };
    digits += run();
    if (i < body.size() && body[i] == '.') {
        ++i;
        digits += run();
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "."
    // alone does not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        // An exponent mark needs a digit after it: "1e5" passes, "1e+" is refused.
        if (run() == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // The scan above only checks the form; the value is computed here from s, sign included. Since
    // the whole text has matched by now, trailing characters as in "12abc" cannot reach this call.
    return value::parse_leading_float(s);
}

}  // namespace kestrion::php_vm::builtins
