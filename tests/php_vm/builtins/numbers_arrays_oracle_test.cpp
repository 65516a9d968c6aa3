// Seeded random differential test of sprintf, the radix functions and the
// array functions against PHP, kept inside the domain where the emulation
// means to agree with PHP: each generator names what it leaves out.

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"

using kestrion::php_vm::value::PhpValue;
using testsupport::CaseRow;
using testsupport::I;
using testsupport::L;
using testsupport::M;
using testsupport::S;

namespace {

class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}

    int64_t num(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    bool coin() { return num(0, 1) == 1; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(num(0, static_cast<int64_t>(v.size()) - 1))];
    }
    std::string text(std::size_t max_len, std::string_view alphabet) {
        std::string s(static_cast<std::size_t>(num(0, static_cast<int64_t>(max_len))), ' ');
        for (char& c : s) c = alphabet[static_cast<std::size_t>(num(0, static_cast<int64_t>(alphabet.size()) - 1))];
        return s;
    }
    std::string nonempty(std::size_t max_len, std::string_view alphabet) {
        std::string s;
        while (s.empty()) s = text(max_len, alphabet);
        return s;
    }
    int64_t any_int() {
        switch (num(0, 3)) {
            case 0: return num(-300, 300);
            case 1: return num(INT64_MIN, INT64_MAX);
            case 2: return pick<int64_t>({INT64_MIN, INT64_MAX, 0, -1, 255, 256});
            default: return num(-100000000, 100000000);
        }
    }
    // Floats with short exact forms and doubles off any grid.
    double any_float(bool negative_ok) {
        double d = coin() ? static_cast<double>(num(-99999, 99999)) / 64.0
                          : std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        return negative_ok || d >= 0 ? d : -d;
    }

private:
    std::mt19937_64 rng_;
};

// One conversion: its text and the value it reads. Left out: the zero flag
// and a '0' pad byte with left alignment or negative numbers (php moves the
// sign and pads left-aligned text with blanks), the + and space flags (php
// prints the sign), widths and precisions on %c (php ignores them), strings
// that look hexadecimal or carry an exponent for the integer conversions
// (php 8 reads "1e3" as 1000 and "0x1A" as 0), floats for %s (their string
// form is the value model's), and precisions beyond 20 digits.
std::pair<std::string, PhpValue> conversion(Gen& g) {
    const char conv = g.pick<char>({'d', 'u', 'x', 'X', 'o', 'b', 'c', 's', 'f', 'f', 's', 'd'});
    PhpValue v;
    bool negative = false;
    switch (conv) {
        case 'f': {
            double d = g.any_float(true);
            v = g.num(0, 4) == 0 ? S(std::to_string(d) + "ab") : PhpValue(d);
            negative = d < 0;
            break;
        }
        case 's': v = g.coin() ? S(g.text(8, "abc XY\xff\t")) : I(g.any_int()); break;
        case 'c': v = I(g.any_int()); break;
        default: {
            int64_t i = g.any_int();
            switch (g.num(0, 4)) {
                case 0: v = S(std::to_string(i) + g.text(3, "abz ")); break;
                case 1: v = PhpValue(static_cast<double>(g.num(-100000, 100000)) + 0.75); break;
                case 2: v = PhpValue(g.coin()); break;
                default: v = I(i);
            }
            negative = v.to_int() < 0 && conv == 'd';
        }
    }
    std::string directive = "%";
    if (conv != 'c') {
        bool left = g.num(0, 2) == 0;
        if (left) directive += '-';
        if (g.coin()) {
            char pad = g.pick<char>({'*', '.', '0', '_'});
            if (pad == '0' && (left || negative)) pad = '*';
            directive += '\'';
            directive += pad;
        } else if (!left && !negative && g.num(0, 3) == 0) {
            directive += '0';
        }
        if (g.coin()) directive += std::to_string(g.num(0, 20));
        if ((conv == 's' || conv == 'f') && g.coin()) directive += "." + std::to_string(g.num(0, 20));
    }
    directive += conv;
    return {directive, v};
}

