/*
 * Builds the derived texts of one file that signatures are matched against, and can run the
 * expensive part of that work in child processes. A ContentObject holds the text, and each view is
 * computed on first request through fill() and kept in cells_. The decoded and goto views go
 * through ViewFunctions, which call the sandbox in this process, fork a child for each call, or
 * send a request to one shared server that forks the children. When that server is gone or never
 * started, the child is forked here instead. A decoded, expanded or goto view that fails or adds
 * nothing is an empty optional, not an error.
 */
#include "remedor/content.hpp"

#include <cstring>
#include <mutex>

#include "deobfuscator/goto.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "remedor/encoding.hpp"
#include "scanner/base64_expand.hpp"
#include "scanner/php_tokenizer.hpp"
#include "utils/confine.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::content {

namespace {

constexpr const char* TARGET = "kestrion::remedor::content";

using scanner::php_tokenizer::PhpTokenizer;

// Sandbox output may hold arbitrary bytes. Valid UTF-8 passes through unchanged; otherwise the
// invalid parts are replaced, so callers may use functions that require valid text.
std::string as_text(std::string bytes) {
    if (utils::utf8::is_valid(bytes)) return bytes;
    return utils::utf8::to_string_lossy(bytes);
}

// A plain substring count, so matches inside strings and comments count too, while "goto" followed
// by a tab or newline does not. "goto a; goto b;" gives 2; the step of 5 is the length of the
// pattern.
std::size_t count_gotos(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t p = s.find("goto "); p != std::string_view::npos; p = s.find("goto ", p + 5)) ++n;
    return n;
}

// Fixed scripts that go through what the views use.
constexpr std::string_view PREPARE_SCRIPT =
    "<?php eval(base64_decode('ZWNobyAxOw==')); preg_match('/a/u', 'a'); preg_replace('/b/i', 'c', 'b');"
    " echo md5('a'), sha1('a'), hash('sha256', 'a'), crc32('a'), eregi('\xc4\x80', '\xc4\x81'), intval('1.5');";
constexpr std::string_view PREPARE_GOTO_SCRIPT = "<?php goto a; b: echo 2; goto c; a: echo 1; goto b; c: echo 3;";
constexpr uint64_t PREPARE_BUDGET_SECS = 1;
// What a child of the server runs before its task, to fault in its copies
// of the pages that most tasks write: the common path, at a small cost.
constexpr std::string_view WARM_UP_SCRIPT = "<?php $a = 'x'; eval(base64_decode('ZWNobyAxOw==')); echo $a;";

// What the sandbox sets up on first use and may not do in a child (open
// files, read /proc): the crypto library's configuration, locales, the
// stack bounds of this thread, compiled patterns. Done here once per
// thread, on a fixed script, so that every child inherits it.
void prepare_for_children() {
    // Per thread, because part of what is prepared, such as the stack bounds, belongs to the
    // thread that forks.
    thread_local bool done = false;
    if (done) return;
    done = true;
    (void)utils::stack::remaining();
    (void)php_vm::deobfuscate_with_vm_extended(PREPARE_SCRIPT, VIEW_VM_LIMITS, PREPARE_BUDGET_SECS);
    (void)deobfuscator::goto_::unwrap_goto_in_functions(PREPARE_GOTO_SCRIPT);
    namespace safe_exec = deobfuscator::helpers::safe_exec;
    const std::string ireplace[] = {"\xc4\x80", "b", "\xc4\x81"}, number[] = {"1.5"};
    (void)safe_exec::execute_wrapper_core("str_ireplace", ireplace);
    (void)safe_exec::execute_wrapper_core("intval", number);
}

// The sandbox is expected to stop itself at its budget; these limits end a child that does not. A
// budget of 5 s gives a deadline of 7 s and 8 s of CPU time, so a single-threaded child meets the
// deadline first. The ceil keeps a margin with a fraction of a second from being rounded down.
utils::confine::Limits child_limits(uint64_t budget_secs) {
    utils::confine::Limits l;
    l.deadline = std::chrono::seconds(budget_secs) + VIEW_CHILD_MARGIN;
    l.address_space_headroom = VIEW_CHILD_ADDRESS_HEADROOM;
    l.cpu_seconds = static_cast<uint64_t>(std::chrono::ceil<std::chrono::seconds>(l.deadline).count()) + 1;
    return l;
}

