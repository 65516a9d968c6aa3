#include "remedor/mod.hpp"

#include <cstdlib>

#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor {

namespace {
constexpr const char* TARGET = "kestrion::remedor";
}

Result<Remedor> Remedor::create(config::RemedorConfig config) { return Remedor(std::move(config)); }

Result<RemedorResult> Remedor::run() { return RemedorResult{}; }

std::optional<std::string> read_cloud_token(const char* token_file) {
    if (const char* env = std::getenv(CLOUD_TOKEN_ENV); env && utils::utf8::is_valid(env)) {
        std::string_view t = utils::utf8::trim(env);
        if (!t.empty()) return std::string(t);
    }
    auto content = utils::read_utf8_file(token_file);
    if (!content) {
        KLOG_DEBUG(TARGET, "Failed to read token file {}: {}", utils::quoted_path(token_file), content.error());
        return std::nullopt;
    }
    std::string_view t = utils::utf8::trim(*content);
    if (t.empty()) {
        KLOG_WARN(TARGET, "Token file is empty: {}", utils::quoted_path(token_file));
        return std::nullopt;
    }
    return std::string(t);
}

}  // namespace kestrion::remedor
