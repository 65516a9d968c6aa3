/*
 * Rewrites byte strings for escaping, URL and HTML coding, query strings and IPv4 addresses. CASES
 * ties script names to handlers: plain text-to-text functions go in through bytes_fn, while those
 * that need arrays, integers or further arguments read them on their own. Decoding for urldecode
 * and parse_str runs through url_decode_bytes, and ip2long and filter_var share parse_ipv4, so a
 * change there reaches both. No state is kept between calls. A missing required argument gives an
 * empty optional, whereas input that a handler rejects gives false or an empty value.
 */
#include "php_vm/builtins/escaping.hpp"

#include <array>
#include <optional>
#include <vector>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "php_vm/builtins/replace.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using utils::hex::digit_value;

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A unary string-to-string function that needs its argument.
template <std::string (*F)(std::string_view)>
Answer bytes_fn(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(F(s.bytes()));
}

std::string addslashes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        if (c == '\'' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string stripcslashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size();) {
        // A backslash as the last byte has nothing to escape and is copied, which also keeps the
        // read of s[i + 1] in range.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i++];
            continue;
        }
        char e = s[i + 1];
        switch (e) {
            case 'n': out += '\n'; i += 2; break;
            case 't': out += '\t'; i += 2; break;
            case 'r': out += '\r'; i += 2; break;
            case 'v': out += '\x0B'; i += 2; break;
            case 'f': out += '\x0C'; i += 2; break;
            case 'e': case 'E': out += '\x1B'; i += 2; break;
            case 'x':
            case 'X': {
                if (i + 2 == s.size()) {
                    out += e;
                    i += 2;
                } else if (int d1 = digit_value(s[i + 2]); d1 >= 0) {
                    int v = d1;
                    i += 3;
                    // The second digit is optional: \x41 gives 4 * 16 + 1 = 65, while \x4g gives
                    // byte 4 and leaves the g for the next round.
                    if (i < s.size() && digit_value(s[i]) >= 0) v = (v << 4) | digit_value(s[i++]);
                    out += static_cast<char>(v);
                } else {
                    // Without a hexadecimal digit the backslash is kept and only it is skipped, so
                    // the next round copies the x: \xg stays \xg.
                    out += '\\';
                    i += 1;
                }
                break;
            }
            case '0': {
                int v = 0;
                i += 2;
                // At most two octal digits follow the 0, so the value stays within 63: \012 gives
                // 1 * 8 + 2 = 10, and \0 alone gives a zero byte.
                for (int k = 0; k < 2 && i < s.size() && octal(s[i]); ++k) v = v * 8 + (s[i++] - '0');
                out += static_cast<char>(v);
                break;
            }
            default: out += e; i += 2; break;
        }
    }
    return out;
}

std::string mysql_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\x1A': out += "\\Z"; break;
            case '"': case '\'': case '\\': out += '\\'; out += c; break;
            default: out += c;
        }
    }
    return out;
}

std::string urlencode(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3 / 2);
    for (char c : s) {
        if (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            // char may be signed, so byte E9 must become 233 before the shift; a negative value
            // would index outside HEX_UPPER.
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX_UPPER[b >> 4];
            out += HEX_UPPER[b & 0xF];
        }
    }
    return out;
}

// One pass over the input means inserted ampersands are not escaped again, but entities already in
// the text are: &lt; becomes &amp;lt;.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#039;"; break;
            default: out += c;
        }
    }
    return out;
}

// Each replacement works on the result of the one before, so "&amp;lt;"
// ends as "<".
std::string html_unescape(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> STEPS[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"},
    };
    std::string text(s);
    for (const auto& [from, to] : STEPS)
        if (std::optional<std::string> r = bytes_replace(text, from, to)) text = std::move(*r);
    return text;
}

// "+" and decimal digits with a value of at most 255.
bool is_octet(std::string_view part) {
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    unsigned v = 0;
    for (char c : part) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Stopping above 255 keeps v from overflowing on long runs of digits; leading zeros pass,
        // so 007 is valid.
        if (v > 255) return false;
    }
    return true;
}