// Folds two cases into an empty optional: the task ran and found no view, or the child ended
// without an answer. Only the second is logged, and callers can't tell them apart.
std::optional<std::string> reported(std::string_view path,
                                    std::expected<std::optional<std::string>, std::string> r) {
    if (r) return std::move(*r);
    KLOG_WARN(TARGET, "sandbox for {} ended: {}", utils::quoted_path(path), r.error());
    return std::nullopt;
}

// The preparation has to come before the fork, since the child can no longer do it. The budget
// only sets the limits of the child; the task must pass its own budget to the sandbox.
std::optional<std::string> in_child(std::string_view path, uint64_t budget_secs,
                                    const std::function<std::optional<std::string>()>& task) {
    prepare_for_children();
    return reported(path, utils::confine::run(task, child_limits(budget_secs)));
}

// ---- the server of the standard views ----

enum Handler : std::size_t { DEOBFUSCATE = 0, UNWRAP_GOTO = 1 };

// A deobfuscation request: this header, the text, then the file's bytes.
struct DeobfuscateHeader {
    // The header travels as raw bytes between processes forked from the same program, so layout
    // and byte order agree. Its members must stay trivially copyable and free of pointers.
    php_vm::VmLimits limits;
    uint64_t budget_secs;
    uint64_t text_size;
    // Tells "no separate bytes" from "bytes that are empty"; the length of the request alone could
    // not.
    uint64_t has_bytes;
};

// The file's bytes need no size field because they run to the end of the request. A text of 10
// bytes with 12 file bytes gives the header plus 22.
std::string deobfuscate_request(std::string_view text, const php_vm::VmLimits& limits, uint64_t budget,
                                std::optional<std::string_view> bytes) {
    const DeobfuscateHeader h{limits, budget, text.size(), bytes ? 1u : 0u};
    std::string r(reinterpret_cast<const char*>(&h), sizeof h);
    r.reserve(sizeof h + text.size() + (bytes ? bytes->size() : 0));
    r.append(text);
    if (bytes) r.append(*bytes);
    return r;
}

std::optional<std::string> serve_deobfuscate(std::string_view in) {
    DeobfuscateHeader h;
    if (in.size() < sizeof h) return std::nullopt;
    // Copied out instead of read in place, because the request buffer need not be aligned for the
    // struct.
    std::memcpy(&h, in.data(), sizeof h);
    in.remove_prefix(sizeof h);
    if (in.size() < h.text_size) return std::nullopt;
    std::string_view text = in.substr(0, h.text_size);
    std::optional<std::string_view> bytes;
    if (h.has_bytes) bytes = in.substr(h.text_size);
    return php_vm::deobfuscate_with_vm_extended(text, h.limits, h.budget_secs, bytes);
}

std::mutex server_mu;
// Leaked on purpose: it ends when this process does.
utils::confine::Server* server = nullptr;
// Remembers a failed start, so that it is tried and logged once, not for each view. A server that
// started and later ended does not set it.
bool server_failed = false;

// Returns the running server, starting it if needed, or null once a start has failed. The lock
// covers the whole start, so two threads can't each start one.
utils::confine::Server* view_server() {
    std::lock_guard lock(server_mu);
    if (!server && !server_failed) {
        // Comes before the start so that the server, and through it each child, inherits the
        // prepared state.
        prepare_for_children();
        auto s = utils::confine::Server::start(
            {
                serve_deobfuscate,
                [](std::string_view text) -> std::optional<std::string> {
                    return deobfuscator::goto_::unwrap_goto_in_functions(text);
                },
            },
            {deobfuscate_request(WARM_UP_SCRIPT, VIEW_VM_LIMITS, PREPARE_BUDGET_SECS, std::nullopt),
             std::string(PREPARE_GOTO_SCRIPT)});
        if (s) {
            server = s->release();
        } else {
            server_failed = true;
            KLOG_WARN(TARGET, "Could not start the sandbox server ({}); each child is forked from the run", s.error());
        }
    }
    return server;
}

