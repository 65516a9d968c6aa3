#include "remedor/content.hpp"

#include "deobfuscator/goto.hpp"
#include "scanner/base64_expand.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::content {

namespace {

using scanner::php_tokenizer::PhpTokenizer;

std::string as_text(std::string bytes) {
    if (utils::utf8::is_valid(bytes)) return bytes;
    return utils::utf8::to_string_lossy(bytes);
}

std::size_t count_gotos(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t p = s.find("goto "); p != std::string_view::npos; p = s.find("goto ", p + 5)) ++n;
    return n;
}

}  // namespace

ViewFunctions ViewFunctions::standard() {
    return ViewFunctions{php_vm::deobfuscate_with_vm_extended, deobfuscator::goto_::unwrap_goto_in_functions};
}

ContentObject::ContentObject(std::string text, bool deobfuscate, ViewFunctions functions, std::string_view bytes)
    : text_(std::move(text)),
      bytes_(bytes.empty() || bytes == text_ ? std::nullopt : std::optional<std::string>(bytes)),
      deobfuscate_(deobfuscate),
      functions_(std::move(functions)),
      cells_(std::make_unique<Cells>()) {}

const std::string& ContentObject::normalized() const {
    return fill(cells_->normalized, [&] { return PhpTokenizer::normalize_for_scanning(text_); });
}

const std::optional<DecodedContent>& ContentObject::decoded() const {
    return fill(cells_->decoded, [&] { return compute_decoded(); });
}

const std::optional<std::string>& ContentObject::decoded_normalized() const {
    return fill(cells_->decoded_normalized, [&]() -> std::optional<std::string> {
        const auto& d = decoded();
        if (!d) return std::nullopt;
        return PhpTokenizer::normalize_for_scanning(d->text);
    });
}

const std::optional<std::string>& ContentObject::base64_expanded() const {
    return fill(cells_->base64_expanded, [&] { return compute_base64_expanded(); });
}

const std::optional<std::string>& ContentObject::goto_unwrapped() const {
    return fill(cells_->goto_unwrapped, [&] { return compute_goto_unwrapped(); });
}

std::optional<DecodedContent> ContentObject::compute_decoded() const {
    if (!deobfuscate_ || !functions_.deobfuscate) return std::nullopt;
    std::optional<std::string> code = functions_.deobfuscate(
        text_, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, bytes_ ? std::optional<std::string_view>(*bytes_) : std::nullopt);
    if (!code) return std::nullopt;
    std::string t = as_text(std::move(*code));
    if (t.empty() || t == text_) return std::nullopt;
    return DecodedContent{std::move(t)};
}

std::optional<std::string> ContentObject::compute_base64_expanded() const {
    const std::string& n = normalized();
    if (n.find("base64_decode") == std::string::npos || n.find("eval(") == std::string::npos) return std::nullopt;
    std::string e = scanner::base64_expand::expand_inline_base64_evals(n);
    if (e.size() == n.size()) return std::nullopt;
    return as_text(std::move(e));
}

std::optional<std::string> ContentObject::compute_goto_unwrapped() const {
    if (!deobfuscate_ || !functions_.unwrap_goto) return std::nullopt;
    if (text_.size() > GOTO_VIEW_MAX_TEXT) return std::nullopt;
    if (count_gotos(text_) < GOTO_VIEW_MIN_GOTOS) return std::nullopt;
    std::string stripped = as_text(PhpTokenizer::strip_comments_fast(text_).into_string());
    std::string u = functions_.unwrap_goto(stripped);
    if (u.size() < GOTO_VIEW_MIN_RESULT || u == text_) return std::nullopt;
    return u;
}

}  // namespace kestrion::remedor::content
