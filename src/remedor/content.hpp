#pragma once
// One file's content as text, with the derived views that signatures are
// matched against, each built on first request and at most once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/mod.hpp"
#include "scanner/literal_gate.hpp"

namespace kestrion::remedor::content {

// The source that the sandbox rebuilt.
struct DecodedContent {
    std::string text;
};

// The limits and budget of every sandbox run started for a view.
inline constexpr php_vm::VmLimits VIEW_VM_LIMITS{5'000'000, 10'485'760, 100'000, 52'428'800, 10};
inline constexpr uint64_t VIEW_VM_BUDGET_SECS = 5;
// The goto view is only tried on texts this small with this many "goto ".
inline constexpr std::size_t GOTO_VIEW_MAX_TEXT = 102'400;
inline constexpr std::size_t GOTO_VIEW_MIN_GOTOS = 3;
inline constexpr std::size_t GOTO_VIEW_MIN_RESULT = 21;

// A sandbox child gets the view's budget plus this margin, and this much
// address space above the size of the process at the fork.
inline constexpr std::chrono::milliseconds VIEW_CHILD_MARGIN{2000};
inline constexpr uint64_t VIEW_CHILD_ADDRESS_HEADROOM = 768ull << 20;

// The two expensive operations behind the deobfuscated and goto views, given
// the file's path (for messages) and the text; tests put fakes here. The
// sandbox also gets the file's bytes when they differ from the text.
struct ViewFunctions {
    std::function<std::optional<std::string>(std::string_view path, std::string_view text, const php_vm::VmLimits&,
                                             uint64_t budget_secs, std::optional<std::string_view> bytes)>
        deobfuscate;
    std::function<std::string(std::string_view path, std::string_view text)> unwrap_goto;

    // The sandbox and the goto unwrapper, called in this process.
    static ViewFunctions in_process();
    // Each call of `inner` in a confined child process (utils/confine); a
    // child that ends without an answer gives no view and one WARN line.
    static ViewFunctions confined(ViewFunctions inner);
    // What a run uses: in_process() in confined children, forked by the
    // sandbox server (see start_sandbox_server).
    static ViewFunctions standard();
};

// Starts the process that forks the standard views' children (utils/confine
// Server) now, while this process is small; else the first view starts it.
// It ends with the thread that started it.
void start_sandbox_server();

class ContentObject {
public:
    // `text` is the content read with the byte-preserving conversion of
    // `bytes`; the sandbox's script reads the bytes back as its own file.
    // `path` names the file in messages.
    ContentObject(std::string text, bool deobfuscate, ViewFunctions functions = ViewFunctions::standard(),
                  std::string_view bytes = {}, std::string path = {});
    // The same over `bytes` converted here; bytes that are valid UTF-8 are
    // their own text and are not copied, so they must outlive the object.
    static ContentObject over(std::string_view bytes, bool deobfuscate, ViewFunctions functions, std::string path);

    std::string_view text() const { return text_; }
    bool deobfuscate() const { return deobfuscate_; }

    // The canonical text for matching; always present.
    const std::string& normalized() const;
    // Whether the normalised view holds literal k of `set`, which must be the
    // same set at every call on one object (one thread's).
    bool normalized_has(const scanner::literal_gate::LiteralSet& set, std::size_t k) const;
    // Sandbox deobfuscation; only with the deobfuscate flag.
    const std::optional<DecodedContent>& decoded() const;
    // The canonical text of the decoded view, whenever that exists.
    const std::optional<std::string>& decoded_normalized() const;
    // The normalised text with inline base64 eval layers peeled.
    const std::optional<std::string>& base64_expanded() const;
    // Goto-scrambled code untangled; only with the deobfuscate flag.
    const std::optional<std::string>& goto_unwrapped() const;

private:
    // One thread's object: a flag, not a once_flag, whose every first call
    // costs a futex wake.
    template <typename T>
    struct Cell {
        bool filled = false;
        T value{};
    };
    struct Cells {
        // What text_ and bytes_ view when the object holds them itself.
        std::string text;
        std::string bytes;
        Cell<std::string> normalized;
        std::optional<scanner::literal_gate::Presence> normalized_literals;
        Cell<std::optional<DecodedContent>> decoded;
        Cell<std::optional<std::string>> decoded_normalized;
        Cell<std::optional<std::string>> base64_expanded;
        Cell<std::optional<std::string>> goto_unwrapped;
    };

    template <typename T, typename F>
    static const T& fill(Cell<T>& cell, F&& compute) {
        if (!cell.filled) {
            cell.value = compute();
            cell.filled = true;
        }
        return cell.value;
    }

    std::optional<DecodedContent> compute_decoded() const;
    std::optional<std::string> compute_base64_expanded() const;
    std::optional<std::string> compute_goto_unwrapped() const;

    ContentObject(bool deobfuscate, ViewFunctions functions, std::string path);

    // Behind a pointer so that the object stays movable.
    std::unique_ptr<Cells> cells_;
    std::string_view text_;
    // Only when they differ from the text (content that is not UTF-8).
    std::optional<std::string_view> bytes_;
    // Whether text_ is known to be valid UTF-8 (it was checked or converted here).
    bool text_valid_ = false;
    std::string path_;
    bool deobfuscate_;
    ViewFunctions functions_;
};

}  // namespace kestrion::remedor::content