// Through the server; when it has ended (it ends with the thread that
// started it), the next call starts another, and this one forks here.
std::optional<std::string> served(std::string_view path, uint64_t budget_secs, Handler handler,
                                  std::string_view request, const std::function<std::optional<std::string>()>& task) {
    if (utils::confine::Server* s = view_server()) {
        auto r = s->run(handler, request, child_limits(budget_secs));
        // An error from a server that is still alive belongs to this one child, for example a task
        // that ran out of time. It is reported and not repeated; only a dead server leads to the
        // fork below.
        if (r || s->alive()) return reported(path, std::move(r));
        std::lock_guard lock(server_mu);
        if (server == s) {
            delete server;
            server = nullptr;
        }
    }
    return in_child(path, budget_secs, task);
}

}  // namespace

void start_sandbox_server() { (void)view_server(); }

ViewFunctions ViewFunctions::in_process() {
    return ViewFunctions{
        [](std::string_view, std::string_view text, const php_vm::VmLimits& limits, uint64_t budget,
           std::optional<std::string_view> bytes) {
            return php_vm::deobfuscate_with_vm_extended(text, limits, budget, bytes);
        },
        [](std::string_view, std::string_view text) { return deobfuscator::goto_::unwrap_goto_in_functions(text); },
    };
}

// Both wrappers share one copy of `inner`, which lives as long as either of them. The tasks may
// capture their arguments by reference because in_child returns only after the child has ended.
ViewFunctions ViewFunctions::confined(ViewFunctions inner) {
    auto shared = std::make_shared<const ViewFunctions>(std::move(inner));
    ViewFunctions outer{
        [shared](std::string_view path, std::string_view text, const php_vm::VmLimits& limits, uint64_t budget,
                 std::optional<std::string_view> bytes) {
            return in_child(path, budget, [&] { return shared->deobfuscate(path, text, limits, budget, bytes); });
        },
        [shared](std::string_view path, std::string_view text) {
            // A lost child becomes an empty string, which is below GOTO_VIEW_MIN_RESULT, so
            // compute_goto_unwrapped makes no view of it.
            return in_child(path, VIEW_VM_BUDGET_SECS, [&]() -> std::optional<std::string> {
                       return shared->unwrap_goto(path, text);
                   }).value_or(std::string());
        },
    };
    // A missing function must stay missing: the compute methods test for it, and a wrapper around
    // an empty std::function would look present and fail when called.
    if (!shared->deobfuscate) outer.deobfuscate = nullptr;
    if (!shared->unwrap_goto) outer.unwrap_goto = nullptr;
    return outer;
}

// The request and the fallback task of each function must describe the same work, since either may
// run. The goto request is the bare text, without a header.
ViewFunctions ViewFunctions::standard() {
    return ViewFunctions{
        [](std::string_view path, std::string_view text, const php_vm::VmLimits& limits, uint64_t budget,
           std::optional<std::string_view> bytes) {
            return served(path, budget, DEOBFUSCATE, deobfuscate_request(text, limits, budget, bytes),
                          [&] { return php_vm::deobfuscate_with_vm_extended(text, limits, budget, bytes); });
        },
        [](std::string_view path, std::string_view text) {
            return served(path, VIEW_VM_BUDGET_SECS, UNWRAP_GOTO, text, [&]() -> std::optional<std::string> {
                       return deobfuscator::goto_::unwrap_goto_in_functions(text);
                   }).value_or(std::string());
        },
    };
}

ContentObject::ContentObject(bool deobfuscate, ViewFunctions functions, std::string path)
    : cells_(std::make_unique<Cells>()),
      path_(std::move(path)),
      deobfuscate_(deobfuscate),
      functions_(std::move(functions)) {}

ContentObject::ContentObject(std::string text, bool deobfuscate, ViewFunctions functions, std::string_view bytes,
                             std::string path)
    : ContentObject(deobfuscate, std::move(functions), std::move(path)) {
    // The view is taken after the move and points into cells_, on the heap. Moving the object
    // therefore leaves text_ valid, even for short strings stored inside the std::string itself.
    cells_->text = std::move(text);
    text_ = cells_->text;
    if (!bytes.empty() && bytes != text_) {
        cells_->bytes = std::string(bytes);
        bytes_ = cells_->bytes;
    }
}

