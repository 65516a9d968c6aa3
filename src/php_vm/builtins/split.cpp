/*
 * Cuts, joins, pads and maps byte strings for PHP's string functions. Handlers read their
 * arguments, work on plain bytes and wrap the outcome as a string or list; CASES ties the PHP
 * names to them. Where a small input could yield a huge result, the size is worked out before
 * allocating or checked while building, and a result over the run's limits becomes an empty
 * string, the unchanged subject or false, depending on the function. Delimiter cutting goes
 * through for_each_piece, and sets of bytes become 256-entry tables, so one lookup per byte is
 * enough.
 */
#include "php_vm/builtins/split.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/bytes.hpp"

namespace kestrion::php_vm::builtins {

namespace {

// The length is given because the set contains a zero byte, at which a view made from the bare
// literal would end.
constexpr std::string_view DEFAULT_TRIM_SET{" \t\n\r\0\x0B", 6};
constexpr std::string_view DEFAULT_WORD_DELIMITERS = " \t\r\n\x0B";

uint64_t max_string_size() { return VM_BUILTIN_LIMITS.max_string_size; }
// Arrays cut from a string are held to the run's array size: a 10 MiB string
// in one-byte pieces would otherwise cost a gigabyte. Past it the answer is
// false, so that no safe twin rebuilds the pieces as one text either.
uint64_t max_array_size() { return VM_BUILTIN_LIMITS.max_array_size; }

// Hands each piece of `text` around the non-empty delimiter to `fn`, left to
// right; `fn` returns false to stop.
template <class Fn>
void for_each_piece(std::string_view text, std::string_view delimiter, Fn fn) {
    std::size_t start = 0;
    for (std::size_t p = utils::bytes::find(text, delimiter); p != utils::bytes::npos;
         p = utils::bytes::find(text, delimiter, start)) {
        // Stopping here also skips the final piece after the loop.
        if (!fn(text.substr(start, p - start))) return;
        // The delimiter must not be empty: a match of length zero would leave `start` in place and
        // the loop would not end.
        start = p + delimiter.size();
    }
    // The text after the last delimiter is handed over even when empty, so "a,b," has three pieces
    // and an empty text has one.
    fn(text.substr(start));
}

std::array<bool, 256> byte_set(std::string_view bytes) {
    std::array<bool, 256> set{};
    // Read as unsigned char, since bytes from 128 up could be negative as char and index outside
    // the table.
    for (unsigned char c : bytes) set[c] = true;
    return set;
}

// A count compared with a length: negative counts as larger than any string.
uint64_t as_unsigned(int64_t v) { return static_cast<uint64_t>(v); }

// `pad` repeated and cut to exactly m bytes.
void append_pad(std::string& out, std::string_view pad, std::size_t m) {
    // Needs a non-empty pad, or m would never shrink; builtin_str_pad returns before calling with
    // an empty one. For "ab" and m = 5 it appends ab, ab and then a.
    for (; m >= pad.size(); m -= pad.size()) out.append(pad);
    out.append(pad.substr(0, m));
}

// Puts the end text after each chunk, the last and possibly shorter one included: "abcdefg" in
// threes gives abc, def and g, each followed by the end text.
Answer chunk_split(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    int64_t chunk_arg = int_arg_or(a, 1, 76);
    if (chunk_arg == 0) return PhpValue(false);
    PhpString end = has_arg(a, 2) ? str_arg(a, 2) : PhpString::from_latin1("\r\n");
    // A negative size turns into a huge one, so the whole string is a single chunk.
    const uint64_t chunk = as_unsigned(chunk_arg);
    std::string_view in = s.bytes();
    // Rounds up with a remainder test, because adding chunk - 1 first could overflow for huge
    // sizes. Seven bytes in threes make 2 + 1 = 3 chunks.
    const uint64_t chunks = in.size() / chunk + (in.size() % chunk ? 1 : 0);
    // A long end text after short chunks must not run memory dry.
    uint64_t total;
    // The exact output size, with overflow handled like a result that is too large. With an empty
    // end text the output equals the input, so the limit is not applied.
    if (__builtin_mul_overflow(chunks, end.size(), &total) || __builtin_add_overflow(total, in.size(), &total) ||
        (end.size() && total > max_string_size()))
        return PhpValue(PhpString::empty());
    std::string out;
    out.reserve(total);
    // The step is cut to the bytes that remain; adding a huge chunk size directly could wrap p
    // around and start over.
    for (std::size_t p = 0; p < in.size(); p += std::min<uint64_t>(chunk, in.size() - p)) {
        out.append(in.substr(p, chunk));
        out.append(end.bytes());
    }
    return string_answer(std::move(out));
}

// glue and array, or the array alone; the array first and the glue second is
// not read.
Answer implode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // With one argument that argument is the array and the glue is empty; otherwise the array is
    // looked for in second place.
    const PhpArray* arr = a.size() == 1 ? a[0].if_array() : a[1].if_array();
    if (!arr) return std::nullopt;
    PhpString glue = a.size() == 1 ? PhpString::empty() : str_arg(a, 0);
    std::string out;
    bool first = true;
    for (const auto& [k, v] : *arr) {
        if (!first) out.append(glue.bytes());
        first = false;
        const PhpString piece = v.to_php_string();
        out.append(piece.bytes());
        // Checked after each element, so the text exceeds the limit by at most one piece and its
        // glue before being given up.
        if (out.size() > max_string_size()) return PhpValue(PhpString::empty());
    }
    return string_answer(std::move(out));
}

// Stateless: the bytes before the first token byte.
Answer strtok(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    PhpString set = has_arg(a, 1) ? str_arg(a, 1) : PhpString::from_latin1(" ");
    // A byte table: looking each byte up in a long token set costs the
    // product of the two lengths.
    const auto tokens = byte_set(set.bytes());
    const std::string_view in = s.bytes();
    std::size_t p = 0;
    while (p < in.size() && !tokens[static_cast<unsigned char>(in[p])]) ++p;
    // Without a token byte the whole string is the answer. A token byte in first place gives an
    // empty answer, as leading ones are not skipped.
    if (p == in.size()) return PhpValue(s);
    return bytes_answer(in.substr(0, p));
}

// The two flags choose which ends are trimmed, so one body serves trim, ltrim and rtrim.
template <bool Left, bool Right>
Answer trim(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    PhpString set_arg = has_arg(a, 1) ? str_arg(a, 1) : PhpString::empty();
    // Whether the argument is present decides on the default, not its length. Its bytes are taken
    // literally: "a..z" stands for a, the dot and z.
    const auto set = byte_set(has_arg(a, 1) ? set_arg.bytes() : DEFAULT_TRIM_SET);
    std::string_view v = s.bytes();
    std::size_t b = 0, e = v.size();
    if (Left)
        while (b < e && set[static_cast<unsigned char>(v[b])]) ++b;
    // Stops at b, so a string made up of trim bytes alone ends as an empty view and not a negative
    // length.
    if (Right)
        while (e > b && set[static_cast<unsigned char>(v[e - 1])]) --e;
    if (b == 0 && e == v.size()) return PhpValue(s);
    return bytes_answer(v.substr(b, e - b));
}

// The mapping is a template argument, which gives each instance the plain handler signature that
// the table needs.
template <char (*Map)(char)>
Answer map_bytes(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string out = str_arg(a, 0).into_bytes();
    for (char& c : out) c = Map(c);
    return string_answer(std::move(out));
}

constexpr char lower(char c) { return ascii_lower(c); }
constexpr char upper(char c) { return ascii_upper(c); }

template <char (*Map)(char)>
Answer map_first(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string out = str_arg(a, 0).into_bytes();
    if (!out.empty()) out[0] = Map(out[0]);
    return string_answer(std::move(out));
}

// Changes a byte only at the start or right after a delimiter and leaves the rest of each word as
// it was. With the default delimiters "big-red box" becomes "Big-red Box", since the hyphen is not
// one of them.
Answer ucwords(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string out = str_arg(a, 0).into_bytes();
    PhpString delims_arg = has_arg(a, 1) ? str_arg(a, 1) : PhpString::empty();
    const auto delims = byte_set(has_arg(a, 1) ? delims_arg.bytes() : DEFAULT_WORD_DELIMITERS);
    bool at_start = true;
    for (char& c : out) {
        bool is_delim = delims[static_cast<unsigned char>(c)];
        if (at_start && !is_delim) c = ascii_upper(c);
        at_start = is_delim;
    }
    return string_answer(std::move(out));
}

Answer strrev(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string out = str_arg(a, 0).into_bytes();
    // Works on bytes, so the bytes of a multi-byte character are reversed too.
    std::reverse(out.begin(), out.end());
    return string_answer(std::move(out));
}

Answer nl2br(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    std::string out;
    out.reserve(s.size());
    for (char c : s.bytes()) {
        // The newline itself is kept, behind the inserted tag.
        if (c == '\n') out.append("<br />");
        out.push_back(c);
    }
    return string_answer(std::move(out));
}

// The value itself, of whatever kind.
Answer wordwrap(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return a[0];
}

// The mb_ names share the byte-by-byte handlers of the plain ones, and join and chop are further
// names for implode and rtrim.
constexpr BuiltinCase CASES[] = {
    {"str_pad", builtin_str_pad},
    {"str_repeat", builtin_str_repeat},
    {"str_split", builtin_str_split},
    {"chunk_split", chunk_split},
    {"explode", builtin_explode},
    {"implode", implode},
    {"join", implode},
    {"str_getcsv", builtin_str_getcsv},
    {"strtok", strtok},
    {"trim", trim<true, true>},
    {"ltrim", trim<true, false>},
    {"rtrim", trim<false, true>},
    {"chop", trim<false, true>},
    {"strtolower", map_bytes<lower>},
    {"mb_strtolower", map_bytes<lower>},
    {"strtoupper", map_bytes<upper>},
    {"mb_strtoupper", map_bytes<upper>},
    {"ucfirst", map_first<upper>},
    {"lcfirst", map_first<lower>},
    {"ucwords", ucwords},
    {"strrev", strrev},
    {"strip_tags", builtin_strip_tags},
    {"nl2br", nl2br},
    {"wordwrap", wordwrap},
};

}  // namespace

