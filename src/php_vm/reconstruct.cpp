/*
 * Rebuilds a readable PHP source by putting the decoded payload where the source had its eval
 * call. reconstruct_source takes the best result, may append a short leftover from another
 * capture, and hands the text to replace_eval_in. That function tries an eval span first, then a
 * top-level closing tag, then a later include or define, and at last wraps the payload alone. The
 * scanners around it share no state: they return offsets or views into the text they are given, so
 * that text has to outlive the views. They work on bytes, not on a PHP parse, so prefixes and size
 * limits decide what counts as code.
 */
#include "php_vm/mod.hpp"

#include <algorithm>

#include "php_vm/text_scan.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- source reconstruction

std::optional<Span> find_eval_span(std::string_view t) {
    // The span runs from the "e" of eval past the matching parenthesis and one directly following
    // semicolon: "eval(f(1));" at offset 0 gives {0, 11}. Quotes and comments in front of it are
    // stepped over, so an eval named inside a string is not taken.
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
            // A line comment without a line feed reaches the end of the text, so no eval can
            // follow it.
            if (nl == npos) return std::nullopt;
            i = nl + 1;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            std::size_t close = t.find("*/", i + 2);
            // The bytes on both sides must not be word characters, which rejects names such as
            // "medieval(" and "evaluate(".
            i = close == npos ? n : close + 2;
        } else if (iat(t, i, "eval") && (i == 0 || !is_word(t[i - 1])) && (i + 4 >= n || !is_word(t[i + 4]))) {
            // PHP allows blanks and block comments between the keyword and its parenthesis, so
            // both are passed before "(" is tested.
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
                        // The budget is unsigned; taking the smaller value stops it at 0 instead
                        // of wrapping to a huge number when a long string exceeds what is left.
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
            // Reached when no "(" follows or it never closes; the search moves on one byte and may
            // still find a later eval.
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// The view starts at the beginning of the text, not at the tag, so anything before "<?" is part of
// it. Spaces after "<?php" are included but a line break is not: "<?php  $a" gives "<?php  ", and
// "<?= 1" gives "<?". Without a tag the result is empty.
std::string_view extract_php_open_tag(std::string_view t) {
    std::size_t p = t.find("<?");
    if (p == npos) return {};
    if (!iat(t, p + 2, "php")) return t.substr(0, p + 2);
    std::size_t end = p + 5;
    while (end < t.size() && t[end] == ' ') ++end;
    return t.substr(0, end);
}

// Drops a "?>" that is followed by blanks on the same line and then "<?": "?> <?php echo 1;"
// becomes "<?php echo 1;". With no blank between the tags, or with a line break there, the payload
// comes back unchanged.
std::string strip_leading_close_open(std::string_view payload) {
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

// Gives the payload an open tag in one of three ways: a leading "?>" goes behind the source's tag,
// a leading "<?" is left alone, and bare code gets the tag, with a line feed if the tag does not
// end in whitespace. The final "?>" of the source is restored if the payload lacks one.
std::string wrap_payload(std::string_view payload, std::string_view source) {
    const bool closing = ends_with_close_tag(source);
    std::string_view tag = extract_php_open_tag(source);
    // The default also keeps tag non-empty, which tag.back() below needs.
    if (tag.empty()) tag = "<?php ";
    std::string out;
    if (trim_start(payload).starts_with("?>")) out = cat({tag, strip_leading_close_open(payload)});
    else if (payload.starts_with("<?")) out = std::string(payload);
    else out = cat({tag, is_ws(tag.back()) ? "" : "\n", payload});
    if (closing && !ends_with_close_tag(out)) out += "\r\n?>";
    return out;
}

// Acts only on a payload with its own "<?", the case in which wrap_payload adds no tag from the
// source.
std::string maybe_prepend_php_tag(std::string_view wrapped, std::string_view raw_payload, std::string_view source) {
    std::string_view prefix = extract_php_open_tag(source);
    if (!prefix.empty() && raw_payload.starts_with("<?")) return cat({prefix, wrapped});
    return std::string(wrapped);
}

std::optional<std::size_t> find_top_level_close_tag(std::string_view t) {
    const std::size_t n = t.size();
    // Starting behind the open tag is enough here; a text without one is scanned from its first
    // byte as if it were PHP.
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

// Decides whether text after the payload is worth keeping: at least 15 non-whitespace bytes must
// remain outside comments, after leading ")", "," and ";" and a final "?>" are taken off. "echo
// 'hi'; ?>" counts 4 + 4 + 1 = 9 and is refused. Text that starts with "}" is refused at once,
// whatever follows.
bool has_meaningful_suffix(std::string_view text) {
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
        // A "#" right after "$" is counted as part of a name, not as the start of a comment.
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
            // For an unclosed comment the scan resumes on the last byte, which can add at most one
            // to the count.
            k = close == npos ? n - 1 : close + 2;
        } else {
            if (!is_ws(c)) ++count;
            ++k;
        }
    }
    return count >= 15;
}

// Returns the statement holding a die or exit near the end of the text, from just after the
// previous ";" or "}" up to the end. "$a=1; die" yields " die" with its leading space, so a caller
// that does not want the space has to trim it.
std::optional<std::string_view> find_pre_close_statement(std::string_view t) {
    const std::size_t n = t.size();
    if (n < 4) return std::nullopt;
    // The keyword has to start within the last 30 bytes: a 50-byte text is searched from offset
    // 20. Writing the bound as i + 4 <= n avoids an unsigned n - 4.
    for (std::size_t i = n > 30 ? n - 30 : 0; i + 4 <= n; ++i) {
        if (!iat(t, i, "die") && !iat(t, i, "exit")) continue;
        if (i > 0 && is_word(t[i - 1])) continue;
        std::size_t start = t.find_last_of(";}", i == 0 ? 0 : i - 1);
        // With no earlier ";" or "}" the statement is the whole text.
        start = (i == 0 || start == npos) ? 0 : start + 1;
        return t.substr(start);
    }
    return std::nullopt;
}

namespace {

// Position after whitespace and comments from `i`.
std::size_t skip_ws_and_comments(std::string_view t, std::size_t i) {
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

// Finds the first statement after a ";" or "}" that begins with one of the listed calls and has at
// least 20 non-whitespace bytes from there to the end. The match is case-sensitive, and the offset
// returned lies behind any comments that precede the statement. A listed call at the very start of
// the text is not considered, since no ";" or "}" stands before it.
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
            // Moving one byte instead of jumping to j lets the main loop walk the skipped comments
            // itself.
            ++i;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// The words are matched without regard to case and anywhere in the text, even inside a longer
// name: "medieval" counts because it contains "eval". Entries must be lower case, as ifind
// compares against lowered bytes.
bool contains_obfuscation_pattern(std::string_view t) {
    static constexpr std::string_view WORDS[] = {"eval",        "base64_decode",   "gzinflate",    "str_rot13",
                                                 "gzuncompress", "strrev",          "chr(",         "urldecode",
                                                 "create_function", "preg_replace", "$ooo0",        "file(__file__)"};
    for (auto w : WORDS)
        if (ifind(t, w) != npos) return true;
    // These searches are case-sensitive, which is why both spellings of the hex escape are listed.
    return contains(t, "$_F=__FILE__") || contains(t, "\\x") || contains(t, "\\X");
}

// Returns the length of the leading ordinary statements, up to and including a semicolon, or 0 if
// they do not qualify. For "$a=1;$b=22222222;eval(" with min_statements 2, the eval is at 17, the
// prefix holds 17 visible bytes and two semicolons, and the result is 17.
std::size_t find_clean_prefix_boundary_inner(std::string_view t, std::size_t min_statements) {
    static constexpr std::string_view STARTS[] = {"base64_decode(", "gzinflate(",      "str_rot13(",     "gzuncompress(",
                                                  "create_function(", "preg_replace(", "assert(",        "eval("};
    // npos is the largest size_t, so a word that is not found never wins the minimum.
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
        // The distance includes the opening quote, so a literal with 60 or more bytes between its
        // quotes moves the point forward to its start.
        if (close - i > 60) {
            point = i;
            break;
        }
        i = close + 1;
    }
    // Without this return, point - 1 would wrap and the backward search would cover the whole
    // text.
    if (point == 0) return 0;
    std::size_t semi = t.rfind(';', point - 1);
    if (semi == npos) return 0;
    std::string_view prefix = t.substr(0, semi + 1);
    const std::size_t visible = count_non_ws(prefix);
    const auto statements = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ';'));
    // The limits accept 15 to 299 visible bytes. The pattern test is still needed although no
    // listed call precedes the point, since its word list is wider, with strrev and hex escapes
    // for example.
    if (visible >= 15 && visible <= 299 && statements >= min_statements && !contains_obfuscation_pattern(prefix))
        return prefix.size();
    return 0;
}

