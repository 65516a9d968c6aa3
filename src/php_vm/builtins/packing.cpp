/*
 * Converts between PHP values and byte strings: pack and unpack, driven by a format string, and
 * the hex, uuencode, quoted-printable and ROT13 codings. Pack and unpack read the format with the
 * same repeat reader and share the width and byte order of the integer codes, so what one writes
 * the other can read. Pack steps through the arguments alongside the format, while unpack moves a
 * position through the data and fills a map under a budget. No state is kept between calls.
 */
#include "php_vm/builtins/packing.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/hex.hpp"
#include "utils/rot13.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using utils::hex::digit_value;

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Stops at the largest 64-bit value, so a huge count cannot wrap a position back to a small
// number. The comparison comes before the addition, as the sum could already have wrapped.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The repeat after a format code: "*", a decimal count, or none (1).
struct Repeat {
    bool star = false;
    uint64_t count = 1;
};

// Reads the repeat at f[i] and moves i past it; none when the digits do not
// fit in 64 bits.
std::optional<Repeat> read_repeat(std::string_view f, std::size_t& i) {
    Repeat r;
    if (i < f.size() && f[i] == '*') {
        r.star = true;
        ++i;
    } else if (i < f.size() && is_digit(f[i])) {
        uint64_t v = 0;
        for (; i < f.size() && is_digit(f[i]); ++i) {
            auto d = static_cast<uint64_t>(f[i] - '0');
            // Tests before the step whether v * 10 + d still fits. At v = 1844674407370955161 a
            // digit 5 gives exactly the maximum and passes; a 6 lowers the bound by one and is
            // refused.
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        r.count = v;
    }
    return r;
}

// Bytes per value of an integer code, 0 for other codes.
int int_width(char code) {
    switch (code) {
        case 'C': case 'c': return 1;
        case 'n': case 'v': return 2;
        case 'N': case 'V': return 4;
        default: return 0;
    }
}

bool big_endian(char code) { return code == 'n' || code == 'N'; }

// Writes the low bytes of v and drops the rest, so 300 under C becomes 300 & 0xFF = 44. The value
// 258 gives bytes 01 02 under n and 02 01 under v.
void put_int(std::string& out, char code, uint64_t v) {
    int w = int_width(code);
    for (int k = 0; k < w; ++k) {
        int shift = big_endian(code) ? 8 * (w - 1 - k) : 8 * k;
        out += static_cast<char>((v >> shift) & 0xFF);
    }
}

// The caller must have checked that a full value lies at pos. Only c is signed: the byte FF reads
// as -1 under c and as 255 under C.
PhpValue read_int(std::string_view data, uint64_t pos, char code) {
    int w = int_width(code);
    uint64_t v = 0;
    for (int k = 0; k < w; ++k) {
        auto b = static_cast<unsigned char>(data[pos + k]);
        v |= uint64_t{b} << (big_endian(code) ? 8 * (w - 1 - k) : 8 * k);
    }
    if (code == 'c') return PhpValue(int64_t{static_cast<int8_t>(v)});
    return PhpValue(static_cast<int64_t>(v));
}

// Hexadecimal digits to bytes for pack's H (high half first) and h (low half first).
void pack_hex(std::string& out, std::string_view digits, bool high_first) {
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // A missing last digit and a character that is not a hex digit both count as 0. Thus 4a1
        // packs to bytes 4A 10 under H and A4 01 under h.
        auto nibble = [&](std::size_t k) { return k < digits.size() ? std::max(digit_value(digits[k]), 0) : 0; };
        int first = nibble(i), second = nibble(i + 1);
        out += static_cast<char>(high_first ? (first << 4) | second : first | (second << 4));
    }
}

// Bounds on what one unpack call may build: a format can revisit the data
// any number of times, so without them a short call could fill memory.
struct UnpackBudget {
    // Counts values stored, so writing the same key again still uses up an item.
    uint64_t items_left;
    uint64_t bytes_left;
    bool take_item() { return items_left ? (--items_left, true) : false; }
    bool take_bytes(uint64_t n) { return n <= bytes_left ? (bytes_left -= n, true) : false; }
};

Answer php_bin2hex(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(utils::hex::encode(s.bytes()));
}

