#include "php_vm/value.hpp"

#include <gtest/gtest.h>

using kestrion::php_vm::value::VmError;

TEST(VmError, DisplayAndDebug) {
    struct {
        VmError err;
        std::string display, debug;
    } cases[] = {
        {VmError::instruction_limit(5000000), "instruction limit exceeded (5000000)", "InstructionLimit(5000000)"},
        {VmError::eval_depth_limit(UINT32_MAX), "eval depth limit exceeded (4294967295)", "EvalDepthLimit(4294967295)"},
        {VmError::string_size_limit(UINT64_MAX), "string size limit exceeded (18446744073709551615 bytes)",
         "StringSizeLimit(18446744073709551615)"},
        {VmError::array_size_limit(100000), "array size limit exceeded (100000 entries)", "ArraySizeLimit(100000)"},
        {VmError::memory_limit(52428800), "memory limit exceeded (52428800 bytes)", "MemoryLimit(52428800)"},
        {VmError::parse_error("unexpected end of input"), "parse error: unexpected end of input",
         "ParseError(\"unexpected end of input\")"},
        {VmError::parse_error("a\"b\n"), "parse error: a\"b\n", "ParseError(\"a\\\"b\\n\")"},
        {VmError::runtime_error("maximum call depth exceeded"), "runtime error: maximum call depth exceeded",
         "RuntimeError(\"maximum call depth exceeded\")"},
        {VmError::type_error("t\\\t"), "type error: t\\\t", "TypeError(\"t\\\\\\t\")"},
        {VmError::division_by_zero(), "division by zero", "DivisionByZero"},
        {VmError::timeout(), "wall-clock timeout exceeded", "Timeout"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
        EXPECT_EQ(fmt::format("{}", c.err), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.err), c.debug);
    }
}

TEST(VmError, KindTagsFollowTheDeclaredOrder) {
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::InstructionLimit), 0u);
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::ParseError), 5u);
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::Timeout), 9u);
}

TEST(VmError, CopiesOwnTheirMessage) {
    VmError a = VmError::runtime_error("x");
    VmError b = a;
    EXPECT_EQ(a, b);
    a = VmError::timeout();
    EXPECT_EQ(b.message(), "x");
    EXPECT_NE(a, b);
    EXPECT_NE(VmError::parse_error("x"), VmError::runtime_error("x"));
}

using kestrion::php_vm::value::PhpString;

TEST(PhpString, CopyOnWrite) {
    PhpString a(std::string("abc"));
    PhpString b = a;
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(a.storage(), b.storage());
    b.as_mut_vec() += "d";
    EXPECT_EQ(a.bytes(), "abc");
    EXPECT_EQ(b.bytes(), "abcd");
    EXPECT_EQ(a.use_count(), 1u);

    PhpString e = PhpString::empty();
    e.as_mut_vec() += "x";
    EXPECT_EQ(PhpString::empty().bytes(), "");
    EXPECT_EQ(PhpString().bytes(), "");
}

TEST(PhpString, IntoBytesTakesTheOnlyStorageAndCopiesASharedOne) {
    std::string big(1000, 'q');
    const char* data = big.data();
    PhpString only(std::move(big));
    std::string out = std::move(only).into_bytes();
    EXPECT_EQ(out.data(), data);

    PhpString a(std::string("shared"));
    PhpString b = a;
    std::string copy = std::move(b).into_bytes();
    EXPECT_EQ(copy, "shared");
    EXPECT_EQ(a.bytes(), "shared");
    EXPECT_EQ(a.use_count(), 1u);
}

TEST(PhpString, ByteOperations) {
    EXPECT_EQ(PhpString::from_latin1("\xC3\x28").to_string_lossy(), "\xEF\xBF\xBD(");
    EXPECT_EQ(PhpString::from_latin1("\xC3\x80" "BC").to_ascii_lowercase().bytes(), "\xC3\x80" "bc");
    EXPECT_EQ(PhpString::concat(PhpString::from_latin1("ab"), PhpString::from_latin1("cd")).bytes(), "abcd");
    EXPECT_EQ(PhpString::from_latin1("a\"\xFF").debug(), "PhpString(\"a\\\"\xEF\xBF\xBD\")");
}
