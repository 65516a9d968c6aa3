#include "deobfuscator/helpers/string_ops.hpp"

#include <cstdint>

#include "pcre2_utils/quick.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace kestrion::deobfuscator::helpers::string_ops {

namespace {

namespace utf8 = utils::utf8;

inline bool is_octal(char c) { return c >= '0' && c <= '7'; }


std::string unescape_c(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c != '\\' || i + 1 == n) {
            out.push_back(c);
            ++i;
            continue;
        }
        char e = s[i + 1];
        switch (e) {
            case 'a': out.push_back('\x07'); i += 2; continue;
            case 'b': out.push_back('\x08'); i += 2; continue;
            case 'f': out.push_back('\x0C'); i += 2; continue;
            case 'n': out.push_back('\x0A'); i += 2; continue;
            case 'r': out.push_back('\x0D'); i += 2; continue;
            case 't': out.push_back('\x09'); i += 2; continue;
            case 'v': out.push_back('\x0B'); i += 2; continue;
            default: break;
        }
        if (is_octal(e)) {
            std::size_t j = i + 1;
            unsigned value = 0;
            while (j < n && j < i + 4 && is_octal(s[j])) value = value * 8 + static_cast<unsigned>(s[j++] - '0');
            if (value <= 255) {
                out.push_back(static_cast<char>(value));
                i = j;
            } else {
                // Three digits above 255: only the first digit is taken, as a plain byte.
                out.push_back(e);
                i += 2;
            }
            continue;
        }
        if (e == 'x' || e == 'X') {
            int h1 = i + 2 < n ? utils::hex::digit_value(s[i + 2]) : -1;
            if (h1 < 0) {
                out.push_back('x');
                i += 2;
                continue;
            }
            int h2 = i + 3 < n ? utils::hex::digit_value(s[i + 3]) : -1;
            if (h2 < 0) {
                out.push_back(static_cast<char>(h1));
                i += 3;
            } else {
                out.push_back(static_cast<char>(h1 * 16 + h2));
                i += 4;
            }
            continue;
        }
        // Quotes, backslash and every other byte: the byte itself, backslash dropped.
        out.push_back(e);
        i += 2;
    }
    return out;
}

}  // namespace

std::string stripcslashes(std::string_view text) { return utf8::to_string_lossy(unescape_c(text)); }

std::string stripcslashes_latin1(std::string_view bytes) {
    std::string decoded = unescape_c(bytes);
    std::string out;
    out.reserve(decoded.size() + decoded.size() / 4);
    for (char c : decoded) utf8::append_code_point(out, static_cast<uint8_t>(c));
    return out;
}

std::string concat_strings_in_content(std::string_view text) {
    std::string cur(text);
    concat_strings_in_place(cur);
    return cur;
}

void concat_strings_in_place(std::string& text) {
    constexpr std::string_view JOIN_PATTERN = R"(['"]\s*?[.+]+\s*?['"])";
    while (pcre2_utils::quick::is_match(JOIN_PATTERN, text)) {
        std::string next = pcre2_utils::quick::replace_all_str(JOIN_PATTERN, text, "");
        if (next == text) return;
        text = std::move(next);
    }
}

std::string urldecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Whole characters: a valid sequence, or one byte of an invalid one.
    auto char_len = [&](std::size_t pos) {
        char32_t cp;
        std::size_t len = utf8::sequence_at(s, pos, cp);
        return len == 0 ? std::size_t{1} : len;
    };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
            continue;
        }
        if (c != '%') {
            std::size_t len = char_len(i);
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        if (i + 1 >= n) {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t l1 = char_len(i + 1);
        if (i + 1 + l1 >= n) {
            out.append(s.substr(i, 1 + l1));
            i += 1 + l1;
            continue;
        }
        std::size_t l2 = char_len(i + 1 + l1);
        char c1 = s[i + 1], c2 = s[i + 1 + l1];
        int h2 = l2 == 1 ? utils::hex::digit_value(c2) : -1;
        int h1 = l1 == 1 ? utils::hex::digit_value(c1) : -1;
        // Two hex digits, or a plus sign before a single digit (an unsigned
        // number reading that accepts one leading "+").
        int value = -1;
        if (h2 >= 0 && h1 >= 0) value = h1 * 16 + h2;
        else if (h2 >= 0 && c1 == '+' && l1 == 1) value = h2;
        if (value >= 0) {
            utf8::append_code_point(out, static_cast<char32_t>(value));
        } else {
            out.append(s.substr(i, 1 + l1 + l2));
        }
        i += 1 + l1 + l2;
    }
    return out;
}

}  // namespace kestrion::deobfuscator::helpers::string_ops
