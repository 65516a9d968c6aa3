/*
 * Pins down the observable behaviour of a PHP interpreter's value layer: its errors, byte strings,
 * arrays, objects and closures, and the conversions and operators over them. Most later tests
 * build operands with the small helpers str, arr, obj and closure, run them through a table of
 * cases, and compare results by debug text or with same(), which also tells an int from an equal
 * float. The storage tests look at use counts and storage pointers to see when copies share memory
 * and when a write splits them. The held_bytes tests depend on one running total outside the
 * values: they take a reading, work inside an inner block, and expect the same reading once the
 * block's values are gone. Such a test must not leave a value alive past its block, or the closing
 * comparison fails.
 */
#include "php_vm/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../support/small_stack.hpp"

using kestrion::php_vm::value::VmError;

// The two texts treat a message differently: display() passes it through raw, while debug() quotes
// and escapes it. The message made of t, a backslash and a tab therefore displays as those three
// characters but debugs as t, two backslashes, and a backslash followed by a t. The UINT32_MAX and
// UINT64_MAX rows would print wrong numbers if a limit were stored or formatted in a narrower or
// signed type.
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
        // The fmt specs have to agree with the member functions: plain braces give display() and
        // the :? spec gives debug().
        EXPECT_EQ(fmt::format("{}", c.err), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.err), c.debug);
    }
}

// The numeric tags are part of what is checked here, so inserting or moving a kind ahead of
// Timeout shifts at least one of these numbers and fails the test. Pinning 0, 5 and 9 catches a
// shift without listing each kind.
TEST(VmError, KindTagsFollowTheDeclaredOrder) {
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::InstructionLimit), 0u);
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::ParseError), 5u);
    EXPECT_EQ(static_cast<uint32_t>(VmError::Kind::Timeout), 9u);
}

TEST(VmError, CopiesOwnTheirMessage) {
    VmError a = VmError::runtime_error("x");
    VmError b = a;
    EXPECT_EQ(a, b);
    // Overwriting a must not disturb b, so the message cannot be a view into a's storage.
    a = VmError::timeout();
    EXPECT_EQ(b.message(), "x");
    EXPECT_NE(a, b);
    // Equality takes in the kind as well as the text: the same message under two kinds is two
    // different errors.
    EXPECT_NE(VmError::parse_error("x"), VmError::runtime_error("x"));
}

using kestrion::php_vm::value::PhpString;

TEST(PhpString, CopyOnWrite) {
    PhpString a(std::string("abc"));
    PhpString b = a;
    // The copy adds a holder and duplicates no bytes, which is why the storage pointers match on
    // the next line.
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_EQ(a.storage(), b.storage());
    // as_mut_vec is the point where sharing ends: with two holders, b first gets its own copy and
    // then grows. That leaves a with the old bytes and a count back at 1.
    b.as_mut_vec() += "d";
    EXPECT_EQ(a.bytes(), "abc");
    EXPECT_EQ(b.bytes(), "abcd");
    EXPECT_EQ(a.use_count(), 1u);

    PhpString e = PhpString::empty();
    e.as_mut_vec() += "x";
    // Both strings are made after the write above. Had that write gone into a common empty string
    // instead of a private copy, the x would show up here.
    const PhpString interned_empty = PhpString::empty(), made_empty;
    EXPECT_EQ(interned_empty.bytes(), "");
    EXPECT_EQ(made_empty.bytes(), "");
}

TEST(PhpString, IntoBytesTakesTheOnlyStorageAndCopiesASharedOne) {
    // The string has to be long. A short std::string usually keeps its characters inside the
    // object itself, so moving it would change data() and the pointer check below would fail even
    // though nothing was copied.
    std::string big(1000, 'q');
    const char* data = big.data();
    PhpString only(std::move(big));
    std::string out = std::move(only).into_bytes();
    EXPECT_EQ(out.data(), data);

    PhpString a(std::string("shared"));
    PhpString b = a;
    // Here a still needs the bytes, so into_bytes has to copy them. It also gives up b's hold,
    // which the final use count of 1 confirms.
    std::string copy = std::move(b).into_bytes();
    EXPECT_EQ(copy, "shared");
    EXPECT_EQ(a.bytes(), "shared");
    EXPECT_EQ(a.use_count(), 1u);
}

TEST(PhpString, ByteOperations) {
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The lone C3 becomes
    // the replacement character EF BF BD and the 28 survives as an opening parenthesis.
    EXPECT_EQ(PhpString::from_latin1("\xC3\x28").to_string_lossy(), "\xEF\xBF\xBD(");
    // The literal is split in two because a hex escape takes in all hex digits that follow, and B
    // and C are hex digits. The bytes C3 80 must come through unchanged: lowering works on ASCII
    // letters, not on decoded characters.
    const PhpString lowered = PhpString::from_latin1("\xC3\x80" "BC").to_ascii_lowercase();
    EXPECT_EQ(lowered.bytes(), "\xC3\x80" "bc");
    const PhpString joined = PhpString::concat(PhpString::from_latin1("ab"), PhpString::from_latin1("cd"));
    EXPECT_EQ(joined.bytes(), "abcd");
    // The debug text is both escaped and lossy: the quote gains a backslash and the invalid byte
    // FF turns into the replacement character.
    EXPECT_EQ(PhpString::from_latin1("a\"\xFF").debug(), "PhpString(\"a\\\"\xEF\xBF\xBD\")");
}

// ---- value model ----

