// Wraps the 8-bit PCRE2 library: compiles patterns, matches them under match and depth limits, and
// returns offsets or copied group text. A Pcre2MatchContext owns the native handles that a match
// writes its offsets into, so results are read before the next match on the same context
// overwrites them. Dropped contexts pass their handles to a per-thread pool, from which try_new
// serves later ones without allocating. Single matches report errors to the caller, whereas the
// walks (captures_iter and the two replace functions) stop at an error and keep what they have
// done so far.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pcre2_utils/mod.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstring>

#include "utils/utf8.hpp"

namespace kestrion::pcre2_utils {
namespace {

// The JIT stack starts at 32 KiB and may grow to 1 MiB. A match that needs more fails with a PCRE2
// error, which from_code files under Other.
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

PCRE2_SPTR subject_ptr(std::string_view s) {
    // Some PCRE2 releases refuse a null subject even with length 0.
    static const char empty = 0;
    return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : &empty);
}

// Copies the text, so the result does not depend on the subject's lifetime. Offsets count bytes
// and create sets no UTF option, so a group may cut through a character; the lossy conversion
// keeps the result valid UTF-8. Needs s <= e and s within the subject, which checked_pair ensures
// for its callers.
std::string group_text(std::string_view subject, size_t s, size_t e) {
    return utils::utf8::to_string_lossy(subject.substr(s, e - s));
}

// Pair i as a span, or none when unset, past the subject or reversed.
std::optional<Span> checked_pair(const PCRE2_SIZE* ov, size_t i, size_t len) {
    // A \K inside a lookahead can put the start after the end, for example 5 and 3; e - s would
    // then wrap to a huge length.
    PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
    if (s == PCRE2_UNSET || e == PCRE2_UNSET || e > len || e < s) return std::nullopt;
    return Span{s, e};
}

// What a dropped context leaves to the next one of its thread.
struct Handles {
    pcre2_match_context_8* context;
    // Null when PCRE2 could not create one; the set is still usable without it.
    pcre2_jit_stack_8* jit_stack;
    pcre2_match_data_8* match_data;
};

// Handles is a plain copyable struct without a destructor, so each set must end in exactly one
// place: freed here or kept in a pool.
void free_handles(const Handles& h) {
    if (h.context) pcre2_match_context_free_8(h.context);
    if (h.jit_stack) pcre2_jit_stack_free_8(h.jit_stack);
    if (h.match_data) pcre2_match_data_free_8(h.match_data);
}

// A flag without a destructor, still readable while the thread's other
// objects are destroyed (a context in one of them may be dropped after the
// pool is gone).
enum class PoolState : uint8_t { Unused, Open, Closed };
thread_local constinit PoolState pool_state = PoolState::Unused;

class HandlePool {
public:
    HandlePool() { pool_state = PoolState::Open; }
    ~HandlePool() {
        for (const auto& h : idle_) free_handles(h);
        // From here on handle_pool returns null, and contexts dropped later on this thread free
        // their handles themselves.
        pool_state = PoolState::Closed;
    }
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    std::optional<Handles> take() {
        if (idle_.empty()) return std::nullopt;
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
    }
    bool put(const Handles& h) {
        // On false, and likewise when push_back throws, the handles still belong to the caller,
        // which must free them.
        if (idle_.size() >= Pcre2MatchContext::MAX_IDLE_PER_THREAD) return false;
        idle_.push_back(h);
        return true;
    }
    size_t size() const { return idle_.size(); }

private:
    std::vector<Handles> idle_;
};

// This thread's pool; none once the thread has destroyed it.
HandlePool* handle_pool() {
    // This test must come before the thread_local below, since using that object after its
    // destruction is undefined. The pool itself is built on the thread's first call.
    if (pool_state == PoolState::Closed) return nullptr;
    thread_local HandlePool pool;
    return &pool;
}

// The start offset after a match, or none when the walk is over. A guard
// against a start that does not move on keeps every walk finite.
std::optional<size_t> next_start(size_t current, Span whole, size_t len) {
    // An empty match moves the start one byte past its end, or the same match would be found
    // again. A start at the subject's end finishes the walk, so "x*" on "ab" matches at 0 and 1
    // but not at 2.
    size_t next = whole.first == whole.second ? whole.second + 1 : whole.second;
    if (next >= len || next <= current) return std::nullopt;
    return next;
}

}  // namespace

std::string_view to_string(Pcre2AllocationError e) {
    switch (e) {
        case Pcre2AllocationError::MatchContextAllocationFailed: return "MatchContextAllocationFailed";
        case Pcre2AllocationError::MatchDataAllocationFailed: return "MatchDataAllocationFailed";
    }
    return "?";
}

