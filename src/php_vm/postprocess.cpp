/*
 * Rewrites PHP source text so that code wrapped in decoders becomes readable, without running any
 * of it. postprocess_deob_result takes a copy of the text through a chain of rewriters, each
 * behind a cheap test for something it could act on, and each working on what the one before it
 * returned. The order matters, because several steps produce text that a later one takes up. Near
 * the end inline_decode_remaining_evals builds one LayerPass per round; a pass replaces a single
 * encoded eval by its decoded code, and the rounds repeat until none decodes, the round limit is
 * reached or the deadline passes.
 */
#include "php_vm/mod.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "php_vm/text_scan.hpp"
#include "utils/base64.hpp"
#include "utils/hex.hpp"
#include "utils/inflate.hpp"
#include "utils/rot13.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- remaining eval layers

namespace {

// Upper bound in bytes for one decoded layer, 10 * 1024 * 1024. It is handed to the inflater and
// checked again on the final result, so layers that are not compressed are bound by it as well.
constexpr std::size_t DECODED_LIMIT = 10'485'760;
// Each replacement peels one layer and may uncover another, so this bounds both the nesting depth
// and the number of separate evals handled in one call. Layers left after the twentieth stay in
// the text as they are.
constexpr int MAX_INLINE_REPLACEMENTS = 20;

// What has to be done to the bytes after the base64 step, which all the kinds share. The numeric
// values also go into the keys of LayerPass::failed_, which leave room for eight of them.
enum class LayerDecoding { Rot13Inflate, Inflate, Uncompress, Rot13, None };

// One way of nesting the decoders inside eval. The prefix ends right before the argument, and the
// closers hold one parenthesis for each call the prefix opened.
struct LayerKind {
    std::string_view prefix;
    std::string_view closer_semi;
    // Accepted for a quoted argument only. A variable argument needs the form with the semicolon.
    std::string_view closer;
    LayerDecoding decoding;
};

// Earlier rows win over later ones wherever they stand in the text. The shortest prefix, in the
// last row, has 19 bytes, and the length checks in LayerPass::run and
// inline_decode_remaining_evals depend on that number.
constexpr LayerKind LAYER_KINDS[] = {
    {"eval(gzinflate(str_rot13(base64_decode(", "))));", "))))", LayerDecoding::Rot13Inflate},
    {"eval(gzinflate(base64_decode(", ")));", ")))", LayerDecoding::Inflate},
    {"eval(gzuncompress(base64_decode(", ")));", ")))", LayerDecoding::Uncompress},
    {"eval(str_rot13(base64_decode(", ")));", ")))", LayerDecoding::Rot13},
    {"eval(base64_decode(", "));", "))", LayerDecoding::None},
};

// A stream that stops early or fails the size bound gives none rather than its first part, so that
// half a script never takes the place of the eval it came from.
std::optional<std::string> inflate_whole(std::string_view data, utils::inflate::Framing framing) {
    auto r = utils::inflate::inflate_bounded(data, framing, DECODED_LIMIT);
    if (r.status != utils::inflate::Status::Done || !r.stream_end) return std::nullopt;
    return std::move(r.data);
}

// Undoes the nested calls from the inside out: base64 first, then rot13 where the kind has it,
// then decompression. Gives none when a step fails, when the result is empty or when it is over
// the limit; the caller then leaves the eval alone.
std::optional<std::string> decode_layer(std::string_view literal, LayerDecoding decoding) {
    // PHP's base64_decode skips bytes outside its alphabet, so line breaks and other foreign bytes
    // inside the literal are dropped here before decoding.
    std::string filtered;
    filtered.reserve(literal.size());
    for (char c : literal)
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '=') filtered += c;
    auto bytes = utils::base64::decode(filtered);
    if (!bytes) return std::nullopt;
    std::optional<std::string> out = std::move(*bytes);
    switch (decoding) {
        case LayerDecoding::Rot13Inflate:
            utils::rot13_in_place(*out);
            out = inflate_whole(*out, utils::inflate::Framing::Raw);
            break;
        case LayerDecoding::Inflate: out = inflate_whole(*out, utils::inflate::Framing::Raw); break;
        case LayerDecoding::Uncompress: out = inflate_whole(*out, utils::inflate::Framing::Zlib); break;
        case LayerDecoding::Rot13: utils::rot13_in_place(*out); break;
        case LayerDecoding::None: break;
    }
    // The decompressing kinds may have set out to none in the switch, so that is tested before the
    // size is read.
    if (!out || out->empty() || out->size() > DECODED_LIMIT) return std::nullopt;
    return out;
}

