/*
 * Turns a signature database or a base64 text into compiled patterns for cleaning and for the
 * rescan. Both sources end up as the same tab-separated table, which for_each_row() splits for two
 * parsers: parse_tsv_signatures() filters rows by mask, type and name, while
 * parse_rescan_patterns_from_tsv() looks at the pattern alone. A bad row is logged or passed over
 * and the rest still load; an unreadable or undecodable source fails the whole load. Ids come from
 * the pattern field as written in the table, so the results of both parsers can be matched by id.
 */
#include "remedor/signatures.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "scanner/literal_gate.hpp"
#include "utils/base64.hpp"
#include "utils/deflate.hpp"
#include "utils/inflate.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/rot13.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::signatures {
namespace {

using pcre2_utils::ALL_FLAGS;
using pcre2_utils::Pcre2Code;

constexpr const char* TARGET = "kestrion::remedor::signatures";
constexpr size_t MAX_FIELDS = 5;

// Lower-casing for comparisons with ASCII words and endings. Of all Unicode
// lower-case mappings only KELVIN SIGN (U+212A) yields an ASCII letter, so
// mapping it and A-Z gives the same answers as full Unicode lower-casing.
std::string lower_for_compare(std::string_view s) {
    // The result can be shorter than the input, so its offsets must not be applied to the original
    // string.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == '\xE2' && s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            // Together with the loop's own step this passes the three bytes of the sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// True for an empty string. has_php_extension() relies on that for a plain "php"; other callers
// test for empty themselves.
bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string rot13(std::string s) {
    utils::rot13_in_place(s);
    return s;
}

// The fields are views into the table, which must outlive them. for_each_row() reuses one Row, so
// a callback has to copy what it keeps.
struct Row {
    size_t line_no;
    size_t field_count;                 // all fields, also those past the fifth
    std::vector<std::string_view> fields;  // at most five
};

// Calls `fn` for every non-empty line after trimming, with its fields.
void for_each_row(std::string_view table, const std::function<void(const Row&)>& fn) {
    size_t line_no = 0, pos = 0;
    Row row;
    row.fields.reserve(MAX_FIELDS);
    while (pos < table.size()) {
        size_t nl = table.find('\n', pos);
        std::string_view line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? table.size() : nl + 1;
        // Counted before blank lines are dropped, so the numbers in the log match the table's own
        // lines.
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming comes before the split, so white space at the very end of a line is lost even
        // where it belongs to a pattern or replacement.
        line = utils::utf8::trim(line);
        if (line.empty()) continue;
        row.line_no = line_no;
        row.fields.clear();
        row.field_count = 0;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // Counting goes on past the fifth field, whose successors are dropped. "a", "b" and
            // "c" joined by tabs give a count of 3, and two tabs in a row give an empty field.
            ++row.field_count;
            if (row.fields.size() < MAX_FIELDS)
                row.fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos
                                                                                       : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        fn(row);
    }
}

// An optional "+" and decimal digits, 0 to 255, nothing else.
std::optional<unsigned> parse_u8(std::string_view s) {
    // "+4" gives 4, while "+" alone is left empty and rejected below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so a long number can't overflow: v is at most 255 * 10 + 9 =
        // 2559 here.
        if (v > 255) return std::nullopt;
    }
    return v;
}

// A pattern field that names no pattern: compiled, it would match every
// position (empty) or every hyphen ("-").
bool is_no_pattern(std::string_view field) { return field.empty() || field == "-"; }

// Type 2 is a gap in the range: parse_u8() accepts it, but such a row is dropped.
bool is_known_type(unsigned t) { return t == 0 || t == 1 || t == 3 || t == 4 || t == 5; }

// The decoded bytes are the table itself, without the reversal, ROT13 and deflate layers of a
// database file.
Result<std::string> decode_custom_text(std::string_view text) {
    auto bytes = utils::base64::decode(utils::utf8::trim(text));
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("Failed to decode base64 signature"));
    if (size_t valid = utils::utf8::valid_up_to(*bytes); valid != bytes->size())
        return std::unexpected(Error(fmt::format("invalid UTF-8 sequence at byte {}", valid))
                                   .context("Decoded signature is not valid UTF-8"));
    return std::move(*bytes);
}