Pcre2MatchError Pcre2MatchError::from_code(int32_t code) {
    if (code == PCRE2_ERROR_MATCHLIMIT) return {Kind::MatchLimit, code};
    if (code == PCRE2_ERROR_DEPTHLIMIT) return {Kind::DepthLimit, code};
    return {Kind::Other, code};
}

AllocationPanic::AllocationPanic(Pcre2AllocationError e)
    : std::runtime_error(fmt::format("PCRE2 allocation failed - system may be out of memory: {}", e)),
      error(e) {}

void allocation_panic(Pcre2AllocationError e) { throw AllocationPanic(e); }

// ---- Pcre2MatchContext ------------------------------------------------------

std::expected<Pcre2MatchContext, Pcre2AllocationError> Pcre2MatchContext::try_new(uint32_t match_limit,
                                                                                  uint32_t depth_limit) {
    // Owns the handles from the moment they are stored, so an early error return below frees those
    // already created.
    Pcre2MatchContext ctx;
    ctx.match_limit_ = match_limit;
    ctx.depth_limit_ = depth_limit;
    HandlePool* pool = handle_pool();
    if (auto idle = pool ? pool->take() : std::nullopt) {
        // Its JIT stack, if any, is still assigned; only the limits change.
        ctx.context_ = idle->context;
        ctx.jit_stack_ = idle->jit_stack;
        ctx.match_data_ = idle->match_data;
    } else {
        ctx.context_ = pcre2_match_context_create_8(nullptr);
        if (!ctx.context_) return std::unexpected(Pcre2AllocationError::MatchContextAllocationFailed);
        // Without a JIT stack the JIT falls back on its small machine stack.
        ctx.jit_stack_ = pcre2_jit_stack_create_8(JIT_STACK_START, JIT_STACK_MAX, nullptr);
        // The size is a fixed number of pairs rather than one taken from a pattern, which lets
        // pooled match data serve any pattern. One with more groups than pairs still matches, but
        // PCRE2 then returns 0.
        ctx.match_data_ = pcre2_match_data_create_8(OVECTOR_PAIRS, nullptr);
        if (!ctx.match_data_) return std::unexpected(Pcre2AllocationError::MatchDataAllocationFailed);
        // The context keeps a pointer to this stack, so the two must stay together in the pool and
        // be freed together.
        if (ctx.jit_stack_) pcre2_jit_stack_assign_8(ctx.context_, nullptr, ctx.jit_stack_);
    }
    // Set on both paths, because a pooled context still carries the limits of its previous user.
    pcre2_set_match_limit_8(ctx.context_, match_limit);
    pcre2_set_depth_limit_8(ctx.context_, depth_limit);
    return ctx;
}

Pcre2MatchContext Pcre2MatchContext::with_limits(uint32_t match_limit, uint32_t depth_limit) {
    auto ctx = try_new(match_limit, depth_limit);
    if (!ctx) allocation_panic(ctx.error());
    return std::move(*ctx);
}

Pcre2MatchContext Pcre2MatchContext::for_scanning() { return with_limits(SCAN_MATCH_LIMIT, SCAN_DEPTH_LIMIT); }

// The source is left with null handles, so its destructor has nothing to pool or free.
Pcre2MatchContext::Pcre2MatchContext(Pcre2MatchContext&& o) noexcept
    : context_(std::exchange(o.context_, nullptr)),
      jit_stack_(std::exchange(o.jit_stack_, nullptr)),
      match_data_(std::exchange(o.match_data_, nullptr)),
      match_limit_(o.match_limit_),
      depth_limit_(o.depth_limit_) {}

Pcre2MatchContext& Pcre2MatchContext::operator=(Pcre2MatchContext&& o) noexcept {
    if (this != &o) {
        // The current handles go to the pool or are freed before being overwritten. On
        // self-assignment this would give away the very handles about to be taken, hence the test
        // above.
        release();
        context_ = std::exchange(o.context_, nullptr);
        jit_stack_ = std::exchange(o.jit_stack_, nullptr);
        match_data_ = std::exchange(o.match_data_, nullptr);
        match_limit_ = o.match_limit_;
        depth_limit_ = o.depth_limit_;
    }
    return *this;
}

Pcre2MatchContext::~Pcre2MatchContext() { release(); }

size_t Pcre2MatchContext::idle_in_thread() {
    HandlePool* pool = handle_pool();
    return pool ? pool->size() : 0;
}

void Pcre2MatchContext::release() noexcept {
    const Handles h{context_, jit_stack_, match_data_};
    // Pooled sets have both a context and match data, so try_new can use them without checking. A
    // partly built set is freed instead.
    if (h.context && h.match_data) {
        HandlePool* pool = nullptr;
        try {
            pool = handle_pool();
            if (!pool || !pool->put(h)) free_handles(h);
        } catch (...) {
            free_handles(h);  // no room to keep them
        }
    } else {
        free_handles(h);
    }
    // Cleared so that a second release, such as the destructor after a move assignment, cannot
    // pool or free the same handles again.
    context_ = nullptr;
    jit_stack_ = nullptr;
    match_data_ = nullptr;
}

