#pragma once
// Application error: a chain of context messages, outermost first.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrion {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer message (it becomes the plain display).
    Error context(std::string outer) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(outer));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // Plain display: the outermost message only.
    const std::string& what() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Alternate display: the whole chain joined with ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return chain_; }

private:
    std::vector<std::string> chain_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Error from errno (or a given code) with the system's message text, as the cause.
Error system_error(int err);

}  // namespace kestrion

// "{}" prints the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<kestrion::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const kestrion::Error& e, Ctx& ctx) const {
        return alternate ? fmt::format_to(ctx.out(), "{}", e.chain())
                         : fmt::format_to(ctx.out(), "{}", e.what());
    }
};
