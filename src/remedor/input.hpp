#pragma once
// The list of files to clean, as a scanner wrote it: plain text (one path a
// line), CSV (category, path) or JSON (category to paths), optionally with
// every path base64-encoded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remedor/config.hpp"
#include "utils/error.hpp"

namespace kestrion::remedor::input {

struct InputEntry {
    std::string path;
    uint8_t category = 0;
    // The list names this file in bytes that are not UTF-8 (or, in JSON, with
    // a lone surrogate escape): it is never opened, only reported. `path` is
    // then what the list held, as far as it can be told.
    bool invalid_name = false;

    bool operator==(const InputEntry&) const = default;
};

struct Category {
    uint8_t code;
    std::string_view name;
    std::string_view short_name;
};

// In the order the JSON format is searched.
inline constexpr std::array<Category, 6> CATEGORIES{{
    {0, "php_malware", "p"},
    {1, "js_malware", "j"},
    {2, "cloudhash", "c"},
    {3, "phishing", "h"},
    {4, "adware", "a"},
    {5, "vulnerable", "v"},
}};

// Calls f with each line of a list: lines end at a line feed, a carriage
// return before it is dropped; a last line without a line feed counts.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// The category code of a name or short name (case-sensitive); 0 for any
// other text.
uint8_t category_code(std::string_view text);

// The path a list holds: trimmed of white space when `trim` or `base64` is
// set, then decoded from base64 (canonical padding) when `base64` is set.
// None when nothing is left or the base64 or the decoded UTF-8 is bad (both
// logged at WARN).
std::optional<std::string> decode_path(std::string_view text, bool base64, bool trim);

// Lists are read whole; a larger one is refused.
inline constexpr uint64_t MAX_LIST_SIZE = uint64_t{1} << 30;

// The distinct paths of the list, first occurrence kept, in list order (for
// JSON: category order, then array order). A UTF-8 byte-order mark at the
// start is ignored. A path that is not valid UTF-8 gives a WARN naming its
// line and an entry marked `invalid_name`; the rest of the list is kept.
Result<std::vector<InputEntry>> load_input(const config::InputSource& source, bool base64);

}  // namespace kestrion::remedor::input