// ---- Pcre2Code: compilation -------------------------------------------------

Result<Pcre2Code> Pcre2Code::create(std::string_view pattern, CompileFlags flags) {
    uint32_t options = 0;
    if (flags.caseless) options |= PCRE2_CASELESS;
    if (flags.multiline) options |= PCRE2_MULTILINE;
    if (flags.dotall) options |= PCRE2_DOTALL;
    if (flags.anchored) options |= PCRE2_ANCHORED;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code_8* code = pcre2_compile_8(subject_ptr(pattern), pattern.size(), options, &error_code,
                                         &error_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR8 buffer[256] = {};
        // The buffer is zeroed and its last byte is kept out of PCRE2's reach, so the message is
        // terminated even when cut short.
        pcre2_get_error_message_8(error_code, buffer, sizeof buffer - 1);
        const char* text = reinterpret_cast<const char*>(buffer);
        std::string message = utils::utf8::to_string_lossy(std::string_view(text, strnlen(text, sizeof buffer)));
        return failf("PCRE2 compile error at offset {}: {}", error_offset, message);
    }
    // A failed JIT compilation is not an error: the pattern stays usable and match_at takes the
    // pcre2_match path.
    bool jit = flags.jit && pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE) == 0;
    return Pcre2Code(code, jit);
}

Pcre2Code& Pcre2Code::operator=(Pcre2Code&& other) noexcept {
    if (this != &other) {
        if (code_) pcre2_code_free_8(code_);
        code_ = std::exchange(other.code_, nullptr);
        jit_ = other.jit_;
    }
    return *this;
}

Pcre2Code::~Pcre2Code() {
    if (code_) pcre2_code_free_8(code_);
}

size_t Pcre2Code::memory_size() const {
    size_t size = 0, jit_size = 0;
    pcre2_pattern_info_8(code_, PCRE2_INFO_SIZE, &size);
    if (jit_) pcre2_pattern_info_8(code_, PCRE2_INFO_JITSIZE, &jit_size);
    return size + jit_size;
}

// ---- Pcre2Code: single matches ----------------------------------------------

int Pcre2Code::match_at(std::string_view subject, size_t start, Pcre2MatchContext& ctx, MatchMode mode) const {
    // The direct JIT call skips PCRE2's usual argument checks, so start must not exceed the
    // subject's length. Anchoring at match time and forced interpretation need pcre2_match_8. The
    // result is the highest matched group plus one, 0 when the groups outnumber the pairs, or a
    // negative code for no match or an error.
    if (jit_ && !mode.anchored && !mode.interpreted)
        return pcre2_jit_match_8(code_, subject_ptr(subject), subject.size(), start, PCRE2_NO_UTF_CHECK,
                                 ctx.match_data_, ctx.context_);
    uint32_t options = PCRE2_NO_UTF_CHECK;
    if (mode.anchored) options |= PCRE2_ANCHORED;
    if (mode.interpreted) options |= PCRE2_NO_JIT;
    return pcre2_match_8(code_, subject_ptr(subject), subject.size(), start, options, ctx.match_data_,
                         ctx.context_);
}

MatchResult<std::optional<Span>> Pcre2Code::find(std::string_view subject, Pcre2MatchContext& ctx) const {
    int rc = match_at(subject, 0, ctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // A result of 0 passes as a match, because the whole-match pair is filled in even when the
    // other groups do not fit.
    if (rc < 0) return std::unexpected(Pcre2MatchError::from_code(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(ctx.match_data_);
    return Span{ov[0], ov[1]};
}

MatchResult<std::optional<Captures>> Pcre2Code::captures_with_offsets_at(std::string_view subject, size_t start,
                                                                         Pcre2MatchContext& ctx, MatchMode mode) const {
    int rc = match_at(subject, start, ctx, mode);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return std::unexpected(Pcre2MatchError::from_code(rc));
    Captures out;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(ctx.match_data_);
    out.groups.reserve(rc);
    out.spans.reserve(rc);
    // rc stops at the highest group that took part, so the lists can be shorter than the pattern's
    // group count. For (a)|(b), "a" gives two entries, while "b" gives three with the middle one
    // empty. With rc 0 both lists are empty, which is still a match and not a nullopt.
    for (int i = 0; i < rc; ++i) {
        auto span = checked_pair(ov, i, subject.size());
        // Both lists get an entry in each round, so an index means the same group in either.
        out.spans.push_back(span);
        if (span) out.groups.emplace_back(group_text(subject, span->first, span->second));
        else out.groups.emplace_back(std::nullopt);
    }
    return out;
}

MatchResult<std::optional<Groups>> Pcre2Code::captures(std::string_view subject, Pcre2MatchContext& ctx) const {
    auto m = captures_with_offsets_at(subject, 0, ctx);
    if (!m) return std::unexpected(m.error());
    // The outer test was for a matching error; this one is for a clean run that found nothing.
    if (!*m) return std::nullopt;
    return std::move((*m)->groups);
}

MatchResult<std::optional<Spans>> Pcre2Code::captures_offsets_at(std::string_view subject, size_t start,
                                                                 Pcre2MatchContext& ctx, MatchMode mode) const {
    int rc = match_at(subject, start, ctx, mode);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) return std::unexpected(Pcre2MatchError::from_code(rc));
    Spans spans;
    spans.reserve(rc);
    // Offsets count from the beginning of the subject, not from start, and no group text is
    // copied.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(ctx.match_data_);
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] == PCRE2_UNSET) spans.emplace_back(std::nullopt);
        else spans.emplace_back(Span{ov[2 * i], ov[2 * i + 1]});
    }
    return spans;
}