// The pieces are views into `text`, so its storage must outlive them. There is at least one piece,
// even for an empty text.
std::vector<std::string_view> bytes_split(std::string_view text, std::string_view delimiter) {
    std::vector<std::string_view> pieces;
    for_each_piece(text, delimiter, [&](std::string_view piece) {
        pieces.push_back(piece);
        return true;
    });
    return pieces;
}

Answer builtin_str_pad(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    int64_t target = int_arg(a, 1);
    PhpString pad = has_arg(a, 2) ? str_arg(a, 2) : PhpString::from_latin1(" ");
    int64_t type = int_arg_or(a, 3, 1);
    // These cases return the subject unchanged. They also guarantee for the lines below that the
    // target exceeds the length, so k is at least 1, and that the pad is not empty.
    if (target < 0 || as_unsigned(target) > max_string_size() || s.size() >= as_unsigned(target) || pad.size() == 0)
        return PhpValue(s);
    const std::size_t k = static_cast<std::size_t>(target) - s.size();
    std::string out;
    out.reserve(static_cast<std::size_t>(target));
    // Type 0 pads on the left, 2 on both sides, and other values on the right. For both sides an
    // odd byte goes right: 2 bytes padded to 7 give k = 5, so 2 on the left and 3 on the right.
    std::size_t left = type == 0 ? k : type == 2 ? k / 2 : 0;
    append_pad(out, pad.bytes(), left);
    out.append(s.bytes());
    append_pad(out, pad.bytes(), k - left);
    return string_answer(std::move(out));
}