// The size limit applies to the file as stored; the inflated table may be larger.
Result<std::string> read_database(const std::string& db_path) {
    auto bytes = utils::read_regular_file(db_path, MAX_DATABASE_SIZE);
    if (!bytes)
        return std::unexpected(
            std::move(bytes.error()).context("Failed to read database file: " + utils::quoted_path(db_path)));
    return decode_database(*bytes);
}

}  // namespace

// ---- file masks -------------------------------------------------------------

Result<FileMask> FileMask::parse(std::string_view field) {
    // Keywords must match exactly, case included. Other text is taken as a pattern, so
    // "felmark_php" compiles as a custom mask that looks for those letters in the path.
    static constexpr std::pair<std::string_view, Kind> KEYWORDS[] = {
        {"", Kind::Any},          {"FELMARK_ANY", Kind::Any}, {"FELMARK_PHP", Kind::Php},
        {"FELMARK_HTML", Kind::Html}, {"FELMARK_JS", Kind::Js},   {"FELMARK_SS", Kind::Ss},
    };
    for (const auto& [word, kind] : KEYWORDS)
        if (field == word) return FileMask(kind);
    auto code = Pcre2Code::create(field, {.caseless = true, .jit = true});
    if (!code) return std::unexpected(std::move(code.error()));
    FileMask mask(Kind::Custom);
    mask.custom_.emplace(std::move(*code));
    return mask;
}

bool FileMask::matches(std::string_view path, pcre2_utils::Pcre2MatchContext& ctx) const {
    auto ends_with_any = [](std::string_view s, std::initializer_list<std::string_view> endings) {
        return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return s.ends_with(e); });
    };
    // Endings are compared on a lower-cased copy, so "A.PHP" counts as PHP. Custom masks get the
    // path unchanged and are compiled caseless instead.
    switch (kind_) {
        case Kind::Any:
        case Kind::Ss: return true;
        case Kind::Php: {
            std::string lower = lower_for_compare(path);
            // The list holds fixed endings; names such as "x.php7" are caught by
            // has_php_extension(), which needs lower-case input.
            return ends_with_any(lower, {".php", ".phtml", ".pht", ".suspected", ".vir", ".txt"}) ||
                   has_php_extension(lower);
        }
        case Kind::Html: return ends_with_any(lower_for_compare(path), {".htm", ".html", ".tpl", ".inc"});
        case Kind::Js: return lower_for_compare(path).ends_with(".js");
        case Kind::Custom: {
            // A match that fails with an error counts as no match, so the signature is not applied
            // to that path.
            auto m = custom_->find(path, ctx);
            return m && m->has_value();
        }
    }
    return false;
}

bool has_php_extension(std::string_view path) {
    // The last dot of the whole path is used, directories included: "/a.php5/x" gives "php5/x",
    // which is not all digits after "php", so the answer is false. "x.php" and "x.php5" are true,
    // "x.phps" is false.
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = path.substr(dot + 1);
    return ext.starts_with("php") && all_ascii_digits(ext.substr(3));
}

// ---- the database file ------------------------------------------------------

