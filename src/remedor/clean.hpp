#pragma once
// Applying cleanup signatures to one file's bytes: cutting matches out of the
// raw bytes, carrying matches found in derived views (normalised,
// base64-expanded, goto-unwrapped, deobfuscated) back to the raw bytes,
// condemning whole files, and the repairs that keep a cleaned file
// consistent (serialized string lengths, empty PHP tags).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/mod.hpp"
#include "remedor/content.hpp"
#include "remedor/signatures.hpp"

namespace kestrion::remedor::clean {

using pcre2_utils::Span;

struct MatchedSignature {
    std::string name;
    // The signature condemned the file, or its cuts left the file blank in
    // its first pass.
    bool whole_file = false;
    uint8_t sig_type = 0;

    bool operator==(const MatchedSignature&) const = default;
};

struct CleanOutcome {
    // In signature order, at most one entry per signature.
    std::vector<MatchedSignature> matches;
    // None: the file is condemned or only white space is left.
    std::optional<std::string> content;
    // No content, or content of white space only.
    bool empty = false;
    // Some signature found a match that could not be removed from the
    // file's own bytes (the signatures in `unremoved`). A file with content
    // is then left as it was, never counted as cleaned.
    bool uncleanable = false;
    std::vector<MatchedSignature> unremoved;
};

// Loop bounds: passes of one replacing signature over all sweeps (each pass
// removes every match it finds), and sweeps of the whole table (each may
// build the views, the sandbox's too, for the bytes it starts from).
inline constexpr uint32_t MAX_PASSES = 2000;
inline constexpr uint32_t MAX_TABLE_SWEEPS = 4;

// Work allowed to the view-to-raw mapping and the block replacements of one
// clean_content call, in steps (one step per raw byte walked, skipped or
// searched backwards, per candidate tried, per byte decompressed or
// normalised). Mapping a match once the budget is spent gives up, and the
// match counts as matched but not replaced, so that a hostile file cannot
// hold the worker for long.
inline constexpr uint64_t MAPPING_WORK_BUDGET = 64ull * 1024 * 1024;

class WorkBudget {
public:
    explicit WorkBudget(uint64_t steps = MAPPING_WORK_BUDGET) : left_(steps) {}
    // False (and the budget spent) when fewer than `n` steps were left.
    bool spend(uint64_t n) {
        if (n > left_) {
            left_ = 0;
            exhausted_ = true;
            return false;
        }
        left_ -= n;
        return true;
    }
    bool exhausted() const { return exhausted_; }
    uint64_t left() const { return left_; }

private:
    uint64_t left_;
    bool exhausted_ = false;
};

// Knobs for tests and benchmarks; the defaults are what a run uses.
struct CleanSettings {
    content::ViewFunctions view_functions = content::ViewFunctions::standard();
    uint64_t mapping_budget = MAPPING_WORK_BUDGET;
    // Current bytes larger than this are let go while a signature's passes
    // hold new ones, and so is a given input of this size once the bytes
    // changed; their SHA-256 tells whether the bytes came back to them.
    size_t digest_current_above = size_t{16} << 20;
};

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           std::span<const signatures::CleanSignature> signatures, bool deobfuscate,
                           bool is_crontab, const CleanSettings& settings = {});

// A file's bytes given to clean_content, so that a large file need not be
// held twice once its cleaning reads only the changed bytes.
struct OwnedInput {
    std::string bytes;
    // Called at most once, with the bytes (which it may change), before
    // they are let go: what the caller would read of them afterwards.
    std::function<void(std::string& bytes)> last_look;
    // Set when the bytes were let go (they are then empty). Else, when the
    // outcome has no content, they are still the input.
    bool let_go = false;
};
CleanOutcome clean_content(OwnedInput& input, std::string_view path,
                           std::span<const signatures::CleanSignature> signatures, bool deobfuscate,
                           bool is_crontab, const CleanSettings& settings = {});

// Splices `replacement` over content[s..e]. In a crontab the replacement is
// ignored and the whole lines holding the match go. Otherwise a cut inside a
// PHP serialized string value corrects the declared length.
std::string apply_replacement(std::string_view content, std::string_view replacement, size_t s, size_t e,
                              bool is_crontab);