Answer builtin_str_repeat(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(0, int_arg(a, 1)));
    // Answered early, because an empty string passes the size test below with any count and the
    // loop would still run that many times.
    if (s.size() == 0) return PhpValue(PhpString::empty());
    uint64_t total;
    if (__builtin_mul_overflow(count, s.size(), &total) || total > max_string_size())
        return PhpValue(PhpString::empty());
    std::string out;
    out.reserve(total);
    for (uint64_t i = 0; i < count; ++i) out.append(s.bytes());
    return string_answer(std::move(out));
}

Answer builtin_str_split(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    int64_t chunk_arg = int_arg_or(a, 1, 1);
    // Refused before the divisions below, which need a non-zero size.
    if (chunk_arg == 0) return std::nullopt;
    const uint64_t chunk = as_unsigned(chunk_arg);
    std::string_view in = s.bytes();
    // An empty string counts as one piece, since the answer is then a list holding one empty
    // string.
    const uint64_t count = in.empty() ? 1 : in.size() / chunk + (in.size() % chunk != 0);
    if (count > max_array_size()) return PhpValue(false);
    if (in.empty()) return list_value({PhpValue(PhpString::empty())});
    std::vector<PhpValue> pieces;
    pieces.reserve(count);
    for (std::size_t p = 0; p < in.size(); p += std::min<uint64_t>(chunk, in.size() - p))
        pieces.push_back(PhpValue::from_bytes(in.substr(p, chunk)));
    return list_value(std::move(pieces));
}

