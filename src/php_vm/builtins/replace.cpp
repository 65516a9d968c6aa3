#include "php_vm/builtins/replace.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/bytes.hpp"

namespace kestrion::php_vm::builtins {

namespace {

constexpr std::size_t CLOCK_STRIDE = 4096;

// How large a growing result may become.
std::size_t result_cap(std::size_t subject_size) {
    return std::max<uint64_t>(VM_BUILTIN_LIMITS.max_string_size, subject_size);
}

// Hands each occurrence of `needle` in `folded`, left to right and not
// overlapping, to `on_match`, which returns false to stop. Before going past
// a multiple of CLOCK_STRIDE it asks the deadline (once for a stretch without
// matches, where stopping anywhere in it copies the same bytes); returns true
// when the deadline ended the walk.
template <class OnMatch>
bool walk_matches(std::string_view folded, std::string_view needle, OnMatch on_match) {
    const std::size_t n = folded.size(), m = needle.size();
    std::size_t p = 0, next_check = 0;
    while (p + m <= n) {
        if (p >= next_check) {
            if (vm_deadline_passed()) return true;
            next_check = (p / CLOCK_STRIDE + 1) * CLOCK_STRIDE;
        }
        const std::size_t q = utils::bytes::find(folded, needle, p);
        if (q == utils::bytes::npos) return next_check < n - m + 1 && vm_deadline_passed();
        if (q >= next_check) {
            if (vm_deadline_passed()) return true;
            next_check = (q / CLOCK_STRIDE + 1) * CLOCK_STRIDE;
        }
        if (!on_match(q)) return false;
        p = q + m;
    }
    return false;
}

// The subject with each match (found in `folded`, a same-length view of it)
// replaced; none when the result would pass its cap. `passed` tells whether
// the deadline ended the replacing (the rest is then copied as it is).
std::optional<std::string> replace_matches(std::string_view subject, std::string_view folded, std::string_view needle,
                                           std::string_view replacement, bool& passed) {
    std::string out;
    out.reserve(subject.size());
    const std::size_t cap = result_cap(subject.size());
    std::size_t copied = 0;
    bool too_large = false;
    passed = walk_matches(folded, needle, [&](std::size_t q) {
        out.append(subject.substr(copied, q - copied));
        out.append(replacement);
        copied = q + needle.size();
        too_large = out.size() + (subject.size() - copied) > cap;
        return !too_large;
    });
    if (too_large) return std::nullopt;
    out.append(subject.substr(copied));
    return out;
}

PhpValue refused_as_empty() { return PhpValue(PhpString::empty()); }

// The longest key that matches at a position wins; of equal keys (the Int 5
// and the String '5') the first in the array. Keys are looked up by length,
// and at each position only the lengths of the keys that begin with its byte
// are tried, so many keys sharing a first byte cost one lookup per length
// instead of one comparison per key. Past the deadline the call is not
// handled.
Answer strtr_pairs(const PhpString& s, const PhpArray& pairs) {
    std::deque<std::string> int_keys;
    std::unordered_map<std::string_view, PhpString, value::TextHash, std::equal_to<>> by_key;
    by_key.reserve(pairs.size());
    std::array<std::vector<std::size_t>, 256> lengths_by_first;
    for (const auto& [k, v] : pairs) {
        std::string_view key = k.is_int() ? int_keys.emplace_back(std::to_string(k.int_value())) : k.string_value().bytes();
        if (key.empty() || !by_key.try_emplace(key, v.to_php_string()).second) continue;
        lengths_by_first[static_cast<unsigned char>(key[0])].push_back(key.size());
    }
    for (std::vector<std::size_t>& lengths : lengths_by_first) {
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    }

    std::string_view in = s.bytes();
    const std::size_t cap = result_cap(in.size());
    std::string out;
    out.reserve(in.size());
    WorkMeter meter;
    for (std::size_t p = 0; p < in.size();) {
        const PhpString* hit = nullptr;
        std::size_t hit_length = 0, work = 1;
        for (std::size_t length : lengths_by_first[static_cast<unsigned char>(in[p])]) {
            if (length > in.size() - p) continue;
            work += length;
            if (auto it = by_key.find(in.substr(p, length)); it != by_key.end()) {
                hit = &it->second;
                hit_length = length;
                break;
            }
        }
        if (meter.deadline_passed(work)) return std::nullopt;
        if (!hit) {
            out.push_back(in[p++]);
            continue;
        }
        out.append(hit->bytes());
        p += hit_length;
        if (out.size() > cap) return refused_as_empty();
    }
    return string_answer(std::move(out));
}

// A byte's first position in `from` decides; past the end of `to` the byte
// stays.
Answer strtr_bytes(const PhpString& s, const PhpString& from, const PhpString& to) {
    std::array<int, 256> map;
    map.fill(-1);
    std::array<bool, 256> seen{};
    for (std::size_t i = 0; i < from.size(); ++i) {
        auto b = static_cast<unsigned char>(from.bytes()[i]);
        if (seen[b]) continue;
        seen[b] = true;
        if (i < to.size()) map[b] = static_cast<unsigned char>(to.bytes()[i]);
    }
    std::string out(s.bytes());
    for (char& c : out) {
        int m = map[static_cast<unsigned char>(c)];
        if (m >= 0) c = static_cast<char>(m);
    }
    return string_answer(std::move(out));
}

constexpr BuiltinCase CASES[] = {
    {"str_replace", builtin_str_replace},
    {"str_ireplace", builtin_str_ireplace},
    {"strtr", builtin_strtr},
    {"substr_replace", builtin_substr_replace},
};

}  // namespace

std::optional<std::string> bytes_replace(std::string_view subject, std::string_view search,
                                         std::string_view replacement) {
    if (search.empty() || search.size() > subject.size()) return std::string(subject);
    bool passed = false;
    return replace_matches(subject, subject, search, replacement, passed);
}

// Array subjects are not walked: they are the text "Array".
Answer builtin_str_replace(Args a) {
    if (!has_arg(a, 2)) return PhpValue(false);
    PhpString subject = str_arg(a, 2);
    const PhpArray* searches = a[0].if_array();
    if (!searches) {
        PhpString search = str_arg(a, 0);
        if (search.size() == 0) return PhpValue(subject);
        const PhpString replace = str_arg(a, 1);
        auto out = bytes_replace(subject.bytes(), search.bytes(), replace.bytes());
        if (!out) return refused_as_empty();
        return string_answer(std::move(*out));
    }
    const PhpArray* replaces = a[1].if_array();
    PhpString scalar_replace = replaces ? PhpString::empty() : str_arg(a, 1);
    auto next_replace = replaces ? replaces->begin() : value::PhpMap::const_iterator();
    PhpString text = subject;
    // Search strings whose first two bytes never meet in the text are passed
    // over without reading it.
    std::optional<utils::bytes::PairIndex> pairs;
    for (const auto& [k, v] : *searches) {
        PhpString replace = scalar_replace;
        if (replaces) {
            replace = next_replace != replaces->end() ? next_replace->second.to_php_string() : PhpString::empty();
            if (next_replace != replaces->end()) ++next_replace;
        }
        // Past the deadline every later search copies the text unreplaced.
        if (vm_deadline_passed()) break;
        PhpString search = v.to_php_string();
        if (search.size() == 0) continue;
        if (searches->size() >= 16) {
            if (!pairs) pairs.emplace(text.bytes());
            if (!pairs->may_contain(search.bytes())) continue;
        }
        if (!utils::bytes::contains(text.bytes(), search.bytes())) continue;
        auto out = bytes_replace(text.bytes(), search.bytes(), replace.bytes());
        if (!out) return refused_as_empty();
        text = PhpString(std::move(*out));
        pairs.reset();
    }
    return PhpValue(text);
}

Answer builtin_str_ireplace(Args a) {
    if (!has_arg(a, 2)) return std::nullopt;
    PhpString search = str_arg(a, 0), replace = str_arg(a, 1), subject = str_arg(a, 2);
    if (search.size() == 0) return PhpValue(subject);
    if (search.size() > subject.size()) {
        if (vm_deadline_passed()) return std::nullopt;
        return PhpValue(subject);
    }
    std::string folded = ascii_lowered(subject.bytes());
    bool passed = false;
    auto out = replace_matches(subject.bytes(), folded, ascii_lowered(search.bytes()), replace.bytes(), passed);
    if (passed) return std::nullopt;
    if (!out) return refused_as_empty();
    return string_answer(std::move(*out));
}

Answer builtin_strtr(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    PhpString s = str_arg(a, 0);
    if (a.size() == 2) {
        const PhpArray* pairs = a[1].if_array();
        if (!pairs) return std::nullopt;
        return strtr_pairs(s, *pairs);
    }
    return strtr_bytes(s, str_arg(a, 1), str_arg(a, 2));
}

Answer builtin_substr_replace(Args a) {
    if (!has_arg(a, 2)) return std::nullopt;
    PhpString s = str_arg(a, 0), r = str_arg(a, 1);
    const int64_t n = static_cast<int64_t>(s.size());
    int64_t start = int_arg(a, 2);
    start = start < 0 ? std::max<int64_t>(0, n + start) : std::min(n, start);
    int64_t end = n;
    if (has_arg(a, 3)) {
        int64_t len = int_arg(a, 3);
        end = len >= 0 ? (len > n - start ? n : start + len) : std::max(start, n + len);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(start) + r.size() + static_cast<std::size_t>(n - end));
    out.append(s.bytes().substr(0, static_cast<std::size_t>(start)));
    out.append(r.bytes());
    out.append(s.bytes().substr(static_cast<std::size_t>(end)));
    return string_answer(std::move(out));
}

BuiltinTable string_replacement_builtins() { return CASES; }

}  // namespace kestrion::php_vm::builtins