// Walks from start to the first "{" and on to its matching "}", then past whitespace and one ";".
// "function f(){} ;$a" gives {true, 16}, the offset of "$". The flag is false when a ";" or "?>"
// comes before the brace or the block does not close before end; the offset then tells where the
// scan stopped.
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
            // Cutting the text at end keeps an unclosed string from carrying the scan beyond the
            // limit.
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
    std::size_t fn = npos;
    if (iat(t, i, "function")) {
        fn = i;
    } else if (i < t.size() && t[i] == '$') {
        std::size_t j = i + 1;
        while (j < t.size() && is_word(t[j])) ++j;
        // The "=" has to touch the name, while whitespace after it is accepted: "$f= function"
        // matches and "$f =function" does not.
        if (j < t.size() && t[j] == '=') {
            j = skip_ws(t, j + 1);
            if (iat(t, j, "function")) fn = j;
        }
    }
    if (fn == npos) return std::nullopt;
    auto [closed, after] = skip_brace_block(t, t.size(), fn);
    // An unclosed body yields nothing, so callers stop there and keep the text.
    if (!closed) return std::nullopt;
    return after;
}

}  // namespace

// True when the text consists of nothing but comments, function definitions and, after the first
// definition, variable assignments. replace_eval_in uses this to drop everything between the open
// tag and the eval, so one unknown statement must be enough to answer false.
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
            // From here on "$name = ..." and "$name .= ..." are accepted; the same assignment
            // before the first function ends the check with false.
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
    // Empty or comment-only text has no function and is therefore not reported as a prefix to
    // drop.
    return function_seen;
}

