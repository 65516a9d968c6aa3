/*
 * Appends to a wrapped payload the readable code that the source holds after its eval call or,
 * when there is no eval, after its first closing tag or at a later include or define. If the best
 * result brings its own open tag, the source's tag goes in front first. When the text after the
 * eval is too little to count as code, a die or exit statement, or a trailing comment from another
 * capture, may be inserted instead.
 */
#include "php_vm/mod.hpp"

#include <algorithm>

#include "php_vm/text_scan.hpp"

namespace kestrion::php_vm {

using namespace text_scan;

// ---------------------------------------------------------------- raw payload with clean suffix

std::string build_raw_with_suffix(std::string_view wrapped, std::string_view source, const PhpVm& vm) {
    const std::string_view prefix = extract_php_open_tag(source);
    bool own_tag = false, closes_first = false;
    if (auto s = vm.best_deobfuscation_result()) {
        std::string_view t = trim_start(*s);
        closes_first = t.starts_with("?>");
        own_tag = s->starts_with("<?") || (closes_first && trim_start(t.substr(2)).starts_with("<?"));
    }
    std::string raw = own_tag && !prefix.empty() ? cat({prefix, closes_first ? "?>" : "", wrapped})
                                                 : std::string(wrapped);

    auto span = find_eval_span(source);
    if (!span) {
        // A source under half the payload's size is not searched for a suffix: 400 bytes against
        // 900 gives 800 < 900.
        if (2 * source.size() < wrapped.size()) return raw;
        if (auto c = find_top_level_close_tag(source)) {
            const std::string_view rest = source.substr(*c);
            if (!has_meaningful_suffix(rest)) return raw;
            return cat({cut_trailing_close(raw), strip_block_comments(rest)});
        }
        if (auto k = find_clean_code_suffix(source)) return cat({raw, " ", strip_block_comments(source.substr(*k))});
        return raw;
    }

    const std::string_view tail = strip_obfuscation_wrapper(source.substr(span->end));
    if (tail.size() > wrapped.size()) return raw;
    // Integer division makes the ratio at least 5: with a long tail, a 1000-byte payload returns
    // raw over a 200-byte eval but goes on over 201 bytes.
    if (tail.size() > 200 && wrapped.size() / std::max<std::size_t>(1, span->end - span->start) > 4) return raw;
    if (has_meaningful_suffix(tail)) {
        const bool raw_closes = ends_with_close_tag(raw);
        const bool tail_closes = trim_start(tail).starts_with("?>");
        // The tail continues as PHP code, so a closing tag left between the two would turn it into
        // plain output.
        if (raw_closes && !tail_closes) {
            raw.resize(cut_trailing_close(raw).size());
        } else if (!raw_closes && tail_closes) {
            if (std::any_of(vm.eval_results.begin(), vm.eval_results.end(),
                            [](const std::string& c) { return ends_with_close_tag(c); }))
                raw += " ?>";
        }
        return cat({raw, strip_block_comments(tail)});
    }

    if (std::string_view t = trim(tail); t.ends_with("?>"))
        if (auto stmt = find_pre_close_statement(t.substr(0, t.size() - 2)))
            return insert_before_close_tag(raw, trim(*stmt));
    if (vm.eval_results.size() >= 2) {
        auto leaf = PhpVm::find_leaf_eval_result(vm.eval_results);
        for (const auto& capture : vm.eval_results) {
            if ((leaf && capture == *leaf) || capture.size() < 20) continue;
            auto comment = find_trailing_comment(capture);
            if (!comment) continue;
            std::string_view t = trim(*comment);
            if (!t.empty() && t.size() < 200 && t != "?>") return insert_before_close_tag(raw, *comment);
        }
    }
    return raw;
}

}  // namespace kestrion::php_vm
