// The PHP functions the evaluator carries out itself because they call PHP
// code or change the caller's variables: str_replace with arrays,
// preg_replace and preg_replace_callback, array_map, array_filter,
// extract, parse_str, array_walk and the sorting family.

#include <algorithm>
#include <array>

#include "pcre2_utils/mod.hpp"
#include "php_vm/builtins/args.hpp"
#include "php_vm/evaluator/impl.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "utils/bytes.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::evaluator {

using namespace ast;

namespace {

// A single value becomes a list of one, so callers loop over both shapes alike. Array keys are
// dropped; only the order counts.
std::vector<PhpString> string_list(const PhpValue& v) {
    std::vector<PhpString> out;
    if (const PhpArray* a = v.if_array()) {
        out.reserve(a->size());
        for (const auto& [k, item] : *a) out.push_back(item.to_php_string());
    } else {
        out.push_back(v.to_php_string());
    }
    return out;
}

void lower_in_place(std::string& s) {
    // Bytes outside A to Z stay as they are, those of UTF-8 characters included, so the length and
    // all offsets remain valid for the original text.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

// Results are cut to the run's string limit, so what lies past it is never
// built.
void append_capped(std::string& out, std::string_view piece, std::size_t cap) {
    // The size test comes first so that the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a 5-byte piece adds 2.
    if (out.size() < cap) out.append(piece.substr(0, cap - out.size()));
}

// One left-to-right pass replacing every occurrence of a non-empty `search`,
// the result cut at `cap` bytes; none when nothing matches. `work` grows by
// the bytes scanned and written.
std::optional<std::string> replace_pass(std::string_view text, std::string_view search, std::string_view repl,
                                        bool caseless, std::size_t cap, std::uint64_t& work) {
    std::string lowered_text, lowered_search;
    // The search runs on hay and needle while the output is cut from the untouched text. That
    // works because lowering keeps every offset, so the case of unmatched bytes survives.
    std::string_view hay = text, needle = search;
    if (caseless) {
        lowered_text.assign(text);
        lower_in_place(lowered_text);
        lowered_search.assign(search);
        lower_in_place(lowered_search);
        hay = lowered_text;
        needle = lowered_search;
        work += text.size();
    }
    work += text.size();
    std::size_t hit = utils::bytes::find(hay, needle);
    // Returning none spares the caller a copy, but the cap has not been applied to the text in
    // that case.
    if (hit == utils::bytes::npos) return std::nullopt;
    std::string out;
    out.reserve(std::min(text.size(), cap));
    std::size_t pos = 0;
    // The search resumes behind each match, so inserted text is not searched again within the
    // pass: replacing "aa" by "b" in "aaa" gives "ba". An empty needle would never advance, hence
    // the precondition.
    for (; hit != utils::bytes::npos && out.size() < cap; hit = utils::bytes::find(hay, needle, pos)) {
        append_capped(out, text.substr(pos, hit - pos), cap);
        append_capped(out, repl, cap);
        pos = hit + needle.size();
    }
    append_capped(out, text.substr(pos), cap);
    work += out.size();
    return out;
}

}  // namespace

// ---- str_replace and str_ireplace with arrays ----

VmResult<PhpValue> Evaluator::eval_str_replace_arrays(std::string_view lname, std::span<const PhpValue> args) {
    const std::vector<PhpString> search = string_list(args[0]);
    const std::vector<PhpString> repl = string_list(args[1]);
    const bool caseless = lname == "str_ireplace";
    // Results are bounded like every other string the script builds.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(vm.limits.max_string_size, SIZE_MAX));
    // Many search strings over a long subject cost far more than a step.
    builtins::WorkMeter meter;
    // Many search strings over a long text mostly find nothing: those whose
    // first two bytes never meet in the text are passed over unread.
    const bool index_pairs = search.size() >= 16;
    auto replace_all = [&](const PhpString& subject) -> VmResult<PhpValue> {
        std::string text(subject.bytes());
        std::optional<utils::bytes::PairIndex> pairs;
        // The search strings are applied in order, each to the result of the one before: a to b
        // followed by b to c turns "a" into "c".
        for (std::size_t i = 0; i < search.size(); ++i) {
            std::string_view s = search[i].bytes();
            if (s.empty() || text.size() < s.size()) continue;
            // The index is built from the text in its own case, so it cannot rule anything out for
            // a caseless search.
            if (index_pairs && !caseless) {
                // Built on first need, and dropped below once a replacement changes the text,
                // because it describes the old bytes.
                if (!pairs) pairs.emplace(text);
                if (!pairs->may_contain(s)) {
                    // A search string that is passed over still cuts the text to the limit, just
                    // as an unsuccessful search does further down.
                    if (text.size() > limit) text.resize(limit);
                    continue;
                }
            }
            std::string_view r = i < repl.size() ? repl[i].bytes() : std::string_view();
            std::uint64_t work = 0;
            if (std::optional<std::string> out = replace_pass(text, s, r, caseless, limit, work)) {
                text = std::move(*out);
                pairs.reset();
            } else if (text.size() > limit) {
                text.resize(limit);
            }
            // The meter gathers the bytes worked on and lets the deadline be read only now and
            // then, not after each small replacement.
            if (meter.due(work)) EV_TRYV(deadline_after_large_call());
        }
        return PhpValue(PhpString(std::move(text)));
    };
    if (const PhpArray* subject = args[2].if_array()) {
        // An array subject gives an array with the same keys in the same order, each element
        // converted to a string and replaced on its own.
        value::PhpMap m;
        m.reserve(subject->size());
        // Copies of one long subject share one result; every new result is
        // held to the run's memory at once.
        builtins::PerStorage<PhpValue> done;
        for (const auto& [k, v] : *subject) {
            if (const PhpValue* r = done.find(v)) {
                m.insert_or_assign(k, *r);
                continue;
            }
            PhpValue r = EV_TRY(replace_all(v.to_php_string()));
            EV_TRYV(detail::memory_allows(vm, 0));
            done.remember(v, r);
            m.insert_or_assign(k, std::move(r));
        }
        return PhpValue(PhpArray(std::move(m)));
    }
    return replace_all(args[2].to_php_string());
}

// ---- preg_replace and preg_replace_callback ----

std::optional<std::pair<std::string, std::string>> strip_php_regex(std::string_view pattern) {
    auto parts = builtins::split_php_regex(pattern);
    if (!parts) return std::nullopt;
    // Both the pattern and its modifiers are turned into valid UTF-8, with bytes that do not
    // decode replaced.
    return std::pair<std::string, std::string>(utils::utf8::to_string_lossy(parts->first),
                                               utils::utf8::to_string_lossy(parts->second));
}

// Makes one pass over the whole text for each reference, from $9 and \9 down to $0 and \0. A group
// that does not exist or took no part is replaced by nothing: with "ab" as group 1 and no group 2,
// "<$1\2>" becomes "<ab>".
std::string expand_backreferences(std::string_view replacement, std::span<const std::optional<std::string_view>> groups,
                                  std::size_t cap) {
    std::string text(replacement);
    // Required by replace_pass; the total is not used here.
    std::uint64_t work = 0;
    for (int n = 9; n >= 0; --n) {
        std::string_view group;
        if (static_cast<std::size_t>(n) < groups.size() && groups[static_cast<std::size_t>(n)])
            group = *groups[static_cast<std::size_t>(n)];
        for (char sigil : {'$', '\\'}) {
            // The two bytes have no terminator, so the view below is given its length explicitly.
            const char ref[2] = {sigil, static_cast<char>('0' + n)};
            if (std::optional<std::string> out = replace_pass(text, std::string_view(ref, 2), group, false, cap, work))
                text = std::move(*out);
        }
    }
    return text;
}

namespace {

// Handed to preg_replace_loop as an int and cast back there, because this type is local to the
// file.
enum class ReplaceMode { Plain, Callback };

// The group texts of one match in a valid UTF-8 subject: views of the
// subject's bytes, copied (lossily) only where a group cuts a character.
class MatchGroups {
public:
    MatchGroups(std::string_view subject, const pcre2_utils::Spans& spans) : subject_(subject) {
        views_.reserve(spans.size());
        for (const std::optional<pcre2_utils::Span>& s : spans) {
            // An unset, reversed or out-of-range span is stored as none instead of being left out,
            // so that group numbers stay aligned with positions.
            if (s && s->first <= s->second && s->second <= subject.size())
                views_.emplace_back(subject.substr(s->first, s->second - s->first));
            else
                views_.emplace_back(std::nullopt);
        }
        // $0 to $9, each read as its lossy text.
        for (std::size_t g = 0; g < views_.size() && g < refs_.size(); ++g) {
            // Points at the subject first; a group that cuts a character is then redirected to its
            // converted copy in copies_.
            refs_[g] = views_[g];
            if (views_[g] && !whole_characters(*views_[g])) refs_[g] = copies_[g] = utils::utf8::to_string_lossy(*views_[g]);
        }
    }
    // Copying is disabled because refs_ can point into this object's own copies_; a copied object
    // would keep views into the strings of the first one.
    MatchGroups(const MatchGroups&) = delete;
    MatchGroups& operator=(const MatchGroups&) = delete;

