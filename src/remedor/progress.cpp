/*
 * Keeps the run's latest counts in memory and from time to time replaces a JSON snapshot of them
 * on disk, until remove() deletes it. The throttle runs on the injected clock, while the timestamp
 * in the snapshot comes from the system clock.
 */
#include "remedor/progress.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "utils/atomic_write.hpp"
#include "utils/log.hpp"

namespace kestrion::remedor::progress {
namespace {

constexpr const char* TARGET = "kestrion::remedor::progress";

}  // namespace

// clock_ is declared before last_write_, so it is ready when last_write_'s initialiser calls it.
ProgressWriter::ProgressWriter(std::string path, uint64_t total, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)), last_write_(clock_() - std::chrono::seconds(2)),
      total_(total) {}

void ProgressWriter::update(std::string_view file, uint64_t current, uint64_t cleaned, uint64_t skipped,
                            uint64_t skipped_system_owner) {
    // Stored before the throttle check, so the getters are current even when nothing is written.
    current_ = current;
    cleaned_ = cleaned;
    skipped_ = skipped;
    skipped_system_owner_ = skipped_system_owner;
    if (clock_() - last_write_ < std::chrono::seconds(1)) return;

    auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::ordered_json j;
    j["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    j["file"] = std::string(file);
    j["current"] = current_;
    j["total"] = total_;
    j["cleaned"] = cleaned_;
    j["skipped"] = skipped_;
    j["skipped_system_owner"] = skipped_system_owner_;
    j["stage"] = 1;
    // File names need not be UTF-8; without the replace handler dump() would throw on such a name.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto r = utils::atomic_write(path_, text); !r)
        KLOG_DEBUG(TARGET, "Failed to write progress: {}", r.error());
    // Also set after a failed write, so a bad path is retried after a second and not for the next
    // file.
    last_write_ = clock_();
}

Result<void> ProgressWriter::remove() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? Result<void>() : std::unexpected(system_error(errno));
    // Only what the writer puts there (or a link planted in its place), never
    // a device or FIFO the path names.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail("not a regular file");
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error(errno));
    return {};
}

}  // namespace kestrion::remedor::progress
