#pragma once
// Arrays with keys of both kinds, for the tables of the array builtins.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "php_vm/value.hpp"

namespace testsupport {

// An Int key, or a String key with exactly the given bytes.
inline kestrion::php_vm::value::PhpArrayKey K(int64_t i) { return kestrion::php_vm::value::PhpArrayKey(i); }
inline kestrion::php_vm::value::PhpArrayKey K(std::string_view s) {
    return kestrion::php_vm::value::PhpArrayKey::from_bytes(s);
}

// The entries in the order given; a repeated key keeps its first position.
inline kestrion::php_vm::value::PhpValue A(
    std::initializer_list<std::pair<kestrion::php_vm::value::PhpArrayKey, kestrion::php_vm::value::PhpValue>> items) {
    kestrion::php_vm::value::PhpMap map;
    for (const auto& [k, v] : items) map.insert_or_assign(k, v);
    return kestrion::php_vm::value::PhpValue(kestrion::php_vm::value::PhpArray(std::move(map)));
}

}  // namespace testsupport
