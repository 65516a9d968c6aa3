#pragma once
// The sandbox: the state of one run (PhpVm), the deobfuscation driver that
// runs a script and re-runs it on its own payloads, and the text passes that
// turn what a run captured into readable source.
//
// Sources, in the order a run goes through them: vm.cpp (run state and
// execute), payload.cpp (payload choice), reconstruct.cpp (the source with
// its eval replaced), raw_suffix.cpp (the raw payload with the clean code
// after it), postprocess.cpp (remaining eval layers and text clean-up),
// driver.cpp (one run, the re-runs). The interpreter is in evaluator/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcre2_utils/mod.hpp"
#include "php_vm/value.hpp"
#include "utils/stack.hpp"

namespace re2 {
class RE2;
}

namespace kestrion::php_vm::tokenizer {
class TokenList;
}

namespace kestrion::php_vm {

using Instant = std::chrono::steady_clock::time_point;

// Copied into each sandbox run.
struct VmLimits {
    uint64_t max_instructions = 5'000'000;
    uint64_t max_string_size = 10'485'760;  // bytes
    uint64_t max_array_size = 100'000;      // entries
    uint64_t max_memory = 52'428'800;       // bytes the run's values may grow by
    int32_t max_eval_depth = 10;
};

// Byte span [start, end) in a text.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

// The state of one sandboxed run of a script. The driver creates it, sets
// limits, deadline and simulate_input, calls execute once, reads what was
// captured and drops it. The evaluator holds it for change during the run.
struct PhpVm {
    static constexpr std::size_t MAX_EVAL_RESULTS = 100;
    static constexpr std::size_t MAX_CREATE_FUNCTION_BODIES = 100;
    static constexpr std::size_t MAX_CACHED_PATTERNS = 32;

    struct PcreKey {
        std::string pattern;
        bool caseless, multiline, dotall;
        bool operator==(const PcreKey&) const = default;
    };
    struct RegexKey {
        std::string pattern;
        bool case_insensitive, dot_nl, unicode;
        bool operator==(const RegexKey&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const PcreKey& k) const noexcept;
        std::size_t operator()(const RegexKey& k) const noexcept;
    };

    // Captured payloads in capture order; at most MAX_EVAL_RESULTS.
    std::vector<std::string> eval_results;
    // Bodies given to create_function, in call order; at most
    // MAX_CREATE_FUNCTION_BODIES.
    std::vector<std::string> create_function_bodies;
    // Bytes of the two capture lists as pushed.
    uint64_t captured_bytes = 0;
    // Output written while no ob_start buffer is open.
    std::string output;
    // Open ob_start buffers, innermost last.
    std::vector<std::string> ob_stack;
    std::optional<Instant> deadline;
    std::unordered_map<PcreKey, std::shared_ptr<const pcre2_utils::Pcre2Code>, KeyHash> pcre_cache;
    std::unordered_map<RegexKey, std::shared_ptr<const re2::RE2>, KeyHash> regex_cache;
    VmLimits limits;
    // Ticks taken so far; the evaluator may count steps inline as tick does.
    uint64_t instruction_count = 0;
    // The thread's held value bytes when the run began.
    uint64_t memory_base = value::held_bytes();
    // Where the run's stack use is measured from.
    utils::stack::Mark stack_mark = utils::stack::mark();
    // The thread's syntax-tree bytes when the run began.
    int64_t tree_base = ast::tree_bytes();
    uint32_t eval_depth = 0;
    // Set once the run has seen its deadline passed: from then on every step
    // fails with Timeout, also after nested code that dropped the error.
    bool timed_out = false;
    // Errors dropped by the at-sign operator.
    uint32_t swallowed_errors = 0;
    // When set, probes for request input see input.
    bool simulate_input = false;
    // The bytes the script reads back as its own file, when they are not the
    // source: the file that the driver's re-runs of rebuilt code came from.
    std::optional<std::string_view> script_file;
    // The script's global lookup tables (arrays in variables named like _x_).
    std::unordered_map<std::string, std::vector<std::string>> table_map;

