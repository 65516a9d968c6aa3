/*
 * Runs a PHP script in the project's own virtual machine and turns what the run captured into
 * readable source. The driver at the end starts a fresh PhpVm for every pass, picks the most
 * telling capture (eval text, create_function body or output), splices it into the script in place
 * of the packed code, and repeats while a top-level eval remains. A last chain of text rewrites
 * then tidies the result. The choosing and rebuilding methods read lists that fill up during
 * execute, so that has to run first. Most helpers pass string_views into the source or into those
 * lists, whose owners must outlive them.
 */
#include "php_vm/mod.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <unordered_map>

#include <re2/re2.h>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/regex.hpp"
#include "php_vm/evaluator.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "utils/base64.hpp"
#include "utils/hex.hpp"
#include "utils/inflate.hpp"
#include "utils/log.hpp"
#include "utils/rot13.hpp"

namespace kestrion::php_vm {

using value::VmError;
using value::VmResult;

namespace {

// As the largest size_t it loses to any real position in std::min, which strip_block_comments and
// find_clean_prefix_boundary_inner use to pick the earliest of several hits.
constexpr std::size_t npos = std::string_view::npos;

// Tab, line feed, form feed, carriage return, space (never vertical tab).
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The same without form feed: some scanners do not skip it.
bool is_blank_no_ff(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ws(s[i])) ++i;
    return s.substr(i);
}
std::string_view trim_end(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_ws(s[n - 1])) --n;
    return s.substr(0, n);
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// An index at or past the end comes back unchanged, so callers can pass a position they have just
// stepped forward without testing it first.
std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

// ASCII case-insensitive: does `s` hold the lower-case `word` at `i`?
bool iat(std::string_view s, std::size_t i, std::string_view word) {
    // The first test has to come before the subtraction, which would wrap around for an `i` past
    // the end and let the loop read outside the text.
    if (i > s.size() || s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}
bool at(std::string_view s, std::size_t i, std::string_view word) {
    // The guard is needed because substr throws std::out_of_range for a start past the end; with
    // it, such a position simply does not match.
    return i <= s.size() && s.substr(i).starts_with(word);
}
// First ASCII case-insensitive occurrence of the lower-case `word` from `from`.
std::size_t ifind(std::string_view s, std::string_view word, std::size_t from = 0) {
    // An empty word is reported as not found, unlike string_view::find, which would return `from`.
    if (word.empty() || s.size() < word.size()) return npos;
    const char first = word[0];
    // Testing the first letter in both cases keeps the full comparison in iat to the few positions
    // that can match.
    const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    for (std::size_t i = from; i + word.size() <= s.size(); ++i)
        if ((s[i] == first || s[i] == upper) && iat(s, i, word)) return i;
    return npos;
}
// Last ASCII case-insensitive occurrence of the lower-case `word`.
std::size_t irfind(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return npos;
    // Counting starts one past the last possible start, because `i--` lowers it before the body
    // runs: 10 bytes and a 4-byte word start at 7 and first test 6. This form also stops cleanly
    // after position 0 with an unsigned index.
    for (std::size_t i = s.size() - word.size() + 1; i-- > 0;)
        if (iat(s, i, word)) return i;
    return npos;
}

bool contains(std::string_view s, std::string_view word) { return s.find(word) != npos; }

std::size_t count_non_ws(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_ws(c); }));
}

// Position after a quoted string that opens at `i` (a backslash takes the
// next byte along); the end of the text when it never closes.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
    // There must be a byte at `i`. A backslash as the last byte moves `k` past the end, which just
    // ends the loop, so the result stays within the text. In `'a\'b'` the backslash at 2 jumps to
    // 4, the quote at 5 closes, and 6 is returned.
    const char q = s[i];
    for (std::size_t k = i + 1; k < s.size();) {
        if (s[k] == '\\') k += 2;
        else if (s[k] == q) return k + 1;
        else ++k;
    }
    return s.size();
}
// Whether `s` holds more than `limit` bytes that are not whitespace.
bool more_non_ws_than(std::string_view s, std::size_t limit) {
    std::size_t count = 0;
    for (char c : s)
        if (!is_ws(c) && ++count > limit) return true;
    return false;
}

// Position of the quote that closes the string opening at `i`, or npos.
std::size_t closing_quote(std::string_view s, std::size_t i) {
    // Steps like skip_quoted, but lets the caller tell an unclosed string (npos) from one that
    // ends exactly at the end of the text.
    const char q = s[i];
    for (std::size_t k = i + 1; k < s.size();) {
        if (s[k] == '\\') k += 2;
        else if (s[k] == q) return k;
        else ++k;
    }
    return npos;
}

// A trailing "?>" (trailing whitespace ignored) cut together with the
// whitespace after it.
std::string_view cut_trailing_close(std::string_view s) {
    // Without a closing "?>" the input comes back whole, trailing whitespace included.
    std::string_view t = trim_end(s);
    return t.ends_with("?>") ? t.substr(0, t.size() - 2) : s;
}

bool ends_with_close_tag(std::string_view s) { return trim_end(s).ends_with("?>"); }

std::string cat(std::initializer_list<std::string_view> parts) {
    // Summing the sizes first gives one allocation. The result is a new string, so the parts may
    // be views into a string that the caller then overwrites with it.
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : parts) out.append(p);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- run state

