#pragma once
// Runs PHP source in one evaluator bound to a fresh PhpVm, the way the run
// driver does, and keeps both for inspection; and runs Debian's php as an
// oracle.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cpu_time.hpp"

#include "php_vm/builtins.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

namespace sandbox {

using kestrion::php_vm::PhpVm;
using kestrion::php_vm::evaluator::Evaluator;
using kestrion::php_vm::value::PhpValue;
using kestrion::php_vm::value::VmError;
using kestrion::php_vm::value::VmResult;

inline kestrion::php_vm::ast::StmtList parse(std::string_view src,
                                            std::optional<kestrion::php_vm::Instant> deadline = std::nullopt) {
    auto tokens = kestrion::php_vm::tokenizer::Tokenizer(src).tokenize_with_deadline(deadline);
    if (!tokens) return {};
    auto stmts = kestrion::php_vm::parser::Parser(tokens->tokens(), deadline).parse();
    if (!stmts) return {};
    return std::move(*stmts);
}

// One sandbox run: its PhpVm and the evaluator bound to it.
struct Run {
    std::unique_ptr<PhpVm> vm = std::make_unique<PhpVm>();
    std::unique_ptr<Evaluator> ev;
    std::optional<VmResult<PhpValue>> result;

    explicit Run(std::function<void(PhpVm&)> setup = {}) {
        kestrion::php_vm::builtins::VM_FILE_SOURCE.reset();
        if (setup) setup(*vm);
        ev = std::make_unique<Evaluator>(*vm);
    }
    // Runs a script as the driver does: the statements, then both extractions.
    Run& exec(std::string_view src) {
        auto stmts = parse(src, vm->deadline);
        result = ev->execute_statements(stmts);
        ev->extract_significant_strings();
        ev->extract_globals_tables();
        return *this;
    }
    const std::string& out() const { return vm->output; }
    bool ok() const { return result && result->has_value(); }
    const VmError& error() const { return result->error(); }
    PhpValue global(std::string_view name) const {
        auto& g = ev->scopes.front().vars;
        auto it = g.find(name);
        return it == g.end() ? PhpValue() : it->second;
    }
};

inline Run run(std::string_view src, std::function<void(PhpVm&)> setup = {}) {
    Run r(std::move(setup));
    r.exec(src);
    return r;
}

// A script whose work or memory grows with its input, and how it must end:
// with that error, or normally. A Timeout run gets a deadline two seconds
// away and may take seven seconds of CPU time, any other five: far below
// what unbounded work costs, far above what a loaded machine adds.
struct BoundedScript {
    std::string script;
    std::optional<VmError::Kind> error;
};

inline Run run_bounded(const BoundedScript& row, std::function<void(PhpVm&)> setup = {}) {
    const bool timeout = row.error == VmError::Kind::Timeout;
    const testsupport::CpuTimer cpu;
    Run r = run("<?php " + row.script, [&](PhpVm& vm) {
        if (setup) setup(vm);
        if (timeout) vm.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    });
    if (row.error) {
        EXPECT_FALSE(r.ok()) << row.script;
        if (!r.ok()) {
            EXPECT_TRUE(r.error().is(*row.error)) << row.script << ": " << r.error().display();
        }
    } else {
        EXPECT_TRUE(r.ok()) << row.script << ": " << (r.ok() ? "" : r.error().display());
    }
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(timeout ? 7 : 5)) << row.script;
    return r;
}

// The output of a script run by the script's own interpreter, quietly.
inline std::optional<std::string> php_oracle(std::string_view src) {
    static const bool have = std::system("command -v php >/dev/null 2>&1") == 0;
    if (!have) return std::nullopt;
    char path[] = "/tmp/evaluator_oracle_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    (void)!write(fd, src.data(), src.size());
    close(fd);
    std::string cmd = std::string("php -n -d error_reporting=0 -d display_errors=0 ") + path + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(path);
    return out;
}

// Each script prints here what php8.2 prints; false when php is missing,
// for the caller to skip.
template <typename Scripts>
bool expect_outputs_of_php(const Scripts& scripts) {
    for (const auto& script : scripts) {
        std::optional<std::string> want = php_oracle(script);
        if (!want) return false;
        auto r = run(script);
        EXPECT_TRUE(r.ok()) << script;
        EXPECT_EQ(r.out(), *want) << script;
    }
    return true;
}

}  // namespace sandbox
