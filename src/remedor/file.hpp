#pragma once
// Listed files: a regular file or a user's crontab, with the facts collected
// about it. The tool runs as root inside directories that site users control,
// so every open of a listed file walks the path one component at a time and
// follows a link only when the link and the directory holding it belong to
// root; the leaf itself is never followed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace kestrion::remedor::file {

struct FileState {
    std::string hash;  // SHA-256, 64 lower-case hex digits; empty until computed
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;
    int64_t mtime = 0;
    uint64_t size = 0;
    uint32_t mode = 0;  // full st_mode; 0 = not collected
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t dir_mode = 0;  // full st_mode of the parent; 0 = not collected
    bool elevated = false;      // owner read/write were added by this run
    bool dir_elevated = false;  // owner rwx were added to the parent
    bool is_black = false;
    bool is_white = false;
    bool is_vulnerable = false;
};

inline constexpr int DIR_WALK_FLAGS = O_PATH | O_CLOEXEC | O_DIRECTORY;
inline constexpr int COMPONENT_FLAGS = O_PATH | O_CLOEXEC | O_NOFOLLOW;
inline constexpr int WRITE_LEAF_FLAGS = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int MAX_SYMLINK_HOPS = 40;
inline constexpr uint32_t FILE_ELEVATION_BITS = 0600;
inline constexpr uint32_t DIR_ELEVATION_BITS = 0700;
inline constexpr uint64_t CRONTAB_READ_FLOOR = 4194304;
inline constexpr uint64_t NO_CAP = UINT64_MAX;

// True for a user's spool entry: /var/spool/cron/crontabs/NAME or
// /var/spool/cron/NAME (but not /var/spool/cron/crontabs itself).
bool is_crontab_path(std::string_view path);

// True when some component of the path is "..".
bool has_dot_dot(std::string_view path);

// The parent directory of a path ("/" for "/a"); none for a bare name or "/".
std::optional<std::string> parent_of(std::string_view path);

struct Components {
    bool absolute = false;
    std::vector<std::string> parts;
};
// Splits a path into its components; "." is dropped, ".." refused.
Result<Components> walk_components(std::string_view path);

// The directory holding the path's leaf, reached through the trusted-link
// walk, and the leaf's name.
struct ParentDir {
    utils::UniqueFd dir;
    std::string leaf;
};
Result<ParentDir> open_parent_no_follow(std::string_view path);

// Opens the leaf relative to the walked directory with `flags` (callers pass
// O_NOFOLLOW, so a final link is never resolved).
Result<utils::UniqueFd> open_leaf_no_follow(std::string_view path, int flags);

// An opened leaf with its status. When the leaf is not a regular file, `fd` is
// only an O_PATH descriptor (no I/O possible) and the caller decides.
struct OpenedLeaf {
    utils::UniqueFd fd;
    struct ::stat st {};
    bool regular() const { return S_ISREG(st.st_mode); }
};
// Looks at the leaf without opening it for I/O first, so a FIFO or a device
// is never opened; a final link fails with ELOOP. A regular file is then
// opened with `flags` | O_NONBLOCK through the descriptor of exactly that
// inode. With `raise`, an open refused for want of permission is tried once
// more with owner bits added to the directory or the file for just that
// open (the tool's own user owns what it may raise).
Result<OpenedLeaf> open_leaf_checked(std::string_view path, int flags, bool raise = false);
// The same, failing with "not a regular file (…)" for any other file type.
Result<OpenedLeaf> open_regular_no_follow(std::string_view path, int flags, bool raise = false);

// Sets mode & 07777 on the walked leaf through /proc/self/fd; a link is refused.
Result<void> chmod_no_follow(std::string_view path, uint32_t mode);

// Which inode a name led to when it was examined.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

class RegularFile {
public:
    explicit RegularFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    FileState& state() { return state_; }
    const FileState& state() const { return state_; }