std::vector<CaseRow> sprintf_cases(Gen& g) {
    std::vector<CaseRow> rows;
    for (int round = 0; round < 150; ++round) {
        std::string format;
        std::vector<PhpValue> values;
        const int64_t n = g.num(1, 4);
        for (int64_t k = 0; k < n; ++k) {
            // A literal % only doubled: php rejects unknown conversions.
            for (char c : g.text(3, "ab -%")) format += c == '%' ? std::string("%%") : std::string(1, c);
            auto [directive, v] = conversion(g);
            format += directive;
            values.push_back(v);
        }
        std::vector<PhpValue> args{S(format)};
        args.insert(args.end(), values.begin(), values.end());
        // A position that reuses a value that is not a float.
        const int64_t reused = g.num(1, n);
        if (g.num(0, 3) == 0 && !args[static_cast<std::size_t>(reused)].is_float())
            args[0] = S(std::string(args[0].string_value().bytes()) + "|%" + std::to_string(reused) + "$s");
        rows.push_back({"sprintf", std::move(args), {}, true});
    }
    return rows;
}

std::string digits_of(Gen& g, int base, std::size_t max_len, bool upper_ok) {
    std::string s;
    const std::size_t len = static_cast<std::size_t>(g.num(1, static_cast<int64_t>(max_len)));
    for (std::size_t i = 0; i < len; ++i) {
        int d = static_cast<int>(g.num(0, base - 1));
        char c = d < 10 ? static_cast<char>('0' + d) : static_cast<char>('a' + d - 10);
        if (upper_ok && c >= 'a' && g.coin()) c = static_cast<char>(c - 32);
        s += c;
    }
    return s;
}

// Left out: digit strings past 52 bits for base_convert (php goes through a
// float), values past the 64-bit range for the others (php gives floats),
// stray characters (php skips them; here they make the parse fail), and
// intval with other bases than 2, 8 and 16.
std::vector<CaseRow> radix_cases(Gen& g) {
    std::vector<CaseRow> rows;
    auto add = [&](std::string name, std::vector<PhpValue> args) {
        rows.push_back({std::move(name), std::move(args), {}, true});
    };
    for (int round = 0; round < 60; ++round) {
        add("hexdec", {S(digits_of(g, 16, 15, true))});
        add("octdec", {S(digits_of(g, 8, 20, false))});
        add("bindec", {S(digits_of(g, 2, 62, false))});
        add("dechex", {I(g.any_int())});
        add("decoct", {I(g.any_int())});
        add("decbin", {I(g.any_int())});
        const int from = static_cast<int>(g.num(2, 36)), to = static_cast<int>(g.num(2, 36));
        std::string text = digits_of(g, from, 8, true);
        while (text.size() > 1 && text[0] == '0') text.erase(0, 1);
        std::size_t max_digits = 0;
        for (double v = from; v <= 4.5e15; v *= from) ++max_digits;
        add("base_convert", {S(text.substr(0, max_digits)), I(from), I(to)});
        const std::string sign = g.pick<std::string>({"", "", "-", "+"});
        const std::string blank = g.pick<std::string>({"", " ", "\t"});
        // A sign before a 0x or 0b prefix makes the parse fail here.
        add("intval", {S(blank + "0x" + digits_of(g, 16, 15, true)), I(16)});
        add("intval", {S(blank + sign + digits_of(g, 16, 15, true)), I(16)});
        add("intval", {S(blank + sign + "0" + digits_of(g, 8, 20, false)), I(8)});
        add("intval", {S(blank + "0b" + digits_of(g, 2, 62, false)), I(2)});
        // No point after the digits: php reads such a prefix as a float.
        add("intval", {S(blank + sign + digits_of(g, 10, 18, false) + g.text(3, "ab")), I(10)});
        add("pow", {I(g.num(-9, 9)), I(g.num(0, 19))});
        add("intdiv", {I(g.any_int()), I(g.pick<int64_t>({1, 2, 3, -7, 1000}))});
        add("abs", {I(g.num(-999999, 999999))});
    }
    return rows;
}

// Arrays of short strings and small Ints under Int keys and String keys that
// are not numeric (php folds numeric string keys into Int keys). Left out:
// range over strings, with a step against the direction (php picks the
// direction itself) or longer than the span (php refuses it), loose comparisons of Ints with non-numeric strings (php
// 8 compares them as strings), max and min over strings (php compares them
// as strings), array_merge_recursive on nested Int keys, String keys for
// array_pad, array_slice, array_splice and array_reverse (php keeps them)
// and negative lengths for array_splice (php counts them from the end).
PhpValue random_array(Gen& g, bool string_keys) {
    kestrion::php_vm::value::PhpMap m;
    const int64_t n = g.num(0, 6);
    for (int64_t i = 0; i < n; ++i) {
        PhpValue v = g.coin() ? S(g.text(2, "abc")) : I(g.num(0, 3));
        if (string_keys && g.coin()) m.insert_or_assign(kestrion::php_vm::value::PhpArrayKey::from_bytes(g.nonempty(2, "kxy")), v);
        else m.insert_or_assign(kestrion::php_vm::value::PhpArrayKey(g.num(0, 8)), v);
    }
    return PhpValue(kestrion::php_vm::value::PhpArray(std::move(m)));
}

