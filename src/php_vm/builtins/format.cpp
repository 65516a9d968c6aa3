/*
 * Implements the sprintf and number_format builtins and the float formatter both rely on.
 * builtin_sprintf walks the format once, turning each conversion into a text and then padding it,
 * while number_format takes the digits from fixed_point and regroups them. Both return an empty
 * string instead of a result larger than VM_BUILTIN_LIMITS.max_string_size, and both return
 * nullopt when the first argument is absent. Nothing is kept between calls, and format_builtins
 * hands out the name table.
 */
#include "php_vm/builtins/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"

namespace kestrion::php_vm::builtins {

namespace {

// The cap keeps the precision within an int and limits the buffer in fixed_point to 65535 + 320
// bytes, whatever number a script writes.
constexpr uint64_t MAX_DIGITS = 65535;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits from f[j] on, saturating; j moves past it.
uint64_t read_number(std::string_view f, std::size_t& j) {
    // Without a digit at f[j] the result is 0 and j stays put, so an absent width reads as 0 and
    // "%.f" as precision 0.
    uint64_t v = 0;
    for (; j < f.size() && is_digit(f[j]); ++j) {
        auto d = static_cast<uint64_t>(f[j] - '0');
        // The test comes before the multiplication, so v cannot wrap. For 18446744073709551616, v
        // is 1844674407370955161 when the last 6 arrives, above the bound 1844674407370955160, and
        // becomes UINT64_MAX. Further digits leave it there.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

std::string unsigned_in_base(uint64_t v, int base, bool upper) {
    // Base 2 is the longest case and needs at most 64 digits; to_chars writes no terminator, so no
    // extra byte is needed.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    std::string out(buf, r.ptr);
    if (upper)
        for (char& c : out) c = ascii_upper(c);
    return out;
}

// A shared object gives builtin_sprintf something to bind its reference to when a conversion has
// no matching argument.
const PhpValue& null_value() {
    static const PhpValue NULL_VALUE;
    return NULL_VALUE;
}

// Neither prints nor formats anything; its arguments are ignored.
Answer printf_answer(Args) { return PhpValue(int64_t{0}); }

constexpr BuiltinCase CASES[] = {
    {"sprintf", builtin_sprintf},
    {"number_format", builtin_number_format},
    {"printf", printf_answer},
};

}  // namespace

std::string fixed_point(double x, uint64_t digits) {
    // Handled before to_chars, which would spell these values its own way and could put a sign on
    // a NaN.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    const int precision = static_cast<int>(std::min(digits, MAX_DIGITS));
    // Sign, up to 309 integer digits, the point and the fraction.
    std::string out(static_cast<std::size_t>(precision) + 320, '\0');
    // The error code needs no check because the buffer holds the longest possible result. Ties go
    // to even: 2.5 with 0 digits gives "2", and 0.125 with 2 digits gives "0.12".
    auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, precision);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

Answer builtin_sprintf(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString format = str_arg(a, 0);
    const std::string_view f = format.bytes();
    const uint64_t max_size = VM_BUILTIN_LIMITS.max_string_size;
    std::string out;
    out.reserve(std::min<uint64_t>(2 * f.size(), max_size));
    // Argument 0 is the format itself, so counting starts at 1. The position in "%1$s" can then
    // index the arguments directly.
    std::size_t next = 1;
    std::size_t i = 0;
    const std::size_t n = f.size();
    while (i < n) {
        if (f[i] != '%') {
            std::size_t p = std::min(f.find('%', i), n);
            out.append(f.substr(i, p - i));
            i = p;
        } else if (i + 1 == n) {
            // A lone percent sign at the very end is dropped.
            break;
        } else if (f[i + 1] == '%') {
            out.push_back('%');
            i += 2;
        } else {
            std::size_t j = i + 1;
            std::optional<uint64_t> position;
            // Leading digits are a position only if a '$' follows, so they are read through a
            // separate index. In "%05d" no '$' is found, j stays on the 0, and the digits are read
            // again as flag and width.
            if (is_digit(f[j])) {
                std::size_t k = j;
                uint64_t v = read_number(f, k);
                if (k < n && f[k] == '$') {
                    position = v;
                    j = k + 1;
                }
            }
            bool left = false, zero = false;
            char pad = ' ';
            // Flags may come in any order and may repeat. The first byte that is not a flag ends
            // the loop and starts the width.
            for (bool flags = true; flags && j < n;) {
                switch (f[j]) {
                    case '-': left = true; ++j; break;
                    case '0': zero = true; pad = '0'; ++j; break;
                    case ' ':
                    case '+': ++j; break;
                    case '\'':
                        // A quote as the last byte has no pad byte after it. Leaving the loop
                        // makes the quote the conversion letter, which is unknown, so "%'" is
                        // copied through.
                        if (j + 1 == n) {
                            flags = false;
                        } else {
                            pad = f[j + 1];
                            j += 2;
                        }
                        break;
                    default: flags = false;
                }
            }
            uint64_t width = read_number(f, j);
            std::optional<uint64_t> precision;
            if (j < n && f[j] == '.') {
                ++j;
                precision = read_number(f, j);
            }
            if (j >= n) break;  // cut off before its conversion: dropped
            const char conv = f[j++];
            i = j;
            // An unknown letter is copied with its percent sign but without flags or width, and
            // uses up no argument: "%5q" becomes "%q".
            if (std::string_view("duxXobcsf").find(conv) == std::string_view::npos) {
                out.push_back('%');
                out.push_back(conv);
                continue;
            }
            // An explicit position does not advance the running counter, so in "%2$s %s" the
            // second conversion still takes argument 1.
            const std::size_t place = position ? static_cast<std::size_t>(std::min<uint64_t>(*position, SIZE_MAX))
                                               : next++;
            const PhpValue& v = place < a.size() ? a[place] : null_value();
            std::string text;
            switch (conv) {
                case 'd': text = std::to_string(v.to_int()); break;
                case 'u': text = std::to_string(static_cast<uint64_t>(v.to_int())); break;
                case 'x': text = unsigned_in_base(static_cast<uint64_t>(v.to_int()), 16, false); break;
                case 'X': text = unsigned_in_base(static_cast<uint64_t>(v.to_int()), 16, true); break;
                case 'o': text = unsigned_in_base(static_cast<uint64_t>(v.to_int()), 8, false); break;
                case 'b': text = unsigned_in_base(static_cast<uint64_t>(v.to_int()), 2, false); break;
                // Only the low byte counts: 321 gives 65, the letter A.
                case 'c': text.assign(1, static_cast<char>(v.to_int() & 0xFF)); break;
                case 's': {
                    // The string must stay alive in this scope because s is only a view into it.
                    // The precision then cuts bytes, not characters.
                    const PhpString str = v.to_php_string();
                    std::string_view s = str.bytes();
                    if (precision) s = s.substr(0, std::min<uint64_t>(s.size(), *precision));
                    text.assign(s);
                    break;
                }
                case 'f': text = fixed_point(v.to_float(), precision.value_or(6)); break;
            }
            width = std::min(width, max_size);
            // The comparison keeps the unsigned subtraction from wrapping; a text longer than the
            // width is never shortened. "%05d" with 42 gets a fill of 3 and gives "00042".
            const std::size_t fill = width > text.size() ? static_cast<std::size_t>(width - text.size()) : 0;
            const char fill_byte = zero && !left ? '0' : pad;
            if (!left) out.append(fill, fill_byte);
            out.append(text);
            if (left) out.append(fill, fill_byte);
        }
        // Many capped widths or long pieces together must not outgrow the
        // run's string limit; such a result is refused as str_repeat does.
        if (out.size() > max_size) return PhpValue(PhpString::empty());
    }
    return string_answer(std::move(out));
}

Answer builtin_number_format(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const double number = a[0].to_float();
    const int64_t decimals = std::max<int64_t>(int_arg_or(a, 1, 0), 0);
    const PhpString point = has_arg(a, 2) ? str_arg(a, 2) : PhpString::from_latin1(".");
    const PhpString separator = has_arg(a, 3) ? str_arg(a, 3) : PhpString::from_latin1(",");
    const std::string text = fixed_point(number, static_cast<uint64_t>(decimals));
    std::string_view whole = text;
    std::string_view fraction;
    if (std::size_t dot = whole.find('.'); dot != std::string_view::npos) {
        fraction = whole.substr(dot + 1);
        whole = whole.substr(0, dot);
    }
    const bool negative = whole.starts_with('-');
    // The sign is taken off so that it does not count as a digit when grouping; -123456 gives
    // "-123,456" with no separator right after the minus.
    if (negative) whole.remove_prefix(1);
    // A long separator repeated between hundreds of digit groups must not
    // outgrow the run's string limit: refused as str_repeat does.
    const uint64_t separators = whole.empty() ? 0 : (whole.size() - 1) / 3;
    // This is the exact size of the result, worked out before anything is built. For 1234567 there
    // are (7 - 1) / 3 = 2 separators.
    uint64_t separator_bytes, total = (negative ? 1 : 0) + whole.size() + (decimals != 0 ? point.size() + fraction.size() : 0);
    if (__builtin_mul_overflow(separators, separator.size(), &separator_bytes) ||
        __builtin_add_overflow(total, separator_bytes, &total) || total > VM_BUILTIN_LIMITS.max_string_size)
        return PhpValue(PhpString::empty());
    std::string out;
    out.reserve(total);
    if (negative) out.push_back('-');
    for (std::size_t k = 0; k < whole.size(); ++k) {
        // A separator goes in wherever the number of digits left is a multiple of three. With
        // 1234567 that is at k = 1 and k = 4, giving "1,234,567".
        if (k > 0 && (whole.size() - k) % 3 == 0) out.append(separator.bytes());
        out.push_back(whole[k]);
    }
    // With no decimals the point is left out too, even when the script passed one.
    if (decimals != 0) {
        out.append(point.bytes());
        out.append(fraction);
    }
    return string_answer(std::move(out));
}

BuiltinTable format_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