    // Status following links; a path with ".." never exists.
    bool exists() const;
    // Status following links, taken from the opened file where it opens
    // without a mode raised; is_elf and read then use that descriptor.
    Result<void> collect_stat();
    // The open of collect_stat, ahead of it: true when the name holds a
    // regular file (so no link) that opened without a mode raised, whose
    // status the next collect_stat then takes.
    bool open_regular_ahead();
    Result<void> collect_dir_stat();
    Result<void> compute_hash();
    Result<bool> is_elf() const;
    // At most `cap` bytes; more is an error (NO_CAP reads everything).
    Result<std::string> read(uint64_t cap) const;
    // Replaces the content: the new bytes go to a temporary file beside the
    // file, which gets its owner, group, mode and extended attributes, is
    // synced and renamed over it, so that the name always holds either the
    // old content or the new. A file with more than one link (or whose
    // attributes can't be given to a new file) is rewritten in place, and
    // when that write fails after the truncation the previous bytes are put
    // back. Content the file size limit can't hold, and a file that grew or
    // was replaced since collect_stat, are refused before anything changes.
    Result<void> rewrite(std::string_view bytes);
    // Removes what a run killed between creating the temporary file and its
    // rename left beside the file.
    Result<void> remove_leftover_temporary();
    // Whether an operation refused for want of permission may raise the
    // owner bits for that one call (never in a dry run, which changes no mode).
    void set_may_raise(bool may) { may_raise_ = may; }
    Result<void> truncate();
    Result<void> elevate_permissions();
    Result<void> elevate_dir_permissions();
    // Set back the modes recorded by collect_stat / collect_dir_stat, when this
    // run raised them.
    Result<void> restore_permissions();
    Result<void> restore_dir_permissions();
    // The raise, change and restore sequences of the handle operations.
    Result<void> write_content(std::string_view bytes);
    Result<void> remove(bool soft, bool force);

private:
    // Removes the leaf itself (a final link is removed, never followed).
    Result<void> unlink_leaf();
    // The rename of rewrite; none when the file's attributes can't be given
    // to a new file.
    std::optional<Result<void>> replace(const ParentDir& parent, const OpenedLeaf& leaf, std::string_view bytes);
    Result<void> rewrite_in_place(const OpenedLeaf& probe, std::string_view bytes);

    std::string path_;
    FileState state_;
    // A site user can put another file (or directory) at the name after it
    // was examined; changes and restores are made only to these inodes.
    std::optional<FileIdentity> id_;
    std::optional<FileIdentity> dir_id_;
    // The size the content was judged at (then the size last written): a
    // rewrite refuses a file that has grown past it.
    std::optional<uint64_t> examined_size_;
    bool may_raise_ = true;
    // What collect_stat or is_elf opened, for the probe and the read that
    // follow: one open for all, and the bytes read come from the inode
    // examined. The read takes it, and a change drops it (a later read, after
    // a rewrite say, opens the name again).
    mutable std::optional<OpenedLeaf> opened_;
    bool opened_ahead_ = false;
    // The first bytes of opened_, read by is_elf, which the read starts with.
    mutable std::string head_;
    mutable bool head_read_ = false;
    void forget_opened() const;
};

struct CrontabFile {
    std::string path;  // the spool path from the list
    FileState state;   // never collected: stays zero
    std::string username;
};

class FileHandle {
public:
    // A crontab handle for a user's spool path with an acceptable user name,
    // otherwise a regular file.
    explicit FileHandle(std::string path);

    bool is_crontab() const { return std::holds_alternative<CrontabFile>(v_); }
    RegularFile* regular() { return std::get_if<RegularFile>(&v_); }
    const RegularFile* regular() const { return std::get_if<RegularFile>(&v_); }
    const CrontabFile* crontab() const { return std::get_if<CrontabFile>(&v_); }
    const std::string& path() const;
    FileState& state();
    const FileState& state() const;

    bool exists() const;
    Result<void> collect_stat();
    // A crontab is read with at least CRONTAB_READ_FLOOR; a failed crontab
    // read other than the size cap counts as empty.
    Result<std::string> read(uint64_t cap) const;
    // A crontab gets the bytes as UTF-8 text (invalid sequences become
    // U+FFFD), ending in a line feed, which the command requires.
    Result<void> write_content(std::string_view bytes);
    // A crontab is removed whatever `soft` and `force` say.
    Result<void> remove(bool soft, bool force);
    Result<void> elevate_permissions();
    Result<void> restore_dir_permissions();

private:
    std::variant<RegularFile, CrontabFile> v_;
};

}  // namespace kestrion::remedor::file