Answer builtin_explode(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString delimiter = str_arg(a, 0), text = str_arg(a, 1);
    if (delimiter.size() == 0) return std::nullopt;
    std::string_view t = text.bytes(), d = delimiter.bytes();
    uint64_t total = 0;
    // A first pass that only counts, so that the limit can be applied and the array size checked
    // before storage is reserved.
    for_each_piece(t, d, [&](std::string_view) { return ++total, true; });
    int64_t limit = int_arg_or(a, 2, 0);
    uint64_t keep = total;
    bool rest = false;
    // A positive limit below the piece count keeps limit - 1 pieces and adds the unsplit
    // remainder: "a,b,c,d" with 2 gives a and b,c,d. Zero, which is also the default, and larger
    // limits leave the pieces as they are.
    if (limit > 0 && as_unsigned(limit) < total) {
        keep = as_unsigned(limit) - 1;
        rest = true;
    } else if (limit < 0) {
        // A negative limit drops that many pieces from the end: -1 on four pieces keeps three.
        // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest
        // int64, which cannot be negated when signed.
        uint64_t drop = 0 - as_unsigned(limit);
        keep = drop >= total ? 0 : total - drop;
    }
    if (keep + rest > max_array_size()) return PhpValue(false);
    std::vector<PhpValue> out;
    out.reserve(keep + rest);
    for_each_piece(t, d, [&](std::string_view piece) {
        if (out.size() == keep) {
            // The piece is a view into t, so the pointer difference is its offset; copying from
            // there keeps the remaining delimiters.
            if (rest) out.push_back(PhpValue::from_bytes(t.substr(static_cast<std::size_t>(piece.data() - t.data()))));
            return false;
        }
        out.push_back(PhpValue::from_bytes(piece));
        return true;
    });
    return list_value(std::move(out));
}

// The enclosure is always the double quote; a quote opens quoting anywhere
// in a field.
Answer builtin_str_getcsv(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    PhpString sep_arg = has_arg(a, 1) ? str_arg(a, 1) : PhpString::empty();
    // Only the first byte of the separator argument is used, and an empty one means a comma.
    const char sep = sep_arg.size() ? sep_arg.bytes()[0] : ',';
    std::string_view in = s.bytes();
    std::vector<PhpValue> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (quoted) {
            // Between quotes, separators and newlines are ordinary content.
            if (c != '"') {
                field.push_back(c);
            } else if (i + 1 < in.size() && in[i + 1] == '"') {
                // A doubled quote stands for one quote and does not end the quoting: "a ""b""",c
                // gives the fields a "b" and c.
                field.push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == sep) {
            // At least one more field follows a separator, so this test is one stricter than the
            // one after the loop.
            if (fields.size() + 1 >= max_array_size()) return PhpValue(false);
            fields.push_back(PhpValue(PhpString(std::move(field))));
            // A moved-from string has unspecified contents, so it is emptied before the next field
            // is collected.
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (fields.size() + 1 > max_array_size()) return PhpValue(false);
    // The last field has no separator behind it and is added here. An empty input therefore gives
    // one empty field, and an unclosed quote simply ends with the input.
    fields.push_back(PhpValue(PhpString(std::move(field))));
    return list_value(std::move(fields));
}

// Tags are "<" and a letter, "/" or "?", to the next ">"; other "<" stay.
Answer builtin_strip_tags(Args a) {
    if (vm_deadline_passed()) return std::nullopt;
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    std::string_view in = s.bytes();
    std::string out;
    out.reserve(in.size());
    bool in_tag = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (in_tag) {
            // The first ">" closes the tag, even inside a quoted attribute. A tag that is never
            // closed removes the rest of the text.
            in_tag = c != '>';
            continue;
        }
        // A "<" as the last byte has nothing after it to inspect and is copied. "1 < 2 <b>x</b>"
        // becomes "1 < 2 x", because a space follows the first "<".
        if (c == '<' && i + 1 < in.size()) {
            char n = in[i + 1];
            if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '?') {
                in_tag = true;
                continue;
            }
        }
        out.push_back(c);
    }
    return string_answer(std::move(out));
}

BuiltinTable string_split_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
