#include "remedor/backup.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "remedor/file.hpp"
#include "utils/atomic_write.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"
#include "utils/zip.hpp"

namespace kestrion::remedor::backup {
namespace {

constexpr const char* TARGET = "kestrion::remedor::backup";
constexpr size_t CHUNK = 64 * 1024;
constexpr uint32_t ENTRY_UNIX_MODE = 0100644;
constexpr int DEFLATE_LEVEL = 6;
constexpr int CREATE_ATTEMPTS = 100;

using utils::quoted_path;
using utils::UniqueFd;

std::unexpected<Error> sys(int err) { return std::unexpected(system_error(err)); }

// Components of a path already checked for "..".
std::vector<std::string> split(std::string_view rel) {
    auto walked = file::walk_components(rel);
    return walked ? std::move(walked->parts) : std::vector<std::string>{};
}

// Descends from `dir` through `parts` without following any link, creating
// missing directories when asked.
Result<UniqueFd> descend(int dir, const std::vector<std::string>& parts, size_t count, bool create) {
    UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return sys(errno);
    for (size_t i = 0; i < count; ++i) {
        if (create && ::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return sys(errno);
        UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return sys(errno);
        cur = std::move(next);
    }
    return cur;
}

// Copies being written, inside the backup directory; no copy goes there and
// nothing there is archived.
constexpr const char* PARTIAL_DIR = ".malvorn-partial";

Result<UniqueFd> open_partial_dir(int backup_dir, bool create) {
    if (create && ::mkdirat(backup_dir, PARTIAL_DIR, 0700) != 0 && errno != EEXIST) return sys(errno);
    UniqueFd fd(::openat(backup_dir, PARTIAL_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sys(errno);
    return fd;
}

// Copies a killed run was still writing: incomplete, and never placed.
void remove_partial_copies(int backup_dir) {
    auto partial = open_partial_dir(backup_dir, false);
    if (!partial) return;
    size_t removed = 0;
    if (DIR* d = ::fdopendir(::dup(partial->get()))) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) removed += ::unlinkat(partial->get(), n.c_str(), 0) == 0;
    }
    ::unlinkat(backup_dir, PARTIAL_DIR, AT_REMOVEDIR);
    if (removed) KLOG_INFO(TARGET, "Removed {} incomplete backup copies left by an earlier run", removed);
}

// A copy for reading. A copy keeps its file's mode, which may deny its owner
// (this run's user) reading it: then owner read is added just for the open.
UniqueFd open_copy(int dir, const std::string& name) {
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::openat(dir, name.c_str(), FLAGS));
    if (fd || errno != EACCES) return fd;
    UniqueFd path(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!path || ::fstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EACCES;
        return fd;
    }
    std::string proc = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(proc.c_str(), (st.st_mode & 07777) | 0400) != 0) {
        errno = EACCES;
        return fd;
    }
    fd.reset(::open(proc.c_str(), FLAGS & ~O_NOFOLLOW));  // the magic link, to exactly that inode
    int err = errno;
    ::chmod(proc.c_str(), st.st_mode & 07777);
    errno = err;
    return fd;
}

}  // namespace

std::string archive_path_for(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    size_t slash = dir.rfind('/');
    size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = dir.substr(name_at);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name != "..") name = name.substr(0, dot);
    return std::string(dir.substr(0, name_at)) + std::string(name) + ".zip";
}

