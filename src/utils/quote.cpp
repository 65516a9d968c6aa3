/*
 * Renders text as a double-quoted string for display, escaping what would break the quoting, hide
 * or reorder text, or isn't valid UTF-8. Input is walked one code point at a time.
 */
#include "utils/quote.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace kestrion::utils {
namespace {

// False for C0 and C1 controls, DEL and the invisible or direction-changing characters listed
// below.
bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    // Format and separator characters that would hide or reorder text.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
        return false;
    return true;
}

}  // namespace

std::string quoted_path(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t n = utf8::sequence_at(s, i, cp);
        // Without a valid sequence here, one byte is escaped and decoding resumes at the next: a
        // lone 0xFF becomes \xFF.
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            // Backslashes are doubled so that a literal one can't pass for an escape.
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (printable(cp)) out.append(s.substr(i, n));
                else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace kestrion::utils
