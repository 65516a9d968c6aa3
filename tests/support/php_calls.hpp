#pragma once
// Differential tests of the builtin library: the same calls run by Debian's
// php8.2-cli through tests/fixtures/builtins/oracle.php, results compared as
// encoded text (see the oracle for the format).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "php_vm/builtins/mod.hpp"
#include "php_vm/value.hpp"

namespace testsupport {

using kestrion::php_vm::value::PhpValue;

// The tag, then the bytes in hexadecimal.
inline std::string tagged_hex(char tag, std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out(1, tag);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The oracle's encoding of a value (objects and closures as "?").
inline std::string php_encode(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return "n";
        case PhpValue::Kind::Bool: return v.bool_value() ? "b1" : "b0";
        case PhpValue::Kind::Int: return fmt::format("i{}", v.int_value());
        case PhpValue::Kind::Float: {
            double d = v.float_value();
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof d);
            std::string be;
            for (int i = 7; i >= 0; --i) be += static_cast<char>(bits >> (8 * i));
            return tagged_hex('f', be);
        }
        case PhpValue::Kind::String: return tagged_hex('s', v.string_value().bytes());
        case PhpValue::Kind::Array: {
            std::string out = "a{";
            for (const auto& [k, x] : v.array_value()) {
                out += k.is_int() ? fmt::format("i{}", k.int_value()) : tagged_hex('s', k.string_value().bytes());
                out += ':';
                out += php_encode(x);
                out += ';';
            }
            out += '}';
            return out;
        }
        default: return "?";
    }
}

// Short builders for test tables.
inline PhpValue S(std::string_view bytes) { return PhpValue::from_bytes(bytes); }
inline PhpValue I(int64_t i) { return PhpValue(i); }
// A list: keys 0, 1, 2, ...
inline PhpValue L(std::initializer_list<PhpValue> items) {
    kestrion::php_vm::value::PhpMap map;
    int64_t k = 0;
    for (const PhpValue& v : items) map.emplace(kestrion::php_vm::value::PhpArrayKey(k++), v);
    return PhpValue(kestrion::php_vm::value::PhpArray(std::move(map)));
}
// String keys in the order given.
inline PhpValue M(std::initializer_list<std::pair<std::string_view, PhpValue>> items) {
    kestrion::php_vm::value::PhpMap map;
    for (const auto& [k, v] : items) map.emplace(kestrion::php_vm::value::PhpArrayKey::from_bytes(k), v);
    return PhpValue(kestrion::php_vm::value::PhpArray(std::move(map)));
}

struct PhpCall {
    std::string name;
    std::vector<PhpValue> args;
};

// PHP's result for each call, encoded; "!" for a thrown error. Empty when
// php could not be run.
inline std::vector<std::string> php_results(const std::vector<PhpCall>& calls) {
    char path[] = "/tmp/malvorn-php-calls-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        for (const PhpCall& c : calls) {
            f << c.name;
            for (const PhpValue& a : c.args) f << '\t' << php_encode(a);
            f << '\n';
        }
    }
    std::string cmd = fmt::format("php {}/tests/fixtures/builtins/oracle.php {} </dev/null", MALVORN_SOURCE_DIR, path);
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::string out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
    }
    unlink(path);
    return lines;
}

// One row of a builtin's case table: the call, the answer we must give (none:
// not handled) when `want` is set, and whether php must agree.
struct CaseRow {
    std::string name;
    std::vector<PhpValue> args;
    std::optional<std::optional<PhpValue>> want;  // is(...), UNHANDLED, or {} (php only)
    bool php = false;
};

using Want = std::optional<std::optional<PhpValue>>;
// The answer a row must give.
inline Want is(PhpValue v) { return std::optional<PhpValue>(std::move(v)); }
inline const Want UNHANDLED = std::optional<PhpValue>();

inline std::string answer_text(const std::optional<PhpValue>& a) { return a ? php_encode(*a) : "unhandled"; }

// Runs every row through the dispatcher; rows marked `php` also through php.
inline void check_builtin_cases(const std::vector<CaseRow>& cases) {
    std::vector<PhpCall> calls;
    std::vector<std::string> ours_for_php;
    std::vector<std::string> labels;
    for (const CaseRow& c : cases) {
        std::string label = c.name + "(";
        for (size_t i = 0; i < c.args.size(); ++i) label += (i ? ", " : "") + php_encode(c.args[i]);
        label += ")";
        std::string ours = answer_text(kestrion::php_vm::builtins::call_direct(c.name, c.args));
        if (c.want) {
            EXPECT_EQ(ours, answer_text(*c.want)) << label;
        }
        if (c.php) {
            calls.push_back({c.name, c.args});
            ours_for_php.push_back(ours);
            labels.push_back(label);
        }
    }
    if (calls.empty()) return;
    std::vector<std::string> theirs = php_results(calls);
    ASSERT_EQ(theirs.size(), calls.size()) << "php8.2-cli is needed (./test.sh installs it)";
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(ours_for_php[i], theirs[i]) << labels[i] << " against php";
}

}  // namespace testsupport