// The four octets of a dotted IPv4 address, most significant first.
std::optional<uint32_t> parse_ipv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The count is tested first, so a fifth part fails at once. An empty part, between two
        // dots or after a trailing one, fails in is_octet.
        if (++parts > 4 || !is_octet(part)) return std::nullopt;
        uint32_t octet = 0;
        // is_octet has already held the value to 255; skipping non-digits here passes over a
        // leading plus.
        for (char c : part)
            if (is_digit(c)) octet = octet * 10 + static_cast<uint32_t>(c - '0');
        // Each octet moves the earlier ones up by eight bits: the octets 1, 2, 3, 4 end as
        // 16909060.
        value = (value << 8) | octet;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
}

Answer php_ip2long(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    // Text that is not valid UTF-8 is treated as empty, which parse_ipv4 rejects, so the answer is
    // false.
    std::string_view text = utils::utf8::is_valid(s.bytes()) ? s.bytes() : std::string_view();
    std::optional<uint32_t> ip = parse_ipv4(text);
    if (!ip) return PhpValue(false);
    // Widening to 64 bits keeps high addresses positive: four octets of 255 give 4294967295.
    return PhpValue(int64_t{*ip});
}

Answer php_long2ip(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    // Only the low 32 bits count, so -1 gives four octets of 255.
    auto ip = static_cast<uint32_t>(int_arg(a, 0));
    return string_answer(std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xFF) + '.' +
                         std::to_string((ip >> 8) & 0xFF) + '.' + std::to_string(ip & 0xFF));
}

// Ignores the encodings asked for and returns the first argument itself, without turning it into a
// string.
Answer php_mb_convert_encoding(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    return a[0];
}

Answer php_url_decode(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(url_decode_bytes(s.bytes()));
}

// Names that share a handler change together; mb_detect_encoding answers UTF-8 whatever the text.
constexpr BuiltinCase CASES[] = {
    {"addslashes", bytes_fn<addslashes>},
    {"addcslashes", builtin_addcslashes},
    {"stripcslashes", bytes_fn<stripcslashes>},
    {"mysql_real_escape_string", bytes_fn<mysql_escape>},
    {"mysqli_real_escape_string", bytes_fn<mysql_escape>},
    {"urlencode", bytes_fn<urlencode>},
    {"rawurlencode", bytes_fn<urlencode>},
    {"urldecode", php_url_decode},
    {"rawurldecode", php_url_decode},
    {"htmlspecialchars", bytes_fn<html_escape>},
    {"htmlentities", bytes_fn<html_escape>},
    {"html_entity_decode", bytes_fn<html_unescape>},
    {"htmlspecialchars_decode", bytes_fn<html_unescape>},
    {"http_build_query", builtin_http_build_query},
    {"parse_str", builtin_parse_str},
    {"parse_url", builtin_parse_url},
    {"filter_var", builtin_filter_var},
    {"ip2long", php_ip2long},
    {"long2ip", php_long2ip},
    {"mb_convert_encoding", php_mb_convert_encoding},
    {"mb_detect_encoding", answer_string<"UTF-8">},
};

}  // namespace

BuiltinTable escaping_builtins() { return CASES; }

std::string url_decode_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && digit_value(s[i + 1]) >= 0 && digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>((digit_value(s[i + 1]) << 4) | digit_value(s[i + 2]));
            // Together with the loop's own step this passes the percent sign and both digits.
            // Decoded bytes are not decoded again, so %2541 gives %41.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Answer builtin_addcslashes(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString subject = str_arg(a, 0), list_str = str_arg(a, 1);
    std::string_view list = list_str.bytes();
    std::array<bool, 256> escape{};
    for (std::size_t i = 0; i < list.size();) {
        // A range needs four bytes, as in a..f; with no byte after the dots, each character is
        // taken literally.
        if (i + 3 < list.size() && list[i + 1] == '.' && list[i + 2] == '.') {
            auto lo = static_cast<unsigned char>(list[i]), hi = static_cast<unsigned char>(list[i + 3]);
            if (lo > hi) std::swap(lo, hi);
            for (unsigned c = lo; c <= hi; ++c) escape[c] = true;
            i += 4;
        } else {
            escape[static_cast<unsigned char>(list[i++])] = true;
        }
    }
    std::string out;
    out.reserve(subject.size());
    for (char ch : subject.bytes()) {
        auto c = static_cast<unsigned char>(ch);
        if (!escape[c]) {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
            // Three digits are written so that a digit following in the subject is not read as
            // part of the escape.
            case 0x00: out += "000"; break;
            case 0x07: out += 'a'; break;
            case 0x08: out += 'b'; break;
            case 0x09: out += 't'; break;
            case 0x0A: out += 'n'; break;
            case 0x0B: out += 'v'; break;
            case 0x0C: out += 'f'; break;
            case 0x0D: out += 'r'; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Three octal digits, highest first: byte 1F gives \037 and 7F gives \177.
                    out += static_cast<char>('0' + (c >> 6));
                    out += static_cast<char>('0' + ((c >> 3) & 7));
                    out += static_cast<char>('0' + (c & 7));
                } else {
                    out += ch;
                }
        }
    }
    return string_answer(std::move(out));
}