namespace {

namespace ast = kestrion::php_vm::ast;
using kestrion::php_vm::value::identical;
using kestrion::php_vm::value::interned;
using kestrion::php_vm::value::parse_leading_float;
using kestrion::php_vm::value::parse_leading_int;
using kestrion::php_vm::value::parse_numeric_string;
using kestrion::php_vm::value::PhpArray;
using kestrion::php_vm::value::PhpArrayKey;
using kestrion::php_vm::value::PhpClosure;
using kestrion::php_vm::value::PhpMap;
using kestrion::php_vm::value::PhpNumber;
using kestrion::php_vm::value::PhpObject;
using kestrion::php_vm::value::PhpValue;
using kestrion::php_vm::value::ValueMap;

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

// A literal passed here becomes a string_view by length up to its first NUL, so a test that needs
// an embedded NUL has to build a std::string with an explicit length.
PhpValue str(std::string_view s) { return PhpValue::from_bytes(s); }

// Entries go in one by one in the order given, which becomes the array's order. For a repeated key
// the later value wins but stays at the first one's position.
PhpValue arr(std::vector<std::pair<PhpArrayKey, PhpValue>> entries) {
    PhpMap m;
    for (auto& [k, v] : entries) m.insert_or_assign(k, v);
    return PhpValue(PhpArray(std::move(m)));
}

// Each call makes a new object, so two calls with the same arguments give equal debug text but
// different identities. A test that needs the same object twice has to keep the value and copy it.
PhpValue obj(std::string class_name, ValueMap props = {}) {
    return PhpValue(PhpObject(std::move(class_name), std::move(props)));
}

// Parameters and body are empty trees made afresh per call. Just the captured variables vary,
// which is enough for tests that do not run the closure.
PhpValue closure(ValueMap captured = {}) {
    return PhpValue(PhpClosure(ast::share(ast::ParamList{}), ast::share(ast::StmtList{}), std::move(captured)));
}

// Same kind and payload; floats by bits, so that -0.0 and NaN are checked too.
::testing::AssertionResult same(const PhpValue& got, const PhpValue& want) {
    // The kind is compared first, so Int(2) does not pass for Float(2.0). That matters for
    // operators whose result kind depends on the operands.
    bool ok = got.kind() == want.kind();
    if (ok && got.is_float()) {
        // Plain == would accept 0.0 for -0.0 and would reject NaN against NaN. Comparing the bytes
        // settles the first, and the isnan pair accepts NaNs whatever their payload bits.
        double a = got.float_value(), b = want.float_value();
        ok = (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    } else if (ok) {
        // Objects are compared by what they print, not by identity, so this check cannot tell an
        // object from a lookalike.
        ok = got.debug() == want.debug();
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.debug() << ", want " << want.debug();
}

}  // namespace

// An integer or a double takes 8 of the 16 bytes, which leaves 8 for the kind and any padding. A
// larger payload stored inline, such as a whole std::string, stops the build here instead of
// quietly enlarging each array element.
static_assert(sizeof(PhpValue) == 16);
static_assert(sizeof(PhpArrayKey) == 16);
static_assert(sizeof(PhpNumber) == 16);

TEST(PhpArray, CopyThenWriteLeavesTheOriginal) {
    PhpValue a = arr({{0, str("a")}});
    PhpValue b = a;
    EXPECT_EQ(a.array_value().storage(), b.array_value().storage());
    // Because a and b hold one map, as_mut_map gives b a private copy before the insert. The
    // pointers that matched above must differ afterwards.
    b.array_value().as_mut_map().insert({1, str("b")});
    EXPECT_EQ(a.debug(), "Array(PhpArray({Int(0): String(PhpString(\"a\"))}))");
    EXPECT_EQ(b.array_value().size(), 2u);
    EXPECT_NE(a.array_value().storage(), b.array_value().storage());

    // A sole holder writes in place.
    const void* before = b.array_value().storage();
    // The insert already separated b from a, so there is no second holder left and no reason for
    // another copy.
    b.array_value().as_mut_map().erase(0);
    EXPECT_EQ(b.array_value().storage(), before);

    // An inner array shared by two outer copies splits only where written.
    PhpValue outer = arr({{0, arr({{0, 1}})}});
    // Copying the outer array shares its map, and with it the inner array. The write below passes
    // through two levels, each of which has to be split in turn.
    PhpValue copy = outer;
    PhpMap& m = copy.array_value().as_mut_map();
    // The outer as_mut_map duplicated the outer map, but its element still refers to the same
    // inner storage as before. The inner as_mut_map makes the second split; without it the value 2
    // would also appear in outer.
    m.begin().value().array_value().as_mut_map()[0] = PhpValue(2);
    EXPECT_EQ(outer.debug(), "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(1)}))}))");
    EXPECT_EQ(copy.debug(), "Array(PhpArray({Int(0): Array(PhpArray({Int(0): Int(2)}))}))");

    // An empty array has no storage until its first write.
    PhpArray empty;
    EXPECT_EQ(empty.storage(), nullptr);
    // A lookup has to cope with the missing storage and report the key as absent.
    EXPECT_EQ(empty.get(0), nullptr);
    empty.as_mut_map()[0] = PhpValue(1);
    EXPECT_NE(empty.storage(), nullptr);
}

// Integer 1 and the string "1" are separate keys at this level. PHP source treats them as one key,
// so code that wants that behaviour has to convert the string before it reaches the map.
TEST(PhpArray, KeysOrderAndLookup) {
    PhpArray a;
    PhpMap& m = a.as_mut_map();
    m.insert({1, str("int")});
    m.insert({PhpArrayKey::from_bytes("1"), str("string")});
    m.insert({PhpArrayKey::from_bytes("z"), PhpValue(3)});
    m.insert({-7, PhpValue(4)});
    m.insert_or_assign(1, str("int2"));  // replacing keeps the position
    m.erase(PhpArrayKey::from_bytes("z"));  // removing keeps the others' order
    EXPECT_EQ(a.debug(),
              "PhpArray({Int(1): String(PhpString(\"int2\")), String(PhpString(\"1\")): String(PhpString(\"string\")), "
              "Int(-7): Int(4)})");
    ASSERT_NE(a.get(1), nullptr);
    EXPECT_EQ(a.get(1)->string_value().bytes(), "int2");
    // The string_view argument selects the string key. The same digit passed as an integer finds
    // the other entry, the one holding "int2".
    ASSERT_NE(a.get(std::string_view("1")), nullptr);
    EXPECT_EQ(a.get(std::string_view("1"))->string_value().bytes(), "string");
    EXPECT_EQ(a.get(PhpArrayKey(-7))->int_value(), 4);
    EXPECT_EQ(a.get(std::string_view("z")), nullptr);
    EXPECT_EQ(a.get(2), nullptr);
    EXPECT_NE(PhpArrayKey(1), PhpArrayKey::from_bytes("1"));
    EXPECT_EQ(PhpArrayKey::from_bytes("k"), PhpArrayKey(kestrion::php_vm::value::PhpString::from_latin1("k")));
    // Turning a key back into a value keeps its kind: the key "5" comes back as a string, not as
    // the integer 5.
    EXPECT_TRUE(same(PhpArrayKey(5).to_value(), PhpValue(5)));
    EXPECT_TRUE(same(PhpArrayKey::from_bytes("5").to_value(), str("5")));

    // Many keys of both kinds survive rehashing, in order.
    PhpArray big;
    // Integer and string keys for the same number are inserted alternately, with opposite signs as
    // values, so a mix-up between the two shows as a wrong sign as well as a wrong count.
    for (int i = 0; i < 5000; ++i) {
        big.as_mut_map().insert({i, PhpValue(i)});
        big.as_mut_map().insert({PhpArrayKey::from_bytes(std::to_string(i)), PhpValue(-i)});
    }
    ASSERT_EQ(big.size(), 10000u);
    int n = 0;
    for (const auto& [k, v] : big) {
        // Position n belongs to number n / 2, with the integer key at even positions and the
        // string key at odd ones. Position 7, for instance, gives i = 3 and must hold the string
        // key "3" with value -3.
        int i = n / 2;
        if (n % 2 == 0) EXPECT_TRUE(k.is_int() && k.int_value() == i && v.int_value() == i);
        else EXPECT_TRUE(k.is_string() && k.string_value().bytes() == std::to_string(i) && v.int_value() == -i);
        ++n;
    }
    EXPECT_EQ(big.get(std::string_view("4321"))->int_value(), -4321);
}

// Objects are handles: every copy is the same object.
TEST(PhpObject, CopiesAreTheSameObject) {
    PhpValue a = obj("Foo", {{"a", PhpValue(1)}});
    PhpValue b = a;
    // Unlike as_mut_map on an array, this call does not split shared storage. The write through b
    // has to be visible through a.
    b.object_value().as_mut_properties()["a"] = PhpValue(2);
    b.object_value().as_mut_properties()["c"] = PhpValue(3);
    EXPECT_EQ(a.object_value().property("a")->int_value(), 2);
    EXPECT_EQ(a.object_value().property("c")->int_value(), 3);
    EXPECT_EQ(a.object_value().identity(), b.object_value().identity());
    // An array and its copy hold the same object.
    PhpValue in_array = arr({{0, a}});
    PhpValue copy_of_array = in_array;
    // This is a copy taken out of the array, one more handle to the same object. Renaming the
    // class through it must therefore reach a and both arrays.
    PhpValue element = *in_array.array_value().get(std::int64_t{0});
    element.object_value().as_mut_class_name() = "Bar";
    EXPECT_EQ(a.object_value().class_name(), "Bar");
    EXPECT_EQ(copy_of_array.array_value().get(std::int64_t{0})->object_value().class_name(), "Bar");
    // Both temporaries live until the end of the statement, so the two objects exist at the same
    // time and neither can reuse the other's memory.
    EXPECT_NE(obj("Foo").object_value().identity(), obj("Foo").object_value().identity());
    // A moved-from object is still a valid value.
    PhpValue c = a;
    // After the move c is still asked for its class name, so moving an object handle must leave
    // the source pointing at a usable object and not at null.
    PhpObject moved = std::move(c.object_value());
    EXPECT_EQ(moved.class_name(), "Bar");
    EXPECT_EQ(c.object_value().class_name(), "Bar");
}

// An object that reaches itself is freed once its properties are released.
TEST(PhpObject, ReleasingBreaksCycles) {
    const std::uint64_t before = kestrion::php_vm::value::held_bytes();
    // Taken before the first object is made, so the serial marks where this test's objects begin.
    // release_since uses it below to pick them out.
    const std::uint64_t first = PhpObject::next_serial();
    {
        // The 1000-byte name gives the object a size that stands out in held_bytes, so memory kept
        // alive by the cycle is easy to detect.
        PhpValue o = obj("Node", {{"name", str(std::string(1000, 'n'))}});
        // The object now holds itself. The pair property adds a second, longer loop: o holds an
        // array, the array holds p, and p holds o.
        o.object_value().as_mut_properties()["self"] = o;
        PhpValue p = obj("Pair", {{"other", o}});
        o.object_value().as_mut_properties()["pair"] = arr({{0, p}});
        // Property order is the map's own (seeded per map), so look at the pieces.
        const std::string d = o.debug();
        // Rendering has to end despite both loops. An object met again while it is still being
        // printed comes out as *RECURSION*, at the self property and also two levels down inside
        // Pair.
        EXPECT_TRUE(d.starts_with("Object { class_name: \"Node\", properties: {")) << d;
        EXPECT_NE(d.find("\"self\": *RECURSION*"), std::string::npos) << d;
        EXPECT_NE(d.find("\"pair\": Array(PhpArray({Int(0): Object { class_name: \"Pair\", properties: {\"other\": "
                         "*RECURSION*} }}))"),
                  std::string::npos)
            << d;
        EXPECT_NE(d.find("\"name\": String(PhpString(\"" + std::string(1000, 'n') + "\"))"), std::string::npos) << d;
    }
    // The local values are gone, yet the objects still hold each other, so reference counts alone
    // free nothing. The name by itself accounts for 1000 of the bytes still held.
    EXPECT_GT(kestrion::php_vm::value::held_bytes(), before + 1000);
    // Releasing the properties cuts the loops, after which the counts can fall to zero. The total
    // must then match the first reading exactly.
    PhpObject::release_since(first);
    EXPECT_EQ(kestrion::php_vm::value::held_bytes(), before);
}

TEST(PhpClosure, CopiesShareTheTreeAndOwnTheirCapturedVariables) {
    PhpValue a = closure({{"x", PhpValue(1)}});
    PhpValue b = a;
    // Captured variables behave like array contents, not like object properties: the write gives b
    // its own map and leaves a's x at 1. The parameter and body trees stay shared, as the pointer
    // checks below show.
    b.closure_value().as_mut_captured()["x"] = PhpValue(2);
    EXPECT_EQ(a.closure_value().captured().at("x").int_value(), 1);
    EXPECT_EQ(b.closure_value().captured().at("x").int_value(), 2);
    EXPECT_EQ(a.closure_value().params().get(), b.closure_value().params().get());
    EXPECT_EQ(a.closure_value().body().get(), b.closure_value().body().get());
}

TEST(HeldBytes, StringsAndContainersGiveBackWhatTheyHeld) {
    using kestrion::php_vm::value::held_bytes;
    (void)interned();
    // Read after interned() has been called, so that strings it builds on first use cannot slip in
    // between this reading and the last one and spoil the exact comparison.
    const uint64_t start = held_bytes();
    {
        PhpString s(std::string(100000, 'a'));
        EXPECT_GE(held_bytes() - start, 100000u);
        PhpString shared = s;
        const uint64_t one = held_bytes();
        // The difference is measured from one, taken while both names shared a single buffer, so
        // the rise of at least 100000 comes from the split alone.
        shared.as_mut_vec() += "b";  // its own copy now
        EXPECT_GE(held_bytes() - one, 100000u);
        // Growth in place is counted at the next exclusive access.
        std::string& bytes = s.as_mut_vec();
        // This append goes through a plain std::string reference, which knows nothing of the
        // counter. The discarded as_mut_vec call that follows makes the new size count.
        bytes.append(400000, 'c');
        (void)s.as_mut_vec();
        // The string s has 100000 + 400000 bytes and shared has 100001, together 600001.
        EXPECT_GE(held_bytes() - start, 600000u);
        std::string taken = std::move(s).into_bytes();
        // The bytes have moved into an ordinary std::string, which the counter does not cover.
        // What remains is the 100001 bytes of shared plus spare capacity, hence an upper bound
        // well above that size.
        EXPECT_LT(held_bytes() - start, 300000u);

        PhpValue a = arr({});
        // The array is fetched again on each pass, so growth caused by one insert is picked up by
        // the next call.
        for (int i = 0; i < 20000; ++i) a.array_value().as_mut_map().insert_or_assign(PhpArrayKey(i), PhpValue(i));
        const uint64_t with_array = held_bytes();
        EXPECT_GE(with_array - start, 20000 * sizeof(PhpMap::value_type));
        PhpValue copy = a;
        // Erasing from the copy first duplicates the whole map and then drops one entry, so 19999
        // new entries is the least that must be added.
        copy.array_value().as_mut_map().erase(PhpArrayKey(0));
        EXPECT_GE(held_bytes() - with_array, 19999 * sizeof(PhpMap::value_type));

        const uint64_t before_objects = held_bytes();
        PhpValue o = obj("Foo");
        PhpValue c = closure();
        for (int i = 0; i < 1000; ++i) {
            // An insert changes the map after as_mut_properties has returned, so it is the
            // following call that counts it. That is why both maps are fetched once more, with the
            // result discarded, after the loop.
            o.object_value().as_mut_properties()[std::to_string(i)] = PhpValue(i);
            c.closure_value().as_mut_captured()[std::to_string(i)] = PhpValue(i);
        }
        (void)o.object_value().as_mut_properties();
        (void)c.closure_value().as_mut_captured();
        PhpValue o2 = o, c2 = c;
        o2.object_value().as_mut_properties()["x"] = PhpValue(1);
        c2.closure_value().as_mut_captured()["x"] = PhpValue(1);
        // Four maps of about 1,000 entries each.
        EXPECT_GE(held_bytes() - before_objects, 4000 * sizeof(ValueMap::value_type));
    }
    // An exact match, not a bound: a byte counted twice, or released by a different amount than
    // was added, shows up here.
    EXPECT_EQ(held_bytes(), start);
}

TEST(HeldBytes, AppendsAndCountedGrowthAreHeldAtOnce) {
    // Growth that no later exclusive access would see: an append whose string
    // is then only shared, a map grown and then only read.
    using kestrion::php_vm::value::held_bytes;
    (void)interned();
    const uint64_t start = held_bytes();
    {
        PhpString s(std::string("a"));
        PhpString shared = s;
        // At this point shared still refers to the one-byte string, so append has to split first.
        // Since no as_mut_vec call follows, append must do its own counting.
        s.append(std::string(500000, 'b'));  // copies, then grows in place
        EXPECT_GE(held_bytes() - start, 500000u);
        PhpString kept = s;
        // The split now involves a large buffer: kept stays at 500001 bytes while s becomes a
        // separate 500002. Together that is 1000003, just over the bound checked below.
        s.append("c");
        EXPECT_EQ(kept.bytes().size(), 500001u);
        EXPECT_EQ(s.bytes().size(), 500002u);
        EXPECT_GE(held_bytes() - start, 1000000u);

        PhpValue a = arr({});
        const uint64_t before_map = held_bytes();
        for (int i = 0; i < 4097; ++i) a.array_value().as_mut_map().insert_or_assign(PhpArrayKey(i), PhpValue(i));
        // The final insert has no later as_mut_map call to pick up its growth, so count_growth
        // settles it explicitly. The total must then cover the map at its present size.
        a.array_value().count_growth();
        EXPECT_GE(held_bytes() - before_map, kestrion::php_vm::value::detail::map_bytes(a.array_value().map()));
    }
    EXPECT_EQ(held_bytes(), start);
}

TEST(PhpValue, InternedStringsStayUnchanged) {
    // Small integers convert to ready-made strings, so seven and the table entry share storage.
    // The write below has to split off a copy, or each later conversion of 7 would read 7x.
    PhpString seven = PhpValue(7).to_php_string();
    EXPECT_EQ(seven.storage(), interned().DIGITS[7].storage());
    seven.as_mut_vec() += "x";
    EXPECT_EQ(seven.bytes(), "7x");
    const PhpString again = PhpValue(7).to_php_string();
    EXPECT_EQ(again.bytes(), "7");

    // These conversions hand out references, never new strings.
    struct {
        PhpValue v;
        // A reference to the table's own string, so the loop compares against the real slot's
        // storage and not against a copy with equal text.
        const PhpString& slot;
    } shared[] = {
        {PhpValue(), interned().EMPTY},           {PhpValue(false), interned().EMPTY},
        {PhpValue(true), interned().ONE},         {PhpValue(0), interned().DIGITS[0]},
        {PhpValue(9), interned().DIGITS[9]},      {PhpValue(PhpArray()), interned().ARRAY},
        {closure(), interned().CLOSURE},
    };
    for (auto& c : shared) EXPECT_EQ(c.v.to_php_string().storage(), c.slot.storage()) << c.v.debug();
    PhpValue s = str("abc");
    // Converting a value that is already a string hands back the same storage and copies no bytes.
    EXPECT_EQ(s.to_php_string().storage(), s.string_value().storage());
    EXPECT_NE(PhpValue(10).to_php_string().storage(), nullptr);
    // 10 has two digits and no slot among the single digits, so it gets a new string whose one
    // holder is the returned temporary.
    EXPECT_EQ(PhpValue(10).to_php_string().use_count(), 1u);
    EXPECT_EQ(interned().ARRAY.bytes(), "Array");
    EXPECT_EQ(interned().CLOSURE.bytes(), "Closure");
}

TEST(PhpValue, CopiesMovesAndAssignmentsBetweenEveryKind) {
    using kestrion::php_vm::value::held_bytes;
    (void)interned();
    const uint64_t start = held_bytes();
    {
        const std::vector<PhpValue> samples = {
            PhpValue(),          PhpValue(true), PhpValue(-3),        PhpValue(-0.0), str("x"),
            str("long string"), arr({{0, str("in")}}), obj("Foo"), closure()};
        // With nine samples the nested loops cover all 81 pairs of old and new value, including
        // pairs of the same kind. An assignment has to drop whatever b held as well as take over
        // a.
        for (const PhpValue& a : samples) {
            const std::string want = a.debug();
            {
                PhpValue copy(a), moved_from(a);
                PhpValue moved(std::move(moved_from));
                EXPECT_EQ(copy.debug(), want);
                EXPECT_EQ(moved.debug(), want);
                // A moved-from value keeps its kind.
                EXPECT_EQ(moved_from.kind(), a.kind());
            }
            for (const PhpValue& b : samples) {
                // Both targets start out as b. A payload of b that is not released leaves
                // held_bytes above its start value, and one released twice disturbs the use counts
                // checked after the loops.
                PhpValue by_copy = b, by_move = b, source = a;
                by_copy = a;
                by_move = std::move(source);
                EXPECT_TRUE(same(by_copy, a)) << b.debug() << " = " << want;
                EXPECT_TRUE(same(by_move, a)) << b.debug() << " = " << want;
                EXPECT_EQ(source.kind(), a.kind());
            }
            // Self-assignment through a reference: releasing the old payload before taking hold of
            // the new one would destroy the value being copied.
            PhpValue self = a;
            const PhpValue& alias = self;
            self = alias;
            EXPECT_EQ(self.debug(), want);
        }
        // The shared storages are back to their one holder.
        EXPECT_EQ(samples[5].string_value().use_count(), 1u);
        EXPECT_EQ(samples[6].array_value().use_count(), 1u);

        // A value assigned one of its own elements keeps that element alive.
        PhpValue nested = arr({{0, arr({{0, str("deep string")}})}});
        // The right-hand side lives inside the storage that the assignment lets go of. The element
        // must be secured before the old array is dropped; two rounds peel off two levels and
        // leave the string.
        nested = *nested.array_value().get(0);
        nested = *nested.array_value().get(0);
        EXPECT_EQ(nested.debug(), "String(PhpString(\"deep string\"))");
    }
    EXPECT_EQ(held_bytes(), start);
}

TEST(PhpString, OneByteStringsAreSharedAndCopiedOnWrite) {
    using kestrion::php_vm::value::held_bytes;
    const uint64_t start = held_bytes();
    // The counter is wider than a byte because an unsigned char would wrap from 255 to 0 and the
    // loop would not end. Byte 0 is included, so a one-byte string may consist of a NUL.
    for (unsigned b = 0; b < 256; ++b) {
        PhpString one = PhpString::byte(static_cast<unsigned char>(b));
        ASSERT_EQ(one.bytes(), std::string(1, static_cast<char>(b)));
        EXPECT_EQ(one.storage(), PhpString::byte(static_cast<unsigned char>(b)).storage());
    }
    // The general constructor also finds the common one-byte strings, so equal storage does not
    // depend on calling byte() directly.
    EXPECT_EQ(PhpString::from_latin1("a").storage(), PhpString::byte('a').storage());
    // Made and shared without counting: they are a fixed few.
    EXPECT_EQ(held_bytes(), start);

    PhpString mine = PhpString::byte('a');
    // as_mut_vec and append are separate ways of writing, so each is tried on the same shared
    // letter. Reading byte('a') again afterwards must still give a plain "a".
    mine.as_mut_vec() += "b";
    PhpString grown = PhpString::byte('a');
    grown.append("c");
    EXPECT_EQ(mine.bytes(), "ab");
    EXPECT_EQ(grown.bytes(), "ac");
    const PhpString a = PhpString::byte('a');
    EXPECT_EQ(a.bytes(), "a");
    EXPECT_EQ(std::move(mine).into_bytes(), "ab");
    // The argument is a temporary, yet its storage belongs to the common set, so into_bytes has to
    // copy instead of moving the bytes out. Otherwise the next byte('z') would come back damaged.
    std::string taken = PhpString::byte('z').into_bytes();
    taken += "!";
    const PhpString z = PhpString::byte('z');
    EXPECT_EQ(z.bytes(), "z");
    // The string grown still owns its two bytes here, and unlike the one-byte strings that private
    // storage is counted.
    EXPECT_GT(held_bytes(), start);
}

TEST(PhpValue, DeeplyNestedValuesAreFreedAndRenderedWithoutRecursion) {
    testsupport::on_small_stack([] {
        // At this depth, a destructor or a debug() that called itself once per level would run out
        // of stack, so both have to keep their own list of pending work.
        constexpr int DEPTH = 100000;
        PhpValue v;
        for (int i = 0; i < DEPTH; ++i) {
            // The three container kinds alternate so that each hands over to the next while
            // unwinding. Step 0 puts Null in an array, and step 99999, a multiple of 3, makes the
            // outermost value an array around a closure around an object, as the expected prefix
            // shows.
            switch (i % 3) {
                case 0: {
                    PhpMap m;
                    m.insert({0, std::move(v)});
                    v = PhpValue(PhpArray(std::move(m)));
                    break;
                }
                case 1: v = obj("O", {{"p", std::move(v)}}); break;
                default: v = closure({{"c", std::move(v)}}); break;
            }
        }
        std::string d = v.debug();
        EXPECT_TRUE(d.starts_with("Array(PhpArray({Int(0): Closure { params: [], body: [], captured: {\"c\": Object { "))
            << d.substr(0, 100);
        EXPECT_TRUE(d.ends_with("} }} }}))")) << d.substr(d.size() - 100);
        // The innermost array closes first, then the object from step 1, the closure from step 2
        // and the array from step 3. Finding this run proves the text reaches the bottom of the
        // nesting.
        EXPECT_NE(d.find("Array(PhpArray({Int(0): Null}))} }} }}))"), std::string::npos);
        PhpValue copy = v;  // shared: dropping one holder frees nothing
        v = PhpValue();
        EXPECT_TRUE(copy.is_array());
        // The last holder lets go here, so the whole chain of 100000 containers is freed while
        // still on the small stack.
        copy = PhpValue();
    });
}

TEST(PhpValue, DebugRendering) {
    ast::ParamList params;
    params.push_back(ast::FuncParam{"x", {}, false});
    ast::StmtList body;
    body.push_back(ast::stmt::Return{ast::Expr(ast::expr::Variable{"x"})});
    // Taken before the next statement moves body away; afterwards there would be nothing left to
    // render.
    std::string body_text = ast::debug(body);
    PhpValue fn(PhpClosure(ast::share(std::move(params)), ast::share(std::move(body)), {{"y", PhpValue(1)}}));

    // Floats in debug form keep a fraction or an exponent, so 1.0 cannot be read as an integer.
    // 1e-5 and 1e16 print with an exponent here, unlike to_php_string, which writes numbers out in
    // full.
    struct {
        PhpValue v;
        std::string want;
    } cases[] = {
        {PhpValue(), "Null"},
        {PhpValue(true), "Bool(true)"},
        {PhpValue(false), "Bool(false)"},
        {PhpValue(-3), "Int(-3)"},
        {PhpValue(1.5), "Float(1.5)"},
        {PhpValue(1.0), "Float(1.0)"},
        {PhpValue(1e-5), "Float(1e-5)"},
        {PhpValue(1e16), "Float(1e16)"},
        {PhpValue(NaN), "Float(NaN)"},
        {PhpValue(-INF), "Float(-inf)"},
        {str("abc"), "String(PhpString(\"abc\"))"},
        {str("a\"\n\xC3\x28"), "String(PhpString(\"a\\\"\\n\xEF\xBF\xBD(\"))"},
        {arr({}), "Array(PhpArray({}))"},
        {arr({{0, PhpValue(1)}}), "Array(PhpArray({Int(0): Int(1)}))"},
        {arr({{PhpArrayKey::from_bytes("k"), arr({})}, {5, PhpValue()}}),
         "Array(PhpArray({String(PhpString(\"k\")): Array(PhpArray({})), Int(5): Null}))"},
        {obj("Foo"), "Object { class_name: \"Foo\", properties: {} }"},
        {obj("Foo", {{"a", PhpValue(1)}}), "Object { class_name: \"Foo\", properties: {\"a\": Int(1)} }"},
        {fn,
         "Closure { params: [FuncParam { name: \"x\", default: None, by_reference: false }], body: " + body_text +
             ", captured: {\"y\": Int(1)} }"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.v.debug(), c.want);
        EXPECT_EQ(fmt::format("{:?}", c.v), c.want);
    }
    EXPECT_EQ(body_text, "[Return(Some(Variable(\"x\")))]");
    // Formatted without their PhpValue wrapper, arrays, keys and numbers print just their own
    // part. The array text lacks the outer Array( ) that the value adds.
    EXPECT_EQ(fmt::format("{:?}", arr({{0, str("a")}}).array_value()), "PhpArray({Int(0): String(PhpString(\"a\"))})");
    EXPECT_EQ(fmt::format("{:?} {:?}", PhpArrayKey(5), PhpArrayKey::from_bytes("k")), "Int(5) String(PhpString(\"k\"))");
    EXPECT_EQ(fmt::format("{:?} {:?}", PhpNumber(5), PhpNumber(0.5)), "Int(5) Float(0.5)");

    // Property order is the map's own; every entry appears once.
    std::string two = obj("P", {{"a", PhpValue(1)}, {"b", PhpValue(2)}}).debug();
    EXPECT_TRUE(two == "Object { class_name: \"P\", properties: {\"a\": Int(1), \"b\": Int(2)} }" ||
                two == "Object { class_name: \"P\", properties: {\"b\": Int(2), \"a\": Int(1)} }")
        << two;
}

// ---- conversions ----

TEST(Conversions, ParseLeadingInt) {
    // Reading skips leading blanks, takes at most one sign, and stops at the first character that
    // does not fit, with 0 if no digit was found. The vertical tab is not among the skipped
    // blanks. A decimal number out of range gives 0 instead of the nearest limit, and the sign
    // counts in that decision: 9223372036854775808 gives 0, but with a minus it is exactly MIN.
    struct {
        std::string in;
        // Hexadecimal input wraps modulo 2^64 where decimal gives 0: sixteen F digits read as -1,
        // and 0x10000000000000001 loses its top bit and reads as 1.
        std::int64_t want;
    } cases[] = {
        {"  12abc", 12}, {"-0x1A", -26}, {"0X1a", 26}, {"0x", 0}, {"0xg", 0}, {"+", 0}, {"", 0}, {" \t\n\r\f", 0},
        {"1e3", 1}, {"1.9", 1}, {"12 34", 12}, {"007", 7}, {"\t\n\r\f -5", -5}, {"\v5", 0}, {"+-1", 0}, {"- 1", 0},
        {"abc", 0}, {"9223372036854775807", MAX}, {"9223372036854775808", 0}, {"-9223372036854775807", -MAX},
        {"-9223372036854775808", MIN}, {"-0009223372036854775808x", MIN}, {"-9223372036854775809", 0},
        {"+9223372036854775808", 0}, {"99999999999999999999", 0}, {"-99999999999999999999", 0},
        {"0x7FFFFFFFFFFFFFFF", MAX}, {"0xFFFFFFFFFFFFFFFF", -1}, {"0x10000000000000001", 1}, {"-0x8000000000000000", MIN},
        {"0x1Azz", 26}, {std::string("4\0" "2", 3), 4},
    };
    for (auto& c : cases) EXPECT_EQ(parse_leading_int(c.in), c.want) << '"' << c.in << '"';
}

TEST(Conversions, ParseLeadingFloat) {
    // An exponent mark without digits voids the whole number, so 1e and 1.5e read as 0.0, whereas
    // 1e3.5 stops after a complete exponent and reads as 1000. Hexadecimal is not recognised: 0x1A
    // yields the 0 before the x. Range errors round as IEEE doubles do: 3e-324 goes up to the
    // smallest subnormal, 2e-324 goes down to zero, and 1e999 becomes infinity.
    struct {
        std::string in;
        double want;
    } cases[] = {
        {"1e", 0.0}, {"1e5", 100000.0}, {".5", 0.5}, {"5.", 5.0}, {"-.5e-1", -0.05}, {"1.2.3", 1.2}, {"e5", 0.0},
        {"E5", 0.0}, {"1e999", INF}, {"-1e999", -INF}, {"1e-999", 0.0}, {"3.14abc", 3.14}, {"1e3x", 1000.0},
        {"1.5e", 0.0}, {"2e+", 0.0}, {".", 0.0}, {"-", 0.0}, {"", 0.0}, {"  ", 0.0}, {"inf", 0.0}, {"nan", 0.0},
        {"0x1A", 0.0}, {" \t\n\r\f+2.5", 2.5}, {"\v1", 0.0}, {"1e3.5", 1000.0}, {"1e+3", 1000.0}, {"1E-2", 0.01},
        {"-e5", 0.0}, {"00012.50", 12.5}, {"1e3e4", 1000.0}, {"5e+-3", 0.0}, {"3e-324", 5e-324}, {"2e-324", 0.0},
        {"1.7976931348623159e308", INF}, {"12345678901234567890", 12345678901234567890.0},
    };
    for (auto& c : cases) EXPECT_TRUE(same(PhpValue(parse_leading_float(c.in)), PhpValue(c.want))) << '"' << c.in << '"';
    // A minus sign survives when a number was actually read, even one that is zero or underflows
    // to zero. In the table above, a lone minus and "-e5" contain no number and give positive 0.0,
    // which same() would tell apart from -0.0.
    EXPECT_TRUE(std::signbit(parse_leading_float("-0")));
    EXPECT_TRUE(std::signbit(parse_leading_float("-1e-999")));
}

TEST(Conversions, ParseNumericString) {
    // Here the whole string must be a number, with blanks allowed at both ends. An integer out of
    // range is rejected, not turned into a float, while the same digits with .0 are accepted as
    // one. In hexadecimal the sign goes after the prefix: 0x-1A is -26 and -0x1A is no number.
    struct {
        std::string in;
        std::optional<PhpNumber> want;
    } cases[] = {
        {"", std::nullopt}, {" \t\n\r\f", std::nullopt}, {"+5", PhpNumber(5)}, {"-5", PhpNumber(-5)},
        {"007", PhpNumber(7)}, {" 42 ", PhpNumber(42)}, {"\t\n\r\f1\t\n\r\f", PhpNumber(1)},
        {"\v1", std::nullopt}, {"1\v", std::nullopt}, {"5e", std::nullopt}, {"0x", std::nullopt},
        {"0xg", std::nullopt}, {"0x1A", PhpNumber(26)}, {"0X1a", PhpNumber(26)}, {"0x-1A", PhpNumber(-26)},
        {"0x+1A", PhpNumber(26)}, {"-0x1A", std::nullopt}, {"0x8000000000000000", std::nullopt},
        {"0x-8000000000000000", PhpNumber(MIN)}, {"1E2", PhpNumber(100.0)}, {"1e5", PhpNumber(100000.0)},
        {"1.", PhpNumber(1.0)}, {".5", PhpNumber(0.5)}, {"+.5", PhpNumber(0.5)}, {".", std::nullopt},
        {"1e999", PhpNumber(INF)}, {"inf", std::nullopt}, {"infinity", std::nullopt}, {"NAN", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", PhpNumber(MIN)}, {"9223372036854775808.0", PhpNumber(9223372036854775808.0)},
        {"1 2", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt}, {"abc", std::nullopt},
        {"1abc", std::nullopt}, {"1_000", std::nullopt}, {"1e+5", PhpNumber(100000.0)}, {"1.5e-1", PhpNumber(0.15)},
    };
    for (auto& c : cases) {
        auto got = parse_numeric_string(c.in);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << '"' << c.in << '"';
        if (got && c.want) {
            // Comparing debug text checks the kind too: 1E2 has to come back as Float(100.0), and
            // Int(100) would fail.
            EXPECT_EQ(got->debug(), c.want->debug()) << '"' << c.in << '"';
        }
    }
}

TEST(Conversions, ToPhpString) {
    // Floats are written without an exponent, using the fewest digits that read back to the same
    // double. The largest double is therefore its 17 significant digits followed by 292 zeros, 309
    // digits in all, and 5e-324 has 323 zeros after the point. A whole float loses its fraction,
    // and -0.0 loses its sign.
    struct {
        PhpValue v;
        std::string want;
    } cases[] = {
        {PhpValue(), ""},
        {PhpValue(true), "1"},
        {PhpValue(false), ""},
        {PhpValue(7), "7"},
        {PhpValue(10), "10"},
        {PhpValue(-5), "-5"},
        {PhpValue(MIN), "-9223372036854775808"},
        {PhpValue(1e15), "1000000000000000"},
        {PhpValue(-1e15), "-1000000000000000"},
        {PhpValue(999999999999999.0), "999999999999999"},
        {PhpValue(1e15 + 0.5), "1000000000000000.5"},
        {PhpValue(3.0), "3"},
        {PhpValue(-0.0), "0"},
        {PhpValue(0.5), "0.5"},
        {PhpValue(-2.5), "-2.5"},
        {PhpValue(0.1), "0.1"},
        {PhpValue(0.1 + 0.2), "0.30000000000000004"},
        {PhpValue(1e-7), "0.0000001"},
        {PhpValue(1.5e-7), "0.00000015"},
        {PhpValue(1e20), "100000000000000000000"},
        {PhpValue(123456789012345.67), "123456789012345.67"},
        {PhpValue(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0')},
        {PhpValue(5e-324), "0." + std::string(323, '0') + "5"},
        {PhpValue(INF), "INF"},
        {PhpValue(-INF), "-INF"},
        {PhpValue(NaN), "NAN"},
        {str("abc"), "abc"},
        {arr({{0, PhpValue(1)}}), "Array"},
        {obj("Foo"), "Foo"},
        {closure(), "Closure"},
    };
    for (auto& c : cases) {
        const PhpString s = c.v.to_php_string();
        EXPECT_EQ(s.bytes(), c.want) << c.v.debug();
    }
}

TEST(Conversions, ToIntFloatBoolAndNumericView) {
    // The element in one is 0, so the results of 1 and true in the table come from the array not
    // being empty, whatever it contains.
    PhpValue empty = arr({}), one = arr({{0, PhpValue(0)}});
    struct {
        PhpValue v;
        // Floats are cut toward zero and held at the limits: 1e30 gives MAX and -1e30 gives MIN,
        // while NaN gives 0. A bare C++ cast would be undefined for such values.
        std::int64_t i;
        // MAX converts to 2^63, one more than itself, because a double cannot hold all 63 bits.
        // The string "0x1A" gives 0.0 here although its integer is 26, since the float reader
        // knows no hexadecimal.
        double f;
        // Among strings, just the empty one and the exact text "0" count as false. "0.0", "00" and
        // " 0" are true even though their numeric value is zero.
        bool b;
        std::string numeric;  // debug of as_numeric, "-" for none
    } cases[] = {
        {PhpValue(), 0, 0.0, false, "-"},
        {PhpValue(true), 1, 1.0, true, "Int(1)"},
        {PhpValue(false), 0, 0.0, false, "Int(0)"},
        {PhpValue(0), 0, 0.0, false, "Int(0)"},
        {PhpValue(-4), -4, -4.0, true, "Int(-4)"},
        {PhpValue(MAX), MAX, 9223372036854775808.0, true, "Int(9223372036854775807)"},
        {PhpValue(2.9), 2, 2.9, true, "Float(2.9)"},
        {PhpValue(-2.9), -2, -2.9, true, "Float(-2.9)"},
        {PhpValue(0.0), 0, 0.0, false, "Float(0.0)"},
        {PhpValue(-0.0), 0, -0.0, false, "Float(-0.0)"},
        {PhpValue(1e30), MAX, 1e30, true, "Float(1e30)"},
        {PhpValue(-1e30), MIN, -1e30, true, "Float(-1e30)"},
        {PhpValue(9223372036854775808.0), MAX, 9223372036854775808.0, true, "Float(9.223372036854776e18)"},
        {PhpValue(-9223372036854775808.0), MIN, -9223372036854775808.0, true, "Float(-9.223372036854776e18)"},
        {PhpValue(INF), MAX, INF, true, "Float(inf)"},
        {PhpValue(-INF), MIN, -INF, true, "Float(-inf)"},
        {PhpValue(NaN), 0, NaN, false, "Float(NaN)"},
        {str(""), 0, 0.0, false, "-"},
        {str("0"), 0, 0.0, false, "Int(0)"},
        {str("0.0"), 0, 0.0, true, "Float(0.0)"},
        {str("00"), 0, 0.0, true, "Int(0)"},
        {str(" 0"), 0, 0.0, true, "Int(0)"},
        {str("  -7 apples"), -7, -7.0, true, "-"},
        {str("1e3x"), 1, 1000.0, true, "-"},
        {str("1.5"), 1, 1.5, true, "Float(1.5)"},
        {str("0x1A"), 26, 0.0, true, "Int(26)"},
        {empty, 0, 0.0, false, "-"},
        {one, 1, 1.0, true, "-"},
        {obj("Foo"), 1, 1.0, true, "-"},
        {closure(), 1, 1.0, true, "-"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.v.to_int(), c.i) << c.v.debug();
        EXPECT_TRUE(same(PhpValue(c.v.to_float()), PhpValue(c.f))) << c.v.debug();
        EXPECT_EQ(c.v.to_bool(), c.b) << c.v.debug();
        auto n = c.v.as_numeric();
        EXPECT_EQ(n ? n->debug() : "-", c.numeric) << c.v.debug();
    }
}

// ---- operators ----

TEST(Operators, ArithmeticOperand) {
    // Arithmetic accepts a string with trailing text, unlike as_numeric: "12abc" gives Int(12),
    // and text without a leading number gives Int(0). Arrays, objects and closures also give
    // Int(0), whereas their to_int is 1 unless the array is empty.
    struct {
        PhpValue v;
        std::string want;
    } cases[] = {
        {str("12abc"), "Int(12)"},      {str("1.5x"), "Float(1.5)"},     {str("1e3x"), "Float(1000.0)"},
        {str("abc"), "Int(0)"},         {str(" 0x1Azz"), "Int(26)"},     {str("0x1Azz"), "Float(0.0)"},
        {str("0x1A"), "Int(26)"},       {str(""), "Int(0)"},             {str("0abc"), "Int(0)"},
        {str("1.0x"), "Int(1)"},        {str("1e"), "Int(1)"},           {str("-0x1A"), "Int(-26)"},
        {str(" 5 "), "Int(5)"},         {str("1e999x"), "Float(inf)"},   {str("99999999999999999999x"), "Float(1e20)"},
        {str("9.5"), "Float(9.5)"},     {PhpValue(), "Int(0)"},          {PhpValue(true), "Int(1)"},
        {PhpValue(2.5), "Float(2.5)"},  {arr({{0, PhpValue(7)}}), "Int(0)"}, {obj("Foo"), "Int(0)"},
        {closure(), "Int(0)"},
    };
    for (auto& c : cases) EXPECT_EQ(c.v.arithmetic_numeric().debug(), c.want) << c.v.debug();
}

TEST(Operators, Arithmetic) {
    using Op = PhpValue (*)(const PhpValue&, const PhpValue&);
    // The static operators share one signature, so a table row can name its operator as a plain
    // function pointer.
    const Op add = PhpValue::add, sub = PhpValue::sub, mul = PhpValue::mul, div = PhpValue::div,
             mod = PhpValue::modulo, bxor = PhpValue::bitwise_xor, cat = PhpValue::concat;
    // Integer add, subtract and multiply wrap: MAX + 1 is MIN and MAX * 2 is -2. Division gives an
    // integer when two integers divide exactly, otherwise a float, so 6 / 3 is 2 and 7 / 2 is 3.5.
    // MIN / -1 is 2^63, which fits no integer and comes back as a float. A zero divisor yields
    // false, not an error.
    struct {
        Op op;
        // Modulo turns its operands into integers first: 7.9 and 3.9 become 7 and 3, leaving 1,
        // while a divisor of 0.5 becomes 0 and gives false. Xor of two strings goes byte by byte
        // up to the shorter length, so "12" with "5" is 31 xor 35 in hex, the single byte 04. With
        // one integer operand it is numeric, and 12 xor 5 is 9.
        PhpValue l, r, want;
    } cases[] = {
        {add, PhpValue(MAX), PhpValue(1), PhpValue(MIN)},
        {sub, PhpValue(MIN), PhpValue(1), PhpValue(MAX)},
        {mul, PhpValue(MAX), PhpValue(2), PhpValue(-2)},
        {add, str("5"), str("5"), PhpValue(10)},
        {add, PhpValue(1), PhpValue(1.5), PhpValue(2.5)},
        {add, str("1.5"), PhpValue(1), PhpValue(2.5)},
        {add, PhpValue(), PhpValue(), PhpValue(0)},
        {add, arr({{0, PhpValue(1)}}), PhpValue(1), PhpValue(1)},
        {add, PhpValue(true), PhpValue(true), PhpValue(2)},
        {sub, str("abc"), PhpValue(1), PhpValue(-1)},
        {sub, PhpValue(), PhpValue(1), PhpValue(-1)},
        {mul, str("2"), PhpValue(1.5), PhpValue(3.0)},
        {add, PhpValue(MAX), PhpValue(1.0), PhpValue(9223372036854775808.0)},
        {div, PhpValue(1), PhpValue(0), PhpValue(false)},
        {div, PhpValue(1), PhpValue(0.0), PhpValue(false)},
        {div, PhpValue(1), PhpValue(-0.0), PhpValue(false)},
        {div, PhpValue(1), PhpValue(), PhpValue(false)},
        {div, PhpValue(1), str("abc"), PhpValue(false)},
        {div, PhpValue(1), arr({{0, PhpValue(1)}}), PhpValue(false)},
        {div, PhpValue(6), PhpValue(3), PhpValue(2)},
        {div, str("6"), str("3"), PhpValue(2)},
        {div, PhpValue(0), PhpValue(5), PhpValue(0)},
        {div, PhpValue(7), PhpValue(2), PhpValue(3.5)},
        {div, PhpValue(-7), PhpValue(2), PhpValue(-3.5)},
        {div, PhpValue(4.0), PhpValue(2), PhpValue(2.0)},
        {div, PhpValue(MIN), PhpValue(-1), PhpValue(9223372036854775808.0)},
        {div, PhpValue(MIN), PhpValue(1), PhpValue(MIN)},
        {div, PhpValue(1), PhpValue(NaN), PhpValue(NaN)},
        {div, PhpValue(1), PhpValue(3), PhpValue(1.0 / 3.0)},
        {mod, PhpValue(1), PhpValue(0), PhpValue(false)},
        {mod, PhpValue(1), PhpValue(0.5), PhpValue(false)},
        {mod, PhpValue(7), str("abc"), PhpValue(false)},
        {mod, PhpValue(-7), PhpValue(3), PhpValue(-1)},
        {mod, PhpValue(7), PhpValue(-3), PhpValue(1)},
        {mod, PhpValue(MIN), PhpValue(-1), PhpValue(0)},
        {mod, PhpValue(5), PhpValue(-1), PhpValue(0)},
        {mod, str("7.9"), PhpValue(3), PhpValue(1)},
        {mod, PhpValue(7.9), PhpValue(3.9), PhpValue(1)},
        {mod, arr({{0, PhpValue(1)}, {1, PhpValue(2)}}), PhpValue(2), PhpValue(1)},
        {mod, obj("Foo"), PhpValue(2), PhpValue(1)},
        {mod, PhpValue(MIN), PhpValue(7), PhpValue(MIN % 7)},
        {bxor, str("a"), str("bc"), str("\x03")},
        {bxor, str(""), str("abc"), str("")},
        {bxor, str("12"), str("5"), str("\x04")},
        {bxor, str("12"), PhpValue(5), PhpValue(9)},
        {bxor, PhpValue(6), PhpValue(3), PhpValue(5)},
        {bxor, PhpValue(1.9), PhpValue(3), PhpValue(2)},
        {bxor, PhpValue(), PhpValue(true), PhpValue(1)},
        {cat, PhpValue(1), PhpValue(2.5), str("12.5")},
        {cat, PhpValue(), PhpValue(true), str("1")},
        {cat, arr({}), str("x"), str("Arrayx")},
        {cat, obj("Foo"), closure(), str("FooClosure")},
    };
    for (auto& c : cases) {
        // The operands are rendered before the call so that the two checks after it can show that
        // the operator left them unchanged.
        std::string l = c.l.debug(), r = c.r.debug();
        EXPECT_TRUE(same(c.op(c.l, c.r), c.want)) << l << ", " << r;
        EXPECT_EQ(c.l.debug(), l);
        EXPECT_EQ(c.r.debug(), r);
    }
}

TEST(Operators, LooseEquality) {
    // Named values let a row put the very same object or closure on both sides. An object equals
    // itself, a closure does not.
    PhpValue o = obj("Foo"), f = closure();
    // Two numeric strings compare as floats, so "10" equals "1e1", and 9007199254740993 equals
    // 9007199254740992 because 2^53 + 1 rounds to 2^53. A string against an integer uses its
    // leading integer instead: "1e1" reads as 1 and differs from 10. Null equals the empty string
    // but not "0", and two arrays are equal just when both are empty.
    struct {
        PhpValue l, r;
        bool want;
    } cases[] = {
        {str("abc"), PhpValue(0), true},
        {str("1abc"), PhpValue(1), true},
        {str("5 apples"), PhpValue(5), true},
        {str("1e1"), PhpValue(10), false},
        {str("10"), str("1e1"), true},
        {str("0x1A"), PhpValue(26), true},
        {str("0x1A"), str("26"), true},
        {str("abc"), str("ABC"), false},
        {str("abc"), str("abc"), true},
        {str("9007199254740993"), str("9007199254740992"), true},
        {str("1"), str("01"), true},
        {str("1"), str("1.0"), true},
        {str(" 1"), str("1"), true},
        {str("1e1000"), str("1e999"), true},
        {str("inf"), str("INF"), false},
        {str("abc"), PhpValue(0.0), true},
        {str(" 1.5"), PhpValue(1.5), true},
        {str("1.5"), PhpValue(1), true},
        {PhpValue(), str("0"), false},
        {PhpValue(), str(""), true},
        {PhpValue(), str("a"), false},
        {PhpValue(), arr({}), true},
        {PhpValue(), arr({{0, PhpValue()}}), false},
        {PhpValue(), PhpValue(), true},
        {PhpValue(), PhpValue(false), true},
        {PhpValue(), PhpValue(true), false},
        {PhpValue(), PhpValue(0), true},
        {PhpValue(), PhpValue(-0.0), true},
        {PhpValue(), PhpValue(NaN), false},
        {PhpValue(), o, false},
        {PhpValue(), f, false},
        {arr({}), PhpValue(false), true},
        {arr({{0, PhpValue(0)}}), PhpValue(true), true},
        {arr({{0, PhpValue(1)}}), arr({{0, PhpValue(1)}}), false},
        {arr({}), arr({}), true},
        {arr({}), PhpValue(0), true},
        {arr({}), PhpValue(0.0), true},
        {arr({{0, PhpValue(1)}}), PhpValue(1), false},
        {arr({}), str(""), false},
        {arr({}), o, false},
        {o, PhpValue(true), true},
        {o, PhpValue(false), false},
        {o, o, true},
        {o, obj("Foo"), false},
        {o, f, false},
        {f, PhpValue(true), true},
        {f, f, false},
        {o, PhpValue(1), false},
        {o, str("Foo"), false},
        {PhpValue(true), str("0"), false},
        {PhpValue(true), str("a"), true},
        {PhpValue(false), str(""), true},
        {PhpValue(true), PhpValue(NaN), false},
        {PhpValue(false), PhpValue(NaN), true},
        {PhpValue(false), PhpValue(0.0), true},
        {PhpValue(true), PhpValue(-1), true},
        {PhpValue(1), PhpValue(1.0), true},
        {PhpValue(MAX), PhpValue(9223372036854775808.0), true},
        {PhpValue(0.0), PhpValue(-0.0), true},
        {PhpValue(NaN), PhpValue(NaN), false},
        {PhpValue(3), PhpValue(3), true},
        {PhpValue(3), PhpValue(4), false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(PhpValue::eq_loose(c.l, c.r), c.want) << c.l.debug() << " == " << c.r.debug();
        // Each row is also tried with its sides swapped, so loose equality has to be symmetric
        // across kinds and the table lists a pair once.
        EXPECT_EQ(PhpValue::eq_loose(c.r, c.l), c.want) << c.r.debug() << " == " << c.l.debug();
    }
}

TEST(Operators, LessThanAndIdentity) {
    PhpValue o = obj("Foo"), a = arr({});
    // Two numeric operands compare as numbers, so "10" is not less than "9". Otherwise both sides
    // compare as text: 10 is less than "9a" because the byte 1 sorts before 9, and an array takes
    // part as "Array", an object as its class name. Bytes count as unsigned, which places 80 hex
    // after the letter a. NaN is not less than 1, nor 1 less than NaN.
    struct {
        PhpValue l, r;
        bool want;
    } less[] = {
        {str("10"), str("9"), false},
        {str("10"), str("9a"), true},
        {PhpValue(10), str("9a"), true},
        {PhpValue(), PhpValue(1), true},
        {arr({}), PhpValue(1), false},
        {PhpValue(1), arr({}), true},
        {str("abc"), str("abd"), true},
        {str("ab"), str("abc"), true},
        {str("abc"), str("ab"), false},
        {str("a"), str("a"), false},
        {str("\x80"), str("a"), false},
        {str("a"), str("\x80"), true},
        {PhpValue(1), PhpValue(2), true},
        {PhpValue(2), PhpValue(1), false},
        {PhpValue(-1), PhpValue(0), true},
        {PhpValue(NaN), PhpValue(1), false},
        {PhpValue(1), PhpValue(NaN), false},
        {PhpValue(true), PhpValue(2), true},
        {PhpValue(false), PhpValue(true), true},
        {PhpValue(1.5), str("2"), true},
        {str("1e1"), PhpValue(9), false},
        {str(" 5"), str("10"), true},
        {arr({}), arr({}), false},
        {PhpValue(), PhpValue(), false},
        {PhpValue(), str(""), false},
        {PhpValue(), str("a"), true},
        {PhpValue(9007199254740993), PhpValue(9007199254740992), false},
        {o, str("Goo"), true},
        {closure(), str("D"), true},
    };
    for (auto& c : less) EXPECT_EQ(PhpValue::less_than(c.l, c.r), c.want) << c.l.debug() << " < " << c.r.debug();

    // Identity converts nothing, so 1 and 1.0 differ. Floats go by value, not by bits as in
    // same(): 0.0 is identical to -0.0 and NaN is not identical to itself. An array is not
    // identical even to itself, while an object is identical to its own handle and not to a
    // lookalike.
    struct {
        PhpValue l, r;
        bool want;
    } ident[] = {
        {arr({}), arr({}), false},
        {a, a, false},
        {o, o, true},
        {o, obj("Foo"), false},
        {closure(), closure(), false},
        {str("1"), str("1"), true},
        {str("a"), str("b"), false},
        {str("1"), PhpValue(1), false},
        {PhpValue(1), PhpValue(1.0), false},
        {PhpValue(1), PhpValue(1), true},
        {PhpValue(NaN), PhpValue(NaN), false},
        {PhpValue(0.0), PhpValue(-0.0), true},
        {PhpValue(), PhpValue(), true},
        {PhpValue(), PhpValue(false), false},
        {PhpValue(true), PhpValue(true), true},
        {PhpValue(true), PhpValue(1), false},
    };
    for (auto& c : ident) EXPECT_EQ(identical(c.l, c.r), c.want) << c.l.debug() << " === " << c.r.debug();
}
