/*
 * Runs PHP source under limits on steps, memory, time and string size, and keeps bounded lists of
 * captured strings. A run goes through execute: the text is cut to its first open tag, tokenized,
 * parsed into a tree and evaluated, and then strings and globals are gathered from the evaluator.
 * The stages share timed_out, which stays set once the deadline is seen to have passed, and
 * captured_bytes, which counts towards the memory limit. Compiled patterns are cached per pattern
 * and flags and handed out as shared pointers.
 */
#include "php_vm/mod.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>

#include <re2/re2.h>

#include "php_vm/builtins.hpp"
#include "php_vm/builtins/regex.hpp"
#include "php_vm/evaluator/mod.hpp"
#include "php_vm/parser.hpp"
#include "php_vm/text_scan.hpp"
#include "php_vm/tokenizer.hpp"

namespace kestrion::php_vm {

using namespace text_scan;
using value::VmError;
using value::VmResult;

// ---------------------------------------------------------------- run state

std::size_t PhpVm::KeyHash::operator()(const PcreKey& k) const noexcept {
    // Each flag has its own bit, so one pattern's flag combinations land on different hashes:
    // caseless with dotall gives 1 + 4 = 5.
    std::size_t flags = (k.caseless ? 1u : 0u) | (k.multiline ? 2u : 0u) | (k.dotall ? 4u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

std::size_t PhpVm::KeyHash::operator()(const RegexKey& k) const noexcept {
    std::size_t flags = (k.case_insensitive ? 1u : 0u) | (k.dot_nl ? 2u : 0u) | (k.unicode ? 4u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

// Counts the step before checking it, so exactly max_instructions calls can pass and the next one
// fails. The clock is read on every 1024th step because reading it each time would be costly; a
// timeout already recorded in timed_out fails at the very next step.
VmResult<> PhpVm::tick() {
    ++instruction_count;
    if (instruction_count > limits.max_instructions) return value::vm_fail(VmError::instruction_limit(limits.max_instructions));
    if (over_memory_at(instruction_count)) return value::vm_fail(VmError::memory_limit(limits.max_memory));
    if (timed_out || (instruction_count % 1024 == 0 && deadline_passed())) return value::vm_fail(VmError::timeout());
    return {};
}

// Turns the memory limit into one threshold for the bytes held by values, so a step can compare
// numbers instead of adding everything up. With a limit of 100, trees and captures at 30 and
// memory_base at 50, room is 70 and the mark is 120. The mark holds for the tree size stored
// beside it and for the captures as they are now.
void PhpVm::take_held_mark() noexcept {
    const int64_t trees = ast::tree_bytes();
    const uint64_t others = (trees > tree_base ? static_cast<uint64_t>(trees - tree_base) : 0) + captured_bytes;
    if (others > limits.max_memory) {
        mark_trees_ = INT64_MIN;  // over whatever the values hold
        return;
    }
    // memory_held() <= max_memory exactly while held - memory_base <= room.
    const uint64_t room = limits.max_memory - others;
    // Saturates instead of wrapping: a wrapped sum would give a tiny mark and report a run as over
    // its limit.
    held_mark_ = memory_base > UINT64_MAX - room ? UINT64_MAX : memory_base + room;
    mark_trees_ = trees;
}

// Without a deadline this never sets timed_out, even if VM_DEADLINE_PASSED is raised. That flag is
// tested first, which spares the clock read.
bool PhpVm::deadline_passed() {
    if (!timed_out && deadline && (builtins::VM_DEADLINE_PASSED || std::chrono::steady_clock::now() > *deadline))
        timed_out = true;
    return timed_out;
}

void PhpVm::write_output(std::string_view data) {
    std::string& target = ob_stack.empty() ? output : ob_stack.back();
    // Output past the limit is dropped silently and the run goes on. This return also keeps the
    // subtraction below from wrapping. With a limit of 10 and 8 bytes present, a write of 5 adds
    // its first 2.
    if (target.size() >= limits.max_string_size) return;
    uint64_t room = limits.max_string_size - target.size();
    target.append(data.substr(0, static_cast<std::size_t>(std::min<uint64_t>(room, data.size()))));
}

// Adds a capture, then makes room by two different rules: too many entries drops the shortest
// older one of this list, too many bytes drops the largest older one of both lists. Sizes are
// counted by capacity, the memory really held, and adding and dropping must use the same measure
// or captured_bytes drifts.
void PhpVm::push_capture(std::vector<std::string>& list, std::size_t max, std::string capture) {
    captured_bytes += capture.capacity();
    mark_trees_ = INT64_MIN;  // the captures changed: the next step looks again
    list.push_back(std::move(capture));
    auto drop = [&](std::vector<std::string>& from, std::size_t i) {
        captured_bytes -= std::min<uint64_t>(captured_bytes, from[i].capacity());
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(i));
    };
    if (list.size() > max) {
        // min_element keeps the first of equally short entries.
        auto shortest = std::min_element(list.begin(), list.end() - 1,
                                         [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        drop(list, static_cast<std::size_t>(shortest - list.begin()));
    }
    // Captures may hold half the limit, so that the run keeps room to go on.
    while (captured_bytes > limits.max_memory / 2 || over_memory()) {
        std::vector<std::string>* from = nullptr;
        std::size_t at = 0;
        for (std::vector<std::string>* candidates : {&eval_results, &create_function_bodies}) {
            // The capture just added is the last entry of its own list and is left out, so it
            // isn't evicted to make room for itself.
            const std::size_t older = candidates->size() - (candidates == &list ? 1 : 0);
            for (std::size_t i = 0; i < older; ++i)
                if (!from || (*candidates)[i].capacity() > (*from)[at].capacity()) from = candidates, at = i;
        }
        // Nothing older is left to drop: the new capture stays even if the total is still too
        // high, and the loop must end here.
        if (!from) return;
        drop(*from, at);
    }
}

void PhpVm::push_eval_result(std::string payload) { push_capture(eval_results, MAX_EVAL_RESULTS, std::move(payload)); }

void PhpVm::push_create_function_body(std::string body) {
    push_capture(create_function_bodies, MAX_CREATE_FUNCTION_BODIES, std::move(body));
}

std::shared_ptr<const pcre2_utils::Pcre2Code> PhpVm::get_pcre(std::string_view pattern, bool caseless,
                                                               bool multiline, bool dotall) {
    PcreKey key{std::string(pattern), caseless, multiline, dotall};
    if (auto it = pcre_cache.find(key); it != pcre_cache.end()) return it->second;
    auto compiled = pcre2_utils::Pcre2Code::create(pattern, {caseless, multiline, dotall, false});
    // A pattern that fails to compile isn't cached, so asking again compiles it again.
    if (!compiled) return nullptr;
    auto shared = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*compiled));
    if (pcre_cache.size() >= MAX_CACHED_PATTERNS) {
        // Scripts compile large patterns in loops: give the memory back now.
        decltype(pcre_cache)().swap(pcre_cache);
        malloc_trim(0);
    }
    // The caller's shared pointer keeps its pattern alive when a later call empties the cache.
    pcre_cache.emplace(std::move(key), shared);
    return shared;
}

std::shared_ptr<const re2::RE2> PhpVm::get_regex(std::string_view pattern, bool case_insensitive, bool dot_nl,
                                                 bool unicode) {
    RegexKey key{std::string(pattern), case_insensitive, dot_nl, unicode};
    if (auto it = regex_cache.find(key); it != regex_cache.end()) return it->second;
    re2::RE2::Options options;
    options.set_case_sensitive(!case_insensitive);
    options.set_dot_nl(dot_nl);
    // Only keeps bad script patterns off standard error.
    options.set_log_errors(false);
    // The unicode flag acts through this translation and not through an RE2 option, so it has to
    // be part of the key, which holds the pattern as the script wrote it.
    const std::string translated = builtins::engine_pattern(pattern, unicode);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(translated.data(), translated.size()), options);
    if (!compiled->ok()) return nullptr;
    if (regex_cache.size() >= MAX_CACHED_PATTERNS) decltype(regex_cache)().swap(regex_cache);
    regex_cache.emplace(std::move(key), compiled);
    return compiled;
}

namespace {

// Text before the first open tag is not part of the script.
std::string_view from_first_open_tag(std::string_view source) {
    if (source.size() < 2 || source.starts_with("<?")) return source;
    // Tags are tried in list order, not by position: "a<? b<?php c" yields "<?php c". The result
    // is a view into the source, which the halt offset arithmetic depends on.
    for (std::string_view tag : {"<?php", "<? ", "<?\n", "<?\r"})
        if (std::size_t p = source.find(tag); p != npos) return source.substr(p);
    return source;
}

// Clears the builtins' per-run state however the run ends.
struct RunStateGuard {
    RunStateGuard(const std::optional<Instant>& deadline, const VmLimits& limits) {
        builtins::set_vm_deadline(deadline);
        builtins::VM_BUILTIN_LIMITS = {limits.max_string_size, limits.max_array_size, limits.max_memory};
    }
    ~RunStateGuard() { builtins::set_vm_deadline(std::nullopt); }
    // A copy's destructor would clear the deadline while the run is still going.
    RunStateGuard(const RunStateGuard&) = delete;
    RunStateGuard& operator=(const RunStateGuard&) = delete;
};

// Where the data after the file's __halt_compiler(); statement begins, found
// by reading the file's code the way a run reads its script.
VmResult<std::optional<uint64_t>> halt_offset_in(std::string_view file, const std::optional<Instant>& deadline) {
    // A plain text search first, so that a file without the name isn't tokenized a second time.
    if (ifind(file, "__halt_compiler") == npos) return std::nullopt;
    const std::string_view script = from_first_open_tag(file);
    auto tokens = tokenizer::Tokenizer(script).tokenize_with_deadline(deadline);
    if (!tokens) return value::vm_fail(std::move(tokens.error()));
    if (!tokens->halt_offset()) return std::nullopt;
    // The tokenizer counts from the open tag, the result from the start of the file: 10 bytes
    // before the tag and a halt at 40 give 50.
    return static_cast<uint64_t>(script.data() - file.data()) + *tokens->halt_offset();
}

}  // namespace

VmResult<ast::StmtList> PhpVm::parse_tokens(const tokenizer::TokenList& tokens) {
    const uint64_t used = memory_used() + tokens.memory_bytes();
    // Must come before the limit is set below, where max_memory - used would wrap.
    if (used > limits.max_memory) return value::vm_fail(VmError::memory_limit(limits.max_memory));
    parser::Parser parser(tokens.tokens(), deadline);
    // The limit is an absolute count of tree bytes, so trees that already exist are added in: with
    // max_memory 100, used 60 and 25 bytes of trees, parsing may reach 65.
    parser.set_tree_limit(ast::tree_bytes() + static_cast<int64_t>(limits.max_memory - used));
    auto statements = parser.parse();
    if (statements) return statements;
    // Rebuilt so that the error carries the run's own max_memory, not a figure derived from the
    // tree limit.
    if (statements.error().is(VmError::Kind::MemoryLimit)) return value::vm_fail(VmError::memory_limit(limits.max_memory));
    // Recorded so that the next tick fails too, even if the caller swallows this error.
    if (statements.error().is(VmError::Kind::Timeout)) timed_out = true;
    return value::vm_fail(std::move(statements.error()));
}

VmResult<ast::StmtList> PhpVm::parse_code(std::string_view code) {
    auto tokens = tokenizer::Tokenizer(code).tokenize_with_deadline(deadline);
    if (!tokens) {
        if (tokens.error().is(VmError::Kind::Timeout)) timed_out = true;
        return value::vm_fail(std::move(tokens.error()));
    }
    return parse_tokens(*tokens);
}

VmResult<> PhpVm::execute(std::string_view source) {
    const std::string_view script = from_first_open_tag(source);
    // Set before tokenizing and held to the end of the function, so each early return below clears
    // the deadline as well.
    RunStateGuard run_state(deadline, limits);
    // The whole file as it lies on disk, whatever stands before the open tag.
    const bool own_file = !script_file || (script_file->data() == source.data() && script_file->size() == source.size());
    const std::string_view file = own_file ? source : *script_file;
    builtins::store_vm_file_source_if_empty(file);

    auto tokens = tokenizer::Tokenizer(script).tokenize_with_deadline(deadline);
    if (!tokens) return value::vm_fail(std::move(tokens.error()));
    if (deadline_passed()) return value::vm_fail(VmError::timeout());
    std::optional<uint64_t> halt;
    // The script is not the file itself here, so its token offsets say nothing about positions in
    // the file, which is read separately.
    if (!own_file) {
        auto found = halt_offset_in(file, deadline);
        if (!found) return value::vm_fail(std::move(found.error()));
        halt = *found;
    } else if (tokens->halt_offset()) halt = static_cast<uint64_t>(script.data() - source.data()) + *tokens->halt_offset();
    auto statements = parse_tokens(*tokens);
    *tokens = tokenizer::TokenList();  // the tree holds copies of what it needs
    if (!statements) return value::vm_fail(std::move(statements.error()));
    const ast::TreeTexts texts(*statements);
    if (deadline_passed()) return value::vm_fail(VmError::timeout());

    evaluator::Evaluator evaluator(*this);
    if (halt) evaluator.constants.insert_or_assign("__COMPILER_HALT_OFFSET__", value::PhpValue(static_cast<int64_t>(*halt)));
    auto outcome = evaluator.execute_statements(*statements);
    // Gathered before the outcome is checked, so a run stopped by a limit or an error still yields
    // what it had built up.
    evaluator.extract_significant_strings();
    evaluator.extract_globals_tables();
    if (!outcome) return value::vm_fail(std::move(outcome.error()));
    return {};
}

}  // namespace kestrion::php_vm