Answer php_hex2bin(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString arg = str_arg(a, 0);
    const std::string_view s = arg.bytes();
    if (s.size() % 2) return PhpValue(false);
    std::string out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = digit_value(s[i]), lo = digit_value(s[i + 1]);
        // One bad character discards the whole result, whereas pack's H reads it as 0.
        if (hi < 0 || lo < 0) return PhpValue(false);
        out += static_cast<char>((hi << 4) | lo);
    }
    return string_answer(std::move(out));
}

constexpr BuiltinCase CASES[] = {
    {"pack", builtin_pack},
    {"unpack", builtin_unpack},
    {"bin2hex", php_bin2hex},
    {"hex2bin", php_hex2bin},
    {"convert_uuencode", builtin_convert_uuencode},
    {"convert_uudecode", builtin_convert_uudecode},
    {"quoted_printable_decode", builtin_quoted_printable_decode},
    {"quoted_printable_encode", builtin_quoted_printable_encode},
    {"str_rot13", builtin_str_rot13},
};

}  // namespace

BuiltinTable packing_builtins() { return CASES; }

Answer builtin_pack(Args a) {
    if (a.empty()) return PhpValue(PhpString::empty());
    PhpString format = str_arg(a, 0);
    std::string_view f = format.bytes();
    const uint64_t max = VM_BUILTIN_LIMITS.max_string_size;
    std::string out;
    // The next argument to use, starting after the format. It never exceeds a.size(), which the
    // subtraction for a star below relies on; the branch for unknown codes clamps it for that
    // reason.
    std::size_t next = 1;
    for (std::size_t i = 0; i < f.size();) {
        char code = f[i++];
        std::optional<Repeat> r = read_repeat(f, i);
        if (!r) return std::nullopt;
        switch (code) {
            case 'a':
            case 'A': {
                if (next >= a.size()) return std::nullopt;
                PhpString s = str_arg(a, next++);
                if (r->star) {
                    out += s.bytes();
                } else {
                    // The clamp bounds the padding however large the count is. With abc, a5 gives
                    // abc and two NULs, A5 gives abc and two spaces, and a2 gives ab.
                    uint64_t len = std::min(r->count, max);
                    if (s.size() >= len) out += s.bytes().substr(0, len);
                    else out.append(s.bytes()).append(len - s.size(), code == 'a' ? '\0' : ' ');
                }
                break;
            }
            case 'H':
            case 'h': {
                if (next >= a.size()) return std::nullopt;
                PhpString s = str_arg(a, next++);
                std::string_view digits = s.bytes();
                // The count is in digits, not bytes, and is cut to the string's length, so H6 on
                // 4a writes a single byte and no padding.
                if (!r->star) digits = digits.substr(0, std::min<uint64_t>(r->count, digits.size()));
                pack_hex(out, digits, code == 'H');
                break;
            }
            case 'C': case 'c': case 'n': case 'v': case 'N': case 'V': {
                uint64_t n = r->star ? a.size() - next : r->count;
                for (uint64_t k = 0; k < n; ++k) {
                    if (next >= a.size()) return std::nullopt;
                    put_int(out, code, static_cast<uint64_t>(int_arg(a, next++)));
                }
                break;
            }
            default:
                // Unknown codes swallow their count of arguments, present or not.
                if (!r->star) next = static_cast<std::size_t>(std::min<uint64_t>(sat_add(next, r->count), a.size()));
                break;
        }
        // One padded item is capped at the maximum string size; the whole
        // result is held to it too, so many items cannot add up unbounded.
        if (out.size() > max) return PhpValue(false);
    }
    return string_answer(std::move(out));
}

