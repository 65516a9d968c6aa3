/*
 * Splits a path's parent directory at slashes and compares each component whole, so neither the
 * last component nor a name such as "mu-plugins-old" counts.
 */
#include "mu_plugins/mu_plugins.hpp"

namespace kestrion::mu_plugins {

bool is_under_mu_plugins(std::string_view path) {
    // The parent: everything before the last component, trailing slashes ignored.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    // "/a/mu-plugins/x.php" matches; "/a/mu-plugins/" loses its slash, leaves parent "/a" and does
    // not.
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty()) {
        size_t next = parent.find('/');
        if (parent.substr(0, next) == MU_PLUGINS_DIR) return true;
        if (next == std::string_view::npos) break;
        parent.remove_prefix(next + 1);
    }
    return false;
}

}  // namespace kestrion::mu_plugins
