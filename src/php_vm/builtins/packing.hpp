#pragma once
// Binary packing (pack, unpack) and byte-for-byte recodings: hexadecimal,
// uuencoding, quoted-printable and rot13. Everything works on bytes; no
// character set is assumed.

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

Answer builtin_pack(Args args);
Answer builtin_unpack(Args args);
Answer builtin_convert_uuencode(Args args);
Answer builtin_convert_uudecode(Args args);
Answer builtin_quoted_printable_decode(Args args);
Answer builtin_quoted_printable_encode(Args args);
Answer builtin_str_rot13(Args args);

}  // namespace kestrion::php_vm::builtins
