/*
 * Holds the run-time values of a PHP interpreter: counted strings, arrays, objects and closures,
 * the conversions and operators on them, and their debug text. Writers go through the as_mut
 * functions, which give access to the storage and recount the bytes it holds; strings, arrays and
 * closures are copied first when shared, objects are not. Operators turn operands into numbers
 * with one of two parser families: the whole-string one (parse_numeric_string) or the prefix one
 * (parse_leading_int, parse_leading_float), and that choice decides their results. Byte totals,
 * write marks, the list of dead nodes and the list of live objects are thread_local, so a value's
 * bookkeeping is tied to the thread it runs on.
 */
#include "php_vm/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_set>

#include "php_vm/debug.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::value {

// ---- strings ----

const InternedStrings& interned() {
    // One set per thread, built on the first call, so that handing out copies touches counts of
    // this thread alone.
    thread_local const InternedStrings STRINGS;
    return STRINGS;
}

// Subtracts the amount recorded in held, not the string's present size: growth that was not yet
// recounted was not added to the total either. The field has to be read before the delete.
void PhpString::release(Rep* r) noexcept {
    detail::HELD_BYTES -= r->held;
    delete r;
}

// Null until make_byte_reps has run on this thread. Constant initialisation lets it be read at any
// point of the thread's life.
thread_local constinit PhpString::Rep* PhpString::BYTE_REPS = nullptr;

// Builds one Rep for each byte value, entry b holding the one-byte string b, and publishes the
// table through BYTE_REPS. It has to run once per thread: a second run would build new Reps over
// entries that strings may already refer to.
PhpString::Rep* PhpString::make_byte_reps() noexcept {
    // In the thread's own storage, never destroyed: a one-byte string keeps
    // its bytes inline, so nothing leaks, and a copy released after the
    // thread's other objects still finds its count.
    alignas(Rep) thread_local constinit unsigned char storage[256 * sizeof(Rep)] = {};
    Rep* table = reinterpret_cast<Rep*>(storage);
    // A count no run of releases brings to zero.
    constexpr std::size_t PINNED = std::size_t{1} << 62;
    for (unsigned b = 0; b < 256; ++b) new (&table[b]) Rep{PINNED, std::string(1, static_cast<char>(b))};
    BYTE_REPS = table;
    return table;
}

PhpString PhpString::concat(const PhpString& a, const PhpString& b) {
    std::string out;
    // The exact final size is reserved, so the two appends need no further allocation.
    out.reserve(a.size() + b.size());
    out.append(a.bytes());
    out.append(b.bytes());
    return PhpString(std::move(out));
}

// Gives exclusive access to the bytes. An empty string without a Rep gets a new one, a shared Rep
// is copied, and a sole owner keeps its own. Entries of the byte table have a huge count, so they
// take the copying branch and the table itself is not written. Bytes added through the returned
// reference are counted at the next rehold.
std::string& PhpString::as_mut_vec() {
    if (!rep_) {
        rep_ = new Rep{1, {}};
    } else if (rep_->refs > 1) {
        // The copy is made before the old count drops, so a failed allocation leaves this string
        // as it was. The old count was above one and can't reach zero here.
        Rep* own = new Rep{1, rep_->bytes};
        --rep_->refs;
        rep_ = own;
    }
    // Growth from the previous exclusive access is counted now.
    rep_->rehold();
    return rep_->bytes;
}

void PhpString::append(std::string_view more) {
    as_mut_vec().append(more);
    // as_mut_vec counted the state before this append; the second count takes in what was just
    // added.
    rep_->rehold();
}

std::string PhpString::into_bytes() && {
    if (!rep_) return {};
    // A sole owner gives its buffer away; a shared one is copied, since the other holders still
    // read it.
    std::string out = rep_->refs == 1 ? std::move(rep_->bytes) : rep_->bytes;
    // Takes over the handle so that it is released on return. The amount in held still dates from
    // before the bytes were moved out, which is what the total has to lose.
    PhpString gone(std::move(*this));
    return out;
}

std::string PhpString::to_string_lossy() const { return utils::utf8::to_string_lossy(bytes()); }

PhpString PhpString::to_ascii_lowercase() const {
    std::string out(bytes());
    // Changes the ASCII letters alone, whatever the locale; bytes from 0x80 up pass through, so
    // UTF-8 text stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return PhpString(std::move(out));
}

std::string PhpString::debug() const {
    std::string out = "PhpString(";
    php_vm::debug::append_quoted(out, to_string_lossy());
    out += ')';
    return out;
}

// ---- shared containers ----

namespace detail {

// Sum of the held amounts counted on this thread. It is unsigned, so a release on a thread that
// did not do the counting could wrap it.
thread_local constinit std::uint64_t HELD_BYTES = 0;
thread_local constinit std::uint64_t WRITE_MARKS = 0;

namespace {
// Nodes whose count reached zero, linked through their count word; trivially
// destructible so that releases during thread exit still work.
thread_local RcNode* DEAD = nullptr;
// True while an outer free_node on this thread runs its loop; nested calls see it and leave the
// deleting to that loop.
thread_local bool DRAINING = false;
}  // namespace

thread_local void (*ON_ARRAY_FREED)(const void* storage) noexcept = nullptr;

// Deletes a node and whatever its death releases without recursion. For an array nested 100,000
// deep, deleting the outer node releases its child, which calls back in here, is linked into DEAD
// and returns; the loop then picks it up. Stack use therefore doesn't grow with the nesting.
void free_node(RcNode* n) noexcept {
    // The link takes the place of the count, so from here on the node has no count and must not be
    // retained again.
    n->next_dead_ = DEAD;
    DEAD = n;
    if (DRAINING) return;
    DRAINING = true;
    while (DEAD) {
        RcNode* d = DEAD;
        // The link is read and the list advanced before the delete, because the node's memory goes
        // away and its destructor may push new nodes onto DEAD.
        DEAD = d->next_dead_;
        delete d;  // children released here only join the list
    }
    DRAINING = false;
}

const PhpMap& empty_map() noexcept {
    // Shared by all threads, which is possible because it is const and not written after its
    // construction.
    static const PhpMap EMPTY;
    return EMPTY;
}

}  // namespace detail

