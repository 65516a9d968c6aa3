/*
 * Runs a pattern given as text in one call. A public function gets the compiled code from the
 * thread's cache, moves a match context out of the thread's pool, calls the matching Pcre2Code
 * method and gives the context back at scope exit. Both stores are thread_local, so there is no
 * locking. The caller's shared_ptr keeps the code alive even if a nested call from a replacer
 * evicts its entry.
 */
#include "pcre2_utils/quick.hpp"

#include <list>
#include <memory>
#include <unordered_map>

namespace kestrion::pcre2_utils::quick {
namespace {

// Rough per-entry bookkeeping cost beside the pattern text and compiled code.
constexpr size_t ENTRY_OVERHEAD = 128;

// The list keeps entries in order of use and the map finds them by text. Both must change
// together, because the map's keys and iterators refer to list nodes.
class Cache {
public:
    // The compiled pattern, or null when the pattern does not compile.
    std::shared_ptr<const Pcre2Code> get(std::string_view pattern) {
        if (auto it = index_.find(pattern); it != index_.end()) {
            // Splicing relinks the node without copying it, so the iterator and the key that views
            // its pattern stay valid.
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->code;
        }
        ++compilations_;
        std::shared_ptr<const Pcre2Code> code;
        if (auto compiled = Pcre2Code::create(pattern, ALL_FLAGS))
            code = std::make_shared<const Pcre2Code>(std::move(*compiled));
        // A pattern that fails to compile is cached too, as null, so it is not compiled again
        // while its entry lasts. With 10 bytes of text it weighs 10 + 128 = 138.
        size_t weight = pattern.size() + ENTRY_OVERHEAD + (code ? code->memory_size() : 0);
        if (weight > CACHE_MAX_BYTES) return code;  // used once, never kept
        lru_.push_front(Entry{std::string(pattern), code, weight});
        // The key must view the entry's own copy, since the caller's text may be gone after this
        // call.
        index_.emplace(lru_.front().pattern, lru_.begin());
        // The new entry is at the front and fits the byte limit alone, so eviction from the back
        // stops before it.
        bytes_ += weight;
        while (lru_.size() > CACHE_MAX_ENTRIES || bytes_ > CACHE_MAX_BYTES) evict_oldest();
        return code;
    }

    size_t size() const { return lru_.size(); }
    size_t bytes() const { return bytes_; }
    uint64_t compilations() const { return compilations_; }

private:
    struct Entry {
        std::string pattern;
        std::shared_ptr<const Pcre2Code> code;
        size_t weight;
    };
    void evict_oldest() {
        Entry& e = lru_.back();
        bytes_ -= e.weight;
        // The index entry goes first, because its key views the string that pop_back frees.
        index_.erase(e.pattern);
        lru_.pop_back();
    }

    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view into lru_
    size_t bytes_ = 0;
    uint64_t compilations_ = 0;
};

thread_local Cache CACHE;
thread_local std::vector<Pcre2MatchContext> CTX_POOL;

// A context taken from the pool for one operation, given back on scope exit.
class PooledContext {
public:
    PooledContext() : ctx_(take()) {}
    ~PooledContext() {
        if (CTX_POOL.size() < POOL_MAX_IDLE) CTX_POOL.push_back(std::move(ctx_));
    }
    PooledContext(const PooledContext&) = delete;
    PooledContext& operator=(const PooledContext&) = delete;
    Pcre2MatchContext& get() { return ctx_; }

private:
    // The context leaves the pool while in use, so a nested call takes another or makes one.
    static Pcre2MatchContext take() {
        if (CTX_POOL.empty())
            return Pcre2MatchContext::with_limits(Pcre2MatchContext::ADHOC_MATCH_LIMIT,
                                                  Pcre2MatchContext::ADHOC_DEPTH_LIMIT);
        Pcre2MatchContext ctx = std::move(CTX_POOL.back());
        CTX_POOL.pop_back();
        return ctx;
    }
    Pcre2MatchContext ctx_;
};

}  // namespace

std::string replace_all(std::string_view pattern, std::string_view subject, const Replacer& replacer) {
    auto code = CACHE.get(pattern);
    if (!code) return std::string(subject);
    PooledContext ctx;
    return code->replace_all(subject, ctx.get(), replacer);
}

std::string replace_all_str(std::string_view pattern, std::string_view subject, std::string_view replacement) {
    auto code = CACHE.get(pattern);
    if (!code) return std::string(subject);
    PooledContext ctx;
    return code->replace_all_str_fast(subject, ctx.get(), replacement);
}

std::vector<Groups> captures_iter(std::string_view pattern, std::string_view subject) {
    auto code = CACHE.get(pattern);
    if (!code) return {};
    PooledContext ctx;
    return code->captures_iter(subject, ctx.get());
}

std::optional<Captures> captures_with_offsets(std::string_view pattern, std::string_view subject) {
    auto code = CACHE.get(pattern);
    if (!code) return std::nullopt;
    PooledContext ctx;
    auto m = code->captures_with_offsets_at(subject, 0, ctx.get());
    // Two layers: an empty expected is a match error, while an empty optional inside it means no
    // match.
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::optional<Groups> captures(std::string_view pattern, std::string_view subject) {
    auto code = CACHE.get(pattern);
    if (!code) return std::nullopt;
    PooledContext ctx;
    auto m = code->captures(subject, ctx.get());
    if (!m) return std::nullopt;
    return std::move(*m);
}

bool is_match(std::string_view pattern, std::string_view subject) {
    auto code = CACHE.get(pattern);
    if (!code) return false;
    PooledContext ctx;
    auto m = code->find(subject, ctx.get());
    return m && m->has_value();
}

Stats stats() {
    return Stats{CACHE.size(), CACHE.bytes(), CACHE.compilations(), CTX_POOL.size()};
}

}  // namespace kestrion::pcre2_utils::quick