// Removes leading leftovers in a fixed order: resetting assignments, then eval calls that end at
// __halt_compiler, then function definitions. " $a=0;$b='';echo 1;" becomes "echo 1;", while
// "$a=5;echo 1;" stays as it is because 5 is not a reset value.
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
        // pos advances only after a complete assignment, so a break above leaves it on the "$" of
        // the statement to keep.
        pos = j;
    }

    // Eval calls that only lead to __halt_compiler.
    {
        // This block looks ahead with its own cursor. pos moves only if each eval closes and
        // __halt_compiler comes next; otherwise the evals stay in the text.
        std::size_t j = pos;
        std::size_t calls = 0;
        bool broken = false;
        for (;;) {
            while (j < n && (is_blank_no_ff(text[j]) || text[j] == ';')) ++j;
            if (!at(text, j, "eval(")) break;
            int depth = 0;
            // j + 4 is the "(" itself, so the first step raises depth to 1.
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

    // If nothing but whitespace was passed, the original view is returned with that whitespace
    // intact.
    return pos == first ? text : text.substr(pos);
}

// Reduces the text behind an eval to the part worth keeping. It runs the clean-up first, then
// tests for a halt statement, a leftover ")", the end of a wrapper function and a lone "}". When
// none applies, the result of the clean-up is returned with its leading whitespace.
std::string_view strip_obfuscation_wrapper(std::string_view text) {
    std::string_view c = strip_obfuscation_cleanup(text);
    if (c.empty()) return c;
    std::string_view d = trim_start(c);
    if (d.empty()) return c;

    // The name has 15 bytes and "__halt_compiler();" has 18, so the complete statement passes this
    // test but one without its semicolon and with nothing after it does not.
    if (d.size() > 17 && d.starts_with("__halt_compiler")) {
        std::size_t k = 15;
        if (k < d.size() && d[k] == '(') {
            ++k;
            if (k < d.size() && d[k] == ')') ++k;
        }
        if (k < d.size() && d[k] == ';') ++k;
        k = skip_ws(d, k);
        if (k >= d.size()) return d.substr(d.size());
        static constexpr std::string_view CODE[] = {"$", "echo", "?>", "die", "exit", "return", "print", "if(", "<?"};
        // Text that looks like code or a tag after the halt keeps the whole tail, halt statement
        // included; other data is dropped.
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
            // Counts the bytes between the quotes, so a returned literal of up to 60 bytes is
            // accepted; a missing or unclosed literal gave npos and skips the block.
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
                    // "return 'x'; } ?>" is reduced to "?>". A remainder of another shape falls
                    // through to the tests below.
                    if (trim_end(rest) == "?>" || rest.starts_with("?>\n") || rest.starts_with("?>\r\n")) return rest;
                }
            }
        }
    }

    // The brace is dropped only if at most a "?>" follows: "}\n?>" becomes "\n?>". With code
    // behind it, the brace stays.
    if (d.starts_with("}")) {
        std::string_view after = d.substr(1);
        std::string_view t = trim(after);
        if (t.empty() || t == "?>") return after;
    }
    return c;
}