Answer builtin_http_build_query(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpArray* arr = a[0].if_array();
    if (!arr) return PhpValue(PhpString::empty());
    // Entries may share one large string many times over; the query is held
    // to the run's maximum string size.
    const uint64_t max = VM_BUILTIN_LIMITS.max_string_size;
    std::string out;
    for (const auto& [key, v] : *arr) {
        // After the first pair out holds at least its equals sign, so the separator appears even
        // after an empty key with an empty value.
        if (!out.empty()) out += '&';
        if (key.is_int()) out += std::to_string(key.int_value());
        else out += key.string_value().bytes();
        out += '=';
        PhpString s = v.to_php_string();
        // Tested before the value is appended, so a huge value is refused without being copied in;
        // false then replaces the whole query.
        if (out.size() + s.size() > max) return PhpValue(false);
        out += s.bytes();
    }
    return string_answer(std::move(out));
}

Answer builtin_parse_str(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString query = str_arg(a, 0);
    std::string_view q = query.bytes();
    value::PhpMap map;
    // The last piece sets start to size + 1, which ends the loop. Empty pieces are skipped, so
    // a=1&&b gives a as 1 and b as an empty string.
    for (std::size_t start = 0; start <= q.size();) {
        std::size_t amp = std::min(q.find('&', start), q.size());
        std::string_view piece = q.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // Names and values are decoded after the split, so an encoded %26 or %3D stays part of the
        // text. A repeated name keeps its last value.
        map.insert_or_assign(PhpArrayKey(PhpString(url_decode_bytes(name))),
                             string_answer(url_decode_bytes(val)).value());
    }
    return PhpValue(PhpArray(std::move(map)));
}

Answer builtin_parse_url(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    PhpString url = str_arg(a, 0);
    std::string_view u = url.bytes();
    std::size_t sep = u.size() > 2 ? u.find("://") : std::string_view::npos;
    if (sep == std::string_view::npos) return PhpValue(PhpArray());
    std::string_view rest = u.substr(sep + 3);
    // When the rest is h/p?q, slash is 1, so host is h and path is /p?q. With no slash, host takes
    // the entire rest and path is left out.
    std::size_t slash = rest.find('/');
    value::PhpMap map;
    map.insert_or_assign(PhpArrayKey::from_bytes("scheme"), PhpValue::from_bytes(u.substr(0, sep)));
    map.insert_or_assign(PhpArrayKey::from_bytes("host"), PhpValue::from_bytes(rest.substr(0, slash)));
    if (slash != std::string_view::npos)
        map.insert_or_assign(PhpArrayKey::from_bytes("path"), PhpValue::from_bytes(rest.substr(slash)));
    return PhpValue(PhpArray(std::move(map)));
}

Answer builtin_filter_var(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    std::string filter = has_arg(a, 1) ? str_arg(a, 1).to_string_lossy() : std::string();
    // Only 275 or a name containing VALIDATE_IP asks for the address check; with another filter,
    // or none, the value is returned as it is.
    if (filter != "275" && filter.find("VALIDATE_IP") == std::string::npos) return a[0];
    if (!parse_ipv4(a[0].to_php_string().to_string_lossy())) return PhpValue(false);
    return a[0];
}

}  // namespace kestrion::php_vm::builtins