Result<BackupManager> BackupManager::create(std::string dir) {
    auto ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to create backup directory: {}", quoted_path(dir))));
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ctx(system_error(ec.value()));
    // A link or another user's directory planted at the name is refused.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ctx(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ctx(system_error(errno));
    if (st.st_uid != ::geteuid())
        return ctx(Error(fmt::format("directory is owned by uid {}, not by the running user (uid {})", st.st_uid,
                                     ::geteuid())));
    if (::fchmod(fd.get(), 0770) != 0)
        return std::unexpected(system_error(errno).context(
            fmt::format("Failed to restrict backup directory permissions: {}", quoted_path(dir))));
    UniqueFd parent(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return ctx(system_error(errno));
    remove_partial_copies(fd.get());
    KLOG_INFO(TARGET, "Backup directory: {}", quoted_path(dir));
    return BackupManager(std::move(dir), std::move(fd), std::move(parent));
}

Result<void> BackupManager::add_file(std::string_view path, uint64_t examined_size, uint32_t examined_mode,
                                     bool raise_to_read) {
    auto r = copy_one(path, nullptr, examined_mode, examined_size, raise_to_read);
    if (!r) KLOG_WARN(TARGET, "Backup failed for {}: {:#}", quoted_path(path), r.error());
    return r;
}

Result<void> BackupManager::add_content(std::string_view path, std::string_view content, unsigned mode) {
    auto r = copy_one(path, &content, mode, UINT64_MAX, false);
    if (!r) KLOG_WARN(TARGET, "Backup failed for {}: {:#}", quoted_path(path), r.error());
    return r;
}

Result<void> BackupManager::copy_one(std::string_view path, const std::string_view* content, unsigned mode,
                                     uint64_t examined_size, bool raise_to_read) {
    std::string_view rel = path.starts_with('/') ? path.substr(1) : path;
    if (file::has_dot_dot(rel)) return failf("Path traversal detected in backup: {}", quoted_path(path));
    std::vector<std::string> parts = split(rel);
    if (!parts.empty() && parts.front() == PARTIAL_DIR)
        return failf("Refusing to back up {}: its copy would lie among the incomplete ones", quoted_path(path));
    std::string key;
    for (auto& p : parts) key += (key.empty() ? "" : "/") + p;
    auto grew = [&](uint64_t size) {
        return failf("Refusing to back up {}: it grew since it was examined ({} bytes, examined at {})",
                     quoted_path(path), size, examined_size);
    };
    auto keep_first = [&] {
        KLOG_DEBUG(TARGET, "Keeping the first backup of {}", quoted_path(path));
        return Result<void>();
    };
    const bool ours = backed_up_.contains(key);
    if (ours && content) return keep_first();

    // The source first, so that a refused file leaves nothing behind.
    std::optional<file::OpenedLeaf> src;
    if (!content) {
        auto opened = file::open_leaf_checked(path, O_RDONLY, raise_to_read);
        if (!opened)
            return std::unexpected(opened.error().context(
                fmt::format("Failed to open backup source (NOFOLLOW): {}", quoted_path(path))));
        if (!opened->regular()) return failf("Refusing to back up non-regular file: {}", quoted_path(path));
        // A site user could make the file huge after it was judged (a sparse
        // tail costs them nothing; the copy would fill the backup's disk).
        if (static_cast<uint64_t>(opened->st.st_size) > examined_size)
            return grew(static_cast<uint64_t>(opened->st.st_size));
        src.emplace(std::move(*opened));
        // The mode the file had when it was examined: the current one may be
        // raised for the change that follows.
        if (mode == 0) mode = src->st.st_mode;
    }
    std::optional<std::pair<uint64_t, uint64_t>> source;
    if (src) source.emplace(src->st.st_dev, src->st.st_ino);
    // The same file again keeps its first copy (the original); another file
    // at the same copy name (a relative path beside an absolute one) goes
    // beside it.
    if (source && copied_files_.contains(*source)) return keep_first();

    std::string dest = dir_ + (dir_.ends_with('/') ? "" : "/") + key;
    auto parent_path = file::parent_of(dest).value_or(dir_);
    auto parent = descend(dir_fd_.get(), parts, parts.size() - 1, true);
    if (!parent)
        return std::unexpected(parent.error().context(
            fmt::format("Failed to create backup parent dir: {}", quoted_path(parent_path))));

    // The copy is written whole, under a name of its own, and synced before
    // it gets its place (and before the site file is changed): a run killed
    // half way leaves no partial copy at a copy name, where a later run into
    // the same directory would keep and archive it as an original.
    auto partial = open_partial_dir(dir_fd_.get(), true);
    if (!partial)
        return std::unexpected(partial.error().context(
            fmt::format("Failed to create backup dest: {}", quoted_path(dest))));
    std::string tmp;
    UniqueFd out;
    for (int i = 0; i < CREATE_ATTEMPTS && !out; ++i) {
        tmp = utils::temp_name_in("");
        out.reset(::openat(partial->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) break;
    }
    const bool created = out.valid();
    auto drop_partial = [&] {
        if (created) ::unlinkat(partial->get(), tmp.c_str(), 0);
        ::unlinkat(dir_fd_.get(), PARTIAL_DIR, AT_REMOVEDIR);
    };
    auto discard = [&](Error e) {
        drop_partial();
        return std::unexpected(std::move(e));
    };
    if (!out)
        return discard(system_error(errno).context(fmt::format("Failed to create backup dest: {}", quoted_path(dest))));
    if (content) {
        if (int err = utils::write_all(out.get(), *content))
            return discard(system_error(err).context(
                fmt::format("Failed to backup {} to {}", quoted_path(path), quoted_path(dest))));
    } else {
        char buf[CHUNK];
        uint64_t copied = 0;
        for (;;) {
            ssize_t n = ::read(src->fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            int err = n < 0 ? errno : 0;
            if (!err && n > 0) err = utils::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)));
            if (err)
                return discard(system_error(err).context(
                    fmt::format("Failed to backup {} to {}", quoted_path(path), quoted_path(dest))));
            if (n == 0) break;
            copied += static_cast<uint64_t>(n);
            if (copied > examined_size) return discard(grew(copied).error());
        }
    }
    // Permission bits only: a copy never carries set-user-id, set-group-id or sticky.
    if (::fchmod(out.get(), mode & 0777) != 0)
        return discard(system_error(errno).context(fmt::format("Failed to set backup mode: {}", quoted_path(dest))));
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return discard(system_error(errno).context(
            fmt::format("Failed to backup {} to {}", quoted_path(path), quoted_path(dest))));

    // Its place: the file's own name, unless an earlier run's copy is there.
    // That copy is an older original: it is kept (and archived), and this one
    // goes beside it under the first free numbered name.
    std::string leaf = parts.back();
    auto place = [&] { return ::linkat(partial->get(), tmp.c_str(), parent->get(), leaf.c_str(), 0) == 0; };
    std::optional<std::pair<std::string, std::string>> earlier;  // its path and key
    const std::string canonical = dest;
    bool placed = place();
    if (!placed && errno == EEXIST) {
        struct stat st {};
        if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            if (!ours) earlier.emplace(dest, key);
            for (int n = 1; n <= CREATE_ATTEMPTS && !placed; ++n) {
                leaf = parts.back() + "." + std::to_string(n);
                placed = place();
                if (!placed && errno != EEXIST) break;
            }
            const std::string_view suffix = std::string_view(leaf).substr(parts.back().size());
            dest.append(suffix);
            key.append(suffix);
            if (placed)
                KLOG_WARN(TARGET, "Backup copy {} already exists, keeping it; this copy is {}",
                          quoted_path(canonical), quoted_path(dest));
        } else {
            errno = EEXIST;
        }
    }
    if (!placed)
        return discard(system_error(errno).context(fmt::format("Failed to create backup dest: {}", quoted_path(dest))));
    drop_partial();
    KLOG_DEBUG(TARGET, "Backed up {} \u2192 {}", quoted_path(path), quoted_path(dest));
    if (earlier) {
        copies_.push_back(std::move(earlier->first));
        relative_.push_back(earlier->second);
        backed_up_.insert(std::move(earlier->second));
    }
    copies_.push_back(std::move(dest));
    relative_.push_back(key);
    if (source) copied_files_.insert(*source);
    // A numbered copy's own name stays free for a listed file of that name.
    if (canonical == copies_.back()) backed_up_.insert(std::move(key));
    return {};
}