Result<std::string> decode_database(std::string_view file_bytes) {
    // The layers come off in the reverse order of encode_database(): byte reversal, ROT13, base64,
    // raw deflate. ROT13 changes letters alone, so the digits and signs of the base64 text pass
    // through it unchanged.
    std::string reversed(file_bytes.rbegin(), file_bytes.rend());
    std::string text = rot13(utils::utf8::to_string_lossy(reversed));
    auto compressed = utils::base64::decode(utils::utf8::trim(text));
    if (!compressed) return std::unexpected(std::move(compressed.error()).context("Base64 decode failed"));
    // The database is the operator's own file: no bound on its size.
    auto inflated = utils::inflate::inflate_bounded(*compressed, utils::inflate::Framing::Raw, UINT64_MAX);
    if (inflated.status != utils::inflate::Status::Done)
        return std::unexpected(Error("corrupt deflate stream").context("Deflate inflate failed"));
    // Checked apart from the status: without it a database cut short could load with its last rows
    // missing and no error.
    if (!inflated.stream_end)
        return std::unexpected(Error("unexpected end of deflate stream").context("Deflate inflate failed"));
    if (size_t valid = utils::utf8::valid_up_to(inflated.data); valid != inflated.data.size())
        return std::unexpected(
            Error(fmt::format("invalid UTF-8 sequence at byte {}", valid)).context("Deflate inflate failed"));
    return std::move(inflated.data);
}

// The inverse of decode_database(); a change to one has to be made in the other, or written
// databases can't be read back.
std::string encode_database(std::string_view table) {
    std::string text = rot13(utils::base64::encode(utils::deflate::deflate_raw(table)));
    std::reverse(text.begin(), text.end());
    return text;
}

// ---- the signature table ----------------------------------------------------