// Several replacements over one source in a single pass: the result is what
// apply_replacement would give applied to each in turn on the bytes the ones
// before it left, searched for in the source. Spans come in source order and
// never overlap; each starts at or after consumed().
class ReplacementBuilder {
public:
    ReplacementBuilder(std::string_view source, bool is_crontab);
    // One that only notes the replacements until it finishes, so that the
    // source stays as it was while they are sought and the result can then
    // be made in the source's own bytes (finish_in_place).
    static ReplacementBuilder deferred(std::string_view source, bool is_crontab);
    void replace(size_t s, size_t e, std::string_view replacement);
    // The source bytes taken so far: the end of the last replaced span (in a
    // crontab, of the lines it removed).
    size_t consumed() const { return read_; }
    size_t count() const { return count_; }
    std::string finish() &&;
    // What finish() gives, made in `buffer`, which holds the source (a
    // deferred builder over its bytes) — in place when no replacement was
    // longer than its span, the output never outrunning what is still to be
    // read; else in a new buffer. True when the bytes changed.
    bool finish_in_place(std::string& buffer) &&;

private:
    // A serialized-string header in the output whose value may hold a later cut.
    struct Header {
        size_t digits_at;
        size_t digit_count;
        size_t quote;
        uint64_t length;
    };
    struct Noted {
        size_t s;
        size_t e;
        std::string replacement;
    };
    // Past these a deferred builder makes its output as it goes instead.
    static constexpr size_t MAX_NOTED = size_t{1} << 16;
    static constexpr size_t MAX_NOTED_BYTES = size_t{1} << 20;

    std::pair<size_t, size_t> crontab_lines(size_t s, size_t e) const;
    void apply(size_t s, size_t e, std::string_view replacement);
    void make_output_now();
    void scan_headers();
    void correct_length(size_t p, size_t removed, size_t inserted, size_t total);
    // The output: out_, or while finishing in place the first w_ bytes of buf_.
    size_t out_size() const { return buf_ ? w_ : out_.size(); }
    std::string_view out_view() const { return buf_ ? std::string_view(buf_, w_) : std::string_view(out_); }
    void emit_source(size_t from, size_t to);
    void emit(std::string_view bytes);
    void set_digits(size_t at, size_t count, std::string_view digits);

    std::string_view src_;
    bool crontab_;
    std::string out_;
    size_t read_ = 0;
    size_t count_ = 0;
    std::vector<Header> headers_;
    size_t scanned_ = 0;  // output searched for headers up to here
    bool deferred_ = false;
    std::vector<Noted> noted_;
    size_t noted_bytes_ = 0;
    bool fits_in_place_ = true;
    char* buf_ = nullptr;
    size_t w_ = 0;
    bool shifted_ = false;  // in place, the output fell behind the source
    bool rewrote_ = false;  // in place, a byte changed where it stood
};

// "$0".."$9" become the texts of those groups (nothing for a group that did
// not take part); a "$" before anything else stays.
std::string expand_backreferences(std::string_view replacement, const pcre2_utils::Groups& groups);

// ---- Serialized strings and empty PHP tags ----

// s:N:"value" (or s:N:\"value\" in SQL dumps) around a position.
struct SerializedPosition {
    uint64_t length;     // N as declared
    size_t digits_at;    // offset of the first digit of N
    size_t digit_count;
};

// The leftmost serialized-string header at or before `p` whose value holds `p`.
std::optional<SerializedPosition> get_serialized_length(std::string_view content, size_t p);
// The content with that value emptied and its length set to 0; none when `p`
// lies in no serialized value.
std::optional<std::string> clear_serialized_value(std::string_view content, size_t p);