    std::size_t size() const { return views_.size(); }
    // The group's bytes in the subject; none when it took no part.
    const std::optional<std::string_view>& text(std::size_t g) const { return views_[g]; }
    // The group's lossy text as a new string; none when it took no part.
    std::optional<std::string> owned_text(std::size_t g) const {
        if (!views_[g]) return std::nullopt;
        if (whole_characters(*views_[g])) return std::string(*views_[g]);
        return utils::utf8::to_string_lossy(*views_[g]);
    }
    std::uint64_t total_bytes() const {
        // Nested groups are counted once each, as each of them is copied out separately.
        std::uint64_t n = 0;
        for (const auto& v : views_) n += v ? v->size() : 0;
        return n;
    }
    // The texts that the references $0 to $9 stand for.
    std::span<const std::optional<std::string_view>> references() const {
        // At most ten entries, and fewer when the pattern has fewer groups; expand_backreferences
        // treats the absent ones as empty.
        return std::span(refs_).first(std::min(views_.size(), refs_.size()));
    }

private:
    // A piece of valid UTF-8 is itself valid when it neither starts nor ends
    // inside a character.
    bool whole_characters(std::string_view piece) const {
        // UTF-8 continuation bytes have the form 10xxxxxx. An index at the end of the subject
        // counts as a character boundary.
        auto continuation = [&](std::size_t i) {
            return i < subject_.size() && (static_cast<unsigned char>(subject_[i]) & 0xC0) == 0x80;
        };
        // Pointer subtraction finds the offset, so the piece must be a view into subject_. For
        // "é", bytes C3 A9, a piece that starts at A9 or ends just before it is not whole.
        const std::size_t start = static_cast<std::size_t>(piece.data() - subject_.data());
        return !continuation(start) && !continuation(start + piece.size());
    }

