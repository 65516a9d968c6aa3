#pragma once
// Running Debian's php8.2-cli, the oracle of the differential tests.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

inline bool php_available() { return std::system("php --version >/dev/null 2>&1") == 0; }

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Standard output of a shell command (standard input closed).
inline std::string run_output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " </dev/null").c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace testsupport
