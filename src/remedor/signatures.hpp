#pragma once
// Where the cleanup signatures come from: the built-in database file (a
// signature table, raw-deflated, base64, ROT13, byte-reversed), custom
// signatures given as base64 of the same table, the file masks that say which
// paths a signature applies to, and the rescan patterns (the pattern column of
// the same table, compiled once more without filtering).
//
// Signature table: one row per line, fields separated by tabs:
//   name, file mask, signature type, pattern, optional replacement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pcre2_utils/mod.hpp"
#include "utils/error.hpp"

namespace kestrion::remedor::signatures {

inline constexpr std::string_view DB_FILE_NAME = "felmark2.db";
inline constexpr std::string_view INSTALL_DIR = "/opt/zentrax";
inline constexpr const char* BUILD_PATH_ENV = "ZENTRAX_BUILD_PATH";
inline constexpr std::string_view NO_VERSION = "n/a";
// Signature database files (and the URL lists beside them) are read whole;
// a larger one, or anything but a regular file, is refused.
inline constexpr uint64_t MAX_DATABASE_SIZE = uint64_t{256} << 20;

// Which paths a signature applies to.
class FileMask {
public:
    enum class Kind : uint8_t { Any, Php, Html, Js, Ss, Custom };

    // The trimmed mask field: empty or a keyword (case-sensitive), else a
    // pattern compiled caseless with JIT. The error is the compile error.
    static Result<FileMask> parse(std::string_view field);

    Kind kind() const { return kind_; }
    // Php, Html and Js look at the lower-cased path's ending; Custom matches
    // its pattern on the path as given, and a match error counts as no match.
    bool matches(std::string_view path, pcre2_utils::Pcre2MatchContext& ctx) const;

private:
    explicit FileMask(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<pcre2_utils::Pcre2Code> custom_;
};

struct CleanSignature {
    std::string name;
    std::optional<std::string> replacement;
    pcre2_utils::Pcre2Code pattern;
    FileMask file_mask;
    // 0, 4, 5: cut the matches out; 1: condemn the file when the content or a
    // derived view matches; 3: condemn it when a derived view matches.
    uint8_t sig_type;
    // Sets of literals, every match holding one of each (scanner::literal_gate),
    // empty when nothing is known: texts without any of a set are not matched.
    std::vector<std::vector<std::string>> gate_literals;
};

struct SignatureSet {
    std::vector<CleanSignature> signatures;  // table order
    std::string version{NO_VERSION};
    // Ids of the advanced signatures left out with the standard-only flag.
    std::unordered_set<std::string> skipped_advanced_ids;
};

struct RescanPattern {
    std::string id;
    pcre2_utils::Pcre2Code pattern;
};

// The table text inside a database file.
Result<std::string> decode_database(std::string_view file_bytes);
// The database file bytes for a table text (what the build's encoder writes).
std::string encode_database(std::string_view table);

Result<SignatureSet> load_signatures(const std::string& db_path, bool standard_only);
Result<SignatureSet> load_from_base64(std::string_view text, bool standard_only);
// Bad rows are skipped with a log line each; never fails.
SignatureSet parse_tsv_signatures(std::string_view table, bool standard_only);

std::string expand_placeholders(std::string_view pattern_field);
// CRC-32 of the pattern field as written, 8 lowercase hex digits.
std::string signature_id(std::string_view pattern_field);
// A JavaScript, HTML or iframe injection signature, by the shape of its name.
bool is_advanced_signature(std::string_view name);

// "/opt/zentrax", then $ZENTRAX_BUILD_PATH, then the executable's directory.
Result<std::string> resolve_internal_db_path();

// php, php5, php81 and the like; the caller lower-cases the path.
bool has_php_extension(std::string_view lowered_path);

Result<std::vector<RescanPattern>> load_rescan_patterns(const std::string& db_path);
Result<std::vector<RescanPattern>> load_rescan_patterns_from_base64(std::string_view text);
std::vector<RescanPattern> parse_rescan_patterns_from_tsv(std::string_view table);

}  // namespace kestrion::remedor::signatures