    // Borrowed, as are the views made from it: the subject must outlive this object and stay
    // unmodified.
    std::string_view subject_;
    std::vector<std::optional<std::string_view>> views_;
    std::array<std::optional<std::string_view>, 10> refs_;
    std::array<std::string, 10> copies_;
};

}  // namespace

// Common loop of preg_replace and preg_replace_callback. Each round finds the next match from pos,
// copies the bytes before it, appends the replacement text and moves pos on. A pattern that cannot
// be split or compiled gives the subject back unchanged.
VmResult<PhpValue> Evaluator::preg_replace_loop(std::span<const PhpValue> args, int mode_int) {
    const ReplaceMode mode = static_cast<ReplaceMode>(mode_int);
    const PhpString pattern = args[0].to_php_string();
    const PhpValue callback = args[1];
    const std::string replacement = mode == ReplaceMode::Plain ? value_text(args[1]) : std::string();
    const std::string subject = value_text(args[2]);

    std::optional<std::pair<std::string, std::string>> parts = strip_php_regex(pattern.bytes());
    if (!parts) return PhpValue::from_bytes(subject);
    const std::string& mods = parts->second;
    auto has = [&](char c) { return mods.find(c) != std::string::npos; };
    // With the e modifier the expanded replacement is run as PHP code and its value inserted. In
    // callback mode the letter has no effect.
    const bool eval_mode = mode == ReplaceMode::Plain && has('e');
    auto code = vm.get_pcre(parts->first, has('i'), has('m'), has('s'));
    if (!code) return PhpValue::from_bytes(subject);
    // The limits bound the backtracking of a single match, and one context serves all matches of
    // this call.
    auto ctx = pcre2_utils::Pcre2MatchContext::try_new(pcre2_utils::Pcre2MatchContext::ADHOC_MATCH_LIMIT,
                                                       pcre2_utils::Pcre2MatchContext::ADHOC_DEPTH_LIMIT);
    if (!ctx) pcre2_utils::allocation_panic(ctx.error());

    const std::size_t cap = eval_mode ? PREG_REPLACE_EVAL_CAP : PREG_REPLACE_CAP;
    const std::uint64_t limit = vm.limits.max_string_size;
    std::string out;
    std::size_t pos = 0, made = 0;
    while (true) {
        // One match may cost up to the match limit: far more than a step.
        if (vm.deadline) EV_TRYV(deadline_check());
        auto m = code->captures_offsets_at(subject, pos, *ctx);
        // A matching error, such as a limit being reached, is treated like no further match: what
        // has been built stays and the remaining subject is copied behind it.
        if (!m || !*m) break;
        const MatchGroups groups(subject, **m);
        if (groups.size() == 0 || !groups.text(0)) break;
        // Matches beyond the cap are left as they stand in the subject.
        if (made >= cap) break;
        EV_TRYV(tick());
        // Valid because text(0) is a view of the subject itself and never one of the converted
        // copies.
        const std::size_t start = static_cast<std::size_t>(groups.text(0)->data() - subject.data());
        const std::size_t end = start + groups.text(0)->size();
        out.append(subject, pos, start - pos);

        if (mode == ReplaceMode::Callback) {
            // Every group is copied into the matches array: many long groups
            // must not take the run past its memory.
            EV_TRYV(detail::memory_allows(vm, groups.total_bytes() + groups.size() * builtins::ENTRY_BYTES));
            value::PhpMap matches;
            matches.reserve(groups.size());
            // Groups that took no part become empty strings, so the callback finds each group
            // under its own number.
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::optional<std::string> text = groups.owned_text(g);
                matches.insert_or_assign(PhpArrayKey(g), text ? PhpValue(PhpString(std::move(*text))) : PhpValue(PhpString::empty()));
            }
            PhpValue arg[1] = {PhpValue(PhpArray(std::move(matches)))};
            PhpValue r;
            if (const value::PhpClosure* c = callback.if_closure())
                r = EV_TRY(call_closure(*c->params(), *c->body(), c->captured(), arg));
            else
                r = EV_TRY(call_function_by_name(ascii_lower(name_text(callback)), arg));
            out += value_text(r);
        } else if (eval_mode) {
            // Only the first match can be recorded below. With a 10-byte replacement, its code
            // must be unchanged by the expansion or reach 40 bytes.
            std::string code = expand_backreferences(replacement, groups.references(), limit);
            // Code given whole, or brought in mostly by the match, is a payload
            // as eval's is; a formula run on each match is not.
            if (made == 0 && (code == replacement || code.size() >= 2 * replacement.size() + 20)) vm.push_eval_result(code);
            // The opening tag makes the parser read the text as PHP code and not as plain HTML.
            std::string src = "<?php " + code;
            PhpValue v;
            // When parsing yields no tree, v keeps its default and only the text of that value is
            // appended.
            if (std::optional<detail::ParsedCode> parsed = EV_TRY(detail::parse_code(src, vm))) {
                VmResult<void> ran;
                for (const Stmt& s : parsed->stmts) {
                    VmResult<StmtOutcome> o = exec_stmt(s);
                    if (!o) {
                        ran = std::unexpected(std::move(o.error()));
                        break;
                    }
                    // The value of the last statement run becomes the replacement text.
                    v = std::move(o->value);
                    // A return or other change of flow ends the code for this match, not the
                    // replacing as a whole.
                    if (!o->flow.is_normal()) break;
                }
                EV_TRYV(ran);
            }
            out += value_text(v);
        } else {
            out += expand_backreferences(replacement, groups.references(), limit);
        }
        ++made;
        // Results are bounded like every other string the script builds.
        if (out.size() > limit) {
            out.resize(static_cast<std::size_t>(limit));
            return PhpValue(PhpString(std::move(out)));
        }

        // An empty match would be found again at the same place forever, so the subject byte there
        // is copied and pos steps past it.
        if (start == end) {
            if (end >= subject.size()) {
                pos = end;
                break;
            }
            out.push_back(subject[start]);
            pos = start + 1;
        } else {
            pos = end;
        }
        if (pos >= subject.size()) break;
        if (mode == ReplaceMode::Plain) EV_TRYV(tick());
    }
    // pos never exceeds the subject's size, which append requires; at the very end it adds
    // nothing.
    out.append(subject, pos, std::string::npos);
    if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
    return PhpValue(PhpString(std::move(out)));
}

