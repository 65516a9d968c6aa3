/*
 * Keeps the tallies of a run and turns them into the closing text block. Counts grow as matches
 * are recorded, and the summary ranks a copy of them, so printing leaves the tallies unchanged.
 */
#include "remedor/stats.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "utils/fd.hpp"

namespace kestrion::remedor::stats {

void RemedorStats::record_match(std::string_view name) {
    ++signature_counts[std::string(name)];
}

std::vector<std::pair<std::string, uint64_t>> RemedorStats::top_signatures(size_t n) const {
    std::vector<std::pair<std::string, uint64_t>> all(signature_counts.begin(), signature_counts.end());
    // The sort must be stable so that equal counts keep their first-match order: a 2, b 5, c 2
    // gives b, a, c.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Only ever shrinks; resizing up to a larger n would pad the list with empty names counted
    // zero.
    if (all.size() > n) all.resize(n);
    return all;
}

std::string RemedorStats::summary() const {
    std::string out = "\n=== Cleanup Summary ===\n";
    out += fmt::format("Files processed: {}\n", processed);
    out += fmt::format("Files cleaned:   {}\n", cleaned);
    out += fmt::format("Files deleted:   {}\n", deleted);
    out += fmt::format("Files skipped:   {}\n", skipped);
    if (system_owner > 0) out += fmt::format("  refused, system-owned: {} (manual cleanup required)\n", system_owner);
    out += fmt::format("Files errored:   {}\n", errors);
    if (!signature_counts.empty()) {
        out += "\nTop signatures:\n";
        for (const auto& [name, count] : top_signatures(SUMMARY_TOP_SIGNATURES)) {
            out += fmt::format("  {:>5}x  {}\n", count, name);
        }
    }
    return out;
}

void RemedorStats::print_summary() const { utils::write_all(STDERR_FILENO, summary()); }

}  // namespace kestrion::remedor::stats