class EmptyPhpTagPatterns {
public:
    struct Row {
        pcre2_utils::Pcre2Code code;
        std::string replacement;
    };
    // Rows that do not compile are left out.
    static EmptyPhpTagPatterns create();
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

// Empty tag pairs (with the one line end PHP drops after a close tag), lone
// tags and a lone byte-order mark removed, white space before the first open
// tag dropped; at most 10 passes over the table.
std::string remove_empty_php_tags_bytes(std::string_view content);
// Tag removal in place; true when the bytes are now blank: empty or white
// space. A comment or text left is content.
bool apply_empty_tag_removal(std::string& working);

// ---- Carrying view matches back to the raw bytes ----

enum class ViewKind : uint8_t { Normalized, Derived };
enum class InnerOutcome : uint8_t { Replaced, MatchedNotReplaced, NoMatch };

// Every match of the pattern in a view, in order, carried back to the raw
// bytes after the previous one and replaced there, in one pass. Stops at the
// first match that cannot be carried back (left), or after max_matches.
struct ViewSweep {
    std::optional<std::string> content;  // the new bytes, when something was replaced
    size_t replaced = 0;
    bool all_noops = false;  // every replacement put back what was there
    bool left = false;       // a match was not replaced
};
ViewSweep sweep_view(std::string_view working, const pcre2_utils::Pcre2Code& pattern, std::string_view replacement,
                     std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool is_crontab, ViewKind kind,
                     WorkBudget& budget, size_t max_matches = SIZE_MAX);

// The first match of a view only.
InnerOutcome try_normalized_match_inner(std::string& working, const pcre2_utils::Pcre2Code& pattern,
                                        std::string_view replacement, std::string_view view,
                                        pcre2_utils::Pcre2MatchContext& ctx, bool is_crontab,
                                        uint32_t& noop_counter, ViewKind kind, WorkBudget& budget);

// Excerpts longer than this are never walked.
inline constexpr size_t MAX_FUZZY_EXCERPT = 100'000;
inline constexpr size_t MAX_FUZZY_BLANK_RUN = 200;
inline constexpr size_t MAX_FUZZY_BLOCK_COMMENT = 10'000;

// Where an excerpt of a normalised view stands in the raw bytes: verbatim,
// else by a tolerant walk over comments, blanks, at-signs, literal joins,
// escapes and other encodings. None also when the budget ran out.
std::optional<Span> find_normalized_text_in_raw(std::string_view raw, std::string_view excerpt, WorkBudget& budget);
std::optional<Span> find_normalized_text_in_raw(std::string_view raw, std::string_view excerpt);
std::optional<Span> try_fuzzy_match_at(std::string_view raw, std::string_view excerpt, size_t start,
                                       WorkBudget& budget);
size_t backtrack_over_whitespace_and_comments(std::string_view raw, size_t p, WorkBudget& budget);

struct EscapeReading {
    uint8_t value;
    size_t consumed;
};
std::optional<EscapeReading> try_parse_hex_escape(std::string_view raw, size_t p);
std::optional<EscapeReading> try_parse_octal_escape(std::string_view raw, size_t p);
std::optional<EscapeReading> try_parse_url_encoding(std::string_view raw, size_t p);
bool is_string_concat_boundary(std::string_view raw, size_t p);
size_t string_concat_skip_len(std::string_view raw, size_t p);

// Start of the first match in the normalised, decoded-normalised,
// base64-expanded or goto-unwrapped view, in that order.
std::optional<size_t> pattern_matches_any_normalized_with_pos(const pcre2_utils::Pcre2Code& pattern,
                                                              const content::ContentObject& object,
                                                              pcre2_utils::Pcre2MatchContext& ctx);

// Empties the working copy when the match covers half the goto view or more.
bool try_goto_block_replacement(std::string& working, const pcre2_utils::Pcre2Code& pattern, std::string_view view,
                                pcre2_utils::Pcre2MatchContext& ctx);

// Decodes eval(base64_decode('...')) statements (also through gzinflate or
// gzuncompress, nested up to 20 layers) and replaces the first statement
// whose payload the pattern matches.
inline constexpr int MAX_PEELED_LAYERS = 20;
inline constexpr size_t MAX_BLOCK_INFLATED = 1'999'999;
inline constexpr size_t MIN_BLOCK_LITERAL = 11;
bool try_base64_block_replacement(std::string& working, const pcre2_utils::Pcre2Code& pattern,
                                  std::string_view replacement, pcre2_utils::Pcre2MatchContext& ctx,
                                  bool is_crontab, WorkBudget& budget);

}  // namespace kestrion::remedor::clean