// ---- Pcre2Code: walks -------------------------------------------------------

std::vector<Groups> Pcre2Code::captures_iter(std::string_view subject, Pcre2MatchContext& ctx) const {
    std::vector<Groups> out;
    size_t start = 0;
    // An empty subject yields no matches, even for a pattern that can match nothing.
    while (!subject.empty()) {
        // One match step gives both the groups and the whole-match span; a
        // second step at the same offset would only repeat it.
        int rc = match_at(subject, start, ctx);
        if (rc <= 0) break;  // no match, an error, or more groups than pairs
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(ctx.match_data_);
        if (ov[0] == PCRE2_UNSET || ov[1] == PCRE2_UNSET) break;
        Span whole{ov[0], ov[1]};
        Groups groups;
        groups.reserve(rc);
        for (int i = 0; i < rc; ++i) {
            auto span = checked_pair(ov, i, subject.size());
            if (span) groups.emplace_back(group_text(subject, span->first, span->second));
            else groups.emplace_back(std::nullopt);
        }
        // The whole match is missing here when its pair was reversed or out of range, and
        // next_start could not move on from it.
        if (!groups.front()) break;
        out.push_back(std::move(groups));
        auto next = next_start(start, whole, subject.size());
        if (!next) break;
        start = *next;
    }
    return out;
}

std::string Pcre2Code::replace_all_str_fast(std::string_view subject, Pcre2MatchContext& ctx,
                                            std::string_view replacement) const {
    std::string out;
    // last is the end of the text already copied and start is where the next search begins. They
    // differ after an empty match: replacing "x*" with "-" in "ab" leaves last 0 and start 1, then
    // last 1, and the tail adds "b" to give "-a-b".
    size_t last = 0, start = 0;
    while (!subject.empty()) {
        // The full subject is passed with an offset rather than cut at start, so lookbehinds and
        // \b still see the text before it.
        int rc = match_at(subject, start, ctx);
        if (rc <= 0) break;
        auto whole = checked_pair(pcre2_get_ovector_pointer_8(ctx.match_data_), 0, subject.size());
        // A match that begins before last, possible with \K in a lookbehind, would make the length
        // below wrap around.
        if (!whole || whole->first < last) break;
        if (out.empty()) out.reserve(subject.size());
        out.append(subject.substr(last, whole->first - last));
        out.append(replacement);
        last = whole->second;
        auto next = next_start(start, *whole, subject.size());
        if (!next) break;
        start = *next;
    }
    // Copies the rest after any kind of stop, so a subject without a match, or with an error on
    // the first one, comes back unchanged.
    out.append(subject.substr(last));
    return out;
}

std::string Pcre2Code::replace_all(std::string_view subject, Pcre2MatchContext& ctx,
                                   const Replacer& replacer) const {
    std::string out;
    size_t last = 0, start = 0;
    while (!subject.empty()) {
        auto m = captures_with_offsets_at(subject, start, ctx);
        if (!m || !*m) break;
        Captures& c = **m;
        // The span list is empty when the pattern has more groups than the match data has pairs;
        // the walk ends there instead of calling the replacer without groups.
        if (c.spans.empty() || !c.spans.front() || c.spans.front()->first < last) break;
        Span whole = *c.spans.front();
        if (out.empty()) out.reserve(subject.size());
        out.append(subject.substr(last, whole.first - last));
        // The replacer must check the size of the list before indexing, since trailing unmatched
        // groups are absent. Its groups are lossily decoded, whereas the text between matches is
        // copied byte for byte.
        out.append(replacer(c.groups));
        last = whole.second;
        auto next = next_start(start, whole, subject.size());
        if (!next) break;
        start = *next;
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace kestrion::pcre2_utils
