#pragma once
// Copies of files before the run changes them, under a backup directory that
// mirrors their absolute paths, packed into one zip archive at the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace kestrion::remedor::backup {

// The archive's path: the directory with its extension set to "zip"
// ("backup_1700000000" gives "backup_1700000000.zip", "bk.d" gives "bk.zip").
std::string archive_path_for(std::string_view dir);

class BackupManager {
public:
    // Creates the directory (and parents) when missing, refuses one that is a
    // link or belongs to another user, and restricts it to mode 0770. Copies
    // that a killed run left incomplete there are removed.
    static Result<BackupManager> create(std::string dir);

    // Copies the file's current content to dir/<path without leading "/">.
    // The first copy of a file in a run is the original and is kept: a later
    // call for the same file changes nothing. A copy an earlier run left at
    // that name, or one this run made of another file (a relative path beside
    // the absolute one of the same text), stays, and this one goes beside it
    // as "<name>.N" (the first free N); all are archived. A file larger than `examined_size`
    // (the size it had when it was judged) is refused. The copy gets the
    // permission bits of `examined_mode` (the mode the file was judged with;
    // 0: the file's current mode), never set-id or sticky bits. A copy is
    // written under a temporary name, synced and then put in its place, so
    // that a copy name never holds a partial copy. With `raise_to_read`, a
    // file its owner (this run's user) can't read gets owner read for the
    // open alone. Failures are also logged at WARN.
    Result<void> add_file(std::string_view path, uint64_t examined_size = UINT64_MAX, uint32_t examined_mode = 0,
                          bool raise_to_read = false);
    // The same for content already read by other means (a crontab read
    // through the crontab command, whose spool file a site user can't open).
    Result<void> add_content(std::string_view path, std::string_view content, unsigned mode);

    // Writes the archive beside the directory (mode 0600, Deflate, one entry
    // per copy with the copy's permission bits) and returns its path.
    Result<std::string> create_zip() const;

    const std::string& dir() const { return dir_; }
    // Destination paths of the copies made, in order.
    const std::vector<std::string>& copies() const { return copies_; }

private:
    BackupManager(std::string dir, utils::UniqueFd dir_fd, utils::UniqueFd parent_fd)
        : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), parent_fd_(std::move(parent_fd)) {}
    Result<void> copy_one(std::string_view path, const std::string_view* content, unsigned mode,
                          uint64_t examined_size, bool raise_to_read);

    std::string dir_;
    utils::UniqueFd dir_fd_;     // all copies are made relative to it
    utils::UniqueFd parent_fd_;  // where the archive goes
    std::vector<std::string> copies_;
    std::vector<std::string> relative_;  // the same copies, relative to the directory
    std::unordered_set<std::string> backed_up_;  // copy names taken in this run
    // Files (device, inode) copied in this run: the same file again keeps its
    // first copy; another file that meets it at a copy name gets its own.
    std::set<std::pair<uint64_t, uint64_t>> copied_files_;
};

}  // namespace kestrion::remedor::backup
