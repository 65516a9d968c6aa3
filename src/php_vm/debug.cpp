/*
 * Renders floats, quoted text and byte lists for debug output. The append forms write onto the end
 * of the caller's string, and float_repr goes through append_float, so both forms of a float
 * agree.
 */
#include "php_vm/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "utils/quote.hpp"

namespace kestrion::php_vm::debug {

void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    // Zero is kept out of the exponent form, so it prints as "0.0", or "-0.0" when negative.
    bool exponent = a != 0.0 && (a < 1e-4 || a >= 1e16);
    if (!exponent) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string_view s(buf, r.ptr - buf);
        out += s;
        // to_chars writes a whole number without a point, so 3.0 arrives as "3" and is completed
        // here.
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Shortest digits in scientific form ("1.5e+300"), rewritten as "1.5e300".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    auto e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    // The sign is set aside so the zeros behind it can go: "e-05" becomes "e-5".
    bool neg = !exp.empty() && exp[0] == '-';
    if (neg) exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    if (neg) out += '-';
    out += exp;
}

std::string float_repr(double v) {
    std::string out;
    append_float(out, v);
    return out;
}

void append_quoted(std::string& out, std::string_view text) { out += utils::quoted_path(text); }

std::string quoted(std::string_view text) { return utils::quoted_path(text); }

void append_byte_list(std::string& out, std::string_view bytes) {
    out += '[';
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        // Going through unsigned char lists byte 0xFF as 255, even where char is signed.
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out.append(buf, r.ptr);
    }
    out += ']';
}

}  // namespace kestrion::php_vm::debug