    // Counts one evaluation step: InstructionLimit past max_instructions,
    // MemoryLimit once the run holds more than max_memory, Timeout on every
    // 1024th step once the deadline has passed and on every step after that.
    value::VmResult<> tick();
    // Whether the deadline has passed; once it has, the run stays timed out.
    bool deadline_passed();
    // What the run holds: the values made since it began, its syntax trees,
    // its captures, its output and open buffers, and its stack.
    uint64_t memory_used() const noexcept {
        uint64_t used = memory_held() + output.capacity();
        for (const std::string& buffer : ob_stack) used += buffer.capacity();
        return used + utils::stack::used_since(stack_mark);
    }
    // The values, parsed code and captures, which one step can grow by
    // megabytes: the part of memory_used looked at on every step.
    uint64_t memory_held() const noexcept {
        const uint64_t held = value::held_bytes();
        const int64_t trees = ast::tree_bytes() - tree_base;
        return (held > memory_base ? held - memory_base : 0) + (trees > 0 ? static_cast<uint64_t>(trees) : 0) +
               captured_bytes;
    }
    bool over_memory() const noexcept { return memory_used() > limits.max_memory; }
    // Whether memory_held() is within max_memory by the mark last taken: the
    // held value bytes are at most the mark, and the trees and captures are
    // as they were then. False may still be within (the whole check knows).
    bool held_within_mark() const noexcept {
        return value::held_bytes() <= held_mark_ && ast::tree_bytes() == mark_trees_;
    }
    // Marks the held value bytes up to which memory_held() stays within
    // max_memory while the trees and captures stay as they are now.
    void take_held_mark() noexcept;
    // The memory check of step `n`: the output buffers (bounded in number and
    // size) and the stack (a step goes only a few frames deeper than the one
    // before) are measured on every 64th step only.
    bool over_memory_at(uint64_t n) const noexcept {
        return (n & 63) == 0 ? over_memory() : memory_held() > limits.max_memory;
    }
    // Appends to the innermost ob_start buffer, else to output; the target
    // never grows past max_string_size (the rest is dropped silently).
    void write_output(std::string_view data);
    // Records a payload as the newest capture. Past MAX_EVAL_RESULTS the
    // shortest older payload goes; while the captures hold more than half of
    // max_memory, or the run more than all of it, the largest older captures
    // (payloads and bodies) go. The newest stays, so decoys captured before
    // it never push it out.
    void push_eval_result(std::string payload);
    // Records a create_function body the same way.
    void push_create_function_body(std::string body);
    // The run's compiled PCRE2 pattern (no JIT), or null when it does not
    // compile. A handed-out pattern outlives the cache.
    std::shared_ptr<const pcre2_utils::Pcre2Code> get_pcre(std::string_view pattern, bool caseless, bool multiline,
                                                            bool dotall);
    // The run's compiled linear-time pattern, or null when it does not compile.
    // Without `unicode` its classes are the engine's cheaper ASCII ones,
    // which give the same matches on ASCII subjects.
    std::shared_ptr<const re2::RE2> get_regex(std::string_view pattern, bool case_insensitive, bool dot_nl,
                                              bool unicode = true);

    // Runs one script from its first open tag: sets the builtins' per-run
    // state (the script file holds the whole source, or script_file), tokenizes,
    // parses and evaluates it, and clears the state again. A __halt_compiler();
    // statement in the file defines __COMPILER_HALT_OFFSET__. What was
    // captured before an error stays here. A script whose tokens or tree
    // would take the run past max_memory fails with MemoryLimit.
    value::VmResult<> execute(std::string_view source);
    // Parses tokens of this run under its deadline and memory limit: the
    // tokens and the tree must fit in what the run has left. Fails with the
    // parser's Timeout (the run is then timed out) or with MemoryLimit
    // carrying max_memory.
    value::VmResult<ast::StmtList> parse_tokens(const tokenizer::TokenList& tokens);
    // The same for code the run makes: tokenized under the deadline first.
    value::VmResult<ast::StmtList> parse_code(std::string_view code);