ContentObject ContentObject::over(std::string_view bytes, bool deobfuscate, ViewFunctions functions,
                                  std::string path) {
    ContentObject o(deobfuscate, std::move(functions), std::move(path));
    if (utils::utf8::is_valid(bytes)) {
        o.text_ = bytes;
    } else {
        o.cells_->text = encoding::bytes_to_string_byte_preserving(bytes);
        o.text_ = o.cells_->text;
        // Still a view of the caller's buffer, so the buffer must outlive the object in this
        // branch too, although the text was converted into a copy.
        if (!bytes.empty() && bytes != o.text_) o.bytes_ = bytes;
    }
    o.text_valid_ = true;
    return o;
}

const std::string& ContentObject::normalized() const {
    return fill(cells_->normalized, [&] {
        return text_valid_ ? PhpTokenizer::normalize_for_scanning_valid(text_)
                           : PhpTokenizer::normalize_for_scanning(text_);
    });
}

// The first call binds the object to its set; a set passed later is ignored and k would then index
// the wrong literals.
bool ContentObject::normalized_has(const scanner::literal_gate::LiteralSet& set, std::size_t k) const {
    auto& presence = cells_->normalized_literals;
    if (!presence) presence.emplace(set);
    return presence->has(normalized(), k);
}

const std::optional<DecodedContent>& ContentObject::decoded() const {
    return fill(cells_->decoded, [&] { return compute_decoded(); });
}

const std::optional<std::string>& ContentObject::decoded_normalized() const {
    return fill(cells_->decoded_normalized, [&]() -> std::optional<std::string> {
        const auto& d = decoded();
        if (!d) return std::nullopt;
        return PhpTokenizer::normalize_for_scanning_valid(d->text);  // made valid by as_text
    });
}

const std::optional<std::string>& ContentObject::base64_expanded() const {
    return fill(cells_->base64_expanded, [&] { return compute_base64_expanded(); });
}

const std::optional<std::string>& ContentObject::goto_unwrapped() const {
    return fill(cells_->goto_unwrapped, [&] { return compute_goto_unwrapped(); });
}

// Text equal to the original is no view, as it would only be matched a second time. The comparison
// follows as_text because the result is kept in that form.
std::optional<DecodedContent> ContentObject::compute_decoded() const {
    if (!deobfuscate_ || !functions_.deobfuscate) return std::nullopt;
    std::optional<std::string> code =
        functions_.deobfuscate(path_, text_, VIEW_VM_LIMITS, VIEW_VM_BUDGET_SECS, bytes_);
    if (!code) return std::nullopt;
    std::string t = as_text(std::move(*code));
    if (t.empty() || t == text_) return std::nullopt;
    return DecodedContent{std::move(t)};
}

// The two searches spare most of the work when there can be no layer to peel. An unchanged length
// is taken to mean that nothing was expanded.
std::optional<std::string> ContentObject::compute_base64_expanded() const {
    const std::string& n = normalized();
    if (n.find("base64_decode") == std::string::npos || n.find("eval(") == std::string::npos) return std::nullopt;
    std::string e = scanner::base64_expand::expand_inline_base64_evals(n);
    if (e.size() == n.size()) return std::nullopt;
    return as_text(std::move(e));
}

// The cheap tests come first: the flag, then the size, then the count, so that two gotos or a text
// over 102400 bytes never reach the child. A result of 20 bytes is dropped and one of 21 is kept.
std::optional<std::string> ContentObject::compute_goto_unwrapped() const {
    if (!deobfuscate_ || !functions_.unwrap_goto) return std::nullopt;
    if (text_.size() > GOTO_VIEW_MAX_TEXT) return std::nullopt;
    if (count_gotos(text_) < GOTO_VIEW_MIN_GOTOS) return std::nullopt;
    std::string stripped = as_text(PhpTokenizer::strip_comments_fast(text_).into_string());
    std::string u = functions_.unwrap_goto(path_, stripped);
    if (u.size() < GOTO_VIEW_MIN_RESULT || u == text_) return std::nullopt;
    return u;
}

}  // namespace kestrion::remedor::content