PhpValue random_list(Gen& g) {
    kestrion::php_vm::value::PhpMap m;
    const int64_t n = g.num(0, 6);
    for (int64_t i = 0; i < n; ++i) m.emplace(i, g.coin() ? S(g.text(2, "abc")) : I(g.num(0, 3)));
    return PhpValue(kestrion::php_vm::value::PhpArray(std::move(m)));
}

// Values that are all strings or all Ints compare alike under both loose
// equalities.
PhpValue uniform_array(Gen& g, bool strings) {
    kestrion::php_vm::value::PhpMap m;
    const int64_t n = g.num(0, 6);
    for (int64_t i = 0; i < n; ++i)
        m.insert_or_assign(kestrion::php_vm::value::PhpArrayKey(g.num(0, 8)), strings ? S(g.text(2, "ab")) : I(g.num(0, 3)));
    return PhpValue(kestrion::php_vm::value::PhpArray(std::move(m)));
}

std::vector<CaseRow> array_cases(Gen& g) {
    std::vector<CaseRow> rows;
    auto add = [&](std::string name, std::vector<PhpValue> args) {
        rows.push_back({std::move(name), std::move(args), {}, true});
    };
    for (int round = 0; round < 60; ++round) {
        const PhpValue a = random_array(g, true), b = random_array(g, true);
        // Steps within the span: php refuses a longer one.
        const int64_t start = g.num(-20, 20), end = g.num(-20, 20);
        const int64_t step = g.num(1, std::max<int64_t>(1, std::abs(end - start)));
        add("range", {I(start), I(end), I(start <= end ? step : -step)});
        add("array_fill", {I(g.num(-5, 5)), I(g.num(0, 5)), S("v")});
        const PhpValue ints = random_array(g, false);
        add("array_pad", {random_list(g), I(g.num(0, 9)), I(7)});
        add("array_chunk", {a, I(g.num(1, 4))});
        add("array_combine", {L({S("k"), S("x"), S("k")}), L({I(1), I(2), I(3)})});
        add("array_flip", {a});
        add("array_keys", {a});
        add("array_values", {a});
        add("array_merge", {a, b});
        add("array_replace", {a, b});
        add("array_reverse", {ints});
        add("array_slice", {ints, I(g.num(-8, 8)), I(g.num(-8, 8))});
        add("array_splice", {ints, I(g.num(0, 8)), I(g.num(0, 8))});
        add("array_unique", {a});
        add("array_sum", {uniform_array(g, false)});
        add("array_product", {uniform_array(g, false)});
        add("count", {a});
        add("array_diff", {a, b});
        add("array_intersect", {a, b});
        add("array_diff_key", {a, b});
        add("array_intersect_key", {a, b});
        add("array_key_first", {a});
        add("array_key_last", {a});
        const bool strings = g.coin();
        const PhpValue u = uniform_array(g, strings);
        const PhpValue needle = strings ? S(g.text(2, "ab")) : I(g.num(0, 3));
        add("in_array", {needle, u});
        add("array_search", {needle, u});
        add("array_key_exists", {I(g.num(0, 8)), a});
        add("array_merge_recursive", {M({{"k", S("a")}, {"j", L({I(1)})}}), M({{"k", L({I(2)})}, {"j", S("b")}})});
        const PhpValue numbers = uniform_array(g, false);
        if (numbers.array_value().size() > 0) {
            add("max", {numbers});
            add("min", {numbers});
        }
    }
    return rows;
}

}  // namespace

TEST(NumbersAndArraysAgainstPhp, SeededRandomCases) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        Gen g(seed);
        testsupport::check_builtin_cases(sprintf_cases(g));
        testsupport::check_builtin_cases(radix_cases(g));
        testsupport::check_builtin_cases(array_cases(g));
    }
}