VmResult<PhpValue> Evaluator::eval_preg_replace(std::span<const PhpValue> args) {
    return preg_replace_loop(args, static_cast<int>(ReplaceMode::Plain));
}

VmResult<PhpValue> Evaluator::eval_preg_replace_callback(std::span<const PhpValue> args) {
    return preg_replace_loop(args, static_cast<int>(ReplaceMode::Callback));
}

// ---- array_map and array_filter ----

namespace {

// A callback value resolved once per builtin call.
struct Invocation {
    // Tells which fields are filled: closure for Closure, target and method for ArrayCallable,
    // name for ByName.
    enum class Kind { Closure, ArrayCallable, ByName } kind = Kind::ByName;
    std::optional<value::PhpClosure> closure;
    PhpValue target;
    std::string method;
    std::string name;
};

Invocation resolve_callback(const PhpValue& c) {
    Invocation inv;
    if (const value::PhpClosure* cl = c.if_closure()) {
        inv.kind = Invocation::Kind::Closure;
        inv.closure = *cl;
        return inv;
    }
    // An array needs both elements 0 and 1 to be an object or class with a method; otherwise it
    // falls through and is treated as a name.
    if (const PhpArray* a = c.if_array()) {
        const PhpValue* t = a->get(std::int64_t{0});
        const PhpValue* m = a->get(std::int64_t{1});
        if (t && m) {
            inv.kind = Invocation::Kind::ArrayCallable;
            inv.target = *t;
            inv.method = name_text(*m);
            return inv;
        }
    }
    // PHP function names ignore case, so the lookup goes by the lowered name.
    inv.name = ascii_lower(name_text(c));
    return inv;
}

}  // namespace

// A macro because the calls are Evaluator members and must be expanded inside one. It names inv
// several times, so pass a plain variable and not an expression with effects.
#define EV_INVOKE(inv, args)                                                                                   \
    ((inv).kind == Invocation::Kind::Closure                                                                    \
         ? call_closure(*(inv).closure->params(), *(inv).closure->body(), (inv).closure->captured(), (args))    \
     : (inv).kind == Invocation::Kind::ArrayCallable ? call_array_callback((inv).target, (inv).method, (args)) \
                                                     : call_function_by_name((inv).name, (args)))

// With one array the results keep its keys; with several, or none, they are numbered from 0. Each
// callback call costs a step, so long arrays count against the run.
VmResult<PhpValue> Evaluator::eval_array_map(std::span<const PhpValue> args) {
    const PhpValue& c = args[0];
    if (args.size() == 2) {
        // Without a callback a single argument is returned untouched, whether or not it is an
        // array.
        if (c.is_null()) return args[1];
        const PhpArray* a = args[1].if_array();
        if (!a) return PhpValue();
        // The loop runs over its own array value, so it does not depend on what the callbacks do
        // to the script's variables.
        const PhpArray keep = *a;
        Invocation inv = resolve_callback(c);
        value::PhpMap out;
        out.reserve(keep.size());
        for (const auto& [k, v] : keep) {
            EV_TRYV(tick());
            PhpValue arg[1] = {v};
            out.insert_or_assign(k, EV_TRY(EV_INVOKE(inv, arg)));
        }
        return PhpValue(PhpArray(std::move(out)));
    }
    std::vector<PhpArray> arrays;
    std::size_t rows = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // An argument that is not an array counts as empty and supplies null to every row.
        arrays.push_back(args[i].is_array() ? args[i].array_value() : PhpArray());
        rows = std::max(rows, arrays.back().size());
    }
    value::PhpMap out;
    if (rows == 0) return PhpValue(PhpArray());
    Invocation inv = resolve_callback(c);
    for (std::size_t i = 0; i < rows; ++i) {
        EV_TRYV(tick());
        std::vector<PhpValue> row;
        row.reserve(arrays.size());
        // Rows go by position, not by key, and short arrays are filled up with null: [1, 2] and
        // [3] lead to calls with (1, 3) and (2, null).
        for (const PhpArray& a : arrays)
            row.push_back(i < a.size() ? a.map().values_container()[i].second : PhpValue());
        PhpValue v;
        // A null callback zips the arrays: [1, 2] and [3, 4] give [[1, 3], [2, 4]].
        if (c.is_null()) {
            value::PhpMap r;
            for (std::size_t j = 0; j < row.size(); ++j) r.insert_or_assign(PhpArrayKey(j), std::move(row[j]));
            v = PhpValue(PhpArray(std::move(r)));
        } else {
            v = EV_TRY(EV_INVOKE(inv, row));
        }
        out.insert_or_assign(PhpArrayKey(i), std::move(v));
    }
    return PhpValue(PhpArray(std::move(out)));
}

