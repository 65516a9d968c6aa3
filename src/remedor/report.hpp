#pragma once
// What the run did, one row per decision about a file: kept in memory,
// streamed to the CSV report after every file, and written at the end as the
// CSV and JSON reports. Before any output the rows are normalised per path,
// so that a file is reported with the rows of one outcome only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace kestrion::remedor::report {

// Status codes ("e").
namespace status {
inline constexpr uint8_t OK = 0;
inline constexpr uint8_t TOO_LARGE = 1;
inline constexpr uint8_t UNREADABLE = 2;  // also an empty file, or a patch that can't be downloaded
inline constexpr uint8_t WRITE_FAILED = 3;  // writing, truncating, deleting or backing up failed
inline constexpr uint8_t NOT_CLEANED = 4;
inline constexpr uint8_t NOT_EXISTS = 5;
inline constexpr uint8_t VIEW_ONLY = 6;  // only a derived view matched, nothing could be cut
inline constexpr uint8_t SYSTEM_OWNER = 7;
}  // namespace status

// Action codes ("d") of successful rows.
namespace action {
inline constexpr uint8_t CLEANED = 0;        // cleaned in place, or replaced by a clean copy
inline constexpr uint8_t DELETED = 1;        // blank after cleaning, or condemned by type 0, 4, 5
inline constexpr uint8_t DELETED_TYPE1 = 2;  // condemned by a whole-file signature of type 1
inline constexpr uint8_t DELETED_TYPE3 = 3;  // condemned by a whole-file signature of type 3
inline constexpr uint8_t CLOUD_BLACK = 6;    // cloud verdict or blacklist; also an empty clean copy
inline constexpr uint8_t ELF = 7;
inline constexpr uint8_t MU_PLUGIN = 8;
inline constexpr uint8_t PATCHED = 10;
}  // namespace action

// Rescan results ("r").
namespace rescan {
inline constexpr int32_t NONE = -1;  // no rescan took place
inline constexpr int32_t CLEAN = 0;
inline constexpr int32_t DETECTED = 1;  // still detected, or can't be rescanned
inline constexpr int32_t ADVANCED_ONLY = 2;
}  // namespace rescan

struct CleanupEntry {
    std::string f;
    uint8_t e = 0;
    std::optional<uint8_t> d;
    std::string s;
    std::optional<uint8_t> t;
    std::optional<int32_t> r;
    std::optional<int64_t> mb;
    std::optional<int64_t> ma;
    std::optional<std::string> hb;
    std::optional<std::string> ha;
    std::optional<std::string> ph;

    // Only "f", "e" and "s" set.
    static CleanupEntry new_error(std::string path, uint8_t status, std::string reason);

    bool operator==(const CleanupEntry&) const = default;
};

// "VmPeak:" of a /proc/<pid>/status text in bytes; 0 when there is none.
uint64_t mem_peak_from_status(std::string_view status_text);
// The process's own peak, from /proc/self/status.
uint64_t mem_peak();

// One CSV record: fields joined with ",", quoted when they hold a comma, a
// double quote, CR or LF (quotes doubled), ended by a line feed.
std::string render_record(std::span<const std::string> fields);

class RemedorReport {
public:
    RemedorReport(std::string db_location, bool extended, bool report_hashes)
        : db_location_(std::move(db_location)), extended_(extended), report_hashes_(report_hashes) {}

    void add_entry(CleanupEntry entry) { entries_.push_back(std::move(entry)); }
    const std::vector<CleanupEntry>& entries() const { return entries_; }
    std::vector<CleanupEntry>& entries() { return entries_; }

    void set_db_version(std::string version) { db_version_ = std::move(version); }
    const std::string& db_version() const { return db_version_; }
    const std::string& db_location() const { return db_location_; }

    // A path with an error keeps only its error rows of its first reason; a
    // path without errors loses its action-0 rows when it has another action.
    static std::vector<CleanupEntry> normalize(std::span<const CleanupEntry> entries);

    std::vector<std::string> csv_row(const CleanupEntry& entry) const;

    // Creates (mode 0666 before the umask) and truncates the CSV report and
    // makes it the stream; a stream already open is closed first. A link, a
    // FIFO or a socket at the name is refused.
    Result<void> open_csv_stream(const std::string& path);
    bool streaming() const { return csv_stream_.valid(); }
    size_t streamed() const { return streamed_; }
    // Appends the rows added since the last successful call. A failure closes
    // the stream for the rest of the run.
    Result<void> stream_pending();

    // Both documents are built in memory and written with one atomic write.
    Result<void> write_json(const std::string& path, double cleanup_seconds) const;
    Result<void> write_csv(const std::string& path);

private:
    std::vector<CleanupEntry> entries_;
    std::string db_location_;
    std::string db_version_;
    size_t streamed_ = 0;
    utils::UniqueFd csv_stream_;
    bool extended_;
    bool report_hashes_;
};

}  // namespace kestrion::remedor::report