Result<std::string> BackupManager::create_zip() const {
    std::string archive = archive_path_for(dir_);
    std::string name = archive.substr(archive.rfind('/') + 1);
    // Written under a fresh name and renamed over the archive: a link or file
    // planted at the archive's name is replaced, never followed. The fresh
    // name lies among the incomplete copies, where a later run into the same
    // directory removes what a killed one left, unless that is another file
    // system than the archive's.
    auto partial = open_partial_dir(dir_fd_.get(), true);
    struct stat partial_st {}, parent_st {};
    const bool beside = !partial || ::fstat(partial->get(), &partial_st) != 0 ||
                        ::fstat(parent_fd_.get(), &parent_st) != 0 || partial_st.st_dev != parent_st.st_dev;
    const int tmp_dir = beside ? parent_fd_.get() : partial->get();
    auto drop_partial = [&] {
        if (partial) ::unlinkat(dir_fd_.get(), PARTIAL_DIR, AT_REMOVEDIR);
    };
    std::string tmp;
    UniqueFd fd;
    for (int i = 0; i < CREATE_ATTEMPTS && !fd; ++i) {
        tmp = utils::temp_name_in("");
        fd.reset(::openat(tmp_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        Error e = system_error(errno).context(fmt::format("Failed to create ZIP: {}", quoted_path(archive)));
        drop_partial();
        return std::unexpected(std::move(e));
    }
    auto discard = [&](Error e) {
        ::unlinkat(tmp_dir, tmp.c_str(), 0);
        drop_partial();
        return std::unexpected(std::move(e));
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return discard(system_error(errno).context(fmt::format("Failed to restrict ZIP permissions: {}", quoted_path(archive))));

    utils::zip::Writer zip(fd.get(), ::time(nullptr), ENTRY_UNIX_MODE, DEFLATE_LEVEL);
    for (size_t i = 0; i < relative_.size(); ++i) {
        const std::string& rel = relative_[i];
        std::string entry = utils::utf8::to_string_lossy(rel);
        if (zip.has(entry)) {
            // Two names that differ only in bytes that are not UTF-8.
            KLOG_WARN(TARGET, "Failed to add to ZIP: {}: name already in the archive; the copy stays in {}", entry,
                      quoted_path(dir_));
            continue;
        }
        auto parts = split(rel);
        auto dir = descend(dir_fd_.get(), parts, parts.size() - 1, false);
        UniqueFd src;
        struct stat st {};
        if (dir) src = open_copy(dir->get(), parts.back());
        if (!dir || !src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Error cause = !dir ? dir.error() : !src ? system_error(errno) : Error("not a regular file");
            return discard(std::move(cause).context(fmt::format("Failed to read for ZIP: {}", quoted_path(copies_[i]))));
        }
        if (auto r = zip.add(entry, src.get(), S_IFREG | (st.st_mode & 0777)); !r) return discard(r.error());
    }
    if (auto r = zip.finish(); !r) return discard(r.error());
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::renameat(tmp_dir, tmp.c_str(), parent_fd_.get(), name.c_str()) != 0)
        return discard(system_error(errno).context(fmt::format("Failed to create ZIP: {}", quoted_path(archive))));
    drop_partial();
    KLOG_INFO(TARGET, "Created backup archive: {}", quoted_path(archive));
    return archive;
}

}  // namespace kestrion::remedor::backup