VmResult<PhpValue> Evaluator::eval_array_filter(std::span<const PhpValue> args) {
    if (args.empty() || !args[0].is_array()) return PhpValue();
    const PhpArray keep = args[0].array_value();
    value::PhpMap out;
    // Without a callback the values that PHP counts as true stay. Keys are kept, so the result can
    // have gaps: [0, 5] becomes [1 => 5].
    if (args.size() == 1) {
        for (const auto& [k, v] : keep)
            if (v.to_bool()) out.insert_or_assign(k, v);
        return PhpValue(PhpArray(std::move(out)));
    }
    Invocation inv = resolve_callback(args[1]);
    for (const auto& [k, v] : keep) {
        EV_TRYV(tick());
        PhpValue arg[1] = {v};
        // The callback's answer only decides; the value stored is the original one.
        if (EV_TRY(EV_INVOKE(inv, arg)).to_bool()) out.insert_or_assign(k, v);
    }
    return PhpValue(PhpArray(std::move(out)));
}

// ---- extract and parse_str ----

PhpValue Evaluator::eval_extract(std::span<const PhpValue> args) {
    const PhpArray* a = args[0].if_array();
    if (!a) return PhpValue(0);
    // Keeps the array in a value of its own while set_var changes variables, possibly the very one
    // the array came from.
    const PhpArray keep = *a;
    std::int64_t count = 0;
    for (const auto& [k, v] : keep) {
        // Integer keys cannot name variables, so they are passed over and not counted.
        if (k.is_int()) continue;
        std::string name = std::string(k.string_value().bytes());
        if (name.empty()) continue;
        // The unsigned type makes the test for bytes from 0x80 work where char is signed. A name
        // must begin with a letter, an underscore or such a byte, so "1a" is passed over.
        auto c = static_cast<unsigned char>(name[0]);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80)) continue;
        set_var(name, v);
        ++count;
    }
    return PhpValue(count);
}

