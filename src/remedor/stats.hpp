#pragma once
// What the run did, counted: files taken from the list, cleaned, deleted,
// skipped, refused as system-owned and failed, and how often each signature
// matched; printed as the summary block at the end of the run.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace kestrion::remedor::stats {

struct RemedorStats {
    // First-match order, which also orders equal counts in the summary.
    tsl::ordered_map<std::string, uint64_t> signature_counts;
    uint64_t processed = 0;
    uint64_t cleaned = 0;
    uint64_t deleted = 0;
    uint64_t skipped = 0;
    uint64_t system_owner = 0;  // also counted in `skipped`
    uint64_t errors = 0;

    void record_match(std::string_view name);
    // The n most frequent signatures, highest count first.
    std::vector<std::pair<std::string, uint64_t>> top_signatures(size_t n) const;
    // The summary block, every line ended by a line feed.
    std::string summary() const;
    // Writes the summary straight to standard error, whatever the log level.
    void print_summary() const;
};

inline constexpr size_t SUMMARY_TOP_SIGNATURES = 20;

}  // namespace kestrion::remedor::stats