std::string expand_placeholders(std::string_view field) {
    // Applied in this order, each to the whole result of the ones before. With "@<d>@;" as the
    // field the result is "\d+;".
    static constexpr std::pair<std::string_view, std::string_view> PLACEHOLDERS[] = {
        {"@<v>@", R"(\$[a-zA-Z0-9_]+)"}, {"@<id>@", "[a-zA-Z0-9_]+"}, {"@<d>@", R"(\d+)"},
        {"@<qq>@", R"(['"])"},          {"@<q>@", R"(['"]{0,1})"},
    };
    std::string out(field);
    for (const auto& [from, to] : PLACEHOLDERS) {
        if (out.find(from) == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        size_t pos = 0;
        // The search goes on behind the hit in the old text, so inserted text is not searched
        // again for the same placeholder.
        for (size_t hit; (hit = out.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
            next.append(out, pos, hit - pos);
            next.append(to);
        }
        // The rest after the last hit, or the field's end would be lost.
        next.append(out, pos);
        out = std::move(next);
    }
    return out;
}

// CRC-32 as eight lower-case hex digits with leading zeros: "123456789" gives "cbf43926". Callers
// pass the field before its placeholders are expanded; hashing the expanded text would change the
// ids. Rows with the same pattern share an id.
std::string signature_id(std::string_view field) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(field.data()), field.size());
    return fmt::format("{:08x}", static_cast<uint32_t>(crc));
}

// The name must read word-word-digits-rest, and the dotted words of the rest decide.
// "ab-cd-12-js.x-3" loses its "-3", leaves "js" and "x" and is advanced; "ab-cd-12-js.php" is not,
// because "php" rules it out.
bool is_advanced_signature(std::string_view name) {
    std::string lower = lower_for_compare(name);
    // `rest` and `parts` are views into `lower`, which has to stay alive and unchanged.
    std::string_view rest = lower;
    std::string_view parts[3];
    for (auto& part : parts) {
        size_t dash = rest.find('-');
        if (dash == std::string_view::npos) return false;
        part = rest.substr(0, dash);
        rest.remove_prefix(dash + 1);
    }
    if (parts[0].empty() || parts[1].empty() || parts[2].empty() || !all_ascii_digits(parts[2]) || rest.empty())
        return false;
    // A trailing "-<digits>" is a revision number, not a word.
    if (size_t dash = rest.rfind('-'); dash != std::string_view::npos && dash + 1 < rest.size() &&
                                       all_ascii_digits(rest.substr(dash + 1)))
        rest = rest.substr(0, dash);
    bool injection = false;
    for (size_t start = 0;;) {
        size_t dot = rest.find('.', start);
        std::string_view word = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // These words win wherever they stand, so the loop can't stop at the first injection word.
        if (word == "php" || word == "phish" || word == "bkdr" || word == "wshll") return false;
        if (word == "js" || word == "html" || word == "iframe") injection = true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return injection;
}

// Rows that can't be used are dropped one by one, so the result may be an empty set without an
// error. Signatures keep the order of the table.
SignatureSet parse_tsv_signatures(std::string_view table, bool standard_only) {
    SignatureSet set;
    size_t failed = 0;
    for_each_row(table, [&](const Row& row) {
        const auto& f = row.fields;
        // Also guards the accesses to f[0] to f[3] below.
        if (row.field_count < 4) {
            KLOG_DEBUG(TARGET, "Skipping line {} with {} fields (need >=4)", row.line_no, row.field_count);
            return;
        }
        std::string_view name = f[0];
        // Handled before the mask and type checks, which this row need not pass. Broken JSON gives
        // a discarded value instead of an exception and leaves the version as it was; with several
        // such rows the last valid version stays.
        if (name == "System-Data") {
            auto json = nlohmann::json::parse(f[3].begin(), f[3].end(), nullptr, false);
            if (json.is_object()) {
                auto it = json.find("version");
                if (it != json.end() && it->is_string()) set.version = it->get<std::string>();
            }
            return;
        }
        // The mask is trimmed but the type is not: " 1" in the type field drops the row.
        std::string_view mask_text = utils::utf8::trim(f[1]);
        auto mask = FileMask::parse(mask_text);
        if (!mask) {
            KLOG_WARN(TARGET, "Skipping signature: custom file mask '{}' failed to compile: {}", mask_text,
                      mask.error());
            return;
        }
        auto type = parse_u8(f[2]);
        if (!type) {
            KLOG_DEBUG(TARGET, "Skipping line {}: invalid sig_type '{}'", row.line_no, f[2]);
            return;
        }
        if (!is_known_type(*type)) {
            KLOG_DEBUG(TARGET, "Skipping line {}: unknown sig_type {}", row.line_no, *type);
            return;
        }
        if (is_no_pattern(f[3])) {
            KLOG_DEBUG(TARGET, "Skipping line {}: no pattern '{}'", row.line_no, f[3]);
            return;
        }
        // Tested before compiling, so a skipped signature costs no compile and is not counted as
        // failed. Its id is kept because the rescan parser still loads the pattern, and a hit can
        // then be recognised as one of a skipped signature.
        if (standard_only && is_advanced_signature(name)) {
            set.skipped_advanced_ids.insert(signature_id(f[3]));
            KLOG_DEBUG(TARGET, "Skipping advanced signature: {}", name);
            return;
        }
        std::optional<std::string> replacement;
        // A fifth field that is present but empty gives an empty replacement, which differs from
        // having none.
        if (f.size() >= 5) replacement.emplace(f[4]);
        // Compiling and gate_literals() must get the same expanded text, or the gate could look
        // for literals the pattern does not need.
        const std::string pattern = expand_placeholders(f[3]);
        auto code = Pcre2Code::create(pattern, ALL_FLAGS);
        if (!code) {
            ++failed;
            KLOG_DEBUG(TARGET, "Failed to compile signature {} (line {}): {}", name, row.line_no, code.error());
            return;
        }
        set.signatures.push_back(CleanSignature{std::string(name), std::move(replacement), std::move(*code),
                                                std::move(*mask), static_cast<uint8_t>(*type),
                                                scanner::literal_gate::gate_literals(pattern)});
    });
    KLOG_INFO(TARGET, "Loaded {} cleanup signatures ({} failed, {} advanced skipped)", set.signatures.size(),
              failed, set.skipped_advanced_ids.size());
    return set;
}

Result<SignatureSet> load_signatures(const std::string& db_path, bool standard_only) {
    KLOG_INFO(TARGET, "Loading cleanup signatures from {}", utils::quoted_path(db_path));
    auto table = read_database(db_path);
    if (!table) return std::unexpected(std::move(table.error()));
    return parse_tsv_signatures(*table, standard_only);
}

Result<SignatureSet> load_from_base64(std::string_view text, bool standard_only) {
    KLOG_INFO(TARGET, "Loading signatures from base64-encoded string");
    auto table = decode_custom_text(text);
    if (!table) return std::unexpected(std::move(table.error()));
    return parse_tsv_signatures(*table, standard_only);
}

// ---- rescan patterns --------------------------------------------------------

std::vector<RescanPattern> parse_rescan_patterns_from_tsv(std::string_view table) {
    // Masks, types and advanced names play no part here, so this list can hold patterns that
    // parse_tsv_signatures() leaves out.
    std::vector<RescanPattern> out;
    size_t failed = 0;
    for_each_row(table, [&](const Row& row) {
        // The count is tested first, since fields[3] does not exist in a shorter row.
        if (row.field_count < 4 || is_no_pattern(row.fields[3])) return;
        std::string_view field = row.fields[3];
        auto code = Pcre2Code::create(expand_placeholders(field), ALL_FLAGS);
        if (!code) {
            ++failed;
            KLOG_DEBUG(TARGET, "Failed to compile rescan pattern (line {}): {}", row.line_no, code.error());
            return;
        }
        // The id is taken from the unexpanded field, as in parse_tsv_signatures(), so it can be
        // looked up in skipped_advanced_ids.
        out.push_back(RescanPattern{signature_id(field), std::move(*code)});
    });
    KLOG_INFO(TARGET, "Loaded {} rescan patterns ({} failed)", out.size(), failed);
    return out;
}

// Reads and decodes the file anew; nothing is shared with an earlier load_signatures() call.
Result<std::vector<RescanPattern>> load_rescan_patterns(const std::string& db_path) {
    KLOG_INFO(TARGET, "Loading rescan patterns from {}", utils::quoted_path(db_path));
    auto table = read_database(db_path);
    if (!table) return std::unexpected(std::move(table.error()));
    return parse_rescan_patterns_from_tsv(*table);
}

Result<std::vector<RescanPattern>> load_rescan_patterns_from_base64(std::string_view text) {
    KLOG_INFO(TARGET, "Loading rescan patterns from base64-encoded string");
    auto table = decode_custom_text(text);
    if (!table) return std::unexpected(std::move(table.error()));
    return parse_rescan_patterns_from_tsv(*table);
}

// ---- the built-in database --------------------------------------------------

Result<std::string> resolve_internal_db_path() {
    namespace fs = std::filesystem;
    // The order is the priority: the install directory, the directory from the environment, then
    // the one of the running program.
    std::vector<std::string> candidates;
    candidates.push_back((fs::path(INSTALL_DIR) / DB_FILE_NAME).string());
    if (const char* dir = std::getenv(BUILD_PATH_ENV); dir && utils::utf8::is_valid(dir))
        candidates.push_back((fs::path(dir) / DB_FILE_NAME).string());
    std::error_code ec;
    // If the link can't be read, this candidate is left out and the others are still tried.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) candidates.push_back((exe.parent_path() / DB_FILE_NAME).string());
    for (const auto& c : candidates) {
        struct stat st {};
        // Existence is enough to win. A file that can't be read or decoded fails later in
        // read_database(), without a fallback to the next candidate.
        if (::stat(c.c_str(), &st) == 0) return c;
    }
    std::string tried;
    for (const auto& c : candidates) {
        if (!tried.empty()) tried += ", ";
        tried += c;
    }
    return failf("No internal signature DB found. Tried: {}", tried);
}

}  // namespace kestrion::remedor::signatures