namespace {

struct QueryPair {
    std::string name;
    std::string value;
};

// Splits at "&" and "=" and decodes both halves; calls f(piece index, pair)
// for each piece, with no pair for an empty piece or an empty name.
template <class F>
auto for_each_query_piece(std::string_view text, F&& f) -> decltype(f(std::size_t{}, (const QueryPair*)nullptr)) {
    // Empty pieces are counted too: "a=1&&b=2" calls f with indexes 0, 1 and 2, and without a pair
    // for 1. Empty text still gives one call.
    std::size_t index = 0;
    for (std::size_t start = 0;; ++index) {
        std::size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Points at qp, which lives for one round only, so f must copy what it wants to keep.
        const QueryPair* pair = nullptr;
        QueryPair qp;
        if (!piece.empty()) {
            // Splitting comes before decoding, so an encoded & or = stays inside its half. Only
            // the first = separates: "a=b=c" gives the name "a" and the value "b=c". Without one,
            // the whole piece is the name.
            std::size_t eq = piece.find('=');
            qp.name = url_decode(piece.substr(0, eq));
            qp.value = eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
            if (!qp.name.empty()) pair = &qp;
        }
        auto r = f(index, pair);
        // f can end the loop early by returning an error, which is passed on as the result.
        if (!r) return r;
        if (amp == std::string_view::npos) return r;
        start = amp + 1;
    }
}

// One optional sign, then ASCII digits only, within the 64-bit range.
std::optional<std::int64_t> strict_int(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign without digits is no number, and neither is empty text.
    if (s.empty()) return std::nullopt;
    std::uint64_t mag = 0;
    // The loop lets magnitudes through up to 9223372036854775808, one more than this, because the
    // lowest negative number needs it. The check after the loop refuses that magnitude when there
    // is no minus sign.
    constexpr std::uint64_t max_mag = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before it is taken: a twentieth digit wrapped around.
        if (mag > (max_mag + 1 - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    if (!neg && mag > max_mag) return std::nullopt;
    // Negating while still unsigned avoids signed overflow for the lowest number.
    return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

PhpArrayKey query_key(std::string_view name) {
    // A name that reads as a 64-bit integer becomes an integer key, so "12" lands at 12; digits
    // beyond that range stay a string key.
    if (std::optional<std::int64_t> i = strict_int(name)) return PhpArrayKey(*i);
    return PhpArrayKey::from_bytes(name);
}

}  // namespace

VmResult<PhpValue> Evaluator::eval_parse_str_vars(const Expr& arg) {
    const std::string text = value_text(EV_TRY(eval_expr(arg)));
    EV_TRYV(for_each_query_piece(text, [&](std::size_t index, const QueryPair* p) -> VmResult<void> {
        // One step per 256 pieces. The index includes empty pieces, so text made of bare
        // ampersands is charged as well.
        if (index % 256 == 0) EV_TRYV(tick());
        // Names holding a bracket are passed over here; the form with a target variable deals with
        // the "[]" suffix.
        if (p && p->name.find('[') == std::string::npos) set_var(p->name, PhpValue::from_bytes(p->value));
        return {};
    }));
    return PhpValue();
}

VmResult<PhpValue> Evaluator::eval_parse_str_byref(const ExprList& args) {
    const std::string text = value_text(EV_TRY(eval_expr(args[0])));
    const auto* var = args[1].get_if<expr::Variable>();
    // The text has already been evaluated at this point, so its side effects happen even when the
    // second argument is not a plain variable.
    if (!var) return PhpValue();
    value::PhpMap m;
    (void)for_each_query_piece(text, [&](std::size_t, const QueryPair* p) -> VmResult<void> {
        if (!p) return {};
        const std::string& n = p->name;
        PhpValue v = PhpValue::from_bytes(p->value);
        if (n == "+" || n == "-") {
            m.insert_or_assign(PhpArrayKey::from_bytes(n), std::move(v));
        } else if (n.size() >= 2 && n.ends_with("[]")) {
            // "a[]=1&a[]=2" collects both values in one array under "a". If "a" held a plain value
            // before, the new array replaces it.
            PhpArrayKey key = query_key(std::string_view(n).substr(0, n.size() - 2));
            auto it = m.find(key);
            if (it != m.end() && it->second.is_array()) {
                value::PhpMap& inner = it.value().array_value().as_mut_map();
                // Inner arrays are filled only here, with keys 0, 1, 2 and so on, so their size is
                // the next free key.
                inner.insert_or_assign(PhpArrayKey(inner.size()), std::move(v));
            } else {
                value::PhpMap inner;
                inner.insert_or_assign(PhpArrayKey(0), std::move(v));
                m.insert_or_assign(std::move(key), PhpValue(PhpArray(std::move(inner))));
            }
        } else {
            m.insert_or_assign(query_key(n), std::move(v));
        }
        return {};
    });
    // The map was started empty, so the variable's earlier content is replaced and not merged.
    set_var(var->name, PhpValue(PhpArray(std::move(m))));
    return PhpValue();
}

// ---- array_walk ----

VmResult<PhpValue> Evaluator::array_walk_inline(const ParamList& params, const StmtList& body, const ValueMap* captured,
                                                bool is_closure, std::vector<PhpValue> call, const PhpValue& old_value) {
    // The count is taken back on this exit too, or later calls would find the depth too high.
    if (++call_depth > MAX_CALL_DEPTH) {
        --call_depth;
        return value::vm_fail(VmError::runtime_error("maximum call depth exceeded"));
    }
    call_args.push_back(call);
    Scope s;
    // Captured variables go in first, so a parameter of the same name overrides them.
    if (captured) s.vars = *captured;
    for (std::size_t i = 0; i < params.size(); ++i) {
        PhpValue v;
        if (i < call.size()) {
            v = call[i];
        } else if (!is_closure && params[i].default_) {
            // The new scope is not pushed yet, so a default is evaluated in the caller's scope. If
            // it fails, the parameter is null.
            VmResult<PhpValue> d = eval_expr(*params[i].default_);
            if (d) v = std::move(*d);
        }
        s.vars.insert_or_assign(params[i].name, std::move(v));
    }
    scopes.push_back(std::move(s));
    VmResult<StmtOutcome> r = exec_stmts(body);
    // Read before the scope is popped: this is how a change made to the first parameter gets back
    // to the array. A function without parameters leaves the element as it was.
    PhpValue result = params.empty() ? old_value : get_var(params[0].name);
    scopes.pop_back();
    call_args.pop_back();
    --call_depth;
    // Errors that is_catchable accepts are dropped, and the parameter's value at that moment is
    // used; others end the walk. The pops above have run in either case, so the stacks stay
    // balanced.
    if (!r && !detail::is_catchable(r.error())) return std::unexpected(std::move(r.error()));
    return result;
}

VmResult<PhpValue> Evaluator::eval_array_walk_byref(const ExprList& args) {
    PhpValue subject = EV_TRY(eval_expr(args[0]));
    if (!subject.is_array()) return PhpValue(true);
    PhpValue cb = EV_TRY(eval_expr(args[1]));
    std::optional<PhpValue> extra;
    if (args.size() >= 3) extra = EV_TRY(eval_expr(args[2]));
    // The walk goes over this value, so a callback that assigns to the array variable does not
    // change which elements are visited.
    const PhpArray entries = subject.array_value();

    enum class Kind { Inline, ByName, ArrayCallable } kind;
    std::shared_ptr<const UserFunction> user;
    std::optional<value::PhpClosure> closure;
    std::string name, method;
    PhpValue target;
    if (cb.is_null() || cb.is_string()) {
        name = ascii_lower(name_text(cb));
        // Functions defined by the script run inline, because only then can the changed first
        // parameter be read back. The shared pointer keeps the definition alive throughout the
        // walk.
        if (auto it = functions.find(std::string_view(name)); it != functions.end()) {
            user = it->second;
            kind = Kind::Inline;
        } else {
            kind = Kind::ByName;
        }
    } else if (const PhpArray* a = cb.if_array()) {
        const PhpValue* t = a->get(std::int64_t{0});
        const PhpValue* m = a->get(std::int64_t{1});
        // A callback that cannot be used leaves the array alone and still yields true.
        if (!t || !m) return PhpValue(true);
        target = *t;
        method = name_text(*m);
        kind = Kind::ArrayCallable;
    } else if (const value::PhpClosure* c = cb.if_closure()) {
        closure = *c;
        kind = Kind::Inline;
    } else {
        return PhpValue(true);
    }

    // New values are collected first and stored once all calls have succeeded, so an error that
    // ends the walk leaves the array as it was.
    std::vector<std::pair<PhpArrayKey, PhpValue>> results;
    results.reserve(entries.size());
    for (const auto& [k, v] : entries) {
        EV_TRYV(tick());
        std::vector<PhpValue> call{v, k.to_value()};
        // Stays the old value for callbacks that are not run inline, since their parameter cannot
        // be read back.
        PhpValue now = v;
        switch (kind) {
            case Kind::Inline:
                if (extra) call.push_back(*extra);
                if (closure)
                    now = EV_TRY(array_walk_inline(*closure->params(), *closure->body(), &closure->captured(), true,
                                                   std::move(call), v));
                else
                    now = EV_TRY(array_walk_inline(*user->params, *user->body, nullptr, false, std::move(call), v));
                break;
            case Kind::ByName:
                if (extra) call.push_back(*extra);
                EV_TRYV(call_function_by_name(name, call));
                break;
            case Kind::ArrayCallable: EV_TRYV(call_array_callback(target, method, call)); break;
        }
        results.emplace_back(k, std::move(now));
    }

    value::PhpMap m;
    m.reserve(results.size());
    for (auto& [k, v] : results) m.insert_or_assign(std::move(k), std::move(v));
    PhpValue walked(PhpArray(std::move(m)));

    // Store into the place the first argument names; its parts are evaluated
    // again, and an error there stores nothing.
    const Expr& place = args[0];
    // Handles plain variables, variable variables and one level of indexing; the result is not
    // stored for any other kind of place.
    if (const auto* var = place.get_if<expr::Variable>()) {
        set_var(var->name, std::move(walked));
    } else if (const auto* vv = place.get_if<expr::VariableVariable>()) {
        if (VmResult<PhpValue> n = eval_expr(*vv->name)) set_var(name_text(*n), std::move(walked));
    } else if (const auto* acc = place.get_if<expr::ArrayAccess>()) {
        if (const auto* base = acc->base->get_if<expr::Variable>()) {
            // An element of the globals array is the variable of that name, so it is set as a
            // variable.
            if (detail::is_globals_name(base->name)) {
                if (VmResult<PhpValue> i = eval_expr(*acc->index)) set_var(name_text(*i), std::move(walked));
            } else if (VmResult<PhpValue> i = eval_expr(*acc->index)) {
                // The element is changed in a fetched value, which is then stored back; if the
                // variable does not hold an array, nothing is written.
                PhpValue holder = get_var(base->name);
                if (PhpArray* arr = holder.if_array()) {
                    arr->as_mut_map().insert_or_assign(php_value_to_array_key(*i), std::move(walked));
                    set_var(base->name, std::move(holder));
                }
            }
        } else if (const auto* bvv = acc->base->get_if<expr::VariableVariable>()) {
            // Covers the globals array reached through a computed name; other computed bases are
            // left alone.
            if (VmResult<PhpValue> n = eval_expr(*bvv->name); n && detail::is_globals_name(name_text(*n)))
                if (VmResult<PhpValue> i = eval_expr(*acc->index)) set_var(name_text(*i), std::move(walked));
        }
    }
    return PhpValue(true);
}

// ---- sorting ----

namespace {

// Stable merge sort that stays safe when the order is not consistent
// (keys mixing integers and strings): every element is kept exactly once.
// `stop` is asked after every comparison; when it answers true the sort ends
// with false and `v` as it was.
template <class T, class Less, class Stop>
bool merge_sort(std::vector<T>& v, Less less, Stop stop) {
    if (v.size() < 2) return true;
    // Positions are sorted instead of elements, so v stays untouched until the order is final and
    // stopping midway has nothing to undo.
    std::vector<std::size_t> idx(v.size()), buf(v.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Runs of 1, 2, 4 and so on are merged pairwise; five elements take three passes.
    for (std::size_t width = 1; width < idx.size(); width *= 2) {
        for (std::size_t lo = 0; lo < idx.size(); lo += 2 * width) {
            // The last run may be short or have no partner: with five elements and width 2, the
            // run at 4 gets mid and hi of 5 and is copied over as it is.
            std::size_t mid = std::min(lo + width, idx.size()), hi = std::min(lo + 2 * width, idx.size());
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // The right element goes first only when it is strictly less, so equal elements
                // keep their order.
                buf[k++] = less(v[idx[j]], v[idx[i]]) ? idx[j++] : idx[i++];
                if (stop()) return false;
            }
            while (i < mid) buf[k++] = idx[i++];
            while (j < hi) buf[k++] = idx[j++];
        }
        idx.swap(buf);
    }
    std::vector<T> sorted;
    sorted.reserve(v.size());
    // Each position occurs exactly once in idx, so no element is moved from twice.
    for (std::size_t i : idx) sorted.push_back(std::move(v[i]));
    v.swap(sorted);
    return true;
}

// The byte-wise order of two string forms. Copies of one string share their
// storage and are equal without reading it; `work` grows by the bytes a
// comparison may read.
bool form_less(const PhpString& x, const PhpString& y, std::uint64_t& work) {
    if (x.storage() == y.storage()) return false;
    // The added 1 makes comparisons with empty strings count as well.
    work += std::min(x.size(), y.size()) + 1;
    return x.bytes() < y.bytes();
}

bool key_less(const PhpArrayKey& a, const PhpArrayKey& b, std::uint64_t& work) {
    if (a.is_int() && b.is_int()) return a.int_value() < b.int_value();
    if (a.is_string() && b.is_string()) return form_less(a.string_value(), b.string_value(), work);
    // A mixed pair is charged a flat amount and compared as text, with the integer in decimal.
    // This can produce a cycle: 9 < 10 as integers, but "10" < "1a" < "9" as text, which is why
    // the sort must tolerate an inconsistent order.
    work += 24;
    if (a.is_int()) return std::to_string(a.int_value()) < b.string_value().bytes();
    return a.string_value().bytes() < std::string_view(std::to_string(b.int_value()));
}

}  // namespace

// Sorting takes no step, however long the array, but a sort of many long
// strings takes seconds: it reads the deadline once a mebibyte of comparing.
template <class T, class Less>
VmResult<void> Evaluator::sort_until_deadline(std::vector<T>& list, Less less) {
    builtins::WorkMeter meter;
    std::uint64_t work = 0;
    bool passed = false;
    // Hands the work of the last comparison to the meter and resets it. The deadline is read only
    // when the meter is due, and passed remembers that it had expired.
    auto stop = [&] { return passed = meter.due(std::exchange(work, 0) + 1) && !deadline_after_large_call(); };
    // The sort's own result can be ignored, because passed already tells whether it was stopped.
    merge_sort(list, [&](const T& x, const T& y) { return less(x, y, work); }, stop);
    if (passed) return value::vm_fail(VmError::timeout());
    return {};
}

VmResult<PhpValue> Evaluator::eval_sort_byref(std::string_view lname, const ExprList& args) {
    const auto* var = args[0].get_if<expr::Variable>();
    if (!var) return PhpValue(true);
    // Keeps the array alive while a points into it.
    PhpValue cur = get_var(var->name);
    const PhpArray* a = cur.if_array();
    if (!a) return PhpValue(true);
    // String forms are computed once per element.
    using Entry = std::pair<PhpString, PhpValue>;
    std::vector<Entry> list;
    list.reserve(a->size());
    for (const auto& [k, v] : *a) list.emplace_back(v.to_php_string(), v);
    // The descending order swaps the arguments of the comparison instead of reversing the result,
    // so equal elements keep their original order in both directions. A timeout returns before the
    // variable is written.
    if (lname == "sort")
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return form_less(x.first, y.first, w); }));
    else if (lname == "rsort")
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return form_less(y.first, x.first, w); }));
    value::PhpMap m;
    m.reserve(list.size());
    // The old keys are discarded and the values numbered from 0 in their new order.
    for (std::size_t i = 0; i < list.size(); ++i) m.insert_or_assign(PhpArrayKey(i), std::move(list[i].second));
    set_var(var->name, PhpValue(PhpArray(std::move(m))));
    return PhpValue(true);
}

