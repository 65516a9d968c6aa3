#pragma once
// The progress file: a small JSON object with the file being handled and the
// counts so far, replaced at most once a second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace kestrion::remedor::progress {

class ProgressWriter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The last write counts as two seconds ago, so the first update writes.
    // `clock` is the monotonic clock (replaceable in tests).
    ProgressWriter(std::string path, uint64_t total, Clock clock = std::chrono::steady_clock::now);

    // Stores the counts; writes the file unless the last write attempt is
    // less than a second ago. A failed write is only logged.
    void update(std::string_view file, uint64_t current, uint64_t cleaned, uint64_t skipped,
                uint64_t skipped_system_owner);

    // Removes the progress file (the end of the run); a device or FIFO at the
    // path is left alone.
    Result<void> remove() const;

    const std::string& path() const { return path_; }
    uint64_t total() const { return total_; }
    uint64_t current() const { return current_; }
    uint64_t cleaned() const { return cleaned_; }
    uint64_t skipped() const { return skipped_; }
    uint64_t skipped_system_owner() const { return skipped_system_owner_; }

private:
    std::string path_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_write_;
    uint64_t total_;
    uint64_t current_ = 0, cleaned_ = 0, skipped_ = 0, skipped_system_owner_ = 0;
};

}  // namespace kestrion::remedor::progress
