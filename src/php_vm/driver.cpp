#include "php_vm/mod.hpp"

#include <algorithm>
#include <chrono>

#include "php_vm/text_scan.hpp"
#include "utils/log.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- the driver

namespace {

constexpr int MAX_RERUNS = 14;
constexpr std::size_t MIN_LENGTH_CEILING = 10'000;

// Whether position `pos` lies inside a brace block, counting braces outside
// quoted strings.
bool inside_brace_block(std::string_view t, std::size_t pos) {
    long depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        const char c = t[i];
        if (quote) {
            if (c == '\\' && i + 1 < pos) ++i;
            else if (c == quote) quote = 0;
        } else if (is_quote(c)) {
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
    }
    return depth > 0;
}

// Whether the eval call only runs request input or a check: peeling it
// gains nothing.
bool evals_input_or_check(std::string_view code, Span span) {
    const std::string_view call = code.substr(span.start, span.end - span.start);
    const std::size_t paren = call.find('(');
    if (paren == npos) return false;
    const std::size_t arg = skip_ws(call, paren + 1);
    if (arg >= call.size()) return false;
    const std::string_view text = call.substr(arg);
    static constexpr std::string_view INPUT[] = {"$_POST", "$_GET",   "$_REQUEST", "$_SERVER",
                                                 "$_FILES", "$_COOKIE", "$_SESSION", "$_ENV"};
    for (auto name : INPUT)
        if (text.starts_with(name)) return true;
    if (!is_quote(text[0]) || text.size() < 2) return false;
    const std::string_view inner = text.substr(1);
    return inner[0] == '$' || inner[0] == '@' || inner.starts_with("if") || inner.starts_with("function") ||
           inner.starts_with("error_reporting");
}

bool mentions_request_input(std::string_view source) {
    for (std::string_view probe : {"$_POST[", "$_GET[", "$_COOKIE[", "$_REQUEST["})
        if (contains(source, probe)) return true;
    return false;
}

}  // namespace

std::optional<std::string> run_vm_once_inner(std::string_view source, const VmLimits& limits,
                                             std::optional<Instant> deadline, bool simulate_input,
                                             std::optional<std::string_view> script_file) {
    PhpVm vm;
    vm.limits = limits;
    vm.deadline = deadline;
    vm.simulate_input = simulate_input;
    vm.script_file = script_file;
    if (auto r = vm.execute(source); !r)
        KLOG_DEBUG("kestrion::php_vm", "sandbox run stopped: {}", r.error());

    const std::string_view trimmed = trim_end(source);
    const bool closing_tag = trimmed.size() >= 2 && trimmed.ends_with("?>");
    std::optional<std::string> wrapped;
    if (auto best = vm.best_deobfuscation_result()) wrapped = wrap_raw_payload(*best, closing_tag);
    std::optional<std::string> rebuilt = vm.reconstruct_source(source);

    if (!rebuilt) return wrapped;
    if (!wrapped) return rebuilt;
    const std::size_t r = rebuilt->size(), p = wrapped->size();
    if (r > p + p / 4) return build_raw_with_suffix(*wrapped, source, vm);
    if (r > p) {
        if (auto span = find_eval_span(source)) {
            const std::size_t covered = (span->end - span->start) * 100 / std::max<std::size_t>(1, source.size());
            if (covered >= 96) return build_raw_with_suffix(*wrapped, source, vm);
        }
    }
    return rebuilt;
}

std::optional<std::string> deobfuscate_with_vm_extended(std::string_view source, const VmLimits& limits,
                                                        uint64_t time_budget_secs,
                                                        std::optional<std::string_view> file) {
    // Far beyond any budget, and safe from overflowing the clock.
    const auto budget = std::chrono::seconds(std::min<uint64_t>(time_budget_secs, uint64_t{1} << 31));
    const Instant deadline = std::chrono::steady_clock::now() + budget;

    const std::string_view file_bytes = file.value_or(source);
    auto first = run_vm_once_inner(source, limits, deadline, mentions_request_input(source), file);
    if (!first || first->empty() || *first == source) return std::nullopt;

    const std::size_t ceiling = std::max(2 * source.size(), MIN_LENGTH_CEILING);
    std::string current = std::move(*first);
    for (int reruns = 0; reruns < MAX_RERUNS; ++reruns) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto span = find_eval_span(current);
        if (!span || inside_brace_block(current, span->start) || evals_input_or_check(current, *span)) break;
        if (current.size() > ceiling) break;
        auto next = run_vm_once_inner(current, limits, deadline, false, file_bytes);
        if (!next || next->empty() || next->size() * 10 < current.size() || *next == current) break;
        current = std::move(*next);
    }
    return postprocess_deob_result(current);
}

}  // namespace kestrion::php_vm