VmResult<PhpValue> Evaluator::eval_assoc_sort_byref(std::string_view lname, const ExprList& args) {
    const auto* var = args[0].get_if<expr::Variable>();
    if (!var) return PhpValue(true);
    PhpValue cur = get_var(var->name);
    const PhpArray* a = cur.if_array();
    if (!a) return PhpValue(true);
    // Each entry with its value's string form, computed once.
    struct Entry {
        PhpArrayKey key;
        PhpValue value;
        PhpString form;
    };
    std::vector<Entry> list;
    list.reserve(a->size());
    // Sorting by key never reads the string forms, so they are computed only when values are
    // compared.
    const bool by_value = lname == "asort" || lname == "arsort";
    for (const auto& [k, v] : *a) list.push_back({k, v, by_value ? v.to_php_string() : PhpString::empty()});
    // Names other than asort, arsort and ksort reach the last branch, which sorts by key in
    // descending order.
    if (lname == "asort")
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return form_less(x.form, y.form, w); }));
    else if (lname == "arsort")
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return form_less(y.form, x.form, w); }));
    else if (lname == "ksort")
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return key_less(x.key, y.key, w); }));
    else
        EV_TRYV(sort_until_deadline(list, [](const Entry& x, const Entry& y, std::uint64_t& w) { return key_less(y.key, x.key, w); }));
    value::PhpMap m;
    m.reserve(list.size());
    // The map keeps insertion order, so inserting the entries in sorted sequence is what fixes the
    // new order, with each value still under its own key.
    for (Entry& e : list) m.insert_or_assign(std::move(e.key), std::move(e.value));
    set_var(var->name, PhpValue(PhpArray(std::move(m))));
    return PhpValue(true);
}