namespace {

// Multiplies to 128 bits and folds the high half onto the low one, so high product bits also reach
// the result: 2^63 times 4 is 2^65, whose halves 0 and 2 give 2. A zero operand gives zero, which
// is why callers mix a constant or the seed into their operands first.
std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t P0 = 0xa0761d6478bd642full;
constexpr std::uint64_t P1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t P2 = 0x8ebc6af09c88c6e3ull;

// Reads up to 8 bytes in the machine's byte order, the rest staying zero; a larger n would write
// past v. The test on n keeps memcpy away from the null pointer an empty view may have.
std::uint64_t load(const char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n) std::memcpy(&v, p, n);
    return v;
}

// Mixes the seed and the length first, then 16 bytes per round, then a tail of at most 16 bytes.
// Since the loop needs more than 16 bytes, the tail is empty for empty input alone: 40 bytes take
// two rounds and leave 8.
std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) noexcept {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t s = seed ^ mum(seed ^ P0, n ^ P1);
    while (n > 16) {
        s = mum(load(p, 8) ^ P1, load(p + 8, 8) ^ s);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = n > 8 ? load(p, 8) : load(p, n);
    std::uint64_t b = n > 8 ? load(p + 8, n - 8) : 0;
    // The full length goes in again, for load pads with zeros: "a" and "a" followed by a zero byte
    // load as the same word and differ by their lengths.
    return mum(P1 ^ bytes.size(), mum(a ^ P2, b ^ s));
}

// The random device is asked once per thread; later seeds come from stepping and mixing the state.
// Each hasher built by default thus has a seed of its own, and hashes from two of them can't be
// compared.
std::uint64_t fresh_seed() {
    thread_local std::uint64_t state = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

PhpArrayKeyHash::PhpArrayKeyHash() : seed_(fresh_seed()) {}

// The overloads take the bare integer or the bare bytes, so that the get overloads can search
// without building a key. Hashes of 12 and of the text "12" are unrelated: a key has to be looked
// up in the form it was stored in.
std::size_t PhpArrayKeyHash::operator()(std::int64_t i) const noexcept {
    return mum(static_cast<std::uint64_t>(i) ^ seed_, P0);
}

std::size_t PhpArrayKeyHash::operator()(std::string_view bytes) const noexcept { return hash_bytes(bytes, seed_); }

TextHash::TextHash() : seed_(fresh_seed()) {}

std::size_t TextHash::operator()(std::string_view s) const noexcept { return hash_bytes(s, seed_); }

PhpArray::PhpArray(PhpMap map) : rep_(new Rep(std::move(map))) {}

// Gives exclusive access to the entries, creating storage for an array that has none. What the
// caller adds through the reference is counted at the next call or by count_growth.
PhpMap& PhpArray::as_mut_map() {
    if (!rep_.get()) rep_ = detail::RcHandle(new Rep());
    // Must come before any write: other arrays may share the storage. The pointer is taken from
    // the result, because the handle may now refer to a copy.
    Rep* r = static_cast<Rep*>(rep_.unshare());
    r->rehold();
    // A new mark for each access that may write lets a holder of an older mark see that the
    // entries may have changed.
    r->write_mark = detail::next_write_mark();
    return r->map;
}

// For callers that wrote through the reference from as_mut_map and want the byte total brought up
// to date without another access. An array without storage has nothing to count.
void PhpArray::count_growth() noexcept {
    if (rep_.get()) static_cast<Rep*>(rep_.get())->rehold();
}

// Null means that the key is absent; a key that holds PHP's null gives a pointer to that Null
// value. The pointer leads into the map, so it must not be kept across a change of the array.
const PhpValue* PhpArray::get(const PhpArrayKey& key) const {
    const PhpMap& m = map();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

const PhpValue* PhpArray::get(std::int64_t key) const {
    const PhpMap& m = map();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// The bytes are searched as they are: "5" is not turned into the integer key 5 here.
const PhpValue* PhpArray::get(std::string_view key) const {
    const PhpMap& m = map();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

PhpObject::PhpObject(std::string class_name) : rep_(new Rep(std::move(class_name), {})) {}
PhpObject::PhpObject(std::string class_name, ValueMap properties)
    : rep_(new Rep(std::move(class_name), std::move(properties))) {}

const PhpValue* PhpObject::property(std::string_view name) const {
    const ValueMap& m = properties();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

// No unsharing, unlike arrays: copies of an object are handles to one Rep, so a write here shows
// through each of them.
std::string& PhpObject::as_mut_class_name() { return static_cast<Rep*>(rep_.get())->class_name; }
ValueMap& PhpObject::as_mut_properties() {
    Rep* r = static_cast<Rep*>(rep_.get());
    // Counts what was added through the reference of an earlier access; growth after this return
    // waits for the next count.
    r->rehold();
    return r->properties;
}

// Takes over a count that the caller has already added; it doesn't raise the count itself.
PhpObject::PhpObject(Rep* adopted) noexcept : rep_(adopted) {}

namespace {
// Rises by one per object and is not reused, so serial order is order of creation on this thread.
thread_local std::uint64_t NEXT_OBJECT_SERIAL = 0;
// The newest live object, a PhpObject::Rep. Following live_prev from here meets the serials in
// falling order.
thread_local void* LIVE_OBJECTS_TAIL = nullptr;
}  // namespace

// Appends at the tail, which keeps the list sorted by serial; release_since depends on that to
// stop early. The node's live_next is left alone and has to be null already.
void PhpObject::link(Rep* r) noexcept {
    r->serial = NEXT_OBJECT_SERIAL++;
    Rep* tail = static_cast<Rep*>(LIVE_OBJECTS_TAIL);
    r->live_prev = tail;
    if (tail) tail->live_next = r;
    LIVE_OBJECTS_TAIL = r;
}

void PhpObject::unlink(Rep* r) noexcept {
    if (r->live_prev) r->live_prev->live_next = r->live_next;
    // Without a successor the node was the tail, so the tail steps back to its predecessor, or to
    // null when the list is now empty.
    if (r->live_next) r->live_next->live_prev = r->live_prev;
    else LIVE_OBJECTS_TAIL = r->live_prev;
}

// The serial the next object will get. Read before some work and passed to release_since
// afterwards, it marks the objects created in between.
std::uint64_t PhpObject::next_serial() noexcept { return NEXT_OBJECT_SERIAL; }

// Empties the objects created since the given serial, which breaks cycles that counting alone
// can't free. Say objects 5 and 6 refer to each other and nothing else does: holding raises each
// count to 2, dropping the properties brings it to 1, and clearing held frees both. An object that
// is still referenced from elsewhere survives without properties.
void PhpObject::release_since(std::uint64_t serial) {
    // Held first, so that none is freed while the others are emptied.
    std::vector<PhpObject> held;
    for (Rep* r = static_cast<Rep*>(LIVE_OBJECTS_TAIL); r && r->serial >= serial; r = r->live_prev) {
        // Raised by hand because the constructor in the next step adopts a count rather than
        // adding one.
        ++r->refs_;
        held.push_back(PhpObject(r));
    }
    std::vector<ValueMap> contents;
    contents.reserve(held.size());
    for (PhpObject& o : held) {
        Rep* r = static_cast<Rep*>(o.rep_.get());
        // The maps are set aside rather than destroyed in place, so no value's destructor runs
        // while later objects still have their properties.
        contents.push_back(std::move(r->properties));
        r->properties = ValueMap();
        r->rehold();
    }
    // Destroying the values drops counts on objects of this batch; held still has one on each, so
    // none of them is freed until it is cleared next.
    contents.clear();
    held.clear();
}

PhpClosure::PhpClosure(ast::Shared<ast::ParamList> params, ast::Shared<ast::StmtList> body)
    : rep_(new Rep(std::move(params), std::move(body), {})) {}
PhpClosure::PhpClosure(ast::Shared<ast::ParamList> params, ast::Shared<ast::StmtList> body, ValueMap captured)
    : rep_(new Rep(std::move(params), std::move(body), std::move(captured))) {}

// Copies the Rep when it is shared, so a change to captured values stays with this closure, unlike
// a change to an object. No storage is created here, since the constructors already do that.
ValueMap& PhpClosure::as_mut_captured() {
    Rep* r = static_cast<Rep*>(rep_.unshare());
    r->rehold();
    return r->captured;
}

// ---- numeric strings ----

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trim_ws(std::string_view s) noexcept {
    while (!s.empty() && is_php_whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_php_whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// A whole signed 64-bit integer in the base: optional sign, digits only.
std::optional<std::int64_t> strict_int(std::string_view s, int base) noexcept {
    // from_chars reads a minus sign but no plus sign, so the plus is removed by hand. The second
    // test refuses "+-5", which would otherwise read as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Both tests are needed: the first refuses values outside 64 bits, the second text with
    // something after the digits, such as "12abc".
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Folds the case of s alone, so word has to be given in lower case.
bool equals_ascii_nocase(std::string_view s, std::string_view word) noexcept {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A whole decimal float: optional sign, digits with at most one point and at
// least one digit, optional exponent with at least one digit. Correctly
// rounded; too large gives an infinity, too small a zero. With `words`, also
// "inf", "infinity" and "nan" in any case.
std::optional<double> strict_float(std::string_view s, bool words) noexcept {
    bool neg = false;
    // The sign comes off here and goes back on at the return, because from_chars takes no plus
    // sign. A negative zero keeps its sign this way.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (words) {
        if (equals_ascii_nocase(s, "inf") || equals_ascii_nocase(s, "infinity"))
            return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        if (equals_ascii_nocase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    }
    std::size_t i = 0, n = s.size();
    std::size_t int_digits = 0, frac_digits = 0;
    // Decimal position of the first non-zero digit, relative to the point.
    std::int64_t lead = 0;
    bool nonzero = false;
    while (i < n && is_digit(s[i])) {
        if (!nonzero && s[i] != '0') {
            nonzero = true;
            // For the integer part this is an index from the left, since the number of digits
            // isn't known yet; it becomes a power of ten further down. For the fraction it is the
            // power itself, -1 for the first place, so its sign tells the two apart.
            lead = static_cast<std::int64_t>(int_digits);
        }
        ++int_digits;
        ++i;
    }
    std::size_t int_end = int_digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) {
            if (!nonzero && s[i] != '0') {
                nonzero = true;
                lead = -static_cast<std::int64_t>(frac_digits) - 1;
            }
            ++frac_digits;
            ++i;
        }
    }
    // "5." and ".5" pass, while a lone "." or sign has no digit and fails.
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            eneg = s[i] == '-';
            ++i;
        }
        // from_chars would read "1e" as 1 and stop before the letter; here an exponent without
        // digits makes the whole text fail.
        if (i == n || !is_digit(s[i])) return std::nullopt;
        while (i < n && is_digit(s[i])) {
            // Stops growing at ten digits, far from overflowing. The value serves just to tell
            // overflow from underflow below; from_chars reads the exponent for itself.
            if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
            ++i;
        }
        if (eneg) exp = -exp;
    }
    if (i != n) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
    // from_chars reports too large and too small with the same code, so the power of ten of the
    // first non-zero digit decides. "1e400" has lead 0 and one integer digit: 0 + 400 is positive
    // and gives infinity. "0.001e-400" has lead -3: -3 - 400 is negative and gives zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow when the leading digit's power of ten is positive.
        std::int64_t power = (lead >= 0 ? static_cast<std::int64_t>(int_end) - 1 - lead : lead) + exp;
        v = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

}  // namespace

// Reads the integer a string starts with, after whitespace and a sign, and ignores the rest: "
// -7x" gives -7, "abc" gives 0 and "0x1A" gives 26. Decimal digits past the 64-bit range give 0,
// apart from the one case handled at the end.
std::int64_t parse_leading_int(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n && is_php_whitespace(s[i])) ++i;
    if (i == n) return 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        ++i;
    }
    if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        std::uint64_t v = 0;
        // Hex digits are not checked for range: the value wraps and keeps its low 64 bits, so
        // sixteen F digits give -1. The negation is done unsigned for the same reason.
        for (int d; i < n && (d = utils::hex::digit_value(s[i])) >= 0; ++i) v = v * 16 + static_cast<std::uint64_t>(d);
        return static_cast<std::int64_t>(neg ? 0 - v : v);
    }
    std::size_t start = i;
    constexpr std::uint64_t MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < n && is_digit(s[i]); ++i) {
        auto d = static_cast<std::uint64_t>(s[i] - '0');
        // Tests before multiplying, so v itself stays within range. With v at 922337203685477580,
        // a next digit of 7 gives exactly the maximum and passes, while 8 sets the flag. The loop
        // still runs to the last digit, because the text of the whole run is needed below.
        if (!overflow && v > (MAX - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (i == start) return 0;
    if (!overflow) return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    // Of the prefixes past the range only the smallest integer reads.
    if (neg) {
        std::string_view digits = s.substr(start, i - start);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        if (digits == "9223372036854775808") return std::numeric_limits<std::int64_t>::min();
    }
    return 0;
}

// Marks off the longest span that looks like a float and leaves the exact reading to strict_float:
// "1.5abc" gives 1.5, and "1.2.3" stops at the second point and gives 1.2. A span that
// strict_float refuses reads as 0.0.
double parse_leading_float(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n && is_php_whitespace(s[i])) ++i;
    if (i == n) return 0.0;
    std::size_t start = i;
    if (s[i] == '+' || s[i] == '-') ++i;
    bool digit = false, point = false, exponent = false;
    while (i < n) {
        char c = s[i];
        if (is_digit(c)) {
            digit = true;
            ++i;
        } else if (c == '.' && !point && !exponent) {
            point = true;
            ++i;
        } else if ((c == 'e' || c == 'E') && !exponent) {
            // An exponent letter with nothing before it is not a number.
            if (i == start) return 0.0;
            exponent = true;
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        } else {
            break;
        }
    }
    if (!digit) return 0.0;
    return strict_float(s.substr(start, i - start), false).value_or(0.0);
}

// Accepts a string only when all of it, apart from whitespace at the ends, is a number. The
// integer reading comes first, so "12" stays an integer while "12.0" and "1e3" become floats.
std::optional<PhpNumber> parse_numeric_string(std::string_view s) {
    std::string_view t = trim_ws(s);
    if (t.empty()) return std::nullopt;
    if (auto i = strict_int(t, 10)) return PhpNumber(*i);
    // An "e" may also be a hex digit: "0x1E" enters here, is refused by strict_float at the "x",
    // and goes on to the hex test, which reads 30.
    if (t.find_first_of(".eE") != std::string_view::npos)
        if (auto f = strict_float(t, true)) return PhpNumber(*f);
    if (t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        if (auto i = strict_int(t.substr(2), 16)) return PhpNumber(*i);
    return std::nullopt;
}

// ---- conversions ----

namespace {

PhpString int_to_php_string(std::int64_t i) {
    // The ten digits come from the interned set, so no new string is built for them.
    if (i >= 0 && i <= 9) return interned().DIGITS[i];
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return PhpString(std::string(buf, r.ptr));
}

PhpString float_to_php_string(double d) {
    if (std::isnan(d)) return PhpString(std::string("NAN"));
    if (std::isinf(d)) return PhpString(std::string(d > 0 ? "INF" : "-INF"));
    char buf[32];
    // Whole numbers of this size are exact in 64 bits, so the cast can't overflow and no point is
    // written: 3.0 gives "3". Negative zero becomes the integer 0 and loses its sign.
    if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
        return PhpString(std::string(buf, r.ptr));
    }
    // The shortest round-trip digits ("d.ddde-7"), written out positionally.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars refuses a plus sign, so "e+20" is read from the character after it.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    std::string out;
    if (d < 0) out += '-';
    // The exponent places the point among the digits. 123.456 has digits "123456" and exponent 2,
    // so three digits go before the point. 1e20 has the one digit "1" and gets 20 zeros. 0.00025
    // has "25" and exponent -4, so three zeros follow "0.".
    if (exp >= 0) {
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return PhpString(std::move(out));
}

// Casting a double outside the 64-bit range is undefined, so such values are clamped first. 2^63
// itself doesn't fit, hence >=, while -2^63 does, hence <. NaN fails both comparisons and needs
// its own test. The rest is cut towards zero: -2.7 gives -2.
std::int64_t float_to_int(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

// Empty when the value doesn't count as a number, which includes null. less_than uses that to
// switch to comparing text; arithmetic_numeric yields 0 for such values instead.
std::optional<PhpNumber> PhpValue::as_numeric() const {
    switch (kind()) {
        case Kind::Bool: return PhpNumber(bool_value() ? 1 : 0);
        case Kind::Int: return PhpNumber(int_value());
        case Kind::Float: return PhpNumber(float_value());
        case Kind::String: return parse_numeric_string(string_value().bytes());
        default: return std::nullopt;
    }
}

// The fixed results are shared interned strings; an object gives its class name. The return after
// the switch is there for a kind outside the enumerators.
PhpString PhpValue::converted_string() const {
    switch (kind()) {
        case Kind::Null: return interned().EMPTY;
        case Kind::Bool: return bool_value() ? interned().ONE : interned().EMPTY;
        case Kind::Int: return int_to_php_string(int_value());
        case Kind::Float: return float_to_php_string(float_value());
        case Kind::String: return string_value();
        case Kind::Array: return interned().ARRAY;
        case Kind::Object: return PhpString(object_value().class_name());
        case Kind::Closure: return interned().CLOSURE;
    }
    return interned().EMPTY;
}

std::int64_t PhpValue::converted_int() const {
    switch (kind()) {
        case Kind::Null: return 0;
        case Kind::Bool: return bool_value() ? 1 : 0;
        case Kind::Int: return int_value();
        case Kind::Float: return float_to_int(float_value());
        // Reads a prefix, so unlike as_numeric this accepts any string, and "12abc" gives 12.
        case Kind::String: return parse_leading_int(string_value().bytes());
        case Kind::Array: return array_value().empty() ? 0 : 1;
        case Kind::Object:
        case Kind::Closure: return 1;
    }
    return 0;
}

double PhpValue::to_float() const {
    switch (kind()) {
        case Kind::Null: return 0.0;
        case Kind::Bool: return bool_value() ? 1.0 : 0.0;
        // Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.
        case Kind::Int: return static_cast<double>(int_value());
        case Kind::Float: return float_value();
        case Kind::String: return parse_leading_float(string_value().bytes());
        case Kind::Array: return array_value().empty() ? 0.0 : 1.0;
        case Kind::Object:
        case Kind::Closure: return 1.0;
    }
    return 0.0;
}

bool PhpValue::to_bool() const {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return bool_value();
        case Kind::Int: return int_value() != 0;
        // NaN differs from 0.0, so without the second test it would count as true.
        case Kind::Float: return float_value() != 0.0 && !std::isnan(float_value());
        case Kind::String: {
            std::string_view b = string_value().bytes();
            // Just these two texts are false; "0.0", "00" and a single space are true.
            return !(b.empty() || b == "0");
        }
        case Kind::Array: return !array_value().empty();
        case Kind::Object:
        case Kind::Closure: return true;
    }
    return false;
}

// ---- operators ----

PhpNumber PhpValue::arithmetic_numeric() const {
    // Gives a number for any operand; a value with no numeric reading counts as the integer 0.
    switch (kind()) {
        case Kind::Bool: return PhpNumber(bool_value() ? 1 : 0);
        case Kind::Int: return PhpNumber(int_value());
        case Kind::Float: return PhpNumber(float_value());
        case Kind::String: {
            std::string_view b = string_value().bytes();
            if (auto n = parse_numeric_string(b)) return *n;
            double f = parse_leading_float(b);
            // A prefix is used when the whole string isn't numeric. "12abc" reads as 12.0 and as
            // 12, which agree, so the integer is returned; "1.5abc" reads as 1.5 and 1, so the
            // float is. The test for a leading "0" tells a zero that was read from no number at
            // all.
            if (f != 0.0 || (!b.empty() && b[0] == '0')) {
                std::int64_t i = parse_leading_int(b);
                if (static_cast<double>(i) == f) return PhpNumber(i);
                return PhpNumber(f);
            }
            // Reached when the float reading gave zero: "abc" yields 0, and "12elephant", whose
            // "12e" is no valid float, still yields 12.
            return PhpNumber(parse_leading_int(b));
        }
        default: return PhpNumber(0);
    }
}

namespace {

// Shared path of add, sub and mul: two integers stay an integer, and one float makes both operands
// floats, so "5" + "5" is 10 and "5" + "5.5" is 10.5.
template <class IntOp, class FloatOp>
PhpValue arithmetic(const PhpValue& l, const PhpValue& r, IntOp int_op, FloatOp float_op) {
    PhpNumber a = l.arithmetic_numeric(), b = r.arithmetic_numeric();
    if (a.is_int() && b.is_int()) {
        // Done unsigned so that overflow wraps instead of being undefined: the largest integer
        // plus 1 gives the smallest. Sum, difference and product have the same low 64 bits either
        // way; a quotient does not, so div can't use this path.
        auto x = static_cast<std::uint64_t>(a.int_value()), y = static_cast<std::uint64_t>(b.int_value());
        return PhpValue(static_cast<std::int64_t>(int_op(x, y)));
    }
    return PhpValue(float_op(a.to_float(), b.to_float()));
}

}  // namespace

PhpValue PhpValue::add(const PhpValue& l, const PhpValue& r) {
    return arithmetic(l, r, [](std::uint64_t x, std::uint64_t y) { return x + y; },
                      [](double x, double y) { return x + y; });
}

PhpValue PhpValue::sub(const PhpValue& l, const PhpValue& r) {
    return arithmetic(l, r, [](std::uint64_t x, std::uint64_t y) { return x - y; },
                      [](double x, double y) { return x - y; });
}

PhpValue PhpValue::mul(const PhpValue& l, const PhpValue& r) {
    return arithmetic(l, r, [](std::uint64_t x, std::uint64_t y) { return x * y; },
                      [](double x, double y) { return x * y; });
}

PhpValue PhpValue::div(const PhpValue& l, const PhpValue& r) {
    PhpNumber a = l.arithmetic_numeric(), b = r.arithmetic_numeric();
    // A zero divisor gives false rather than an error; negative zero compares equal to 0.0 and is
    // caught too.
    if (b.is_int() ? b.int_value() == 0 : b.float_value() == 0.0) return PhpValue(false);
    if (a.is_float() || b.is_float()) return PhpValue(a.to_float() / b.to_float());
    std::int64_t x = a.int_value(), y = b.int_value();
    // The smallest integer divided by -1 doesn't fit in 64 bits, and the remainder test is
    // undefined for that pair, so this check has to stand before it. The quotient is then made as
    // a float.
    bool fits = !(y == -1 && x == std::numeric_limits<std::int64_t>::min());
    // Stays an integer when the division comes out even: 6 / 3 gives 2, while 7 / 2 goes on to
    // give 3.5.
    if (fits && x % y == 0) return PhpValue(x / y);
    return PhpValue(static_cast<double>(x) / static_cast<double>(y));
}

PhpValue PhpValue::modulo(const PhpValue& l, const PhpValue& r) {
    // Both operands are cut to integers first, so 7.9 modulo 3 is 1.
    std::int64_t x = l.to_int(), y = r.to_int();
    if (y == 0) return PhpValue(false);
    // The remainder by -1 is zero for every integer, and computing it for the smallest one would
    // be undefined.
    if (y == -1) return PhpValue(0);
    return PhpValue(x % y);
}

PhpValue PhpValue::bitwise_xor(const PhpValue& l, const PhpValue& r) {
    // Two strings are combined byte by byte up to the shorter length: "abc" with two spaces gives
    // "AB". With any other pair both sides become integers, so "5" with 1 gives 4.
    if (l.is_string() && r.is_string()) {
        std::string_view a = l.string_value().bytes(), b = r.string_value().bytes();
        if (a.size() == 1 && b.size() == 1) return PhpValue(PhpString::byte(static_cast<unsigned char>(a[0] ^ b[0])));
        std::string out(std::min(a.size(), b.size()), '\0');
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
        return PhpValue(PhpString(std::move(out)));
    }
    return PhpValue(l.to_int() ^ r.to_int());
}

PhpValue PhpValue::concat(const PhpValue& l, const PhpValue& r) {
    return PhpValue(PhpString::concat(l.to_php_string(), r.to_php_string()));
}

bool PhpValue::eq_loose(const PhpValue& a, const PhpValue& b) {
    // The rule table is symmetric: order the operands by kind.
    const PhpValue* l = &a;
    const PhpValue* r = &b;
    // After this the right operand's kind is not below the left's, so each case handles just the
    // kinds from its own upwards. Comparing "abc" with 0 and 0 with "abc" thus both end in the
    // case for an integer and a string.
    if (l->kind() > r->kind()) std::swap(l, r);
    switch (l->kind()) {
        case Kind::Null:
            switch (r->kind()) {
                case Kind::Null: return true;
                case Kind::Bool: return !r->bool_value();
                case Kind::Int: return r->int_value() == 0;
                case Kind::Float: return r->float_value() == 0.0;
                // Null equals the empty string but not "0", although both are false as booleans.
                case Kind::String: return r->string_value().size() == 0;
                case Kind::Array: return r->array_value().empty();
                default: return false;
            }
        case Kind::Bool:
            switch (r->kind()) {
                case Kind::Bool: return l->bool_value() == r->bool_value();
                case Kind::Object:
                case Kind::Closure: return l->bool_value();
                default: return l->bool_value() == r->to_bool();
            }
        case Kind::Int:
            switch (r->kind()) {
                case Kind::Int: return l->int_value() == r->int_value();
                case Kind::Float: return static_cast<double>(l->int_value()) == r->float_value();
                // Compares with the string's integer prefix, so 12 equals "12abc" and 0 equals
                // "abc".
                case Kind::String: return l->int_value() == parse_leading_int(r->string_value().bytes());
                case Kind::Array: return r->array_value().empty() && l->int_value() == 0;
                default: return false;
            }
        case Kind::Float:
            switch (r->kind()) {
                case Kind::Float: return l->float_value() == r->float_value();
                case Kind::String: return l->float_value() == parse_leading_float(r->string_value().bytes());
                case Kind::Array: return r->array_value().empty() && l->float_value() == 0.0;
                default: return false;
            }
        case Kind::String:
            if (r->kind() == Kind::String) {
                std::string_view x = l->string_value().bytes(), y = r->string_value().bytes();
                // Two numeric strings compare by value, so "10" equals "1e1" and "0e1" equals
                // "0e2". If either is not numeric, the bytes decide.
                if (auto nx = parse_numeric_string(x))
                    if (auto ny = parse_numeric_string(y)) return nx->to_float() == ny->to_float();
                return x == y;
            }
            return false;
        case Kind::Array: return r->kind() == Kind::Array && l->array_value().empty() && r->array_value().empty();
        case Kind::Object: return r->kind() == Kind::Object && l->object_value().identity() == r->object_value().identity();
        case Kind::Closure: return false;
    }
    return false;
}

bool PhpValue::less_than(const PhpValue& l, const PhpValue& r) {
    // Compares as numbers when both sides are numeric, otherwise as bytes. "10" is not below "9",
    // but "10" is below "9a", because there "1" comes before "9".
    if (auto x = l.as_numeric())
        if (auto y = r.as_numeric()) return x->to_float() < y->to_float();
    // The converted strings are kept in locals because the comparison uses views into them.
    const PhpString x = l.to_php_string(), y = r.to_php_string();
    return x.bytes() < y.bytes();
}

bool identical(const PhpValue& l, const PhpValue& r) {
    // No conversion takes place, so 1 and 1.0 differ. Within floats the usual comparison holds:
    // 0.0 is identical to -0.0, and NaN is not identical to itself.
    if (l.kind() != r.kind()) return false;
    switch (l.kind()) {
        case PhpValue::Kind::Null: return true;
        case PhpValue::Kind::Bool: return l.bool_value() == r.bool_value();
        case PhpValue::Kind::Int: return l.int_value() == r.int_value();
        case PhpValue::Kind::Float: return l.float_value() == r.float_value();
        case PhpValue::Kind::String: return l.string_value().bytes() == r.string_value().bytes();
        case PhpValue::Kind::Object: return l.object_value().identity() == r.object_value().identity();
        default: return false;
    }
}

// ---- debug rendering ----

namespace {

// Renders with an explicit stack of pending pieces, so that values nested
// deeper than the thread's stack render too.
class Renderer {
public:
    explicit Renderer(std::string& out) : out_(out) {}

    void value(const PhpValue& v) {
        push_value(v);
        run();
    }
    void array(const PhpArray& a) {
        out_ += "PhpArray({";
        // The closing text goes on the stack before the entries, so it comes off after them;
        // expand does the same for its containers.
        push_lit("})");
        push_entries(a.map());
        run();
    }

private:
    // One pending piece. Value and Key use p, Lit and Name use text, and both point into the value
    // being rendered or into literals. Nothing is copied, so that value has to stay alive and
    // unchanged until run ends.
    struct Task {
        enum Kind : std::uint8_t { Lit, Value, Key, Name } kind;
        const void* p;
        std::string_view text;
    };

    void push_lit(std::string_view s) { work_.push_back({Task::Lit, nullptr, s}); }
    void push_value(const PhpValue& v) { work_.push_back({Task::Value, &v, {}}); }

    // Entries are pushed last first, so that they come off the stack in order.
    void push_entries(const PhpMap& m) {
        const auto& vals = m.values_container();
        // For two entries this pushes value 2, ": ", key 2, ", ", value 1, ": ", key 1, which come
        // off as key 1, ": ", value 1, ", " and so on. The first entry gets no comma.
        for (std::size_t i = vals.size(); i-- > 0;) {
            push_value(vals[i].second);
            push_lit(": ");
            work_.push_back({Task::Key, &vals[i].first, {}});
            if (i) push_lit(", ");
        }
    }
    void push_entries(const ValueMap& m) {
        std::size_t first = work_.size();
        bool head = true;
        for (const auto& [name, v] : m) {
            if (!head) push_lit(", ");
            head = false;
            work_.push_back({Task::Name, nullptr, name});
            push_lit(": ");
            push_value(v);
        }
        // This map is walked forwards, so its pieces are in reading order and have to be turned
        // round. Only the part from first on is reversed; the pieces below it belong to enclosing
        // values.
        std::reverse(work_.begin() + static_cast<std::ptrdiff_t>(first), work_.end());
    }

    void run() {
        while (!work_.empty()) {
            // Copied and popped before use, since expand may push more tasks and so move the
            // vector's storage.
            Task t = work_.back();
            work_.pop_back();
            switch (t.kind) {
                case Task::Lit: out_ += t.text; break;
                case Task::Name: debug::append_quoted(out_, t.text); break;
                case Task::Key: key(*static_cast<const PhpArrayKey*>(t.p)); break;
                case Task::Value: expand(*static_cast<const PhpValue*>(t.p)); break;
            }
        }
    }

    void key(const PhpArrayKey& k) {
        if (k.is_int()) {
            out_ += fmt::format("Int({})", k.int_value());
        } else {
            out_ += "String(";
            out_ += k.string_value().debug();
            out_ += ')';
        }
    }

    // Writes scalars at once. For a container it writes the opening text and queues the rest
    // instead of calling itself, so depth costs heap memory rather than stack.
    void expand(const PhpValue& v) {
        switch (v.kind()) {
            case PhpValue::Kind::Null: out_ += "Null"; return;
            case PhpValue::Kind::Bool: out_ += v.bool_value() ? "Bool(true)" : "Bool(false)"; return;
            case PhpValue::Kind::Int: out_ += fmt::format("Int({})", v.int_value()); return;
            case PhpValue::Kind::Float:
                out_ += "Float(";
                debug::append_float(out_, v.float_value());
                out_ += ')';
                return;
            case PhpValue::Kind::String:
                out_ += "String(";
                out_ += v.string_value().debug();
                out_ += ')';
                return;
            case PhpValue::Kind::Array:
                out_ += "Array(PhpArray({";
                push_lit("}))");
                push_entries(v.array_value().map());
                return;
            case PhpValue::Kind::Object: {
                const PhpObject& o = v.object_value();
                // An object met again (it may reach itself) is named, not shown.
                if (!shown_.insert(o.identity()).second) {
                    out_ += "*RECURSION*";
                    return;
                }
                out_ += "Object { class_name: ";
                debug::append_quoted(out_, o.class_name());
                out_ += ", properties: {";
                push_lit("} }");
                push_entries(o.properties());
                return;
            }
            case PhpValue::Kind::Closure: {
                const PhpClosure& c = v.closure_value();
                out_ += closure_head(c);
                out_ += ", captured: {";
                push_lit("} }");
                push_entries(c.captured());
                return;
            }
        }
    }

    // "Closure { params: [...], body: [...]" in the syntax tree's own
    // rendering: that of a closure expression without use list, cut before it.
    static std::string closure_head(const PhpClosure& c) {
        // A closure without parameters or body gets empty lists, so the syntax tree node is built
        // from real lists in either case.
        auto params = c.params() ? c.params() : ast::share(ast::ParamList{});
        auto body = c.body() ? c.body() : ast::share(ast::StmtList{});
        std::string s = ast::debug(ast::Expr(ast::expr::Closure{std::move(params), std::move(body), {}}));
        // Has to match the end of what ast::debug writes for a closure; if it doesn't, the text is
        // left whole. expand then adds the captured values and the closing brace.
        constexpr std::string_view TAIL = ", use_vars: [] }";
        if (s.size() >= TAIL.size() && std::string_view(s).substr(s.size() - TAIL.size()) == TAIL)
            s.resize(s.size() - TAIL.size());
        return s;
    }

    std::string& out_;
    std::vector<Task> work_;
    // Identities stay in here for the whole rendering, so an object that appears twice side by
    // side is also shown just once.
    std::unordered_set<const void*> shown_;
};

}  // namespace

std::string PhpValue::debug() const {
    std::string out;
    Renderer(out).value(*this);
    return out;
}

std::string PhpArray::debug() const {
    std::string out;
    Renderer(out).array(*this);
    return out;
}

std::string PhpArrayKey::debug() const {
    if (is_int()) return fmt::format("Int({})", int_value());
    return "String(" + string_value().debug() + ")";
}

std::string PhpNumber::debug() const {
    if (is_int()) return fmt::format("Int({})", int_value());
    return "Float(" + debug::float_repr(float_value()) + ")";
}

// ---- errors ----

std::string_view kind_name(VmError::Kind kind) {
    switch (kind) {
        case VmError::Kind::InstructionLimit: return "InstructionLimit";
        case VmError::Kind::EvalDepthLimit: return "EvalDepthLimit";
        case VmError::Kind::StringSizeLimit: return "StringSizeLimit";
        case VmError::Kind::ArraySizeLimit: return "ArraySizeLimit";
        case VmError::Kind::MemoryLimit: return "MemoryLimit";
        case VmError::Kind::ParseError: return "ParseError";
        case VmError::Kind::RuntimeError: return "RuntimeError";
        case VmError::Kind::TypeError: return "TypeError";
        case VmError::Kind::DivisionByZero: return "DivisionByZero";
        case VmError::Kind::Timeout: return "Timeout";
    }
    // Reached for a value outside the enumerators; each kind has its case above.
    return "?";
}

std::string VmError::display() const {
    // Limit kinds print count_, the error kinds with a text print message(), and the last two have
    // neither.
    switch (kind_) {
        case Kind::InstructionLimit: return fmt::format("instruction limit exceeded ({})", count_);
        case Kind::EvalDepthLimit: return fmt::format("eval depth limit exceeded ({})", count_);
        case Kind::StringSizeLimit: return fmt::format("string size limit exceeded ({} bytes)", count_);
        case Kind::ArraySizeLimit: return fmt::format("array size limit exceeded ({} entries)", count_);
        case Kind::MemoryLimit: return fmt::format("memory limit exceeded ({} bytes)", count_);
        case Kind::ParseError: return fmt::format("parse error: {}", message());
        case Kind::RuntimeError: return fmt::format("runtime error: {}", message());
        case Kind::TypeError: return fmt::format("type error: {}", message());
        case Kind::DivisionByZero: return "division by zero";
        case Kind::Timeout: return "wall-clock timeout exceeded";
    }
    return {};
}

std::string VmError::debug() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
        case Kind::DivisionByZero:
        case Kind::Timeout: return out;
        case Kind::ParseError:
        case Kind::RuntimeError:
        case Kind::TypeError:
            out += '(';
            php_vm::debug::append_quoted(out, message());
            out += ')';
            return out;
        // Takes the limit kinds, giving for example "MemoryLimit(1024)". A new kind that carries
        // no count needs its own case above, or it would be printed with one.
        default: return fmt::format("{}({})", out, count_);
    }
}

}  // namespace kestrion::php_vm::value
