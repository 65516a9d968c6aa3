/*
 * Runs PHP source in the sandbox repeatedly, peeling one outer eval after another, and returns the
 * text that is left. The first run works on the given source; each rerun feeds the previous result
 * to a fresh PhpVm until the deadline, the size ceiling, the rerun count or a result not worth
 * keeping ends the loop. A run chooses between the rebuilt source and its wrapped best payload,
 * and adds its captures to one shared list. That list is read once, at the end, to append captures
 * missing from the final view.
 */
#include "php_vm/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "php_vm/text_scan.hpp"
#include "utils/log.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- the driver

namespace {

// The first run is not counted, so a source is executed at most 15 times.
constexpr int MAX_RERUNS = 14;
// Lets a tiny script unfold: a 300-byte source gets a ceiling of 10,000 bytes instead of 600.
constexpr std::size_t MIN_LENGTH_CEILING = 10'000;

// Whether position `pos` lies inside a brace block, counting braces outside
// quoted strings.
bool inside_brace_block(std::string_view t, std::size_t pos) {
    long depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        const char c = t[i];
        if (quote) {
            // A backslash inside quotes skips the next byte, so an escaped quote does not end the
            // string.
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
    // The size test guards inner[0]. A quoted argument counts when its code opens with a variable,
    // an @ or one of the listed words; eval(base64_decode(...)) has no quote here and is still
    // worth peeling.
    if (!is_quote(text[0]) || text.size() < 2) return false;
    const std::string_view inner = text.substr(1);
    return inner[0] == '$' || inner[0] == '@' || inner.starts_with("if") || inner.starts_with("function") ||
           inner.starts_with("error_reporting");
}

// A capture that gives code to eval or assert to run: not request input,
// which is the payload itself.
bool hands_code_over(std::string_view capture) {
    const std::string_view t = trim_start(capture);
    // The whole trimmed capture can serve as the span, because the check only looks at what
    // follows the first parenthesis.
    if (t.starts_with("assert(")) return !evals_input_or_check(t, Span{0, t.size()});
    auto span = find_eval_span(capture);
    return span && !evals_input_or_check(capture, *span);
}

bool mentions_request_input(std::string_view source) {
    for (std::string_view probe : {"$_POST[", "$_GET[", "$_COOKIE[", "$_REQUEST["})
        if (contains(source, probe)) return true;
    return false;
}

// The rebuilt source, or the wrapped payload with the clean code after it.
std::optional<std::string> choose_code(std::optional<std::string> wrapped, std::optional<std::string> rebuilt,
                                       std::string_view source, const PhpVm& vm) {
    if (!rebuilt) return wrapped;
    if (!wrapped) return rebuilt;
    const std::size_t r = rebuilt->size(), p = wrapped->size();
    // With a 1000-byte payload, a rebuilt source above 1250 bytes gives way to the payload, one of
    // 1001 to 1250 bytes does so only if the eval call fills at least 96 percent of the source,
    // and a smaller one is returned itself.
    if (r > p + p / 4) return build_raw_with_suffix(*wrapped, source, vm);
    if (r > p) {
        if (auto span = find_eval_span(source)) {
            const std::size_t covered = (span->end - span->start) * 100 / std::max<std::size_t>(1, source.size());
            if (covered >= 96) return build_raw_with_suffix(*wrapped, source, vm);
        }
    }
    return rebuilt;
}

}  // namespace

std::string append_other_captures(std::string view, const std::vector<std::string>& captures, std::size_t bound,
                                  std::optional<Instant> deadline) {
    // Each capture is looked for in the view; past this many bytes scanned
    // the rest are added without looking, which keeps the pass linear.
    std::size_t scan_left = std::size_t{64} << 20;
    // Captures post-processed, in bytes: twice the bound at most.
    std::size_t process_left = bound > SIZE_MAX / 2 ? SIZE_MAX : 2 * bound;
    // Only the view as it came in is searched, not the captures appended since.
    const std::size_t held = view.size();
    std::unordered_set<std::string_view> seen;
    // Goes from the newest capture to the oldest, so the latest layers get the room first.
    for (auto it = captures.rbegin(); it != captures.rend(); ++it) {
        const std::string& c = *it;
        // The set holds views into the captures, so that list must not change during the loop.
        if (c.size() < 10 || !seen.insert(c).second || hands_code_over(c)) continue;
        if (c.size() > process_left) break;
        process_left -= c.size();
        const std::string code = postprocess_deob_result(c, deadline);
        const std::string_view t = trim(code);
        if (t.empty()) continue;
        if (scan_left >= held) {
            scan_left -= held;
            if (memmem(view.data(), held, t.data(), t.size())) continue;
        }
        // Its own PHP text, whether the view ends in code or in HTML.
        const std::string text = wrap_raw_payload(code, false);
        // The 4 bytes are the joiner "\n?>\n". The first test also keeps the subtraction in the
        // second from wrapping.
        if (text.size() + 4 > bound || view.size() > bound - text.size() - 4) continue;
        view.append("\n?>\n").append(text);
    }
    return view;
}

std::optional<std::string> run_vm_once_inner(std::string_view source, const VmLimits& limits,
                                             std::optional<Instant> deadline, bool simulate_input,
                                             std::optional<std::string_view> script_file,
                                             std::vector<std::string>* captures) {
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
    std::optional<std::string> code = choose_code(std::move(wrapped), std::move(rebuilt), source, vm);
    if (captures) {
        // Moving the strings out empties the VM's own lists, so this has to come after the calls
        // that read the VM.
        for (auto* list : {&vm.eval_results, &vm.create_function_bodies})
            for (std::string& c : *list) captures->push_back(std::move(c));
    }
    return code;
}

std::optional<std::string> deobfuscate_with_vm_extended(std::string_view source, const VmLimits& limits,
                                                        uint64_t time_budget_secs,
                                                        std::optional<std::string_view> file) {
    // Far beyond any budget, and safe from overflowing the clock.
    const auto budget = std::chrono::seconds(std::min<uint64_t>(time_budget_secs, uint64_t{1} << 31));
    const Instant deadline = std::chrono::steady_clock::now() + budget;

    // Reruns are handed these first bytes as their script file, since their own source text is
    // already partly unwrapped.
    const std::string_view file_bytes = file.value_or(source);
    std::vector<std::string> captures;
    auto first = run_vm_once_inner(source, limits, deadline, mentions_request_input(source), file, &captures);
    // A first run that changes nothing counts as no result.
    if (!first || first->empty() || *first == source) return std::nullopt;

    const std::size_t ceiling = std::max(2 * source.size(), MIN_LENGTH_CEILING);
    std::string current = std::move(*first);
    for (int reruns = 0; reruns < MAX_RERUNS; ++reruns) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto span = find_eval_span(current);
        if (!span || inside_brace_block(current, span->start) || evals_input_or_check(current, *span)) break;
        if (current.size() > ceiling) break;
        auto next = run_vm_once_inner(current, limits, deadline, false, file_bytes, &captures);
        // A result under a tenth of its input is dropped and the previous text kept: from 5000
        // bytes, 499 is refused and 500 accepted.
        if (!next || next->empty() || next->size() * 10 < current.size() || *next == current) break;
        current = std::move(*next);
    }
    const auto bound = static_cast<std::size_t>(std::min<uint64_t>(limits.max_string_size, SIZE_MAX));
    return append_other_captures(postprocess_deob_result(current, deadline), captures, bound, deadline);
}

}  // namespace kestrion::php_vm