VmResult<PhpValue> Evaluator::eval_usort(std::span<const PhpValue> args) {
    const PhpArray* a = args[0].if_array();
    if (!a) return PhpValue(false);
    std::vector<PhpValue> values;
    values.reserve(a->size());
    for (const auto& [k, v] : *a) values.push_back(v);
    const PhpValue cmp = args[1];
    const std::string name = cmp.is_closure() ? std::string() : ascii_lower(name_text(cmp));
    const std::size_t n = values.size();
    // Each pass carries the greatest remaining value to the end, so the next one stops a place
    // earlier. Four values take 3 + 2 + 1 = 6 callback calls, each costing a step.
    for (std::size_t p = 1; p < n; ++p)
        for (std::size_t j = 0; j + p < n; ++j) {
            EV_TRYV(tick());
            PhpValue pair[2] = {values[j], values[j + 1]};
            PhpValue r;
            if (const value::PhpClosure* c = cmp.if_closure())
                r = EV_TRY(call_closure(*c->params(), *c->body(), c->captured(), pair));
            else
                r = EV_TRY(call_function_by_name(name, pair));
            // Only a positive answer swaps, so values the callback calls equal stay in order.
            if (r.to_int() > 0) std::swap(values[j], values[j + 1]);
        }
    return PhpValue(true);
}

}  // namespace kestrion::php_vm::evaluator