Answer builtin_unpack(Args a) {
    if (a.size() < 2) return PhpValue(PhpArray());
    PhpString format = str_arg(a, 0), data_str = str_arg(a, 1);
    std::string_view f = format.bytes(), data = data_str.bytes();
    // A negative offset turns into a huge unsigned position, which lies past the data and leaves
    // nothing to read.
    uint64_t pos = has_arg(a, 2) ? static_cast<uint64_t>(int_arg(a, 2)) : 0;
    UnpackBudget budget{VM_BUILTIN_LIMITS.max_array_size, sat_add(VM_BUILTIN_LIMITS.max_string_size,
                                                                  VM_BUILTIN_LIMITS.max_string_size)};
    value::PhpMap map;
    // Key for values without a name. It carries on from one segment to the next, so C2/n numbers
    // its values 1, 2 and 3.
    int64_t counter = 1;

    for (std::size_t i = 0; i < f.size();) {
        char code = f[i++];
        std::optional<Repeat> r = read_repeat(f, i);
        if (!r) return std::nullopt;
        std::optional<std::string_view> name;
        // The name is whatever stands between the repeat and the next slash: n2len/a* splits into
        // code n, count 2 and name len, then code a with a star.
        if (i < f.size() && f[i] != '/') {
            std::size_t end = std::min(f.find('/', i), f.size());
            name = f.substr(i, end - i);
            i = end;
        }
        if (i < f.size() && f[i] == '/') ++i;
        if (name && !utils::utf8::is_valid(*name)) return std::nullopt;

        const uint64_t remaining = pos < data.size() ? data.size() - pos : 0;
        auto single_key = [&]() -> PhpArrayKey {
            if (name) return PhpArrayKey::from_bytes(*name);
            return PhpArrayKey(counter++);
        };
        auto put = [&](PhpArrayKey key, PhpValue v) {
            if (!budget.take_item()) return false;
            map.insert_or_assign(std::move(key), std::move(v));
            return true;
        };

        switch (code) {
            case 'a':
            case 'A': {
                uint64_t take = r->star ? remaining : std::min(r->count, remaining);
                std::string_view bytes = data.substr(std::min<uint64_t>(pos, data.size()), take);
                pos = sat_add(pos, take);
                if (code == 'A') {
                    // The length 2 is given because the NUL would otherwise end the literal at
                    // once. The text ab followed by a space and a NUL becomes ab, and text made
                    // only of padding becomes empty.
                    std::size_t keep = bytes.find_last_not_of(std::string_view("\0 ", 2));
                    bytes = bytes.substr(0, keep == std::string_view::npos ? 0 : keep + 1);
                }
                if (!budget.take_bytes(bytes.size())) return PhpValue(false);
                if (!put(single_key(), PhpValue::from_bytes(bytes))) return PhpValue(false);
                break;
            }
            case 'H':
            case 'h': {
                uint64_t digits = r->star ? 2 * remaining : r->count;
                uint64_t len = std::min(digits, 2 * remaining);
                if (!budget.take_bytes(len)) return PhpValue(false);
                std::string hex;
                hex.reserve(len);
                while (hex.size() < len) {
                    auto b = static_cast<unsigned char>(data[pos++]);
                    hex += HEX_LOWER[code == 'H' ? b >> 4 : b & 0xF];
                    // For an odd count the second half of the last byte is dropped, though pos has
                    // passed it: H3 on bytes 4A 1F gives 4a1 and moves two bytes.
                    if (hex.size() < len) hex += HEX_LOWER[code == 'H' ? b & 0xF : b >> 4];
                }
                if (!put(single_key(), string_answer(std::move(hex)).value())) return PhpValue(false);
                break;
            }
            case 'C': case 'c': case 'n': case 'v': case 'N': case 'V': {
                const uint64_t width = static_cast<uint64_t>(int_width(code));
                uint64_t count = r->star ? remaining / width : r->count;
                for (uint64_t k = 0; k < count; ++k) {
                    // Running out of data ends the segment quietly and keeps the values read so
                    // far. It also stops a huge count early.
                    if (pos >= data.size() || data.size() - pos < width) break;
                    PhpValue v = read_int(data, pos, code);
                    pos += width;
                    // One named value takes the bare name; several take a suffix from 1, so n2len
                    // fills len1 and len2.
                    PhpArrayKey key = !name ? PhpArrayKey(counter++)
                                      : count == 1 ? PhpArrayKey::from_bytes(*name)
                                                   : PhpArrayKey::from_bytes(std::string(*name) + std::to_string(k + 1));
                    if (!put(std::move(key), std::move(v))) return PhpValue(false);
                }
                break;
            }
            case 'X':
                pos = r->star || r->count > pos ? 0 : pos - r->count;
                break;
            case 'x':
                pos = sat_add(pos, r->star ? remaining : r->count);
                break;
            default:
                // An unknown code ends the parse, and the values gathered up to there are the
                // answer.
                return PhpValue(PhpArray(std::move(map)));
        }
    }
    return PhpValue(PhpArray(std::move(map)));
}