// Finds a "//" or "#" comment that directly follows the last semicolon outside quotes and returns
// it without its line end. A semicolon inside the comment counts as well, so "a(); // b; c" gives
// no result.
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

// Whitespace after the closing tag stays behind it: "a ?>\n" with "die;" becomes "a die;?>\n".
// Trimming the end does not shift offsets, so p is valid in text too. Without a closing tag the
// insertion is appended.
std::string insert_before_close_tag(std::string_view text, std::string_view insertion) {
    std::string_view t = trim_end(text);
    if (!t.ends_with("?>")) return cat({text, insertion});
    const std::size_t p = t.size() - 2;
    return cat({text.substr(0, p), insertion, text.substr(p)});
}

std::optional<std::size_t> find_var_call(std::string_view text, std::size_t end, std::string_view name) {
    if (auto s = find_var_call_span(text, end, name)) return s->start;
    return std::nullopt;
}

// Removes block comments everywhere and, while inside PHP, also "//" and "#" comments. Their line
// feeds are kept so that neighbouring lines do not join.
std::string strip_block_comments(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    // Text with no "<" at all is taken for bare PHP code. A leading "?>" also starts in PHP mode,
    // so that the first step sees it and switches to plain text.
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
            i = nl == npos ? n : nl;
        } else if (c == '#') {
            // std::min turns npos into the end of the text when no line feed follows.
            const std::size_t nl = std::min(t.find('\n', i), n);
            const std::size_t close = t.substr(i, nl - i).find("?>");
            // A "?>" ends a "#" comment, so the scan stops on it and the next pass leaves PHP
            // mode.
            i = close == npos ? nl : i + close;
        } else if (is_quote(c)) {
            // Literals are copied whole, which keeps the "//" of a URL from being cut as a
            // comment.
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
    std::string_view kt = trim_end(kept);
    // The call "file(__file__)" has 14 bytes, so a shorter text cannot contain it.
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

// Builds the new source from kept leading text, payload and kept tail. A payload that begins with
// "?>" takes its own branch, since it leaves PHP mode before its content starts.
std::string replace_eval_in(std::string_view source, std::string_view payload) {
    if (auto span = find_eval_span(source)) {
        const std::size_t s = span->start;
        const std::string_view tail = strip_obfuscation_wrapper(source.substr(span->end));
        const std::string_view open = extract_php_open_tag(source);
        const std::size_t o = open.size();

        // Such a payload stands alone, without text from the source: "?>AB?><?" gives "AB?>".
        if (std::string_view tp = trim(payload); tp.size() >= 4 && tp.ends_with("?><?")) {
            if (tp.starts_with("?>")) tp.remove_prefix(2);
            tp.remove_suffix(std::min<std::size_t>(2, tp.size()));
            return std::string(trim(tp));
        }

        if (trim_start(payload).starts_with("?>")) {
            // The tag ends behind the start of the eval here. This must return before s - o is
            // computed, as the unsigned difference would wrap.
            if (o > s) return cat({open, strip_leading_close_open(payload), tail});
            const std::string_view between = source.substr(o, s - o);
            const std::size_t visible = count_non_ws(between);
            // One to 99 visible bytes without a known pattern are kept whole apart from comments;
            // longer text has to pass the boundary check below, with at least two statements.
            if (visible >= 1 && visible <= 99 && !contains_obfuscation_pattern(between))
                return cat({strip_block_comments(source.substr(0, s)), after_leading_close(payload), tail});
            if (std::size_t b = find_clean_prefix_boundary_inner(between, 2); b > 0)
                return cat({strip_block_comments(source.substr(0, o + b)), payload, tail});
            return cat({o > 0 ? open : std::string_view("<?php "), strip_leading_close_open(payload), tail});
        }

        // The same wrap-around guard for payloads without a leading "?>"; the payload is returned
        // alone.
        if (s < o) return std::string(payload);
        std::string_view kept = source.substr(0, s);
        bool prefix_only = false;
        // Both tests are needed: helper functions with no known pattern in them may be ordinary
        // code and stay in kept.
        if (const std::string_view between = source.substr(o, s - o);
            contains_obfuscation_pattern(between) && is_obfuscation_only_prefix(between)) {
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
        // No room is left between the tags, as in "<?php ?>", where both values are 6. Returning
        // here also keeps *c - open.size() from wrapping.
        if (open.size() >= *c) return wrap_payload(payload, source);
        const std::string body = strip_block_comments(source.substr(open.size(), *c - open.size()));
        const std::string_view suffix = source.substr(*c);
        const std::string wrapped = wrap_payload(payload, source);
        if (has_meaningful_suffix(suffix)) {
            std::string text;
            // b counts bytes in the comment-stripped body, so the prefix is cut from body and not
            // from source. The open tag of wrapped is skipped because open is already in front.
            if (std::size_t b = find_clean_prefix_boundary_inner(body, 1); b > 0)
                text = cat({open, std::string_view(body).substr(0, b),
                            std::string_view(wrapped).substr(extract_php_open_tag(wrapped).size())});
            else
                text = wrapped;
            // suffix begins with its own "?>", so the one at the end of text is cut first.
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
    // The test is exact at a quarter: in 100 bytes, 25 binary ones give 100 > 100, which is false,
    // and 26 make it true. Empty input is not binary. The unsigned loop variable makes the
    // comparison with 0x80 work where char is signed.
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

// Returns nothing when there is no best result. With two or more captures, the first one that
// leaves a short text after its eval, or a trailing comment, has that text appended to the
// payload; otherwise the payload is used alone.
std::optional<std::string> PhpVm::reconstruct_source(std::string_view source) const {
    auto chosen = best_deobfuscation_result();
    if (!chosen) return std::nullopt;
    std::string_view s = *chosen;
    const bool source_has_eval = find_eval_span(source).has_value();
    if (!source_has_eval) s = drop_dangling_brace(s);

    std::optional<std::string> result;
    if (eval_results.size() >= 2) {
        for (const auto& capture : eval_results) {
            // Both s and *chosen are compared because s may have been shortened above and then no
            // longer equals its own capture.
            if (capture == s || capture == *chosen || capture.size() < 20 || mostly_binary(capture)) continue;
            std::string_view candidate;
            if (auto span = find_eval_span(capture)) {
                candidate = strip_obfuscation_cleanup(std::string_view(capture).substr(span->end));
                if (candidate.empty()) continue;
            } else if (auto comment = find_trailing_comment(capture)) {
                candidate = *comment;
            } else {
                // A capture with neither an eval nor a trailing comment ends the search, so later
                // captures are not looked at.
                break;
            }
            std::string_view t = trim(candidate);
            // Bare tags, text of 200 bytes or more and text that holds another eval are not
            // appended; the next capture is tried.
            if (t.empty() || t == "<?" || t == "?>" || t == "<?php" || t.size() >= 200 || find_eval_span(t)) continue;
            result = replace_eval_in(source, cat({s, candidate}));
            break;
        }
    }
    if (!result) result = replace_eval_in(source, s);

    if (eval_results.size() >= 2 && s.size() >= 100) {
        std::size_t longest = 0;
        for (const auto& c : eval_results) longest = std::max(longest, c.size());
        // A payload and a source suffix can each bring a "?>". The last one is removed, along with
        // whitespace after it, if the payload has at least 100 bytes and is no shorter than the
        // longest capture.
        if (std::string_view r = trim_end(*result); s.size() >= longest && r.ends_with("?>?>"))
            result->resize(r.size() - 2);
    }
    return result;
}

}  // namespace kestrion::php_vm
