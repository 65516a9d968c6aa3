#include "php_vm/mod.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>

#include <re2/re2.h>

namespace kestrion::php_vm {

using value::VmError;
using value::VmResult;

// ---------------------------------------------------------------- run state

std::size_t PhpVm::KeyHash::operator()(const PcreKey& k) const noexcept {
    std::size_t flags = (k.caseless ? 1u : 0u) | (k.multiline ? 2u : 0u) | (k.dotall ? 4u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

std::size_t PhpVm::KeyHash::operator()(const RegexKey& k) const noexcept {
    std::size_t flags = (k.case_insensitive ? 1u : 0u) | (k.dot_nl ? 2u : 0u);
    return std::hash<std::string_view>{}(k.pattern) * 31 + flags;
}

VmResult<> PhpVm::tick() {
    ++instruction_count;
    if (instruction_count > limits.max_instructions) return value::vm_fail(VmError::instruction_limit(limits.max_instructions));
    if (instruction_count % 1024 == 0 && deadline && std::chrono::steady_clock::now() > *deadline)
        return value::vm_fail(VmError::timeout());
    return {};
}

void PhpVm::write_output(std::string_view data) {
    std::string& target = ob_stack.empty() ? output : ob_stack.back();
    if (target.size() >= limits.max_string_size) return;
    uint64_t room = limits.max_string_size - target.size();
    target.append(data.substr(0, static_cast<std::size_t>(std::min<uint64_t>(room, data.size()))));
}

void PhpVm::push_eval_result(std::string payload) {
    if (eval_results.size() < MAX_EVAL_RESULTS) {
        eval_results.push_back(std::move(payload));
        return;
    }
    // min_element keeps the first of equally short entries.
    auto shortest = std::min_element(eval_results.begin(), eval_results.end(),
                                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (payload.size() > shortest->size()) *shortest = std::move(payload);
}

std::shared_ptr<const pcre2_utils::Pcre2Code> PhpVm::get_pcre(std::string_view pattern, bool caseless,
                                                               bool multiline, bool dotall) {
    PcreKey key{std::string(pattern), caseless, multiline, dotall};
    if (auto it = pcre_cache.find(key); it != pcre_cache.end()) return it->second;
    auto compiled = pcre2_utils::Pcre2Code::create(pattern, {caseless, multiline, dotall, false});
    if (!compiled) return nullptr;
    auto shared = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*compiled));
    if (pcre_cache.size() >= MAX_CACHED_PATTERNS) {
        // Scripts compile large patterns in loops: give the memory back now.
        decltype(pcre_cache)().swap(pcre_cache);
        malloc_trim(0);
    }
    pcre_cache.emplace(std::move(key), shared);
    return shared;
}

std::shared_ptr<const re2::RE2> PhpVm::get_regex(std::string_view pattern, bool case_insensitive, bool dot_nl) {
    RegexKey key{std::string(pattern), case_insensitive, dot_nl};
    if (auto it = regex_cache.find(key); it != regex_cache.end()) return it->second;
    re2::RE2::Options options;
    options.set_case_sensitive(!case_insensitive);
    options.set_dot_nl(dot_nl);
    // Only keeps bad script patterns off standard error.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!compiled->ok()) return nullptr;
    if (regex_cache.size() >= MAX_CACHED_PATTERNS) decltype(regex_cache)().swap(regex_cache);
    regex_cache.emplace(std::move(key), compiled);
    return compiled;
}

}  // namespace kestrion::php_vm
