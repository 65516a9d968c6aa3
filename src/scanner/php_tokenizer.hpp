#pragma once
// A light byte-level PHP lexer that only tells code, strings, comments and
// white space apart, and the canonical texts built on it for signature
// matching. Unrelated to the sandbox's tokenizer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrion::scanner::php_tokenizer {

enum class ScanTokenKind : uint8_t { Code, String, Comment, Whitespace };

// A view of input bytes; the tokens of one call cover the input without gaps.
struct ScanToken {
    std::string_view text;
    ScanTokenKind kind;
};

// Either the input itself (untouched, uncopied) or a new byte string.
class MaybeCopied {
public:
    static MaybeCopied borrowed(std::string_view input) { return MaybeCopied(input); }
    static MaybeCopied owned(std::string bytes) { return MaybeCopied(std::move(bytes)); }

    std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }
    bool is_borrowed() const { return !is_owned_; }
    std::string into_string() && { return is_owned_ ? std::move(owned_) : std::string(borrowed_); }

private:
    explicit MaybeCopied(std::string_view v) : borrowed_(v), is_owned_(false) {}
    explicit MaybeCopied(std::string s) : owned_(std::move(s)), is_owned_(true) {}
    std::string_view borrowed_;
    std::string owned_;
    bool is_owned_;
};

// The bytes next to which blanks are dropped when folding:
// ! # $ % & ( ) , . ; < = > ? ^ _ { }
inline constexpr std::array<bool, 256> OPERATOR_BYTES = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("!#$%&(),.;<=>?^_{}")) t[static_cast<uint8_t>(c)] = true;
    return t;
}();
constexpr bool is_operator_byte(char c) { return OPERATOR_BYTES[static_cast<uint8_t>(c)]; }

struct PhpTokenizer {
    static std::vector<ScanToken> tokenize(std::string_view content);

    // Comments removed and white space folded to single spaces; the data
    // after a __halt_compiler(); statement is kept verbatim.
    static MaybeCopied normalize(std::string_view content);

    // The canonical text used for matching (valid UTF-8): normalised, escapes,
    // chr() calls and character references decoded, literals joined, at-signs
    // and blanks around operators removed.
    static std::string normalize_for_scanning(std::string_view content);
    // The same for content the caller has found to be valid UTF-8, which is
    // then not checked again.
    static std::string normalize_for_scanning_valid(std::string_view valid_utf8);

    // Comments removed, each line comment leaving one line feed.
    static MaybeCopied strip_comments_fast(std::string_view content);
};

}  // namespace kestrion::scanner::php_tokenizer
