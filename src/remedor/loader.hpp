#pragma once
// Where the code that builds a payload and runs it stands in a file's own
// bytes. The sandbox's view of a file shows what its eval and assert calls
// run; what can be cut out of the file is the statements that built that
// payload, from the first one through the call, and only when they stand on
// their own: a PHP section holding nothing else, whole lines holding nothing
// else, or the rest of the line after the file's open tag. Such a block is
// confirmed by running it alone in the sandbox.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "pcre2_utils/mod.hpp"
#include "remedor/content.hpp"

namespace kestrion::remedor::loader {

using pcre2_utils::Span;

// Bounds of the search in one file: eval/assert calls looked at, statements
// a loader may have, sandbox runs and seconds spent confirming blocks.
inline constexpr size_t MAX_CALLS = 8;
inline constexpr size_t MAX_STATEMENTS = 12;
inline constexpr size_t MAX_RUNS = 32;
inline constexpr uint64_t MAX_SECONDS = 10;

// The bytes to cut for the statements at [s, e), and whether they stand on
// their own: the whole lines they fill (a section's tags alone around them
// included); after an open tag that stands alone before them on their first
// line, the rest of their last line or up to the blanks before a close tag;
// otherwise [s, e) itself, not on its own. A cut never starts before `floor`.
std::pair<Span, bool> statement_cut(std::string_view raw, size_t s, size_t e, size_t floor = 0);

struct Loader {
    Span code;  // from the first statement that builds the payload through the call
    Span cut;   // what to remove: the block the code stands on (the code itself when it is all the file holds)
    // Outside the code the file holds only blanks, comments and PHP tags.
    bool only_code = false;
};

// Whether the sandbox's output for a block shows what was looked for.
using Produces = std::function<bool(std::string_view output)>;

class Finder {
public:
    explicit Finder(content::ViewFunctions functions) : functions_(std::move(functions)) {}

    // The loader in `raw` (the file at `path`, named in messages) whose
    // output `produces` accepts, when it is the
    // whole code of the file or a block of its own in which every statement
    // is needed; none otherwise, or when the bounds are spent.
    std::optional<Loader> find(std::string_view path, std::string_view raw, const Produces& produces);

    size_t runs() const { return runs_; }

private:
    // The sandbox's output for one block of code; none when it gives
    // nothing new or the bounds are spent.
    std::optional<std::string> run(std::string_view path, std::string code, std::string_view file);

    content::ViewFunctions functions_;
    size_t runs_ = 0;
    bool spent_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace kestrion::remedor::loader