Answer builtin_convert_uuencode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString arg = str_arg(a, 0);
    const std::string_view in = arg.bytes();
    // Six bits become one character from 0x20 to 0x5F, so zero is a space; higher bits left over
    // from the shifts are masked off here.
    auto enc = [](unsigned v) { return static_cast<char>(0x20 + (v & 0x3F)); };
    std::string out;
    out.reserve(in.size() / 3 * 4 + in.size() / 45 * 2 + 8);
    for (std::size_t line = 0; line < in.size(); line += 45) {
        std::size_t n = std::min<std::size_t>(45, in.size() - line);
        out += static_cast<char>(0x20 + n);
        for (std::size_t j = 0; j < n; j += 3) {
            // Positions past the line's bytes read as 0, which fills up the last group. The three
            // bytes of Cat become 0V%T, after the length character #.
            auto at = [&](std::size_t k) -> unsigned { return k < n ? static_cast<unsigned char>(in[line + k]) : 0; };
            unsigned b0 = at(j), b1 = at(j + 1), b2 = at(j + 2);
            out += enc(b0 >> 2);
            out += enc((b0 << 4) | (b1 >> 4));
            out += enc((b1 << 2) | (b2 >> 6));
            out += enc(b2);
        }
        out += '\n';
    }
    out += " \n";
    return string_answer(std::move(out));
}

Answer builtin_convert_uudecode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString arg = str_arg(a, 0);
    const std::string_view s = arg.bytes();
    // Undoes enc: # (0x23) gives 3. Both a space and a backtick (0x60) give 0, and no byte is
    // rejected.
    auto val = [&](std::size_t k) { return static_cast<unsigned>((static_cast<unsigned char>(s[k]) & 0x3F) ^ 0x20); };
    auto line_break = [&](std::size_t k) { return s[k] == '\r' || s[k] == '\n'; };
    std::string out;
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && line_break(i)) ++i;
        if (i >= s.size()) break;
        unsigned len = val(i++);
        if (len == 0) break;
        // Only whole groups of four are read, so a cut-off line loses its incomplete group. What
        // remains on the line after the owed bytes is skipped.
        for (unsigned owed = len; owed > 0 && i + 4 <= s.size(); i += 4) {
            unsigned v1 = val(i), v2 = val(i + 1), v3 = val(i + 2), v4 = val(i + 3);
            char bytes[3] = {static_cast<char>((v1 << 2) | (v2 >> 4)), static_cast<char>(((v2 << 4) & 0xFF) | (v3 >> 2)),
                             static_cast<char>(((v3 << 6) & 0xFF) | v4)};
            unsigned n = std::min(owed, 3u);
            out.append(bytes, n);
            owed -= n;
        }
        while (i < s.size() && !line_break(i)) ++i;
    }
    return string_answer(std::move(out));
}

Answer builtin_quoted_printable_decode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString arg = str_arg(a, 0);
    const std::string_view s = arg.bytes();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '=') {
            out += s[i++];
        } else if (i + 2 < s.size() && digit_value(s[i + 1]) >= 0 && digit_value(s[i + 2]) >= 0) {
            // The text =3D gives (3 << 4) | 13 = 61, an equals sign again.
            out += static_cast<char>((digit_value(s[i + 1]) << 4) | digit_value(s[i + 2]));
            i += 3;
        } else if (i + 1 < s.size() && s[i + 1] == '\n') {
            i += 2;
        } else if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
            i += 3;
        } else {
            // An equals sign that starts none of these forms is kept as it is, and the scan goes
            // on with the byte after it.
            out += s[i++];
        }
    }
    return string_answer(std::move(out));
}

Answer builtin_quoted_printable_encode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString arg = str_arg(a, 0);
    const std::string_view s = arg.bytes();
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    unsigned column = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n') {
            out += ch;
            column = 0;
        } else if ((c >= 0x20 && c <= 0x7E && c != '=') || c == '\t') {
            // A line holds at most 75 characters before the closing equals sign, 76 in all, the
            // limit of quoted-printable.
            if (column < 75) {
                ++column;
            } else {
                out += "=\r\n";
                column = 1;
            }
            out += ch;
        } else {
            // An escape takes three columns and must not be split. From column 72 it ends at 75;
            // from 73 it would leave no room for the closing equals sign.
            if (column >= 73) {
                out += "=\r\n";
                column = 0;
            }
            out += '=';
            out += HEX_UPPER[c >> 4];
            out += HEX_UPPER[c & 0xF];
            column += 3;
        }
    }
    return string_answer(std::move(out));
}

Answer builtin_str_rot13(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // A separate string, so the in-place change does not touch the argument.
    std::string out = str_arg(a, 0).into_bytes();
    utils::rot13_in_place(out);
    return string_answer(std::move(out));
}

}  // namespace kestrion::php_vm::builtins
