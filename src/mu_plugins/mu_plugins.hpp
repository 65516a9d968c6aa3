#pragma once
// The WordPress must-use plugins directory, where an oversized PHP file is
// deleted rather than skipped.

#include <string_view>

namespace kestrion::mu_plugins {

inline constexpr std::string_view MU_PLUGINS_DIR = "mu-plugins";

// True when a component of the path's parent directory is exactly "mu-plugins".
bool is_under_mu_plugins(std::string_view path);

}  // namespace kestrion::mu_plugins
