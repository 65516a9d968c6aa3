/*
 * Picks one text to report from the recorded eval results, create_function bodies and output, and
 * gives a raw payload its PHP tags. The eval results are filtered and compared by length first;
 * the chosen leaf is then weighed against the longest function body, and output is used only when
 * neither qualifies. The selection functions return views into the strings they read, so those
 * strings must stay alive and unchanged while a result is in use; only wrap_raw_payload builds a
 * new string.
 */
#include "php_vm/mod.hpp"

#include <algorithm>
#include <unordered_map>

#include "php_vm/text_scan.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- payload choice

namespace {

// A bare hand-over of code to eval or assert.
bool is_wrapper(std::string_view capture) {
    std::string_view t = trim_start(capture);
    return t.starts_with("eval(") || t.starts_with("assert(");
}

// Obfuscator filler: many "##" or "/*" pairs at the start.
bool is_comment_junk(std::string_view capture) {
    const std::size_t n = std::min<std::size_t>(capture.size(), 500);
    std::size_t pairs = 0;
    // Pairs overlap because p moves one byte at a time: "####" counts as three.
    for (std::size_t p = 0; p + 1 < n; ++p)
        if ((capture[p] == '#' && capture[p + 1] == '#') || (capture[p] == '/' && capture[p + 1] == '*')) ++pairs;
    // Five pairs suffice up to 250 scanned bytes; beyond that the density test governs, so a full
    // 500-byte scan needs ten.
    return pairs >= 5 && pairs * 50 >= n;
}

// Multiplier and floor by which a longer capture must exceed a leaf of
// `len` bytes to replace it.
std::pair<std::size_t, std::size_t> much_longer_rule(std::size_t len) {
    // Both bounds must be exceeded: a 30-byte leaf gives way only above 100 bytes (3 * 30 is just
    // 90), a 100-byte leaf only above 500.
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

std::optional<std::string_view> PhpVm::find_leaf_eval_result(const std::vector<std::string>& results) {
    if (results.empty()) return std::nullopt;
    std::unordered_map<std::string_view, std::size_t> occurrences;
    occurrences.reserve(results.size());
    for (const auto& r : results) ++occurrences[r];
    // Text recorded more than three times is passed over.
    auto rare = [&](const std::string& r) { return occurrences[r] <= 3; };

    std::optional<std::size_t> found;
    // Walks backwards, so the latest acceptable result wins.
    for (std::size_t i = results.size(); i-- > 0;) {
        const std::string& r = results[i];
        if (r.size() < 10 || !rare(r) || is_comment_junk(r) || is_wrapper(r)) continue;
        if (r.size() < 200 && trim_start(r).starts_with("unset(")) continue;
        found = i;
        break;
    }
    if (!found) {
        // Every result was filtered out, so the latest one of at least 10 bytes is taken
        // regardless of the filters.
        for (std::size_t i = results.size(); i-- > 0;)
            if (results[i].size() >= 10) return results[i];
        return std::nullopt;
    }

    std::string_view candidate = results[*found];
    std::size_t b = candidate.size();
    const std::string* longest = nullptr;
    for (const auto& r : results)
        if (!is_wrapper(r) && rare(r) && (!longest || r.size() >= longest->size())) longest = &r;
    if (auto [multiplier, floor] = much_longer_rule(b); longest && longest->size() > multiplier * b && longest->size() > floor) {
        candidate = *longest;
        // The next check must measure against the replacement, although it still looks at the
        // entry before the original leaf.
        b = candidate.size();
    }

    if (*found > 0) {
        const std::string& before = results[*found - 1];
        // An eval of a quoted literal is preferred when it is only slightly longer: for b = 100,
        // 101 to 119 bytes.
        if (is_literal_eval(before) && before.size() > b && before.size() < 6 * b / 5) return before;
    }
    return candidate;
}

std::optional<std::string_view> PhpVm::best_deobfuscation_result() const {
    auto leaf = find_leaf_eval_result(eval_results);
    const std::string* body = nullptr;
    for (const auto& b : create_function_bodies)
        if (!body || b.size() >= body->size()) body = &b;
    if (body) {
        const std::size_t k = body->size();
        if (leaf && k >= 20 && leaf->size() < 500) {
            // A 1001-byte body beats a 90-byte leaf (over 900) but not a 150-byte one.
            if (k > 10 * leaf->size() && k >= 1001) return *body;
            return leaf;
        }
        if (leaf) return leaf;
        if (k >= 20) return *body;
    } else if (leaf) {
        return leaf;
    }
    // Reached only without a leaf and with no body of 20 bytes or more.
    if (output.size() >= 21) return strip_output_eval_wrapper(output);
    return std::nullopt;
}

// Turns "{${eval(foo(1))}}" into "foo(1)"; input of any other shape comes back whole.
std::string_view strip_output_eval_wrapper(std::string_view out) {
    std::size_t i = skip_ws(out, 0);
    if (!at(out, i, "{${")) return out;
    i = skip_ws(out, i + 3);
    // The word-character test rejects longer names such as "evaluate".
    if (!at(out, i, "eval") || i + 4 >= out.size() || is_word(out[i + 4])) return out;
    i = skip_ws(out, i + 4);
    if (i >= out.size() || out[i] != '(') return out;
    const std::size_t inner = i + 1;
    // The closers, from the end backwards.
    std::size_t j = out.size();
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
    std::string_view p = payload;
    bool has_tag = p.starts_with("<?");
    // After a stray "?>" the open tag follows the kept leading whitespace.
    if (std::string_view t = trim_start(p); t.starts_with("?>") && trim_start(t.substr(2)).starts_with("<?")) {
        p = t.substr(2);
        has_tag = true;
    }
    // Without an open tag the text would be plain output to PHP, not code.
    std::string out = has_tag ? std::string(p) : cat({"<?php ", p});
    if (closing_tag && !ends_with_close_tag(out)) out += "?>";
    return out;
}

}  // namespace kestrion::php_vm