    // The newest capture worth showing: not a bare hand-over to eval/assert,
    // not a repeated stub, not comment junk.
    static std::optional<std::string_view> find_leaf_eval_result(const std::vector<std::string>& eval_results);
    // The leaf, a create_function body, or the output, as a view into this run.
    std::optional<std::string_view> best_deobfuscation_result() const;
    // The source with its outer eval call replaced by the best payload.
    std::optional<std::string> reconstruct_source(std::string_view source) const;

private:
    // What held_within_mark compares with; no tree byte count is INT64_MIN,
    // so a run starts with no mark.
    uint64_t held_mark_ = 0;
    int64_t mark_trees_ = INT64_MIN;
    void push_capture(std::vector<std::string>& list, std::size_t max, std::string capture);
};

// --- payload choice

// The argument of the eval call in output shaped "{${eval(X)}}", else the input.
std::string_view strip_output_eval_wrapper(std::string_view output);
// The payload as a PHP text with its own open tag (and a closing one when the
// script's source ends with "?>").
std::string wrap_raw_payload(std::string_view payload, bool closing_tag);

// --- source reconstruction

// The first eval call outside strings and comments: from the "e" to after its
// closing ")" (and a ";" right after it).
std::optional<Span> find_eval_span(std::string_view text);
// The source with its eval call replaced by the payload, clean code around
// it kept.
std::string replace_eval_in(std::string_view source, std::string_view payload);
// The payload as a PHP text in the source's tag style.
std::string wrap_payload(std::string_view payload, std::string_view source);
// The text from its start through its first open tag ("<?php" and the spaces
// after it, or "<?"); empty without one.
std::string_view extract_php_open_tag(std::string_view text);
// "?> <?php ..." (a close tag, blanks without a line break, an open tag) loses
// its "?>" and the blanks.
std::string strip_leading_close_open(std::string_view payload);
std::string maybe_prepend_php_tag(std::string_view wrapped, std::string_view raw_payload, std::string_view source);
// Position of the first "?>" outside strings and comments, after an initial
// open tag.
std::optional<std::size_t> find_top_level_close_tag(std::string_view text);
// Whether text after a close tag or after an eval call holds real code (at
// least 15 bytes outside comments and whitespace).
bool has_meaningful_suffix(std::string_view text);
// The die/exit statement at the end of the text before a close tag.
std::optional<std::string_view> find_pre_close_statement(std::string_view text);
// Start of a trailing define/include/require statement with code after it.
std::optional<std::size_t> find_clean_code_suffix(std::string_view source);
// Length of the clean statements before the obfuscated part of the text, 0
// when there are none worth keeping.
std::size_t find_clean_prefix_boundary_inner(std::string_view text, std::size_t min_statements);
bool contains_obfuscation_pattern(std::string_view text);
// Whether the text is only comments, function definitions and assignments.
bool is_obfuscation_only_prefix(std::string_view text);
// From `start`: whether a brace block closes before a ";" or "?>", and the
// position after it (blanks and one ";" skipped).
std::pair<bool, std::size_t> skip_brace_block(std::string_view text, std::size_t end, std::size_t start);
// The text after an eval call without the obfuscator's clean-up assignments,
// halted eval calls and function definitions; the input when none lead it.
std::string_view strip_obfuscation_cleanup(std::string_view tail);
// The clean code after an eval call; empty when only the obfuscator's
// wrapper and halt remain.
std::string_view strip_obfuscation_wrapper(std::string_view tail);
// A "//" or "#" comment after the last ";" of a payload, to its line end.
std::optional<std::string_view> find_trailing_comment(std::string_view payload);
std::string insert_before_close_tag(std::string_view text, std::string_view insertion);
// First position before `end` of a call "name()" with no arguments.
std::optional<std::size_t> find_var_call(std::string_view text, std::size_t end, std::string_view name);
// The text without block comments, and without line comments in PHP code.
std::string strip_block_comments(std::string_view text);

// The wrapped payload followed by the clean code that trailed the
// obfuscated part of the source.
std::string build_raw_with_suffix(std::string_view wrapped, std::string_view source, const PhpVm& vm);

// --- post-processing

// Decodes in place up to 20 eval calls of base64 literals (optionally
// through gzinflate, gzuncompress or str_rot13); no decoding starts once the
// deadline has passed.
std::string inline_decode_remaining_evals(std::string_view text, std::optional<Instant> deadline = std::nullopt);
// The text-level clean-up of rebuilt code before signatures see it; the
// deadline bounds its decoding of remaining eval layers.
std::string postprocess_deob_result(std::string_view code, std::optional<Instant> deadline = std::nullopt);

// --- the driver

// The post-processed view followed by every other distinct capture of at
// least 10 bytes, newest first, each post-processed and as a PHP text of its
// own: those the view holds already and those that only hand code over to
// eval or assert (the code they hand over is a capture of its own) are left
// out, and so is a capture that would take the text past `bound` bytes; the
// captures post-processed hold twice `bound` bytes at most.
std::string append_other_captures(std::string view, const std::vector<std::string>& captures, std::size_t bound,
                                  std::optional<Instant> deadline = std::nullopt);

// One sandbox run of the source and the code rebuilt from it; the script
// reads script_file as its own file (the source when unset). The run's
// captured payloads, then its create_function bodies, are added to
// `captures` when given.
std::optional<std::string> run_vm_once_inner(std::string_view source, const VmLimits& limits,
                                             std::optional<Instant> deadline, bool simulate_input,
                                             std::optional<std::string_view> script_file = std::nullopt,
                                             std::vector<std::string>* captures = nullptr);

// Runs the source in a fresh sandbox, re-running it on its own payloads while
// an eval layer remains, all within one budget of whole seconds; the code
// rebuilt around the chosen payload is followed by the runs' other captures
// (within the string size limit), so that no payload hides behind another.
// Every run,
// the re-runs of rebuilt code too, reads the file's bytes as its own file:
// `file` when given (the bytes the source was read from, when they differ
// from it), else the source. None when nothing better than the input was
// found. Never fails.
std::optional<std::string> deobfuscate_with_vm_extended(std::string_view source, const VmLimits& limits,
                                                        uint64_t time_budget_secs,
                                                        std::optional<std::string_view> file = std::nullopt);

}  // namespace kestrion::php_vm
