// Differential test: our conversions and operators against PHP's own
// (Debian's php8.2-cli), through tests/php_vm/value_oracle.php, on hand-made
// and seeded random cases. Only cases on which the sandbox means to agree
// with PHP are sent; each `in_domain` rule names where it differs on purpose.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "php_vm/value.hpp"

using namespace kestrion::php_vm::value;

namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr double INF = std::numeric_limits<double>::infinity();

// The tag followed by the bytes in hexadecimal.
std::string tagged_hex(char tag, std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out(1, tag);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// `exact` keeps a NaN's bits (for operands); results compare any NaN alike.
std::string enc(const PhpValue& v, bool exact = false) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return "n";
        case PhpValue::Kind::Bool: return v.bool_value() ? "b1" : "b0";
        case PhpValue::Kind::Int: return fmt::format("i{}", v.int_value());
        case PhpValue::Kind::Float: {
            double d = v.float_value();
            if (std::isnan(d) && !exact) return "fnan";
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof d);
            std::string be;
            for (int i = 7; i >= 0; --i) be += static_cast<char>(bits >> (8 * i));
            return tagged_hex('f', be);
        }
        case PhpValue::Kind::String: return tagged_hex('s', v.string_value().bytes());
        default: return "?";
    }
}

// A float result of PHP's as its value ("i3" and "f..." alike), for results
// whose kind may differ on purpose.
std::optional<double> float_of(const std::string& e) {
    if (e.size() > 1 && e[0] == 'i') return std::stod(e.substr(1));
    if (e == "fnan") return std::nan("");
    if (e.size() == 17 && e[0] == 'f') {
        std::uint64_t bits = std::stoull(e.substr(1), nullptr, 16);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    return std::nullopt;
}

// ---- where PHP and the sandbox mean to differ ----

std::string_view after_sign(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\n\r\f\v", s[0]) && s[0] != '\0') s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

// We read "0x" prefixes as hexadecimal; PHP 8 never does.
bool hexish(std::string_view s) {
    s = after_sign(s);
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Integers beyond 64 bits: we read 0 or "not numeric", PHP saturates or
// goes to float.
bool long_digits(std::string_view s) {
    s = after_sign(s);
    while (!s.empty() && s[0] == '0') s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n >= 19;
}

// The exponent part of the leading number: none, complete ("1e3"), or an
// exponent marker without digits ("1e", "1.5e+"), where we read 0.0 and PHP
// reads the mantissa.
enum class Exponent { None, Complete, Dangling };
Exponent exponent_of(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\n\r\f", s[0]) && s[0] != '\0') s.remove_prefix(1);
    std::size_t i = 0, digits = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') ++digits;
        else if (s[i] == '.' && !point) point = true;
        else break;
    }
    if (i == s.size() || (s[i] != 'e' && s[i] != 'E')) return Exponent::None;
    if (digits == 0) return Exponent::None;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return i < s.size() && s[i] >= '0' && s[i] <= '9' ? Exponent::Complete : Exponent::Dangling;
}

bool plain_string(const PhpValue& v) {
    if (!v.is_string()) return true;
    auto b = v.string_value().bytes();
    return !hexish(b) && !long_digits(b);
}

std::optional<PhpNumber> numeric(const PhpValue& v) {
    return v.is_string() ? parse_numeric_string(v.string_value().bytes()) : std::nullopt;
}

// Float string forms agree with PHP's shortest form (precision -1) where PHP
// writes no exponent; PHP writes -0.0 as "-0", we as "0".
bool plain_float(double d) {
    double a = std::fabs(d);
    if (std::isnan(d) || std::isinf(d)) return true;
    if (d == 0.0) return !std::signbit(d);
    return a >= 1e-4 && a < 1e15;
}

// Integer views: to_int saturates floats (PHP wraps or zeroes them) and reads
// strings without their exponent (PHP includes it).
bool int_friendly(const PhpValue& v) {
    if (v.is_float()) return std::isfinite(v.float_value()) && std::fabs(v.float_value()) < 9.2e18;
    if (v.is_string()) {
        auto b = v.string_value().bytes();
        return plain_string(v) && exponent_of(b) != Exponent::Complete && numeric(v);
    }
    return true;
}

// Operands of + - * /: numbers, null, booleans, numeric strings.
bool arith_operand(const PhpValue& v) {
    if (v.is_string()) return plain_string(v) && numeric(v);
    return !v.is_array() && !v.is_object() && !v.is_closure();
}

bool nan_bool(const PhpValue& v) { return v.is_float() && std::isnan(v.float_value()); }

struct Case {
    std::string op;
    PhpValue a, b;
    bool binary = false;
};

// Whether the case is one on which we mean to agree with PHP.
bool in_domain(const Case& c) {
    const PhpValue& a = c.a;
    const PhpValue& b = c.b;
    auto bytes = a.is_string() ? a.string_value().bytes() : std::string_view();
    if (c.op == "numeric") return plain_string(a);
    if (c.op == "int") return plain_string(a) && exponent_of(bytes) != Exponent::Complete;
    if (c.op == "float") return exponent_of(bytes) != Exponent::Dangling;
    if (c.op == "arith") return plain_string(a) && exponent_of(bytes) != Exponent::Dangling;
    if (c.op == "bool") return !nan_bool(a);  // NaN is true in PHP, false here
    if (c.op == "str") return plain_float(a.float_value());
    if (c.op == "eq") {
        if (!plain_string(a) || !plain_string(b)) return false;
        if ((a.is_bool() && nan_bool(b)) || (b.is_bool() && nan_bool(a))) return false;
        // Numbers against strings: we read a leading number (PHP 7 style);
        // PHP 8 compares non-numeric strings as strings.
        for (auto [n, s] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            if (!s->is_string()) continue;
            if (n->is_int() && !(numeric(*s) && numeric(*s)->is_int())) return false;
            if (n->is_float() && !numeric(*s)) return false;
        }
        return true;
    }
    if (c.op == "lt") {
        // PHP orders null and booleans by truthiness; we by their string or
        // number forms.
        if (a.is_null() || b.is_null() || a.is_bool() || b.is_bool()) return false;
        if (!plain_string(a) || !plain_string(b)) return false;
        // Two integers compare as floats here.
        if (a.is_int() && b.is_int()) {
            constexpr std::int64_t EXACT = std::int64_t{1} << 53;
            return a.int_value() > -EXACT && a.int_value() < EXACT && b.int_value() > -EXACT && b.int_value() < EXACT;
        }
        for (auto [n, s] : {std::pair{&a, &b}, std::pair{&b, &a}})
            if (n->is_float() && s->is_string() && !numeric(*s)) {
                // PHP orders NaN against a string as neither less nor greater.
                double d = n->float_value();
                if (std::isnan(d) || !plain_float(d)) return false;
            }
        return true;
    }
    if (c.op == "add" || c.op == "sub" || c.op == "mul" || c.op == "div") {
        if (!arith_operand(a) || !arith_operand(b)) return false;
        PhpNumber x = a.arithmetic_numeric(), y = b.arithmetic_numeric();
        if (c.op == "div") return y.to_float() != 0.0;  // PHP throws
        if (!x.is_int() || !y.is_int()) return true;
        // Integer overflow wraps here; PHP goes to float.
        std::int64_t r;
        if (c.op == "add") return !__builtin_add_overflow(x.int_value(), y.int_value(), &r);
        if (c.op == "sub") return !__builtin_sub_overflow(x.int_value(), y.int_value(), &r);
        return !__builtin_mul_overflow(x.int_value(), y.int_value(), &r);
    }
    if (c.op == "mod") return int_friendly(a) && int_friendly(b) && arith_operand(a) && arith_operand(b) && b.to_int() != 0;
    if (c.op == "xor") {
        if (a.is_string() && b.is_string()) return true;
        return int_friendly(a) && int_friendly(b) && arith_operand(a) && arith_operand(b);
    }
    return false;
}

std::string ours(const Case& c) {
    const PhpValue& a = c.a;
    const PhpValue& b = c.b;
    if (c.op == "numeric") {
        auto n = numeric(a);
        return n ? enc(PhpValue(*n)) : "-";
    }
    if (c.op == "int") return enc(PhpValue(a.to_int()));
    if (c.op == "float") return enc(PhpValue(a.to_float()));
    if (c.op == "bool") return enc(PhpValue(a.to_bool()));
    if (c.op == "arith") return enc(PhpValue(a.arithmetic_numeric()));
    if (c.op == "str") return enc(PhpValue(a.to_php_string()));
    if (c.op == "eq") return enc(PhpValue(PhpValue::eq_loose(a, b)));
    if (c.op == "lt") return enc(PhpValue(PhpValue::less_than(a, b)));
    if (c.op == "add") return enc(PhpValue::add(a, b));
    if (c.op == "sub") return enc(PhpValue::sub(a, b));
    if (c.op == "mul") return enc(PhpValue::mul(a, b));
    if (c.op == "div") return enc(PhpValue::div(a, b));
    if (c.op == "mod") return enc(PhpValue::modulo(a, b));
    if (c.op == "xor") return enc(PhpValue::bitwise_xor(a, b));
    return "?";
}

// Results that may differ in kind only: the arithmetic operand of a string
// that is not wholly numeric ("1.0x" is Int(1) here, Float(1.0) in PHP), and
// PHP's TypeError for a string with no leading number at all.
bool agrees(const Case& c, const std::string& got, const std::string& want) {
    if (got == want) return true;
    if (c.op == "arith" && !numeric(c.a)) {
        if (want == "!") return true;
        auto x = float_of(got), y = float_of(want);
        return x && y && (*x == *y || (std::isnan(*x) && std::isnan(*y)));
    }
    return false;
}

std::vector<std::string> run_php(const std::vector<Case>& cases) {
    std::string input = testing::TempDir() + "value_oracle_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(input, std::ios::binary);
        for (const Case& c : cases) {
            f << c.op << '\t' << enc(c.a, true);
            if (c.binary) f << '\t' << enc(c.b, true);
            f << '\n';
        }
    }
    std::string cmd = "php " MALVORN_SOURCE_DIR "/tests/php_vm/value_oracle.php < '" + input + "'";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string line;
    for (int ch; (ch = std::fgetc(p)) != EOF;) {
        if (ch == '\n') {
            out.push_back(std::move(line));
            line.clear();
        } else {
            line += static_cast<char>(ch);
        }
    }
    pclose(p);
    std::filesystem::remove(input);
    return out;
}

std::vector<std::string> string_corpus() {
    std::vector<std::string> out = {
        "", " ", "0", "1", "-1", "+5", "01", "007", "1.0", "1.", ".5", "-.5e-1", " 1", "1 ", "\t\n\r\f1\t\n\r\f",
        "abc", "ABC", "a", "b", "\x80", "1abc", "12abc", "5 apples", "  -7 apples", "1e1", "1e3", "1E2", "1e3x",
        "1.5e3", "1e", "1e+", "1.5e", "2e+", "e5", "-e5", ".", "-", "+", "10", "9", "9a", "0.0", "00", " 0", "-0",
        "1e999", "-1e999", "1e-999", "inf", "INF", "nan", "infinity", "0x1A", "0x", "1.2.3", "3.14abc", "1e3.5",
        "9223372036854775807", "-9223372036854775808", "9007199254740993", "9007199254740992", "0.1", "1.5",
        "-2.5", "1_000", "1 2", "--1", "+-1", "1.0x", "0abc", ".5x", "5e-324", "2e-324", "1.7976931348623159e308",
        std::string("4\0" "2", 3),
    };
    std::mt19937 rng(20240611);
    const std::string alphabet = "0123456789..eE+-  \t\nxab";
    for (int i = 0; i < 4000; ++i) {
        std::string s;
        int len = 1 + static_cast<int>(rng() % 8);
        for (int j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
        out.push_back(s);
    }
    return out;
}

std::vector<double> float_corpus() {
    std::vector<double> out = {0.0, 1e-4, 0.00012, 0.5, 0.1, 0.1 + 0.2, 1.0 / 3, 123456.789, 999999999999999.9,
                               1e15 - 0.125, 3.0, -2.5, 1e14, 5e-4, 2.5e-4, 7.0e-3};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(1.0, 10.0);
    for (int i = 0; i < 3000; ++i) {
        double d = mant(rng) * std::pow(10.0, static_cast<int>(rng() % 19) - 4);
        out.push_back(rng() % 2 ? d : -d);
        double dec = static_cast<double>(rng() % 1000000000) / std::pow(10.0, static_cast<int>(rng() % 9));
        out.push_back(dec);
    }
    return out;
}

std::vector<PhpValue> operand_pool() {
    std::vector<PhpValue> out = {PhpValue(), PhpValue(true), PhpValue(false)};
    for (std::int64_t i : std::initializer_list<std::int64_t>{0, 1, -1, 2, 3, -3, 7, -7, 10, 255, -256, 1ll << 31,
                                                              (1ll << 53) + 1, MAX, MIN, MAX - 1})
        out.emplace_back(i);
    for (double d : {0.0, -0.0, 0.5, 1.0, 1.5, -2.5, 0.1, 3.0, 7.9, -7.9, 1e15, 1e-5, 1e30, -1e30, std::nan(""), INF,
                     -INF, 9007199254740993.0})
        out.emplace_back(d);
    for (const char* s : {"", "0", "1", "01", "1.0", " 1", "1 ", "abc", "ABC", "1e1", "10", "9", "9a", "1abc",
                          "12abc", ".5", "-0", "0.0", "00", "1e3", "a", "b", "\x80", "-7", "3", "2.5", " 7.9", "0x1A",
                          "9223372036854775807", "99999999999999999999"})
        out.push_back(PhpValue::from_bytes(s));
    return out;
}

}  // namespace

TEST(ValueOracle, AgreesWithPhp) {
    ASSERT_EQ(std::system("php --version >/dev/null 2>&1"), 0) << "php8.2-cli is needed (./test.sh installs it)";
    std::vector<Case> all;
    for (const std::string& s : string_corpus())
        for (const char* op : {"numeric", "int", "float", "bool", "arith"})
            all.push_back({op, PhpValue::from_bytes(s), PhpValue()});
    for (double d : float_corpus()) all.push_back({"str", PhpValue(d), PhpValue()});
    std::vector<PhpValue> pool = operand_pool();
    for (const PhpValue& v : pool) all.push_back({"bool", v, PhpValue()});
    for (const PhpValue& a : pool)
        for (const PhpValue& b : pool)
            for (const char* op : {"eq", "lt", "add", "sub", "mul", "div", "mod", "xor"})
                all.push_back({op, a, b, true});

    std::vector<Case> cases;
    for (Case& c : all)
        if (in_domain(c)) cases.push_back(std::move(c));
    std::vector<std::string> php = run_php(cases);
    ASSERT_EQ(php.size(), cases.size());

    std::map<std::string, int> checked;
    int failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string got = ours(c);
        ++checked[c.op];
        if (agrees(c, got, php[i])) continue;
        if (++failures > 40) continue;
        std::string args = c.a.debug();
        if (c.binary) args.append(", ").append(c.b.debug());
        ADD_FAILURE() << c.op << "(" << args << "): ours " << got << ", php " << php[i];
    }
    EXPECT_EQ(failures, 0);
    // The domain rules must leave most cases in.
    for (auto [op, min] : std::map<std::string, int>{{"numeric", 1500}, {"int", 1500}, {"float", 2500},
                                                     {"arith", 1500}, {"str", 5000}, {"bool", 4000}, {"eq", 2000},
                                                     {"lt", 1500}, {"add", 1000}, {"div", 1000}, {"mod", 500},
                                                     {"xor", 1000}})
        EXPECT_GE(checked[op], min) << op;
}