// Whether positions of a text lie inside a quoted string, for positions
// asked in increasing order: the scan from the start is carried on, not
// repeated.
class QuoteState {
public:
    explicit QuoteState(std::string_view t) : t_(t) {}
    bool inside_at(std::size_t m) {
        for (; i_ < m; ++i_) {
            const char c = t_[i_];
            // The byte after a backslash is skipped without being looked at, so an escaped quote
            // does not end the string. This can leave i_ one past m, which does no harm as long as
            // the next position asked is larger.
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

// The spellings of an assignment to a variable, in the order they are tried.
constexpr std::string_view ASSIGN_SPELLINGS[] = {" = ", "=", " =", "= "};
using AssignStarts = std::array<std::size_t, std::size(ASSIGN_SPELLINGS)>;

// For positions asked in increasing order: where the last "$name" followed
// by each spelling ends at or before the position. One forward scan over the
// text serves every name, instead of a backward search from each position.
// Only names that some layer could take as its argument are kept.
class AssignmentIndex {
public:
    // Collects the variable names that stand right after "base64_decode(", the text on which all
    // the layer prefixes end. The keys are views into t, dollar sign included, so the text must
    // outlive the index.
    explicit AssignmentIndex(std::string_view t) : t_(t) {
        for (std::size_t p = t.find("base64_decode($"); p != npos; p = t.find("base64_decode($", p + 1)) {
            // The 14 bytes of "base64_decode(" are skipped, which puts name on the dollar sign.
            const std::size_t name = p + 14;
            const std::size_t end = word_end(name + 1);
            if (end > name + 1) wanted_.try_emplace(t.substr(name, end - name), none());
        }
        // With no name wanted, the forward scan is switched off altogether.
        next_ = wanted_.empty() ? npos : t.find('$');
    }

    // Start of the last occurrence of name + spelling k that ends at or
    // before m, for each k; npos where there is none.
    AssignStarts last_before(std::string_view name, std::size_t m) {
        // Brings the table up to m. Entries are overwritten as the scan moves on, so asking for a
        // smaller m afterwards could return an assignment that lies behind it.
        advance_to(m);
        auto it = wanted_.find(name);
        return it == wanted_.end() ? none() : it->second;
    }

private:
    // An assignment that starts before the asked position but whose spelling ends after it. It
    // must not count yet, and is written to its slot once a later position reaches its end. The
    // slot points into wanted_, which gets no new entries after the constructor.
    struct Pending {
        AssignStarts* slot;
        std::size_t k, start, end;
    };
    static AssignStarts none() {
        AssignStarts a;
        a.fill(npos);
        return a;
    }
    std::size_t word_end(std::size_t i) const {
        while (i < t_.size() && is_word(t_[i])) ++i;
        return i;
    }
    void advance_to(std::size_t m) {
        // An occurrence still pending lies before every one not yet seen.
        std::erase_if(pending_, [&](const Pending& p) {
            if (p.end > m) return false;
            (*p.slot)[p.k] = p.start;
            return true;
        });
        for (; next_ != npos && next_ < m; next_ = t_.find('$', next_ + 1)) {
            const std::size_t end = word_end(next_ + 1);
            if (end == next_ + 1) continue;
            auto it = wanted_.find(t_.substr(next_, end - next_));
            if (it == wanted_.end()) continue;
            // More than one spelling can match at the same place: "$a = 'x'" fits both " = " and "
            // =". Each is recorded in its own slot, and decode_at sorts them out by looking for a
            // quote right after the spelling.
            for (std::size_t k = 0; k < std::size(ASSIGN_SPELLINGS); ++k) {
                if (!at(t_, end, ASSIGN_SPELLINGS[k])) continue;
                const std::size_t after = end + ASSIGN_SPELLINGS[k].size();
                if (after <= m) it->second[k] = next_;
                else pending_.push_back({&it->second, k, next_, after});
            }
        }
    }

    std::string_view t_;
    std::unordered_map<std::string_view, AssignStarts, value::TextHash> wanted_;
    std::vector<Pending> pending_;
    // The first dollar sign not yet looked at, or npos when the text is used up or no name is
    // wanted.
    std::size_t next_ = npos;
};

// One pass over the text: the first layer that decodes, in the order of the
// kinds and then of the text. Each literal is scanned for its closing quote
// and decoded at most once.
class LayerPass {
public:
    // The pass and its two helpers keep views of t, so the string behind it must stay unchanged
    // until run has returned.
    LayerPass(std::string_view t, std::optional<Instant> deadline) : t_(t), quotes_(t), assigns_(t), deadline_(deadline) {}

    // The text with one layer decoded, or none.
    std::optional<std::string> run() {
        constexpr std::size_t KINDS = std::size(LAYER_KINDS);
        // Each kind's next occurrence at or after p; p only grows in a pass.
        std::size_t found[KINDS];
        for (std::size_t k = 0; k < KINDS; ++k) found[k] = t_.find(LAYER_KINDS[k].prefix);
        for (std::size_t p = 0;;) {
            std::size_t k = 0;
            for (; k < KINDS; ++k) {
                // Occurrences are looked up again only when they have fallen behind p. A kind that
                // was not found stays not found, since p never moves back.
                if (found[k] != npos && found[k] < p) found[k] = t_.find(LAYER_KINDS[k].prefix, p);
                if (found[k] != npos) break;
            }
            if (k == KINDS) return std::nullopt;
            // The next candidate starts at m + 1 or later, so m strictly grows. QuoteState and
            // AssignmentIndex both rely on this.
            const std::size_t m = found[k];
            // An eval inside a quoted string is data, not a call, and is left for the string it
            // belongs to.
            if (!quotes_.inside_at(m))
                if (auto next = decode_at(m, LAYER_KINDS[k])) return next;
            if (timed_out_) return std::nullopt;
            p = m + 1;
            // A match needs the 19 bytes of the shortest prefix and at least one byte of argument,
            // so nothing can start this close to the end.
            if (t_.size() <= p + 19) return std::nullopt;
        }
    }

private:
    // Closing quote of the literal opened at open, or npos. Several evals may name the same
    // variable, so the answer is remembered, a missing close included.
    std::size_t close_of(std::size_t open) {
        auto [it, added] = closes_.try_emplace(open, npos);
        if (added) it->second = closing_quote(t_, open);
        return it->second;
    }

    // Decodes the bytes between the two quotes. Failures are remembered for each literal and
    // decoding together, as one literal may fail under one kind and decode under another.
    // Successes need no memory, because the first one ends the pass.
    std::optional<std::string> decode(std::size_t open, std::size_t close, LayerDecoding decoding) {
        // The decoding takes the low three bits: a literal opened at 100 and tried as Rot13, value
        // 3, has the key 803.
        const std::size_t key = open * 8 + static_cast<std::size_t>(decoding);
        if (failed_.contains(key)) return std::nullopt;
        // Checked before each decoding, the costly step. A timeout is not stored as a failure; the
        // flag makes run give up instead of trying further candidates.
        if (deadline_ && std::chrono::steady_clock::now() > *deadline_) {
            timed_out_ = true;
            return std::nullopt;
        }
        auto out = decode_layer(t_.substr(open + 1, close - open - 1), decoding);
        if (!out) failed_.insert(key);
        return out;
    }

    // Tries the layer whose prefix starts at m and returns the whole new text, or none if the
    // shape does not fit or the decoding fails. The argument is either a quoted literal or a
    // variable assigned one earlier. With a variable, "$a='ZWNobyAxOw==';eval(base64_decode($a));"
    // becomes "echo 1;", the assignment going together with the eval.
    std::optional<std::string> decode_at(std::size_t m, const LayerKind& kind) {
        const std::string_view t = t_;
        const std::size_t q = m + kind.prefix.size();
        if (q >= t.size()) return std::nullopt;
        if (is_quote(t[q])) {
            const std::size_t close = close_of(q);
            if (close == npos) return std::nullopt;
            std::size_t end;
            // The form with the semicolon is tried first, so that the semicolon is consumed and
            // not left behind after the decoded code.
            if (at(t, close + 1, kind.closer_semi)) end = close + 1 + kind.closer_semi.size();
            else if (at(t, close + 1, kind.closer)) end = close + 1 + kind.closer.size();
            else return std::nullopt;
            auto decoded = decode(q, close, kind.decoding);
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
        const AssignStarts starts = assigns_.last_before(name, m);
        // The first spelling whose last occurrence is directly followed by a closed literal is
        // taken. In "$a = 'x'" the spelling " =" also matches, but a blank follows it, so it would
        // be passed over.
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t p = starts[k];
            if (p == npos) continue;
            const std::size_t o = p + name.size() + ASSIGN_SPELLINGS[k].size();
            if (o >= t.size() || !is_quote(t[o])) continue;
            const std::size_t c = close_of(o);
            if (c == npos) continue;
            stmt = p, open = o, close = c;
            break;
        }
        if (stmt == npos) return std::nullopt;
        // The assignment is removed with its semicolon and the line breaks after it, so no empty
        // line stays in its place.
        std::size_t stmt_end = close + 1;
        if (std::size_t k = skip_ws(t, stmt_end); k < t.size() && t[k] == ';') stmt_end = k + 1;
        while (stmt_end < t.size() && (t[stmt_end] == '\r' || t[stmt_end] == '\n')) ++stmt_end;
        // The assignment has to end before the eval starts; otherwise m - stmt_end would wrap
        // around in the splice below.
        if (stmt_end > m) return std::nullopt;
        auto decoded = decode(open, close, kind.decoding);
        if (!decoded) return std::nullopt;
        return cat({t.substr(0, stmt), t.substr(stmt_end, m - stmt_end), *decoded, t.substr(end)});
    }

    std::string_view t_;
    QuoteState quotes_;
    AssignmentIndex assigns_;
    std::optional<Instant> deadline_;
    bool timed_out_ = false;
    std::unordered_map<std::size_t, std::size_t> closes_;
    std::unordered_set<std::size_t> failed_;
};

}  // namespace

// Returns the text with up to MAX_INLINE_REPLACEMENTS layers decoded in place. When the deadline
// passes, the layers decoded so far are kept.
std::string inline_decode_remaining_evals(std::string_view text, std::optional<Instant> deadline) {
    std::string t(text);
    if (!contains(t, "eval")) return t;
    for (int replaced = 0; replaced < MAX_INLINE_REPLACEMENTS && t.size() >= 20; ++replaced) {
        // The pass holds views into t. It is gone at the end of this statement and its result owns
        // its bytes, so t may be overwritten afterwards. All positions shift with a replacement,
        // which is why each round starts a new pass.
        std::optional<std::string> next = LayerPass(t, deadline).run();
        if (!next) return t;
        t = std::move(*next);
    }
    return t;
}

// ---------------------------------------------------------------- post-processing

namespace {

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Phase 1 gate: the first 500 bytes are dense with "/*" and "##".
bool comment_cluttered(std::string_view t) {
    if (t.size() < 400) return false;
    const std::size_t n = std::min<std::size_t>(t.size(), 500);
    std::size_t pairs = 0;
    for (std::size_t p = 0; p + 1 < n; ++p)
        if ((t[p] == '/' && t[p + 1] == '*') || (t[p] == '#' && t[p + 1] == '#')) ++pairs;
    // With 500 bytes looked at, 8 pairs pass (0.016) and 7 do not (0.014). Pairs may overlap, so
    // "###" counts as two.
    return pairs >= 3 && static_cast<double>(pairs) / static_cast<double>(n) >= 0.015;
}

// Chains of single-quoted literals in PHP code whose pieces are all shorter
// than 3 bytes become one literal.
std::string join_tiny_literals(std::string_view t) {
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    // Text without any "<" cannot hold an open tag and is taken to be bare PHP code.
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
                // An unclosed piece ends the chain before it. b still points behind the last good
                // piece, so the main loop meets the unclosed one again by itself.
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
                // A chain with a longer piece is copied with its dots and blanks, and skipped as a
                // whole so that its tail is not tried as a chain of its own.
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
                const std::size_t d = i - first_tag_end;
                keep = d < 10 || (d < 50 && t.substr(first_tag_end, d).find(';') != npos);
                if (!keep) {
                    // The line break after a dropped tag goes with it, whether it is LF or CR LF.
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

// A coarse gate that does not look at quoting, so it may say yes to a text in which
// decode_string_escapes then changes nothing.
bool has_numeric_escape(std::string_view t) {
    for (std::size_t p = t.find('\\'); p != npos && p + 1 < t.size(); p = t.find('\\', p + 1))
        if (t[p + 1] == 'x' || t[p + 1] == 'X' || is_octal_digit(t[p + 1])) return true;
    return false;
}

// Hexadecimal values that stay written as escapes. A raw double quote would close the string, for
// one, and a raw backslash would start a new escape.
bool hex_escape_kept(unsigned v) {
    switch (v) {
        case 0x00: case 0x02: case 0x09: case 0x0A: case 0x0D: case 0x0F:
        case 0x22: case 0x5C: case 0x7B: case 0x7D: return true;
        default: return false;
    }
}

// The octal rule names what is decoded instead, and is stricter: control bytes and 0x7F stay
// escaped. So \101, value 65, becomes A, while \12, value 10, stays.
bool octal_escape_decoded(unsigned v) {
    if (v >= 0x80) return true;
    return v >= 0x20 && v != 0x22 && v != 0x5C && v != 0x7B && v != 0x7D && v != 0x7F;
}

// Hexadecimal and octal escapes in double-quoted strings written as bytes,
// except those that would change what the string means.
std::string decode_string_escapes(std::string_view t) {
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
                    // For a value that is kept, control falls through to the end of the branch,
                    // which copies just the backslash. The x and the digits then follow as
                    // ordinary bytes, so the escape comes out unchanged.
                    if (!hex_escape_kept(v)) {
                        out += static_cast<char>(v);
                        i += len;
                        continue;
                    }
                }
            } else if (is_octal_digit(e)) {
                if (i + 2 < n) {
                    unsigned v = static_cast<unsigned>(e - '0');
                    std::size_t k = i + 2;
                    while (k < n && k < i + 4 && is_octal_digit(t[k])) v = (v * 8 + static_cast<unsigned>(t[k++] - '0')) & 0xFF;
                    if (octal_escape_decoded(v)) {
                        out += static_cast<char>(v);
                        i = k;
                        continue;
                    }
                }
            } else {
                // Other escapes are copied as a pair. Otherwise the second backslash of "\\x41"
                // would be read as the start of a hexadecimal escape, and \" would close the
                // string.
                out.append(t.substr(i, 2));
                i += 2;
                continue;
            }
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
        if (!sq && n - i >= 6 && iat(t, i, "chr(")) {
            std::size_t j = i + 4;
            while (j < n && t[j] == ' ') ++j;
            if (j < n && is_digit(t[j])) {
                unsigned char v = 0;
                while (j < n && is_digit(t[j])) v = static_cast<unsigned char>(v * 10 + (t[j++] - '0'));
                while (j < n && t[j] == ' ') ++j;
                // A backslash or the active quote would need an escape in the output, so such a
                // call is left standing.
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
        if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
        std::string bytes;
        bytes.reserve(hex.size() / 2);
        for (std::size_t h = 0; h < hex.size(); h += 2)
            bytes += static_cast<char>(utils::hex::digit_value(hex[h]) * 16 + utils::hex::digit_value(hex[h + 1]));
        return std::pair{k + 1, php_literal(bytes)};
    };
    // The shortest complete call, hex2bin(''), has 11 bytes.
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
    // The end of a replaced call is never 0, so 0 means that nothing was replaced.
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
                // The three bytes become twelve characters with the same value to PHP. Outside
                // double-quoted strings the mark is copied as it is.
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
    const std::size_t n = t.size();
    std::string out;
    out.reserve(n);
    auto blanks = [&](std::size_t j) { return skip_ws(t, j); };
    // A body that never closes is scanned to the end, and so would be every
    // definition after it: past this many bytes of body scans no further
    // definition is inlined, which keeps the pass linear.
    std::size_t scan_left = 4 * n + 65536;
    for (std::size_t i = 0; i < n;) {
        if (t[i] != '$' || n - i - 1 < 2) {
            out += t[i++];
            continue;
        }
        // Returns the position after the call, or none. Nothing is written to out before all the
        // checks have passed, so after a failure the caller can go on by copying the dollar sign.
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
            // Finds the parenthesis that closes create_function. Quoted strings are stepped over
            // whole, so parentheses inside them do not count.
            int depth = 1;
            std::size_t k = body;
            while (k < n) {
                if (scan_left == 0) return std::nullopt;
                if (is_quote(t[k])) {
                    const std::size_t after = skip_quoted(t, k);
                    scan_left -= std::min(scan_left, after - k);
                    k = after;
                    continue;
                }
                --scan_left;
                if (t[k] == '(') ++depth;
                else if (t[k] == ')' && --depth == 0) break;
                ++k;
            }
            if (k >= n) return std::nullopt;
            std::size_t stmt_end = k + 1;
            if (stmt_end < n && t[stmt_end] == ';') ++stmt_end;
            const std::string_view rest = t.substr(stmt_end);
            auto call = find_var_call_span(rest, std::min<std::size_t>(200, rest.size()), var);
            if (!call) return std::nullopt;
            // The span is relative to rest, so stmt_end is added to get back to a position in t.
            std::size_t call_end = stmt_end + call->end;
            if (call_end < n && t[call_end] == ';') ++call_end;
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

// The search goes on behind each match in the source, so replaced text is not searched again. The
// string from must not be empty, or the search would stop advancing.
std::string replace_all(std::string_view t, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(t.size());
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

std::string postprocess_deob_result(std::string_view code, std::optional<Instant> deadline) {
    std::string t(code);
    if (comment_cluttered(t)) {
        t = strip_block_comments(t);
        if (contains(t, ".")) t = join_tiny_literals(t);
    }
    if (t.starts_with("<?")) t = drop_repeated_open_tags(t);
    if (has_numeric_escape(t)) t = decode_string_escapes(t);
    if (t.size() >= 6 && ifind(t, "chr(") != npos) t = replace_chr_calls(t);
    if (t.size() >= 11 && contains(t, "hex2bin")) t = replace_hex2bin_literals(t);
    // Must come after the escapes were decoded, since that step turns \xEF\xBB\xBF into the raw
    // bytes this one writes back.
    if (contains(t, "\xEF\xBB\xBF")) t = escape_bom_in_strings(t);
    if (t.size() >= 30 && contains(t, "create_function(")) t = inline_create_function_calls(t);
    if (t.size() >= 15 && (contains(t, "'/tmp/file.php'") || contains(t, "\"/tmp/file.php\""))) {
        // The quotes are replaced too, because PHP does not expand __FILE__ inside a string. A
        // longer string that merely contains the path does not match.
        t = replace_all(t, "'/tmp/file.php'", "__FILE__");
        t = replace_all(t, "\"/tmp/file.php\"", "__FILE__");
    }
    // Comes after the create_function step, which may have just written an "eval(base64_decode("
    // that can be decoded here.
    if (contains(t, "eval")) t = inline_decode_remaining_evals(t, deadline);
    // Runs last, because a decoded layer may itself end with an open tag.
    return cut_dangling_open_tag(std::move(t));
}

}  // namespace kestrion::php_vm
