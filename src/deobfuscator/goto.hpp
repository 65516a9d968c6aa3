#pragma once
// Untangles PHP scrambled with goto jumps, for matching only (never run).

#include <string>
#include <string_view>

namespace kestrion::deobfuscator::goto_ {

// Every function body holding "goto " rewritten into structured code, the
// rest as it stands; the text comes back unchanged when it is refused (over
// 2,000,000 bytes, fewer than three "goto "). Never fails.
std::string unwrap_goto_in_functions(std::string_view source);

}  // namespace kestrion::deobfuscator::goto_
