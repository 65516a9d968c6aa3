#pragma once
// Escaping and web encodings on byte strings: backslash escapes, URL and
// HTML coding, query strings and URLs, IPv4 checks and addresses. Pairs that
// PHP tells apart (urlencode/rawurlencode, htmlspecialchars/htmlentities, ...)
// behave alike here.

#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

// "%" and two hexadecimal digits become that byte, "+" a space; every other
// byte, a "%" without two digits after it too, is copied.
std::string url_decode_bytes(std::string_view bytes);

Answer builtin_addcslashes(Args args);
Answer builtin_http_build_query(Args args);
// The pairs of a query string as an Array of String keys (names literal,
// brackets not interpreted); writes no variables.
Answer builtin_parse_str(Args args);
// scheme, host and path (the rest of the URL after the host) of a URL with "://".
Answer builtin_parse_url(Args args);
Answer builtin_filter_var(Args args);

}  // namespace kestrion::php_vm::builtins