std::size_t PhpVm::KeyHash::operator()(const PcreKey& k) const noexcept {
    // The flags take part so that one pattern compiled with different options gets different
    // hashes; full key equality still settles collisions.
    std::size_t flags = (k.caseless ? 1u : 0u) | (k.multiline ? 2u : 0u) | (k.dotall ? 4u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

std::size_t PhpVm::KeyHash::operator()(const RegexKey& k) const noexcept {
    std::size_t flags = (k.case_insensitive ? 1u : 0u) | (k.dot_nl ? 2u : 0u) | (k.unicode ? 4u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

// Counts one instruction and tests the limits in order of cost. With a maximum of 100 the 101st
// call fails. The clock is read on every 1024th instruction, so a passed deadline can go unnoticed
// for up to 1023 more; without a deadline there is no time limit.
VmResult<> PhpVm::tick() {
    ++instruction_count;
    if (instruction_count > limits.max_instructions) return value::vm_fail(VmError::instruction_limit(limits.max_instructions));
    if (over_memory()) return value::vm_fail(VmError::memory_limit(limits.max_memory));
    if (instruction_count % 1024 == 0 && deadline && std::chrono::steady_clock::now() > *deadline)
        return value::vm_fail(VmError::timeout());
    return {};
}

// Text goes to the innermost output buffer, or to the final output when none is open. Whatever
// exceeds the string limit is dropped without an error: with a limit of 10 and 8 bytes present, a
// 5-byte write keeps 2.
void PhpVm::write_output(std::string_view data) {
    std::string& target = ob_stack.empty() ? output : ob_stack.back();
    // Returning here also keeps the subtraction below from wrapping when the buffer is already
    // full.
    if (target.size() >= limits.max_string_size) return;
    uint64_t room = limits.max_string_size - target.size();
    target.append(data.substr(0, static_cast<std::size_t>(std::min<uint64_t>(room, data.size()))));
}

// Captures are appended until the list is full; after that a new one replaces the shortest entry,
// and only if it is strictly longer. The replacement takes over the old slot, so from then on the
// list order is no longer purely the order of capture.
void PhpVm::push_eval_result(std::string payload) {
    if (eval_results.size() < MAX_EVAL_RESULTS) {
        eval_results.push_back(std::move(payload));
        return;
    }
    // min_element keeps the first of equally short entries.
    auto shortest = std::min_element(eval_results.begin(), eval_results.end(),
                                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (payload.size() > shortest->size()) *shortest = std::move(payload);
}

// Returns null for a pattern that does not compile. Failures are not cached, so the same bad
// pattern is compiled again on the next request. The shared pointer lets a caller go on using its
// code after the cache has been emptied.
std::shared_ptr<const pcre2_utils::Pcre2Code> PhpVm::get_pcre(std::string_view pattern, bool caseless,
                                                               bool multiline, bool dotall) {
    PcreKey key{std::string(pattern), caseless, multiline, dotall};
    if (auto it = pcre_cache.find(key); it != pcre_cache.end()) return it->second;
    auto compiled = pcre2_utils::Pcre2Code::create(pattern, {caseless, multiline, dotall, false});
    if (!compiled) return nullptr;
    auto shared = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*compiled));
    // The whole cache is dropped, not a single entry. Swapping with an empty map also releases the
    // bucket array, which clear() may keep.
    if (pcre_cache.size() >= MAX_CACHED_PATTERNS) {
        // Scripts compile large patterns in loops: give the memory back now.
        decltype(pcre_cache)().swap(pcre_cache);
        // Freed blocks may stay inside the allocator; this call asks glibc to return them to the
        // system.
        malloc_trim(0);
    }
    pcre_cache.emplace(std::move(key), shared);
    return shared;
}

std::shared_ptr<const re2::RE2> PhpVm::get_regex(std::string_view pattern, bool case_insensitive, bool dot_nl,
                                                 bool unicode) {
    // The key holds the script's own spelling, so the translation for the engine is done only on a
    // miss. `unicode` belongs in the key because it changes that translation.
    RegexKey key{std::string(pattern), case_insensitive, dot_nl, unicode};
    if (auto it = regex_cache.find(key); it != regex_cache.end()) return it->second;
    re2::RE2::Options options;
    options.set_case_sensitive(!case_insensitive);
    options.set_dot_nl(dot_nl);
    // Only keeps bad script patterns off standard error.
    options.set_log_errors(false);
    const std::string translated = builtins::engine_pattern(pattern, unicode);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(translated.data(), translated.size()), options);
    // RE2 reports a bad pattern through ok() and does not throw, so this test has to come before
    // the object is cached or handed out.
    if (!compiled->ok()) return nullptr;
    if (regex_cache.size() >= MAX_CACHED_PATTERNS) decltype(regex_cache)().swap(regex_cache);
    regex_cache.emplace(std::move(key), compiled);
    return compiled;
}

namespace {

bool deadline_passed(const std::optional<Instant>& deadline) {
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

// Text before the first open tag is not part of the script.
std::string_view from_first_open_tag(std::string_view source) {
    // Text without any of the listed tags is run as it stands. The tags are tried in list order,
    // not by position, so a "<?php" further on wins over an earlier "<? ".
    if (source.size() < 2 || source.starts_with("<?")) return source;
    for (std::string_view tag : {"<?php", "<? ", "<?\n", "<?\r"})
        if (std::size_t p = source.find(tag); p != npos) return source.substr(p);
    return source;
}

// Clears the builtins' per-run state however the run ends.
struct RunStateGuard {
    // The builtins read the deadline and size limits from shared state, not from the VM, so both
    // are set before the script runs. The destructor takes back the deadline; the limits stay in
    // place until the next guard sets new ones.
    RunStateGuard(const std::optional<Instant>& deadline, const VmLimits& limits) {
        builtins::set_vm_deadline(deadline);
        builtins::VM_BUILTIN_LIMITS = {limits.max_string_size, limits.max_array_size};
    }
    ~RunStateGuard() { builtins::set_vm_deadline(std::nullopt); }
    // A copy's destructor would clear the deadline while the first guard's run is still going on.
    RunStateGuard(const RunStateGuard&) = delete;
    RunStateGuard& operator=(const RunStateGuard&) = delete;
};

}  // namespace

VmResult<> PhpVm::execute(std::string_view source) {
    const std::string_view script = from_first_open_tag(source);
    // Must stay alive until the function returns, since the evaluator below runs the builtins
    // under this deadline and these limits.
    RunStateGuard run_state(deadline, limits);

    auto tokens = tokenizer::Tokenizer(script).tokenize_with_deadline(deadline);
    if (!tokens) return value::vm_fail(std::move(tokens.error()));
    // Checked between phases, so that time used up by one phase stops the run before the next
    // begins.
    if (deadline_passed(deadline)) return value::vm_fail(VmError::timeout());
    auto statements = parser::parse(*tokens, deadline);
    if (!statements) return value::vm_fail(std::move(statements.error()));
    if (deadline_passed(deadline)) return value::vm_fail(VmError::timeout());

    evaluator::Evaluator evaluator(*this);
    // The outcome is held back until both extraction steps are done, so a script stopped by an
    // error or a limit still leaves its strings and tables behind for the choice of a payload.
    auto outcome = evaluator.execute_statements(*statements);
    evaluator.extract_significant_strings();
    evaluator.extract_globals_tables();
    if (!outcome) return value::vm_fail(std::move(outcome.error()));
    return {};
}


// ---------------------------------------------------------------- payload choice

namespace {

// A bare hand-over of code to eval or assert.
bool is_wrapper(std::string_view capture) {
    // The match is case-sensitive and allows no blank before the parenthesis, so "eval (" does not
    // count as a wrapper here.
    std::string_view t = trim_start(capture);
    return t.starts_with("eval(") || t.starts_with("assert(");
}

// Obfuscator filler: many "##" or "/*" pairs at the start.
bool is_comment_junk(std::string_view capture) {
    // Pairs may overlap, so "####" counts as three. At least five are needed, and one for every 50
    // bytes looked at: 250 bytes need 5 pairs, the full 500 need 10.
    const std::size_t n = std::min<std::size_t>(capture.size(), 500);
    std::size_t pairs = 0;
    for (std::size_t p = 0; p + 1 < n; ++p)
        if ((capture[p] == '#' && capture[p + 1] == '#') || (capture[p] == '/' && capture[p + 1] == '*')) ++pairs;
    return pairs >= 5 && pairs * 50 >= n;
}

// Multiplier and floor by which a longer capture must exceed a leaf of
// `len` bytes to replace it.
std::pair<std::size_t, std::size_t> much_longer_rule(std::size_t len) {
    // Both numbers have to be exceeded. For a 20-byte leaf the floor decides (more than 100 bytes,
    // not 60); for a 60-byte leaf the factor does (more than 300 bytes, not 200). The factor grows
    // with the leaf, so a sizeable leaf is rarely displaced.
    if (len < 50) return {3, 100};
    if (len < 200) return {5, 200};
    if (len < 500) return {8, 500};
    if (len < 1000) return {20, 1000};
    return {200, 5000};
}

// "eval(" or "eval (", optional whitespace, then a quote.
bool is_literal_eval(std::string_view capture) {
    std::string_view t = trim_start(capture);
    std::size_t i;
    if (t.starts_with("eval(")) i = 5;
    else if (t.starts_with("eval (")) i = 6;
    else return false;
    i = skip_ws(t, i);
    return i < t.size() && is_quote(t[i]);
}

}  // namespace

// Picks the innermost decoded layer, taken as the last capture that looks like real code, then
// checks whether a far longer capture or the one just before it serves better. The result is a
// view into `results` and lasts only as long as that list is left alone.
std::optional<std::string_view> PhpVm::find_leaf_eval_result(const std::vector<std::string>& results) {
    if (results.empty()) return std::nullopt;
    // The keys are views into `results`, which saves copying captures that can be large.
    std::unordered_map<std::string_view, std::size_t> occurrences;
    occurrences.reserve(results.size());
    for (const auto& r : results) ++occurrences[r];
    // A text captured four times or more, as from an eval in a loop, is passed over both as leaf
    // and as longest capture.
    auto rare = [&](const std::string& r) { return occurrences[r] <= 3; };

    std::optional<std::size_t> found;
    for (std::size_t i = results.size(); i-- > 0;) {
        const std::string& r = results[i];
        if (r.size() < 10 || !rare(r) || is_comment_junk(r) || is_wrapper(r)) continue;
        if (r.size() < 200 && trim_start(r).starts_with("unset(")) continue;
        found = i;
        break;
    }
    // Nothing passed the filters, so the latest capture of 10 bytes or more is taken even if it is
    // a wrapper, filler or repeated; with none that long there is no leaf.
    if (!found) {
        for (std::size_t i = results.size(); i-- > 0;)
            if (results[i].size() >= 10) return results[i];
        return std::nullopt;
    }

    std::string_view candidate = results[*found];
    std::size_t b = candidate.size();
    // The `>=` below lets the later of two equally long captures win. Wrappers are left out, since
    // they hold the next layer in packed form and are often the longest text.
    const std::string* longest = nullptr;
    for (const auto& r : results)
        if (!is_wrapper(r) && rare(r) && (!longest || r.size() >= longest->size())) longest = &r;
    if (auto [multiplier, floor] = much_longer_rule(b); longest && longest->size() > multiplier * b && longest->size() > floor) {
        candidate = *longest;
        b = candidate.size();
    }

    // The capture before the leaf wins when it is an eval of a literal barely longer than the
    // candidate. With a candidate of 100 bytes that means 101 to 119 bytes.
    if (*found > 0) {
        const std::string& before = results[*found - 1];
        if (is_literal_eval(before) && before.size() > b && before.size() < 6 * b / 5) return before;
    }
    return candidate;
}

// Order of preference: eval leaf, then the longest create_function body of at least 20 bytes, then
// printed output of at least 21 bytes. The view points into the VM's own lists or output, so it
// ends with the VM or with the next change to them.
std::optional<std::string_view> PhpVm::best_deobfuscation_result() const {
    auto leaf = find_leaf_eval_result(eval_results);
    const std::string* body = nullptr;
    for (const auto& b : create_function_bodies)
        if (!body || b.size() >= body->size()) body = &b;
    if (body) {
        const std::size_t k = body->size();
        if (leaf && k >= 20 && leaf->size() < 500) {
            // A body beats an existing leaf only if it is more than ten times as long and has at
            // least 1001 bytes. A body of 1200 bytes wins over a leaf of 90 (limit 900) but loses
            // to one of 150 (limit 1500).
            if (k > 10 * leaf->size() && k >= 1001) return *body;
            return leaf;
        }
        if (leaf) return leaf;
        if (k >= 20) return *body;
    } else if (leaf) {
        return leaf;
    }
    if (output.size() >= 21) return strip_output_eval_wrapper(output);
    return std::nullopt;
}

std::string_view strip_output_eval_wrapper(std::string_view out) {
    // Unwraps output of the form {${eval(CODE)}} to CODE, with blanks allowed between the parts.
    // Any mismatch returns the output untouched. In "{${eval(abc)}}" the inside starts at 8, the
    // closers are peeled back to 11, and "abc" remains.
    std::size_t i = skip_ws(out, 0);
    if (!at(out, i, "{${")) return out;
    i = skip_ws(out, i + 3);
    // The byte after the word is checked so that a longer name such as "evaluate" is not taken for
    // eval.
    if (!at(out, i, "eval") || i + 4 >= out.size() || is_word(out[i + 4])) return out;
    i = skip_ws(out, i + 4);
    if (i >= out.size() || out[i] != '(') return out;
    const std::size_t inner = i + 1;
    // The closers, from the end backwards.
    std::size_t j = out.size();
    // Moves `j` back over whitespace and one expected closer. On failure `j` may already have
    // moved, which does no harm because the caller then returns the whole output.
    auto back_over = [&](char c) {
        while (j > 0 && is_ws(out[j - 1])) --j;
        if (j == 0 || out[j - 1] != c) return false;
        --j;
        return true;
    };
    if (!back_over('}') || !back_over('}') || !back_over(')') || j < inner) return out;
    return out.substr(inner, j - inner);
}

std::string wrap_raw_payload(std::string_view payload, bool closing_tag) {
    // Gives the payload an open tag unless it has its own. "echo 1;" becomes "<?php echo 1;", "?>
    // <?php x" loses its first "?>", and "?><b>" becomes "<?php ?><b>", where the close tag is
    // still needed to get back to HTML.
    std::string_view p = payload;
    bool has_tag = p.starts_with("<?");
    // After a stray "?>" the open tag follows the kept leading whitespace.
    if (std::string_view t = trim_start(p); t.starts_with("?>") && trim_start(t.substr(2)).starts_with("<?")) {
        p = t.substr(2);
        has_tag = true;
    }
    std::string out = has_tag ? std::string(p) : cat({"<?php ", p});
    if (closing_tag && !ends_with_close_tag(out)) out += "?>";
    return out;
}

// ---------------------------------------------------------------- source reconstruction

std::optional<Span> find_eval_span(std::string_view t) {
    // Finds the first eval call outside strings and comments and returns the range from the word
    // to just after its closing parenthesis, with a semicolon that directly follows. In
    // "a;eval(b);c" that is 2 to 10. The word is matched in any case but must stand alone, so
    // "medieval(" is passed over.
    const std::size_t n = t.size();
    // After "eval(" that never closes, every later candidate scans to the
    // end again; past this many bytes the search gives up, staying linear.
    std::size_t scan_left = 4 * n + 65536;
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (is_quote(c)) {
            i = skip_quoted(t, i);
        } else if (c == '#' || (c == '/' && i + 1 < n && t[i + 1] == '/')) {
            std::size_t nl = t.find('\n', i);
            if (nl == npos) return std::nullopt;
            i = nl + 1;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
        } else if (iat(t, i, "eval") && (i == 0 || !is_word(t[i - 1])) && (i + 4 >= n || !is_word(t[i + 4]))) {
            std::size_t j = i + 4;
            while (j < n) {
                if (is_blank_no_ff(t[j])) {
                    ++j;
                } else if (at(t, j, "/*")) {
                    std::size_t close = t.find("*/", j + 2);
                    j = close == npos ? n : close + 2;
                } else {
                    break;
                }
            }
            if (j < n && t[j] == '(') {
                int depth = 0;
                for (std::size_t k = j; k < n;) {
                    if (scan_left == 0) return std::nullopt;
                    if (is_quote(t[k])) {
                        std::size_t after = skip_quoted(t, k);
                        // The clamp keeps the unsigned budget from wrapping when a string is
                        // longer than what is left.
                        scan_left -= std::min(scan_left, after - k);
                        k = after;
                        continue;
                    }
                    --scan_left;
                    if (t[k] == '(') ++depth;
                    else if (t[k] == ')' && --depth == 0) {
                        std::size_t end = k + 1;
                        if (end < n && t[end] == ';') ++end;
                        return Span{i, end};
                    }
                    ++k;
                }
            }
            // With no parenthesis, or none that closes, the scan moves on by a single byte, so an
            // eval inside the unclosed arguments still gets its turn.
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

std::string_view extract_php_open_tag(std::string_view t) {
    // The result starts at the beginning of the text, not at the tag, so HTML before it is
    // included: "<b><?php  x" gives "<b><?php  ". Spaces after "<?php" belong to it, line breaks
    // do not. A short tag ends right after "<?", and text without a tag gives an empty view.
    std::size_t p = t.find("<?");
    if (p == npos) return {};
    if (!iat(t, p + 2, "php")) return t.substr(0, p + 2);
    std::size_t end = p + 5;
    while (end < t.size() && t[end] == ' ') ++end;
    return t.substr(0, end);
}

std::string strip_leading_close_open(std::string_view payload) {
    // "?> <?php x" becomes "<?php x", because the pair cancels out. At least one blank and no line
    // break must lie between the two tags; "?><?php" and a "?>" followed by a new line come back
    // unchanged.
    std::size_t i = skip_ws(payload, 0);
    if (!at(payload, i, "?>")) return std::string(payload);
    std::size_t j = i + 2, blanks = j;
    while (j < payload.size() && is_ws(payload[j])) {
        if (payload[j] == '\n' || payload[j] == '\r') return std::string(payload);
        ++j;
    }
    if (j == blanks || !at(payload, j, "<?")) return std::string(payload);
    return cat({payload.substr(0, i), payload.substr(j)});
}

std::string wrap_payload(std::string_view payload, std::string_view source) {
    // Puts a payload behind the source's own prefix and repeats the source's closing tag. With the
    // source "<?php eval(...);?>" the payload "echo 1;" becomes "<?php echo 1;", a line break and
    // "?>". A payload that starts with "<?" is taken without the prefix; maybe_prepend_php_tag can
    // add it later.
    const bool closing = ends_with_close_tag(source);
    std::string_view tag = extract_php_open_tag(source);
    // The default also guarantees that tag.back() below has a byte to read.
    if (tag.empty()) tag = "<?php ";
    std::string out;
    if (trim_start(payload).starts_with("?>")) out = cat({tag, strip_leading_close_open(payload)});
    else if (payload.starts_with("<?")) out = std::string(payload);
    else out = cat({tag, is_ws(tag.back()) ? "" : "\n", payload});
    if (closing && !ends_with_close_tag(out)) out += "\r\n?>";
    return out;
}

std::string maybe_prepend_php_tag(std::string_view wrapped, std::string_view raw_payload, std::string_view source) {
    // Concerns only payloads with an open tag of their own, which wrap_payload leaves without the
    // source's prefix. That prefix, including any HTML before the tag, is put in front here; other
    // payloads are passed through.
    std::string_view prefix = extract_php_open_tag(source);
    if (!prefix.empty() && raw_payload.starts_with("<?")) return cat({prefix, wrapped});
    return std::string(wrapped);
}

std::optional<std::size_t> find_top_level_close_tag(std::string_view t) {
    const std::size_t n = t.size();
    // Starts behind the open tag and skips strings and comments, so a "?>" within them does not
    // count. A line comment with no line break after it ends the search with no result.
    std::size_t i = t.starts_with("<?php") ? 5 : t.starts_with("<?") ? 2 : 0;
    while (i < n) {
        const char c = t[i];
        if (is_quote(c)) {
            i = skip_quoted(t, i);
        } else if (c == '#' || (c == '/' && i + 1 < n && t[i + 1] == '/')) {
            std::size_t nl = t.find('\n', i);
            if (nl == npos) return std::nullopt;
            i = nl + 1;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
        } else if (c == '?' && i + 1 < n && t[i + 1] == '>') {
            return i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

bool has_meaningful_suffix(std::string_view text) {
    // Decides whether the text after the packed part is worth keeping: at least 15 visible bytes
    // outside comments. "); echo 'done'; ?>" leaves "echo 'done';" with 11 and fails, while ";
    // include 'footer.php';" has 20 and passes. Text that starts with "}" is rejected outright.
    std::string_view t = trim(text);
    if (t.empty() || t == "?>" || t.starts_with("}")) return false;
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ')' || t[i] == ',' || t[i] == ';')) ++i;
    std::string_view body = t.substr(skip_ws(t, i));
    if (body.empty()) return false;
    if (body.ends_with("?>")) {
        if (body == "?>") return false;
        body = trim_end(body.substr(0, body.size() - 2));
    }
    const std::size_t n = body.size();
    std::size_t count = 0;
    for (std::size_t k = 0; k < n;) {
        const char c = body[k];
        // A "#" straight after "$" does not open a comment here.
        const bool hash_comment = c == '#' && !(k > 0 && body[k - 1] == '$');
        if (hash_comment || (c == '/' && k + 1 < n && body[k + 1] == '/')) {
            std::size_t nl = body.find('\n', k);
            k = nl == npos ? n : nl;
        } else if (c == '/' && k + 1 < n && body[k + 1] == '*') {
            if (n - (k + 2) < 2) {
                k += 2;
                continue;
            }
            std::size_t close = body.find("*/", k + 2);
            k = close == npos ? n - 1 : close + 2;
        } else {
            if (!is_ws(c)) ++count;
            ++k;
        }
    }
    return count >= 15;
}

// Finds a closing die or exit, whose keyword must start within the last 30 bytes although its
// statement may begin earlier. The result runs from just after the previous ";" or "}" to the end
// of the text: "a(); die();" gives " die();" with its blank.
std::optional<std::string_view> find_pre_close_statement(std::string_view t) {
    const std::size_t n = t.size();
    if (n < 4) return std::nullopt;
    for (std::size_t i = n > 30 ? n - 30 : 0; i + 4 <= n; ++i) {
        if (!iat(t, i, "die") && !iat(t, i, "exit")) continue;
        if (i > 0 && is_word(t[i - 1])) continue;
        std::size_t start = t.find_last_of(";}", i == 0 ? 0 : i - 1);
        start = (i == 0 || start == npos) ? 0 : start + 1;
        return t.substr(start);
    }
    return std::nullopt;
}

namespace {

// Position after whitespace and comments from `i`.
std::size_t skip_ws_and_comments(std::string_view t, std::size_t i) {
    // Ends at `n` at the latest; a comment that never closes takes up the rest of the text.
    const std::size_t n = t.size();
    for (;;) {
        i = skip_ws(t, i);
        if (i >= n) return n;
        if (t[i] == '#' || at(t, i, "//")) {
            std::size_t nl = t.find('\n', i);
            i = nl == npos ? n : nl + 1;
        } else if (at(t, i, "/*")) {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
        } else {
            return i;
        }
    }
}

}  // namespace

// Looks for ordinary code after the packed part: a define or include that directly follows a ";"
// or "}" and has at least 20 visible bytes from there to the end. In "$a=1; require_once
// 'inc/head.php';" the answer is 6. Strings and comments are skipped, so a semicolon inside them
// cannot trigger a match.
std::optional<std::size_t> find_clean_code_suffix(std::string_view t) {
    static constexpr std::string_view STARTS[] = {"define(",      "defined(", "require_once",
                                                  "require(",     "include_once", "include("};
    const std::size_t n = t.size();
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (is_quote(c)) {
            i = skip_quoted(t, i);
        } else if (c == '#' || at(t, i, "//")) {
            std::size_t nl = t.find('\n', i);
            i = nl == npos ? n : nl + 1;
        } else if (at(t, i, "/*")) {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
        } else if (c == ';' || c == '}') {
            std::size_t j = skip_ws_and_comments(t, i + 1);
            const bool word_before = j > 0 && (is_word(t[j - 1]) || t[j - 1] == '$');
            const bool starts = std::any_of(std::begin(STARTS), std::end(STARTS), [&](auto s) { return at(t, j, s); });
            if (starts && !word_before && more_non_ws_than(t.substr(j), 19)) return j;
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

bool contains_obfuscation_pattern(std::string_view t) {
    // These are substring tests without word boundaries, so "evaluate" counts through "eval".
    // Callers take a hit as a reason to keep less of the source text, so a false hit costs some
    // original code, not a wrong splice.
    static constexpr std::string_view WORDS[] = {"eval",        "base64_decode",   "gzinflate",    "str_rot13",
                                                 "gzuncompress", "strrev",          "chr(",         "urldecode",
                                                 "create_function", "preg_replace", "$ooo0",        "file(__file__)"};
    for (auto w : WORDS)
        if (ifind(t, w) != npos) return true;
    return contains(t, "$_F=__FILE__") || contains(t, "\\x") || contains(t, "\\X");
}

// Returns the length of the ordinary code in front of the decoder, or 0 if there is none to keep.
// The prefix ends at the last ";" before the first decoder call and must have 15 to 299 visible
// bytes and enough statements. With a minimum of 2, "$a=1; $b='site'; eval(" gives 16: exactly 15
// visible bytes and two semicolons.
std::size_t find_clean_prefix_boundary_inner(std::string_view t, std::size_t min_statements) {
    static constexpr std::string_view STARTS[] = {"base64_decode(", "gzinflate(",      "str_rot13(",     "gzuncompress(",
                                                  "create_function(", "preg_replace(", "assert(",        "eval("};
    std::size_t point = npos;
    for (auto s : STARTS) point = std::min(point, ifind(t, s));
    if (point == npos) return 0;
    // A long literal before that point is where the obfuscated part begins.
    for (std::size_t i = 0; i < point;) {
        if (!is_quote(t[i])) {
            ++i;
            continue;
        }
        std::size_t close = t.find(t[i], i + 1);
        if (close == npos) break;
        // The distance includes the opening quote, so a literal of 60 bytes or more moves the
        // point forward to where it starts.
        if (close - i > 60) {
            point = i;
            break;
        }
        i = close + 1;
    }
    // Without this test `point - 1` would wrap and rfind would search the whole text.
    if (point == 0) return 0;
    std::size_t semi = t.rfind(';', point - 1);
    if (semi == npos) return 0;
    std::string_view prefix = t.substr(0, semi + 1);
    const std::size_t visible = count_non_ws(prefix);
    const auto statements = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ';'));
    if (visible >= 15 && visible <= 299 && statements >= min_statements && !contains_obfuscation_pattern(prefix))
        return prefix.size();
    return 0;
}

// Skips from `start` past the first brace block and returns whether it closed and where to go on.
// Whitespace and one semicolon after the block are taken along: "f(){a}; b" gives true and 7. A
// ";" or "?>" before any brace means there is no body, and the position of that byte is returned
// with false.
std::pair<bool, std::size_t> skip_brace_block(std::string_view t, std::size_t end, std::size_t start) {
    end = std::min(end, t.size());
    std::size_t i = start;
    while (i < end && t[i] != '{') {
        if (t[i] == ';' || (t[i] == '?' && i + 1 < end && t[i + 1] == '>')) return {false, i};
        ++i;
    }
    if (i >= end) return {false, end};
    int depth = 0;
    while (i < end) {
        const char c = t[i];
        if (is_quote(c)) {
            i = std::min(skip_quoted(t.substr(0, end), i), end);
            continue;
        }
        ++i;
        if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            while (i < end && is_ws(t[i])) ++i;
            if (i < end && t[i] == ';') ++i;
            return {true, i};
        }
    }
    return {false, end};
}

namespace {

// A function definition at `i` ("function ..." or "$name = function ...")
// whose brace block closes: the position after it.
std::optional<std::size_t> skip_function_definition(std::string_view t, std::size_t i) {
    // In the assignment form "=" has to follow the variable name directly, while blanks may come
    // after it. A definition whose body does not close yields nothing, so callers never cut into
    // half a function.
    std::size_t fn = npos;
    if (iat(t, i, "function")) {
        fn = i;
    } else if (i < t.size() && t[i] == '$') {
        std::size_t j = i + 1;
        while (j < t.size() && is_word(t[j])) ++j;
        if (j < t.size() && t[j] == '=') {
            j = skip_ws(t, j + 1);
            if (iat(t, j, "function")) fn = j;
        }
    }
    if (fn == npos) return std::nullopt;
    auto [closed, after] = skip_brace_block(t, t.size(), fn);
    if (!closed) return std::nullopt;
    return after;
}

}  // namespace

// True when the text holds nothing but closed function definitions, comments and, after the first
// function, assignments to variables. "function d($s){return $s;} $k='ab';" passes; the same
// assignment placed first fails, as does any other statement or an empty text. replace_eval_in
// relies on this to drop a whole decoder prefix.
bool is_obfuscation_only_prefix(std::string_view text) {
    std::string_view t = trim(text);
    const std::size_t n = t.size();
    bool function_seen = false;
    for (std::size_t i = 0;;) {
        i = skip_ws(t, i);
        if (i >= n) break;
        if (t[i] == '#' || at(t, i, "//")) {
            std::size_t nl = t.find('\n', i);
            i = nl == npos ? n : nl + 1;
        } else if (at(t, i, "/*")) {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
        } else if (iat(t, i, "function")) {
            auto [closed, after] = skip_brace_block(t, n, i);
            if (!closed) return false;
            function_seen = true;
            i = after;
        } else if (function_seen && t[i] == '$' && i + 1 < n && is_word(t[i + 1])) {
            std::size_t j = i + 1;
            while (j < n && is_word(t[j])) ++j;
            j = skip_ws(t, j);
            if (at(t, j, "=")) ++j;
            else if (at(t, j, ".=")) j += 2;
            else return false;
            std::size_t semi = t.find(';', j);
            i = semi == npos ? n : semi + 1;
        } else {
            return false;
        }
    }
    return function_seen;
}

// Skips what decoders leave behind the eval, in three passes that share `pos`: resetting
// assignments, evals that lead to __halt_compiler, and function definitions. "$a=0;$b=null; echo
// 1;" becomes "echo 1;". If nothing was skipped the text comes back with its leading whitespace
// intact.
std::string_view strip_obfuscation_cleanup(std::string_view text) {
    if (text.empty()) return text;
    const std::size_t n = text.size();
    const std::size_t first = skip_ws(text, 0);
    if (first == n) return text;
    std::size_t pos = first;

    // Clean-up assignments: $name=0, $name=null, $name='...'.
    for (;;) {
        if (pos < n && is_blank_no_ff(text[pos])) {
            ++pos;
            continue;
        }
        if (pos >= n || text[pos] != '$') break;
        std::size_t j = pos + 1;
        while (j < n && is_word(text[j])) ++j;
        // Any other assignment ends the pass with `pos` still on its "$", so statements with real
        // values stay in the text.
        if (j >= n || text[j] != '=') break;
        ++j;
        if (j < n && text[j] == '0') {
            ++j;
        } else if (iat(text, j, "null")) {
            j += 4;
        } else if (j + 1 < n && is_quote(text[j])) {
            j = skip_quoted(text, j);
        } else {
            break;
        }
        if (j < n && text[j] == ';') ++j;
        pos = j;
    }

    // Eval calls that only lead to __halt_compiler.
    {
        // The evals are walked with a separate index, and `pos` moves only once __halt_compiler is
        // found behind them. Otherwise they remain in the text, as they may be code that matters.
        std::size_t j = pos;
        std::size_t calls = 0;
        bool broken = false;
        for (;;) {
            while (j < n && (is_blank_no_ff(text[j]) || text[j] == ';')) ++j;
            if (!at(text, j, "eval(")) break;
            int depth = 0;
            // Starts on the opening parenthesis itself, so the first step raises the depth to 1.
            std::size_t k = j + 4;
            bool closed = false;
            while (k < n) {
                if (is_quote(text[k])) {
                    k = skip_quoted(text, k);
                    continue;
                }
                if (text[k] == '(') ++depth;
                else if (text[k] == ')' && --depth == 0) {
                    closed = true;
                    break;
                }
                ++k;
            }
            if (!closed) {
                broken = true;
                break;
            }
            j = k + 1;
            if (j < n && text[j] == ';') ++j;
            ++calls;
        }
        if (calls > 0 && !broken) {
            std::size_t h = skip_ws(text, j);
            if (at(text, h, "__halt_compiler")) pos = h;
        }
    }

    // Function definitions.
    for (;;) {
        pos = skip_ws(text, pos);
        auto after = skip_function_definition(text, pos);
        if (!after) break;
        pos = *after;
    }

    return pos == first ? text : text.substr(pos);
}

std::string_view strip_obfuscation_wrapper(std::string_view text) {
    std::string_view c = strip_obfuscation_cleanup(text);
    if (c.empty()) return c;
    std::string_view d = trim_start(c);
    if (d.empty()) return c;

    if (d.size() > 17 && d.starts_with("__halt_compiler")) {
        // Steps over the 15 bytes of the name and, as far as present, "(", ")" and ";". What
        // follows is treated as data and dropped unless it starts like code:
        // "__halt_compiler();echo 1;" is kept whole.
        std::size_t k = 15;
        if (k < d.size() && d[k] == '(') {
            ++k;
            if (k < d.size() && d[k] == ')') ++k;
        }
        if (k < d.size() && d[k] == ';') ++k;
        k = skip_ws(d, k);
        if (k >= d.size()) return d.substr(d.size());
        static constexpr std::string_view CODE[] = {"$", "echo", "?>", "die", "exit", "return", "print", "if(", "<?"};
        for (auto w : CODE)
            if (at(d, k, w)) return c;
        return d.substr(d.size());
    }
    if (d.starts_with(")")) return d.substr(d.size());

    // The end of the obfuscator's wrapper function: return '...'; } and
    // helper functions after it.
    {
        std::size_t k = d.starts_with(";") ? 1 : 0;
        k = skip_ws(d, k);
        if (at(d, k, "return")) {
            k = skip_ws(d, k + 6);
            std::size_t close = k < d.size() && is_quote(d[k]) ? closing_quote(d, k) : npos;
            // Only a literal of up to 60 bytes counts as the end of a wrapper function; a longer
            // one may be content.
            if (close != npos && close - k - 1 <= 60) {
                k = close + 1;
                while (k < d.size() && (is_ws(d[k]) || d[k] == ';')) ++k;
                if (k < d.size() && d[k] == '}') {
                    ++k;
                    for (;;) {
                        k = skip_ws(d, k);
                        auto after = skip_function_definition(d, k);
                        if (!after) break;
                        k = *after;
                    }
                    while (k < d.size() && (is_ws(d[k]) || d[k] == ';')) ++k;
                    if (k >= d.size()) return d.substr(d.size());
                    std::string_view rest = d.substr(k);
                    // The part is dropped only if nothing or a closing tag follows. With other
                    // code behind it, control falls through and the text is kept.
                    if (trim_end(rest) == "?>" || rest.starts_with("?>\n") || rest.starts_with("?>\r\n")) return rest;
                }
            }
        }
    }

    if (d.starts_with("}")) {
        std::string_view after = d.substr(1);
        std::string_view t = trim(after);
        if (t.empty() || t == "?>") return after;
    }
    return c;
}

// Returns the line comment that directly follows the last semicolon outside quotes, without its
// line break: "run(); // v2" gives "// v2". It serves to rescue remarks that sat behind an eval in
// a lower layer.
std::optional<std::string_view> find_trailing_comment(std::string_view payload) {
    std::size_t last_semi = npos;
    for (std::size_t i = 0; i < payload.size();) {
        if (is_quote(payload[i])) {
            i = skip_quoted(payload, i);
            continue;
        }
        if (payload[i] == ';') last_semi = i;
        ++i;
    }
    if (last_semi == npos) return std::nullopt;
    std::size_t c = skip_ws(payload, last_semi + 1);
    if (!(at(payload, c, "//") || at(payload, c, "#"))) return std::nullopt;
    std::size_t end = payload.find_first_of("\r\n", c);
    return payload.substr(c, (end == npos ? payload.size() : end) - c);
}

std::string insert_before_close_tag(std::string_view text, std::string_view insertion) {
    // trim_end cuts at the back only, so the position of "?>" found in the trimmed view also holds
    // for `text`, and whitespace after the tag survives: "a;?> " with "b;" gives "a;b;?> ".
    std::string_view t = trim_end(text);
    if (!t.ends_with("?>")) return cat({text, insertion});
    const std::size_t p = t.size() - 2;
    return cat({text.substr(0, p), insertion, text.substr(p)});
}

namespace {

// The call "name()" (blanks allowed before the parentheses) at the first
// position before `end`: its start and the position after "()".
std::optional<Span> find_var_call_span(std::string_view t, std::size_t end, std::string_view name) {
    // `end` limits where the name may start; the call itself may run beyond it.
    end = std::min(end, t.size());
    if (end < name.size() + 2) return std::nullopt;
    for (std::size_t p = t.find(name); p != npos && p < end; p = t.find(name, p + 1)) {
        std::size_t j = p + name.size();
        // A word byte here means a longer name: "$ab()" is not a call of "$a".
        if (j < t.size() && is_word(t[j])) continue;
        j = skip_ws(t, j);
        if (at(t, j, "()")) return Span{p, j + 2};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_var_call(std::string_view text, std::size_t end, std::string_view name) {
    if (auto s = find_var_call_span(text, end, name)) return s->start;
    return std::nullopt;
}

// Takes out line comments as well as block comments. Within PHP sections strings are copied whole,
// so comment marks inside them survive; block comments are also cut outside PHP. Text without any
// "<" is treated as PHP from the start, since payload fragments often come without a tag.
std::string strip_block_comments(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    bool php = t.starts_with("?>") || t.starts_with("<?") || t.find('<') == npos;
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (at(t, i, "/*")) {
            std::size_t close = t.find("*/", i + 2);
            i = close == npos ? n : close + 2;
            continue;
        }
        if (!php) {
            if (at(t, i, "<?")) {
                out += "<?";
                i += 2;
                php = true;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        if (at(t, i, "?>")) {
            out += "?>";
            i += 2;
            php = false;
        } else if (at(t, i, "//")) {
            std::size_t nl = t.find('\n', i);
            // The line break itself is left for the next round, so the code on both sides does not
            // run together: "a; // x" followed by a line "b" stays on two lines.
            i = nl == npos ? n : nl;
        } else if (c == '#') {
            std::size_t nl = t.find('\n', i), close = t.find("?>", i);
            i = std::min({nl, close, n});
        } else if (is_quote(c)) {
            std::size_t after = skip_quoted(t, i);
            out.append(t.substr(i, after - i));
            i = after;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

namespace {

// The last "$var = file(__FILE__);" statement at the end of a kept prefix
// (the obfuscator reading its own file) is cut with what follows it.
std::string_view cut_file_read_statement(std::string_view kept) {
    // Walks backwards from the last such call over "=", the variable name and "$", and gives up
    // unchanged at the first part that does not fit. "<?php $a=1;$f=file(__FILE__);" becomes
    // "<?php $a=1;".
    std::string_view kt = trim_end(kept);
    if (!kt.ends_with(";") || kt.size() < 14) return kept;
    std::size_t call = irfind(kept, "file(__file__)");
    if (call == npos) return kept;
    std::size_t j = call;
    while (j > 0 && is_ws(kept[j - 1])) --j;
    if (j == 0 || kept[j - 1] != '=') return kept;
    --j;
    while (j > 0 && is_ws(kept[j - 1])) --j;
    std::size_t name_end = j;
    while (j > 0 && is_word(kept[j - 1])) --j;
    if (j == name_end || j == 0 || kept[j - 1] != '$') return kept;
    const std::size_t dollar = j - 1;
    std::size_t b = dollar;
    while (b > 0 && is_ws(kept[b - 1])) --b;
    const bool at_boundary =
        b == 0 || kept[b - 1] == ';' || kept[b - 1] == '>' || (b >= 2 && kept.substr(b - 2, 2) == "*/");
    return at_boundary ? kept.substr(0, dollar) : kept;
}

// The payload without its leading whitespace and its leading "?>".
std::string_view after_leading_close(std::string_view payload) { return trim_start(payload).substr(2); }

}  // namespace

// Builds the new script by where the packed code sat: an eval call is swapped for the payload;
// without one, the code up to the top-level "?>" is replaced; failing that, ordinary code at the
// end is appended to the wrapped payload. Each route tries to keep the script's own code before
// and after.
std::string replace_eval_in(std::string_view source, std::string_view payload) {
    if (auto span = find_eval_span(source)) {
        const std::size_t s = span->start;
        const std::string_view tail = strip_obfuscation_wrapper(source.substr(span->end));
        const std::string_view open = extract_php_open_tag(source);
        const std::size_t o = open.size();

        // A payload ending in "?><?" is a complete page that was run as eval("?>...<?"). The
        // helper tags are removed and it stands alone: "?><b><?php x ?><?" gives "<b><?php x ?>".
        if (std::string_view tp = trim(payload); tp.size() >= 4 && tp.ends_with("?><?")) {
            if (tp.starts_with("?>")) tp.remove_prefix(2);
            tp.remove_suffix(std::min<std::size_t>(2, tp.size()));
            return std::string(trim(tp));
        }

        if (trim_start(payload).starts_with("?>")) {
            // The first open tag ends after the eval starts, so there is no text between the two,
            // and `s - o` below would wrap.
            if (o > s) return cat({open, strip_leading_close_open(payload), tail});
            const std::string_view between = source.substr(o, s - o);
            // Up to 99 visible bytes of plain code between tag and eval are kept in full. Longer
            // or suspicious text has to pass the prefix test that follows, with at least two
            // statements; otherwise only the open tag stays.
            const std::size_t visible = count_non_ws(between);
            if (visible >= 1 && visible <= 99 && !contains_obfuscation_pattern(between))
                return cat({strip_block_comments(source.substr(0, s)), after_leading_close(payload), tail});
            if (std::size_t b = find_clean_prefix_boundary_inner(between, 2); b > 0)
                return cat({strip_block_comments(source.substr(0, o + b)), payload, tail});
            return cat({o > 0 ? open : std::string_view("<?php "), strip_leading_close_open(payload), tail});
        }

        // Same guard as in the branch above: without it the subtraction below would wrap.
        if (s < o) return std::string(payload);
        std::string_view kept = source.substr(0, s);
        bool prefix_only = false;
        if (const std::string_view between = source.substr(o, s - o);
            contains_obfuscation_pattern(between) && is_obfuscation_only_prefix(between)) {
            // Everything before the eval was decoder code, which has no use once the payload is in
            // the clear, so just the open tag is left.
            kept = open;
            prefix_only = true;
        }
        kept = cut_file_read_statement(kept);
        if (!prefix_only || tail.empty()) return cat({kept, payload, tail});
        std::string_view close_gap;
        if (std::string_view t = trim_start(tail);
            t.starts_with("?>") && trim_start(t.substr(2)).starts_with("<?") && !ends_with_close_tag(payload))
            close_gap = " ?>";
        return cat({kept, payload, close_gap, strip_block_comments(tail)});
    }

    if (auto c = find_top_level_close_tag(source)) {
        const std::string_view open = extract_php_open_tag(source);
        // The prefix can reach past the "?>", for instance when HTML with a stray "?>" comes
        // before the first open tag. There is no body to look at then, and the subtraction in the
        // next line would wrap.
        if (open.size() >= *c) return wrap_payload(payload, source);
        const std::string body = strip_block_comments(source.substr(open.size(), *c - open.size()));
        const std::string_view suffix = source.substr(*c);
        const std::string wrapped = wrap_payload(payload, source);
        if (has_meaningful_suffix(suffix)) {
            std::string text;
            // `wrapped` brings its own open tag, which is cut here because `open` and the kept
            // statements now come first.
            if (std::size_t b = find_clean_prefix_boundary_inner(body, 1); b > 0)
                text = cat({open, std::string_view(body).substr(0, b),
                            std::string_view(wrapped).substr(extract_php_open_tag(wrapped).size())});
            else
                text = wrapped;
            // The payload's closing tag is removed because the suffix starts with the source's own
            // "?>".
            return cat({cut_trailing_close(text), strip_block_comments(suffix)});
        }
        if (auto stmt = find_pre_close_statement(source.substr(0, *c)))
            return cat({cut_trailing_close(wrapped), *stmt, suffix});
        std::string text = wrapped;
        if (ends_with_close_tag(payload)) text += suffix;
        return maybe_prepend_php_tag(text, payload, source);
    }
    if (auto k = find_clean_code_suffix(source))
        return cat({wrap_payload(payload, source), " ", strip_block_comments(source.substr(*k))});
    return maybe_prepend_php_tag(wrap_payload(payload, source), payload, source);
}

namespace {

// More than a quarter of the bytes outside printable ASCII and tab, line
// feed, carriage return.
bool mostly_binary(std::string_view s) {
    // Of 100 bytes, 26 binary ones are enough and 25 are not. An empty text is not binary.
    std::size_t binary = 0;
    for (unsigned char c : s)
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) ++binary;
    return binary * 4 > s.size();
}

// A payload that ends with a "}" after "die;" or "exit;" whose block opened
// before the payload began: the brace and what follows are dropped.
std::string_view drop_dangling_brace(std::string_view s) {
    std::string_view t = trim_end(s);
    if (!t.ends_with("}")) return s;
    std::string_view before = trim_end(t.substr(0, t.size() - 1));
    if (!before.ends_with("die;") && !before.ends_with("exit;")) return s;
    const std::size_t brace = t.size() - 1;
    long depth = 0;
    for (std::size_t i = 0; i < brace;) {
        if (is_quote(t[i])) {
            i = std::min(skip_quoted(t.substr(0, brace), i), brace);
            continue;
        }
        if (t[i] == '{') ++depth;
        else if (t[i] == '}' && --depth < 0) return s;
        ++i;
    }
    return depth == 1 ? s.substr(0, brace) : s;
}

}  // namespace

// Splices the chosen capture into `source`, which has to be the script this VM ran. Returns
// nothing if the run left no usable capture. With two or more captures it also looks for short
// remarks or code that an intermediate layer held behind its eval, and adds them to the payload.
std::optional<std::string> PhpVm::reconstruct_source(std::string_view source) const {
    auto chosen = best_deobfuscation_result();
    if (!chosen) return std::nullopt;
    std::string_view s = *chosen;
    const bool source_has_eval = find_eval_span(source).has_value();
    if (!source_has_eval) s = drop_dangling_brace(s);

    std::optional<std::string> result;
    if (eval_results.size() >= 2) {
        for (const auto& capture : eval_results) {
            // Skips the payload itself, in both its forms, as well as captures too short or too
            // binary to hold readable leftovers.
            if (capture == s || capture == *chosen || capture.size() < 20 || mostly_binary(capture)) continue;
            std::string_view candidate;
            if (auto span = find_eval_span(capture)) {
                candidate = strip_obfuscation_cleanup(std::string_view(capture).substr(span->end));
                if (candidate.empty()) continue;
            } else if (auto comment = find_trailing_comment(capture)) {
                candidate = *comment;
            } else {
                // A capture with neither an eval nor a trailing comment ends the search, while an
                // unsuitable leftover merely moves on to the next capture.
                break;
            }
            std::string_view t = trim(candidate);
            // Leftovers have to be small and final. A capture "eval(...); // end" adds " // end",
            // but text of 200 bytes or more, a bare tag or another eval is refused.
            if (t.empty() || t == "<?" || t == "?>" || t == "<?php" || t.size() >= 200 || find_eval_span(t)) continue;
            result = replace_eval_in(source, cat({s, candidate}));
            break;
        }
    }
    if (!result) result = replace_eval_in(source, s);

    if (eval_results.size() >= 2 && s.size() >= 100) {
        std::size_t longest = 0;
        for (const auto& c : eval_results) longest = std::max(longest, c.size());
        // When the payload is the longest capture and both it and the source bring a closing tag,
        // the splice can end in two; the last one goes, with any whitespace after it.
        if (std::string_view r = trim_end(*result); s.size() >= longest && r.ends_with("?>?>"))
            result->resize(r.size() - 2);
    }
    return result;
}

// ---------------------------------------------------------------- raw payload with clean suffix

std::string build_raw_with_suffix(std::string_view wrapped, std::string_view source, const PhpVm& vm) {
    // The alternative to reconstruct_source: starts from the bare payload and adds just what
    // follows the packed code. `vm` must be the one that ran `source`, because its captures are
    // consulted again.
    const std::string_view prefix = extract_php_open_tag(source);
    bool own_tag = false, closes_first = false;
    if (auto s = vm.best_deobfuscation_result()) {
        std::string_view t = trim_start(*s);
        closes_first = t.starts_with("?>");
        // Whether the payload opened its own tag has to be asked of the capture, since `wrapped`
        // starts with a tag in any case. For the capture "?><?php x" and the prefix "<?php " the
        // "?>" that wrap_raw_payload cut is put back, giving "<?php ?><?php x".
        own_tag = s->starts_with("<?") || (closes_first && trim_start(t.substr(2)).starts_with("<?"));
    }
    std::string raw = own_tag && !prefix.empty() ? cat({prefix, closes_first ? "?>" : "", wrapped})
                                                 : std::string(wrapped);

    auto span = find_eval_span(source);
    if (!span) {
        // A payload more than twice the size of the source is returned without looking for a
        // suffix.
        if (2 * source.size() < wrapped.size()) return raw;
        if (auto c = find_top_level_close_tag(source)) {
            const std::string_view rest = source.substr(*c);
            if (!has_meaningful_suffix(rest)) return raw;
            return cat({cut_trailing_close(raw), strip_block_comments(rest)});
        }
        if (auto k = find_clean_code_suffix(source)) return cat({raw, " ", strip_block_comments(source.substr(*k))});
        return raw;
    }

    const std::string_view tail = strip_obfuscation_wrapper(source.substr(span->end));
    if (tail.size() > wrapped.size()) return raw;
    // The integer division makes this at least five times: an eval call of 100 bytes with a
    // payload of 500 gives 5 and drops a tail of over 200 bytes. The max guards against dividing
    // by zero.
    if (tail.size() > 200 && wrapped.size() / std::max<std::size_t>(1, span->end - span->start) > 4) return raw;
    if (has_meaningful_suffix(tail)) {
        // Exactly one side should close the PHP section. A closed payload before a tail of code
        // loses its tag, since the code would otherwise turn into HTML.
        const bool raw_closes = ends_with_close_tag(raw);
        const bool tail_closes = trim_start(tail).starts_with("?>");
        if (raw_closes && !tail_closes) {
            raw.resize(cut_trailing_close(raw).size());
        } else if (!raw_closes && tail_closes) {
            // The extra tag is added only if some capture really ended with one.
            if (std::any_of(vm.eval_results.begin(), vm.eval_results.end(),
                            [](const std::string& c) { return ends_with_close_tag(c); }))
                raw += " ?>";
        }
        return cat({raw, strip_block_comments(tail)});
    }

    if (std::string_view t = trim(tail); t.ends_with("?>"))
        if (auto stmt = find_pre_close_statement(t.substr(0, t.size() - 2)))
            return insert_before_close_tag(raw, trim(*stmt));
    // Last resort for leftovers: a short line comment from a layer other than the leaf is placed
    // before the closing tag.
    if (vm.eval_results.size() >= 2) {
        auto leaf = PhpVm::find_leaf_eval_result(vm.eval_results);
        for (const auto& capture : vm.eval_results) {
            if ((leaf && capture == *leaf) || capture.size() < 20) continue;
            auto comment = find_trailing_comment(capture);
            if (!comment) continue;
            std::string_view t = trim(*comment);
            if (!t.empty() && t.size() < 200 && t != "?>") return insert_before_close_tag(raw, *comment);
        }
    }
    return raw;
}

// ---------------------------------------------------------------- remaining eval layers

namespace {

// Bounds the output of a single decoded layer, so that a small compressed literal cannot grow
// without limit.
constexpr std::size_t DECODED_LIMIT = 10'485'760;
// Each replacement rebuilds the text and scans it anew, so this bounds the work on deeply nested
// or very numerous calls.
constexpr int MAX_INLINE_REPLACEMENTS = 20;

// Names what follows the base64 step, which every kind begins with.
enum class LayerDecoding { Rot13Inflate, Inflate, Uncompress, Rot13, None };

// `prefix` reaches up to the argument, a quote or a "$", and the closers are what must follow it.
// The form with the semicolon is tried first, so that it disappears together with the call.
struct LayerKind {
    std::string_view prefix;
    std::string_view closer_semi;
    std::string_view closer;
    LayerDecoding decoding;
};

// The order is a priority: inline_decode_remaining_evals takes the first kind that still occurs,
// not the nearest one. The spellings are exact, without blanks and in lower case.
constexpr LayerKind LAYER_KINDS[] = {
    {"eval(gzinflate(str_rot13(base64_decode(", "))));", "))))", LayerDecoding::Rot13Inflate},
    {"eval(gzinflate(base64_decode(", ")));", ")))", LayerDecoding::Inflate},
    {"eval(gzuncompress(base64_decode(", ")));", ")))", LayerDecoding::Uncompress},
    {"eval(str_rot13(base64_decode(", ")));", ")))", LayerDecoding::Rot13},
    {"eval(base64_decode(", "));", "))", LayerDecoding::None},
};

std::optional<std::string> inflate_whole(std::string_view data, utils::inflate::Framing framing) {
    // Only a stream that reaches its proper end within the limit counts; a partial result would
    // put broken code in place of a working call.
    auto r = utils::inflate::inflate_bounded(data, framing, DECODED_LIMIT);
    if (r.status != utils::inflate::Status::Done || !r.stream_end) return std::nullopt;
    return std::move(r.data);
}

std::optional<std::string> decode_layer(std::string_view literal, LayerDecoding decoding) {
    // Bytes outside the base64 alphabet, such as line breaks within the literal, are removed
    // before decoding.
    std::string filtered;
    filtered.reserve(literal.size());
    for (char c : literal)
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '=') filtered += c;
    auto bytes = utils::base64::decode(filtered);
    if (!bytes) return std::nullopt;
    std::optional<std::string> out = std::move(*bytes);
    switch (decoding) {
        case LayerDecoding::Rot13Inflate:
            // PHP evaluates the nested calls from the inside out, so ROT13 has to come after
            // base64 and before inflating.
            utils::rot13_in_place(*out);
            out = inflate_whole(*out, utils::inflate::Framing::Raw);
            break;
        case LayerDecoding::Inflate: out = inflate_whole(*out, utils::inflate::Framing::Raw); break;
        case LayerDecoding::Uncompress: out = inflate_whole(*out, utils::inflate::Framing::Zlib); break;
        case LayerDecoding::Rot13: utils::rot13_in_place(*out); break;
        case LayerDecoding::None: break;
    }
    // An empty result counts as failure; otherwise the call would be erased with nothing in its
    // place.
    if (!out || out->empty() || out->size() > DECODED_LIMIT) return std::nullopt;
    return out;
}

// Whether positions of a text lie inside a quoted string, for positions
// asked in increasing order: the scan from the start is carried on, not
// repeated.
class QuoteState {
public:
    explicit QuoteState(std::string_view t) : t_(t) {}
    // `m` must not decrease from one call to the next, since the scan cannot go back. A backslash
    // inside a string skips the byte after it, so an escaped quote does not change the state.
    bool inside_at(std::size_t m) {
        for (; i_ < m; ++i_) {
            const char c = t_[i_];
            if ((sq_ || dq_) && c == '\\') ++i_;
            else if (c == '\'' && !dq_) sq_ = !sq_;
            else if (c == '"' && !sq_) dq_ = !dq_;
        }
        return sq_ || dq_;
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
    bool sq_ = false, dq_ = false;
};

// One layer decoded at m, or none.
std::optional<std::string> decode_layer_at(std::string_view t, std::size_t m, const LayerKind& kind) {
    // Returns the whole text with the call at `m` replaced, or nothing if any part does not fit.
    // The argument may be a literal, as in eval(base64_decode('ZWNobyAxOw==')); which becomes
    // "echo 1;", or a variable that was given a literal earlier.
    const std::size_t q = m + kind.prefix.size();
    if (q >= t.size()) return std::nullopt;
    if (is_quote(t[q])) {
        const std::size_t close = closing_quote(t, q);
        if (close == npos) return std::nullopt;
        std::size_t end;
        if (at(t, close + 1, kind.closer_semi)) end = close + 1 + kind.closer_semi.size();
        else if (at(t, close + 1, kind.closer)) end = close + 1 + kind.closer.size();
        else return std::nullopt;
        auto decoded = decode_layer(t.substr(q + 1, close - q - 1), kind.decoding);
        if (!decoded) return std::nullopt;
        return cat({t.substr(0, m), *decoded, t.substr(end)});
    }
    if (t[q] != '$') return std::nullopt;
    std::size_t name_end = q + 1;
    while (name_end < t.size() && is_word(t[name_end])) ++name_end;
    if (name_end == q + 1 || !at(t, name_end, kind.closer_semi)) return std::nullopt;
    const std::size_t end = name_end + kind.closer_semi.size();
    const std::string_view name = t.substr(q, name_end - q);

    std::size_t stmt = npos, open = npos, close = npos;
    // The spellings are tried in turn, and the first with a usable literal wins. For each, the
    // last assignment that ends at or before the call is taken, as the nearest one decides the
    // value; the length test above the search keeps its start from wrapping.
    for (std::string_view op : {" = ", "=", " =", "= "}) {
        const std::string spelling = cat({name, op});
        if (m < spelling.size()) continue;
        const std::size_t p = t.rfind(spelling, m - spelling.size());
        if (p == npos) continue;
        const std::size_t o = p + spelling.size();
        if (o >= t.size() || !is_quote(t[o])) continue;
        const std::size_t c = closing_quote(t, o);
        if (c == npos) continue;
        stmt = p, open = o, close = c;
        break;
    }
    if (stmt == npos) return std::nullopt;
    // The assignment goes as well, with its semicolon and line breaks, because its value now
    // stands decoded in the text.
    std::size_t stmt_end = close + 1;
    if (std::size_t k = skip_ws(t, stmt_end); k < t.size() && t[k] == ';') stmt_end = k + 1;
    while (stmt_end < t.size() && (t[stmt_end] == '\r' || t[stmt_end] == '\n')) ++stmt_end;
    // The literal runs into the call itself, so the eval is part of the string and must stay.
    if (stmt_end > m) return std::nullopt;
    auto decoded = decode_layer(t.substr(open + 1, close - open - 1), kind.decoding);
    if (!decoded) return std::nullopt;
    return cat({t.substr(0, stmt), t.substr(stmt_end, m - stmt_end), *decoded, t.substr(end)});
}

}  // namespace

// Decodes remaining evals of known shape without running anything. After every replacement the
// search restarts from the top, so a layer that unpacks to another eval is decoded in the next
// round. Calls inside quoted strings are data and are left alone.
std::string inline_decode_remaining_evals(std::string_view text) {
    std::string t(text);
    if (!contains(t, "eval")) return t;
    constexpr std::size_t KINDS = std::size(LAYER_KINDS);
    for (int replaced = 0; replaced < MAX_INLINE_REPLACEMENTS && t.size() >= 20;) {
        std::optional<std::string> next;
        // Made anew in every round, since it holds a view of `t` and its scan position belongs to
        // that text.
        QuoteState quotes(t);
        // Each kind's next occurrence at or after p; p only grows in a pass.
        std::size_t found[KINDS];
        for (std::size_t k = 0; k < KINDS; ++k) found[k] = t.find(LAYER_KINDS[k].prefix);
        for (std::size_t p = 0;;) {
            std::size_t k = 0;
            for (; k < KINDS; ++k) {
                // A search is repeated only when its hit lies behind `p`, so kinds that are far
                // ahead or absent are not searched again after every miss.
                if (found[k] != npos && found[k] < p) found[k] = t.find(LAYER_KINDS[k].prefix, p);
                if (found[k] != npos) break;
            }
            if (k == KINDS) return t;
            const std::size_t m = found[k];
            if (!quotes.inside_at(m) && (next = decode_layer_at(t, m, LAYER_KINDS[k]))) break;
            p = m + 1;
            // Fewer than 20 bytes are left, too short for another call.
            if (t.size() <= p + 19) return t;
        }
        t = std::move(*next);
        ++replaced;
    }
    return t;
}

// ---------------------------------------------------------------- post-processing

namespace {

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Phase 1 gate: the first 500 bytes are dense with "/*" and "##".
bool comment_cluttered(std::string_view t) {
    // Between 400 and 500 bytes are looked at, so the share of 1.5 percent decides: 6 pairs for
    // 400 bytes, 8 for 500.
    if (t.size() < 400) return false;
    const std::size_t n = std::min<std::size_t>(t.size(), 500);
    std::size_t pairs = 0;
    for (std::size_t p = 0; p + 1 < n; ++p)
        if ((t[p] == '/' && t[p + 1] == '*') || (t[p] == '#' && t[p + 1] == '#')) ++pairs;
    return pairs >= 3 && static_cast<double>(pairs) / static_cast<double>(n) >= 0.015;
}

// Chains of single-quoted literals in PHP code whose pieces are all shorter
// than 3 bytes become one literal.
std::string join_tiny_literals(std::string_view t) {
    // Turns 'a'.'b' . 'cd' into 'abcd'. Literals that touch without a dot are joined too. A single
    // piece of 3 bytes or more leaves the whole chain as written, so ordinary concatenation is not
    // changed.
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    bool php = t.starts_with("<?") || t.find('<') == npos;
    bool dq = false;
    // A literal from its opening quote: (piece end, position after it, closed).
    auto read_literal = [&](std::size_t a) {
        std::size_t k = a + 1;
        while (k < n && t[k] != '\'') k = t[k] == '\\' ? k + 2 : k + 1;
        if (k >= n) return std::tuple{n, n, false};
        return std::tuple{k, k + 1, true};
    };
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (dq) {
            if (c == '"') dq = false;
            if (c == '\\' && i + 1 < n) {
                out.append(t.substr(i, 2));
                i += 2;
            } else {
                out += c;
                ++i;
            }
        } else if (!php) {
            out += c;
            if (c == '<' && i + 1 < n && t[i + 1] == '?') php = true;
            ++i;
        } else if (c == '?' && i + 1 < n && t[i + 1] == '>') {
            out += "?>";
            i += 2;
            php = false;
        } else if (c == '"') {
            out += c;
            dq = true;
            ++i;
        } else if (c == '\'') {
            std::vector<std::string_view> pieces;
            auto [piece_end, b, closed] = read_literal(i);
            pieces.push_back(t.substr(i + 1, piece_end - i - 1));
            while (closed) {
                std::size_t j = skip_ws(t, b);
                if (j < n && t[j] == '.') j = skip_ws(t, j + 1);
                if (j >= n || t[j] != '\'') break;
                auto [e, after, ok] = read_literal(j);
                if (!ok) break;
                pieces.push_back(t.substr(j + 1, e - j - 1));
                b = after;
            }
            if (pieces.size() == 1) {
                out += '\'';
                out.append(pieces[0]);
                out += '\'';
            } else if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.size() < 3; })) {
                out += '\'';
                for (auto p : pieces) out.append(p);
                out += '\'';
            } else {
                out.append(t.substr(i, b - i));
            }
            i = b;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A second "<?php" well inside one stretch of PHP code is dropped.
std::string drop_repeated_open_tags(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    bool sq = false, dq = false, tag_seen = false, close_seen = false;
    std::size_t first_tag_end = 0;
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (sq || dq) {
            if (c == '\\' && i + 1 < n) {
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '\'' && sq) sq = false;
            else if (c == '"' && dq) dq = false;
            out += c;
            ++i;
            continue;
        }
        if (iat(t, i, "<?php")) {
            std::size_t next = i + 5;
            bool keep = true;
            if (!tag_seen) {
                tag_seen = true;
                first_tag_end = next;
            } else if (!close_seen) {
                // Measured from the end of the first tag. Under 10 bytes the second tag stays;
                // from 10 to 49 it stays only if a semicolon lies between; from 50 on it goes,
                // with the line break behind it. Once a "?>" has been seen outside strings, later
                // tags are legitimate and are kept.
                const std::size_t d = i - first_tag_end;
                keep = d < 10 || (d < 50 && t.substr(first_tag_end, d).find(';') != npos);
                if (!keep) {
                    if (next < n && t[next] == '\r') ++next;
                    if (next < n && t[next] == '\n') ++next;
                }
            }
            if (keep) out.append(t.substr(i, 5));
            i = next;
            continue;
        }
        if (c == '\'') sq = true;
        else if (c == '"') dq = true;
        else if (c == '?' && i + 1 < n && t[i + 1] == '>') close_seen = true;
        out += c;
        ++i;
    }
    return out;
}

// A cheap gate that may say yes too often, for instance for an escaped backslash followed by "x".
// The decoder then changes nothing, so the cost is one extra pass.
bool has_numeric_escape(std::string_view t) {
    for (std::size_t p = t.find('\\'); p != npos && p + 1 < t.size(); p = t.find('\\', p + 1))
        if (t[p + 1] == 'x' || t[p + 1] == 'X' || is_octal_digit(t[p + 1])) return true;
    return false;
}

// Written as raw bytes, 0x22 would end the string, 0x5C would begin a new escape, and the braces
// 0x7B and 0x7D could open or close an interpolation. Tab and line breaks also stay visible as
// escapes.
bool hex_escape_kept(unsigned v) {
    switch (v) {
        case 0x00: case 0x02: case 0x09: case 0x0A: case 0x0D: case 0x0F:
        case 0x22: case 0x5C: case 0x7B: case 0x7D: return true;
        default: return false;
    }
}

// Answers the opposite question to hex_escape_kept: true means decode. It is also stricter, as all
// control bytes below 0x20 and 0x7F stay escaped.
bool octal_escape_decoded(unsigned v) {
    if (v >= 0x80) return true;
    return v >= 0x20 && v != 0x22 && v != 0x5C && v != 0x7B && v != 0x7D && v != 0x7F;
}

// Hexadecimal and octal escapes in double-quoted strings written as bytes,
// except those that would change what the string means.
std::string decode_string_escapes(std::string_view t) {
    // Only double-quoted strings are changed, because PHP reads such escapes nowhere else.
    // "\x65\166al" becomes "eval": 0x65 is e, and octal 166 is 118, which is v. Comments are
    // copied whole so that an apostrophe in one does not open a string.
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    enum { Code, Single, Double } state = Code;
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (state == Code) {
            if (c == '#' || at(t, i, "//")) {
                std::size_t nl = t.find('\n', i);
                std::size_t end = nl == npos ? n : nl;
                out.append(t.substr(i, end - i));
                i = end;
                continue;
            }
            if (at(t, i, "/*")) {
                std::size_t close = t.find("*/", i + 2);
                std::size_t end = close == npos ? n : close + 2;
                out.append(t.substr(i, end - i));
                i = end;
                continue;
            }
            if (c == '\'') state = Single;
            else if (c == '"') state = Double;
            out += c;
            ++i;
        } else if (state == Single) {
            if (c == '\\' && i + 1 < n && (t[i + 1] == '\\' || t[i + 1] == '\'')) {
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '\'') state = Code;
            out += c;
            ++i;
        } else {
            if (c == '"') {
                state = Code;
                out += c;
                ++i;
                continue;
            }
            if (c != '\\') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 >= n) {
                out += c;
                ++i;
                continue;
            }
            const char e = t[i + 1];
            if (e == 'x' || e == 'X') {
                if (i + 2 < n && is_hex_digit(t[i + 2])) {
                    unsigned v = static_cast<unsigned>(utils::hex::digit_value(t[i + 2]));
                    std::size_t len = 3;
                    if (i + 3 < n && is_hex_digit(t[i + 3])) {
                        v = v * 16 + static_cast<unsigned>(utils::hex::digit_value(t[i + 3]));
                        len = 4;
                    }
                    if (!hex_escape_kept(v)) {
                        out += static_cast<char>(v);
                        i += len;
                        continue;
                    }
                }
            } else if (is_octal_digit(e)) {
                if (i + 2 < n) {
                    unsigned v = static_cast<unsigned>(e - '0');
                    // PHP takes up to three octal digits and keeps the low eight bits, so \400 is
                    // 0.
                    std::size_t k = i + 2;
                    while (k < n && k < i + 4 && is_octal_digit(t[k])) v = (v * 8 + static_cast<unsigned>(t[k++] - '0')) & 0xFF;
                    if (octal_escape_decoded(v)) {
                        out += static_cast<char>(v);
                        i = k;
                        continue;
                    }
                }
            } else {
                // Other escapes are copied as a pair, so that an escaped quote does not end the
                // string.
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
            // An escape that must stay: only the backslash is written, and its digits follow as
            // ordinary bytes in the next rounds.
            out += c;
            ++i;
        }
    }
    return out;
}

// chr(N) with a decimal literal becomes a quoted one-byte literal.
std::string replace_chr_calls(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    bool sq = false, dq = false;
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if ((sq || dq) && c == '\\' && i + 1 < n) {
            out.append(t.substr(i, 2));
            i += 2;
            continue;
        }
        // Single-quoted text is left alone, but double-quoted text is searched as well, since it
        // may hold code for a later eval. Six bytes is the shortest call, chr(0).
        if (!sq && n - i >= 6 && iat(t, i, "chr(")) {
            std::size_t j = i + 4;
            while (j < n && t[j] == ' ') ++j;
            if (j < n && is_digit(t[j])) {
                // The value wraps at 256 as in PHP: chr(321) gives 65, so 'A'.
                unsigned char v = 0;
                while (j < n && is_digit(t[j])) v = static_cast<unsigned char>(v * 10 + (t[j++] - '0'));
                while (j < n && t[j] == ' ') ++j;
                // A byte that would end or escape the surrounding string or the new literal keeps
                // its call.
                const bool refused = dq ? (v == '"' || v == '\\') : (v == '\'' || v == '\\');
                if (j < n && t[j] == ')' && !refused) {
                    out += '\'';
                    out += static_cast<char>(v);
                    out += '\'';
                    i = j + 1;
                    continue;
                }
            }
        }
        if (c == '\'' && !dq) sq = !sq;
        else if (c == '"' && !sq) dq = !dq;
        out += c;
        ++i;
    }
    return out;
}

// The PHP literal of a byte string: single-quoted unless it holds a single quote.
std::string php_literal(std::string_view bytes) {
    // Double quotes are chosen only if the bytes hold a single quote, so no single quote ever
    // needs escaping; backslashes are doubled in both forms.
    const bool dq = bytes.find('\'') != npos;
    std::string lit(1, dq ? '"' : '\'');
    for (char c : bytes) {
        if (c == '\\') lit += '\\';
        else if (dq && c == '"') lit += '\\';
        lit += c;
    }
    lit += dq ? '"' : '\'';
    return lit;
}

// hex2bin('...') of an even-length hexadecimal literal becomes the literal
// of its bytes. The search never looks back into a replacement, so the text
// is built in one pass.
std::string replace_hex2bin_literals(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    std::size_t copied = 0;
    // Position after the call and its literal, or none.
    auto literal_at = [&](std::size_t m) -> std::optional<std::pair<std::size_t, std::string>> {
        std::size_t j = skip_ws(t, m + 7);
        if (j >= n || t[j] != '(') return std::nullopt;
        j = skip_ws(t, j + 1);
        if (j + 1 >= n || !is_quote(t[j])) return std::nullopt;
        const std::size_t close = t.find(t[j], j + 1);
        if (close == npos || close + 1 >= n) return std::nullopt;
        const std::string_view hex = t.substr(j + 1, close - j - 1);
        const std::size_t k = skip_ws(t, close + 1);
        if (k >= n || t[k] != ')') return std::nullopt;
        // An odd length or a byte that is not hexadecimal leaves the call as written.
        // hex2bin('6869') becomes 'hi'.
        if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
        std::string bytes;
        bytes.reserve(hex.size() / 2);
        for (std::size_t h = 0; h < hex.size(); h += 2)
            bytes += static_cast<char>(utils::hex::digit_value(hex[h]) * 16 + utils::hex::digit_value(hex[h + 1]));
        return std::pair{k + 1, php_literal(bytes)};
    };
    // The shortest call, hex2bin(''), has 11 bytes, so the search ends when fewer remain.
    for (std::size_t p = 0; p + 10 < n;) {
        const std::size_t m = t.find("hex2bin", p);
        if (m == npos) break;
        if (auto hit = literal_at(m)) {
            if (out.empty()) out.reserve(n);
            out.append(t.substr(copied, m - copied));
            out.append(hit->second);
            copied = p = hit->first;
        } else {
            p = m + 1;
        }
    }
    // A hit sets `copied` to a position behind a call, so zero means that nothing was replaced.
    if (copied == 0) return std::string(t);
    out.append(t.substr(copied));
    return out;
}

// A raw byte-order mark inside a double-quoted string is written as escapes.
std::string escape_bom_in_strings(std::string_view t) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n + 16);
    enum { Code, Single, Double } state = Code;
    for (std::size_t i = 0; i < n;) {
        const char c = t[i];
        if (state == Code) {
            if (c == '\'') state = Single;
            else if (c == '"') state = Double;
        } else if (state == Single) {
            if (c == '\\' && i + 1 < n && (t[i + 1] == '\\' || t[i + 1] == '\'')) {
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '\'') state = Code;
        } else {
            if (c == '\\' && i + 1 < n) {
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
            if (at(t, i, BOM)) {
                out += "\\xEF\\xBB\\xBF";
                i += 3;
                continue;
            }
            if (c == '"') state = Code;
        }
        out += c;
        ++i;
    }
    return out;
}

bool is_name_byte(char c) { return is_word(c); }

// $f = create_function('', BODY); ... $f(); becomes eval(BODY); ...
std::string inline_create_function_calls(std::string_view t) {
    // "$f=create_function('',$c);$f();" becomes "eval($c);". The parameter list must be empty and
    // the call without arguments, as an eval has no parameters to receive. What lies between the
    // assignment and the call is kept, after the eval.
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    auto blanks = [&](std::size_t j) { return skip_ws(t, j); };
    for (std::size_t i = 0; i < n;) {
        if (t[i] != '$' || n - i - 1 < 2) {
            out += t[i++];
            continue;
        }
        auto try_at = [&]() -> std::optional<std::size_t> {
            std::size_t j = i + 1;
            while (j < n && is_name_byte(t[j])) ++j;
            if (j == i + 1) return std::nullopt;
            const std::string_view var = t.substr(i, j - i);
            j = blanks(j);
            if (j >= n || t[j] != '=') return std::nullopt;
            j = blanks(j + 1);
            if (!at(t, j, "create_function(")) return std::nullopt;
            j = blanks(j + 16);
            if (!at(t, j, "''") && !at(t, j, "\"\"")) return std::nullopt;
            j = blanks(j + 2);
            if (j >= n || t[j] != ',') return std::nullopt;
            const std::size_t body = blanks(j + 1);
            int depth = 1;
            std::size_t k = body;
            while (k < n) {
                if (is_quote(t[k])) {
                    k = skip_quoted(t, k);
                    continue;
                }
                if (t[k] == '(') ++depth;
                else if (t[k] == ')' && --depth == 0) break;
                ++k;
            }
            if (k >= n) return std::nullopt;
            // The call has to begin within 200 bytes of the end of this statement; otherwise the
            // assignment stays as it is.
            std::size_t stmt_end = k + 1;
            if (stmt_end < n && t[stmt_end] == ';') ++stmt_end;
            const std::string_view rest = t.substr(stmt_end);
            auto call = find_var_call_span(rest, std::min<std::size_t>(200, rest.size()), var);
            if (!call) return std::nullopt;
            std::size_t call_end = stmt_end + call->end;
            if (call_end < n && t[call_end] == ';') ++call_end;
            // Nothing is written before every check has passed, so a failed attempt leaves `out`
            // untouched and the caller copies the "$" as usual.
            out += "eval(";
            out.append(t.substr(body, k - body));
            out += ");";
            out.append(rest.substr(0, call->start));
            return call_end;
        };
        if (auto next = try_at()) {
            i = *next;
        } else {
            out += t[i++];
        }
    }
    return out;
}

std::string replace_all(std::string_view t, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(t.size());
    // `from` must not be empty, or the position would never advance. Replacements are not searched
    // again.
    std::size_t copied = 0;
    for (std::size_t p = t.find(from); p != npos; p = t.find(from, copied)) {
        out.append(t.substr(copied, p - copied));
        out.append(to);
        copied = p + from.size();
    }
    out.append(t.substr(copied));
    return out;
}

// An open tag left dangling at the very end is cut, with what is blank
// before it, when a close tag or nothing precedes it.
std::string cut_dangling_open_tag(std::string t) {
    // "a ?> <?php" becomes "a ?>", and a text that is nothing but an open tag becomes empty. After
    // other code, as in "echo 1; <?php", the tag stays.
    std::size_t e = trim_end(t).size();
    if (e == 0) return t;
    std::string_view head = std::string_view(t).substr(0, e);
    std::size_t tag;
    if (head.ends_with("<?php")) tag = 5;
    else if (head.ends_with("<?")) tag = 2;
    else return t;
    std::size_t b = e - tag;
    while (b > 0 && is_ws(t[b - 1])) --b;
    if (b == 0) return {};
    if (b >= 2 && t.compare(b - 2, 2, "?>") == 0) {
        t.resize(b);
        return t;
    }
    return t;
}

}  // namespace

// Each step runs only if a cheap search shows it has work. The order matters: comments go before
// literals are joined, escapes are decoded before the searches for chr, hex2bin and eval, whose
// names they may spell, and evals are unpacked near the end, when earlier steps may have exposed
// them.
std::string postprocess_deob_result(std::string_view code) {
    std::string t(code);
    if (comment_cluttered(t)) {
        t = strip_block_comments(t);
        // Comment removal has to come first, as a comment between two literals would break the
        // chain.
        if (contains(t, ".")) t = join_tiny_literals(t);
    }
    if (t.starts_with("<?")) t = drop_repeated_open_tags(t);
    if (has_numeric_escape(t)) t = decode_string_escapes(t);
    if (t.size() >= 6 && ifind(t, "chr(") != npos) t = replace_chr_calls(t);
    if (t.size() >= 11 && contains(t, "hex2bin")) t = replace_hex2bin_literals(t);
    // Must follow the escape decoding, which turns \xEF\xBB\xBF into raw bytes; this writes them
    // back as escapes so they stay visible.
    if (contains(t, "\xEF\xBB\xBF")) t = escape_bom_in_strings(t);
    if (t.size() >= 30 && contains(t, "create_function(")) t = inline_create_function_calls(t);
    if (t.size() >= 15 && (contains(t, "'/tmp/file.php'") || contains(t, "\"/tmp/file.php\""))) {
        // Only a literal that is exactly this path becomes the __FILE__ constant; a longer path
        // that contains it is not touched.
        t = replace_all(t, "'/tmp/file.php'", "__FILE__");
        t = replace_all(t, "\"/tmp/file.php\"", "__FILE__");
    }
    if (contains(t, "eval")) t = inline_decode_remaining_evals(t);
    return cut_dangling_open_tag(std::move(t));
}

// ---------------------------------------------------------------- the driver

namespace {

// Together with the first run this allows at most 15 passes, all within one deadline.
constexpr int MAX_RERUNS = 14;
constexpr std::size_t MIN_LENGTH_CEILING = 10'000;

// Whether position `pos` lies inside a brace block, counting braces outside
// quoted strings.
bool inside_brace_block(std::string_view t, std::size_t pos) {
    // Stray closing braces can make the sum negative, which counts as outside a block.
    long depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        const char c = t[i];
        if (quote) {
            if (c == '\\' && i + 1 < pos) ++i;
            else if (c == quote) quote = 0;
        } else if (is_quote(c)) {
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
    }
    return depth > 0;
}

// Whether the eval call only runs request input or a check: peeling it
// gains nothing.
bool evals_input_or_check(std::string_view code, Span span) {
    // Looks at the start of the argument. eval($_POST['x']) runs whatever a request sends, so a
    // run has nothing to unpack. A quoted argument whose text starts with "$", "@", "if",
    // "function" or "error_reporting" is already readable code.
    const std::string_view call = code.substr(span.start, span.end - span.start);
    const std::size_t paren = call.find('(');
    if (paren == npos) return false;
    const std::size_t arg = skip_ws(call, paren + 1);
    if (arg >= call.size()) return false;
    const std::string_view text = call.substr(arg);
    static constexpr std::string_view INPUT[] = {"$_POST", "$_GET",   "$_REQUEST", "$_SERVER",
                                                 "$_FILES", "$_COOKIE", "$_SESSION", "$_ENV"};
    for (auto name : INPUT)
        if (text.starts_with(name)) return true;
    // The length test makes sure that there is a byte after the quote to look at.
    if (!is_quote(text[0]) || text.size() < 2) return false;
    const std::string_view inner = text.substr(1);
    return inner[0] == '$' || inner[0] == '@' || inner.starts_with("if") || inner.starts_with("function") ||
           inner.starts_with("error_reporting");
}

bool mentions_request_input(std::string_view source) {
    for (std::string_view probe : {"$_POST[", "$_GET[", "$_COOKIE[", "$_REQUEST["})
        if (contains(source, probe)) return true;
    return false;
}

}  // namespace

// Runs the script once in a new VM, so nothing carries over between passes, and builds two
// candidates from the same capture: the bare wrapped payload and the rebuilt source. A run that
// stops with an error is merely logged, since what it captured up to then is still of use.
std::optional<std::string> run_vm_once_inner(std::string_view source, const VmLimits& limits,
                                             std::optional<Instant> deadline, bool simulate_input) {
    PhpVm vm;
    vm.limits = limits;
    vm.deadline = deadline;
    vm.simulate_input = simulate_input;
    if (auto r = vm.execute(source); !r)
        KLOG_DEBUG("kestrion::php_vm", "sandbox run stopped: {}", r.error());

    const std::string_view trimmed = trim_end(source);
    const bool closing_tag = trimmed.size() >= 2 && trimmed.ends_with("?>");
    std::optional<std::string> wrapped;
    if (auto best = vm.best_deobfuscation_result()) wrapped = wrap_raw_payload(*best, closing_tag);
    std::optional<std::string> rebuilt = vm.reconstruct_source(source);

    if (!rebuilt) return wrapped;
    if (!wrapped) return rebuilt;
    // A rebuilt text much longer than the payload suggests that packed code was left in it. With a
    // payload of 1000 bytes, anything from 1251 on is replaced by payload plus suffix, and up to
    // 1000 the rebuilt text stands. In between, the share of the eval call in the source decides.
    const std::size_t r = rebuilt->size(), p = wrapped->size();
    if (r > p + p / 4) return build_raw_with_suffix(*wrapped, source, vm);
    if (r > p) {
        if (auto span = find_eval_span(source)) {
            // At 96 percent or more the script was little else than the eval call, so there is
            // hardly any code of its own worth keeping around the payload.
            const std::size_t covered = (span->end - span->start) * 100 / std::max<std::size_t>(1, source.size());
            if (covered >= 96) return build_raw_with_suffix(*wrapped, source, vm);
        }
    }
    return rebuilt;
}

// Returns nothing if the first run gains nothing; from then on every failure keeps the last good
// text, which still goes through the final clean-up. All runs share one deadline. Simulated input
// is used for the first run only, and only if the script reads request data.
std::optional<std::string> deobfuscate_with_vm_extended(std::string_view source, const VmLimits& limits,
                                                        uint64_t time_budget_secs) {
    // Far beyond any budget, and safe from overflowing the clock.
    const auto budget = std::chrono::seconds(std::min<uint64_t>(time_budget_secs, uint64_t{1} << 31));
    const Instant deadline = std::chrono::steady_clock::now() + budget;

    auto first = run_vm_once_inner(source, limits, deadline, mentions_request_input(source));
    if (!first || first->empty() || *first == source) return std::nullopt;

    // A text that has grown beyond this is not run again but is still returned: a source of 3000
    // bytes gives 10000, one of 8000 gives 16000.
    const std::size_t ceiling = std::max(2 * source.size(), MIN_LENGTH_CEILING);
    std::string current = std::move(*first);
    for (int reruns = 0; reruns < MAX_RERUNS; ++reruns) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto span = find_eval_span(current);
        // An eval inside a block may depend on a condition or be a function's body, so it is left
        // as part of the script.
        if (!span || inside_brace_block(current, span->start) || evals_input_or_check(current, *span)) break;
        if (current.size() > ceiling) break;
        auto next = run_vm_once_inner(current, limits, deadline, false);
        // A result below a tenth of the current size is taken as a loss of content, not progress:
        // from 1000 bytes, 99 are refused and 100 accepted. An unchanged text means no further
        // pass can help.
        if (!next || next->empty() || next->size() * 10 < current.size() || *next == current) break;
        current = std::move(*next);
    }
    return postprocess_deob_result(current);
}

}  // namespace kestrion::php_vm
