#pragma once
// Pieces of the sandbox's debug rendering (tokens, syntax tree, values, errors),
// so that every renderer prints floats, text and byte strings the same way.

#include <string>
#include <string_view>

namespace kestrion::php_vm::debug {

// Float debug form: shortest round-trip digits with at least one fractional
// digit ("1.0", "0.5"), exponent form below 1e-4 and from 1e16 up ("1e-5",
// "1e16", "1.5e300"), "NaN", "inf", "-inf".
void append_float(std::string& out, double v);
std::string float_repr(double v);

// Text in double quotes with ", \, line feed, carriage return, tab and NUL
// escaped as \", \\, \n, \r, \t, \0 and other non-printable characters as
// \u{hex}; bytes that are not UTF-8 appear as \xHH.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// A byte string as a list of decimal byte values: "[104, 105]".
void append_byte_list(std::string& out, std::string_view bytes);

}  // namespace kestrion::php_vm::debug
