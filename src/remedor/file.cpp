#include "remedor/file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "remedor/crontab.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/text_file.hpp"
#include "utils/utf8.hpp"

namespace kestrion::remedor::file {
namespace {

constexpr const char* TARGET = "kestrion::remedor::file";
constexpr size_t LINK_BUFFER = 4096;
constexpr size_t READ_CHUNK = 65536;
constexpr std::string_view DOT_DOT_TEXT = "unsupported path component (.. or prefix)";

using utils::quoted_path;
using utils::UniqueFd;

std::unexpected<Error> sys(int err) { return std::unexpected(system_error(err)); }

std::string join(std::string_view dir, std::string_view comp) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += comp;
    return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Splits at "/" and drops empty and "." components.
template <typename F>
void for_each_component(std::string_view path, F&& f) {
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") f(c);
        i = j + 1;
    }
}

// chmod of the inode behind an O_PATH descriptor, which fchmod can't do.
Result<void> chmod_fd(int fd, uint32_t mode) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (has_nul(proc)) return fail("bad fd path");
    if (::chmod(proc.c_str(), mode & 07777) != 0) return sys(errno);
    return {};
}

// The leaf behind O_PATH, for status and mode changes that must hit exactly
// the walked inode.
Result<OpenedLeaf> open_leaf_path(std::string_view path) {
    // The root directory has no leaf to walk to (files directly below "/").
    auto fd = path.find_first_not_of('/') == std::string_view::npos && !path.empty()
                  ? Result<UniqueFd>(UniqueFd(::open("/", DIR_WALK_FLAGS)))
                  : open_leaf_no_follow(path, COMPONENT_FLAGS);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return sys(errno);
    OpenedLeaf out{std::move(*fd), {}};
    if (::fstat(out.fd.get(), &out.st) != 0) return sys(errno);
    return out;
}

Result<void> refuse_dot_dot(std::string_view path) {
    if (has_dot_dot(path)) return fail(std::string(DOT_DOT_TEXT));
    return {};
}

// The opened inode is the one that was examined (when one was).
Result<void> same_file(const struct ::stat& st, const std::optional<FileIdentity>& expected) {
    if (expected && (st.st_dev != expected->dev || st.st_ino != expected->ino))
        return fail("file was replaced since it was examined");
    return {};
}

FileIdentity identity_of(const struct ::stat& st) { return {st.st_dev, st.st_ino}; }

Result<void> chmod_checked(std::string_view path, uint32_t mode, const std::optional<FileIdentity>& expected) {
    auto leaf = open_leaf_path(path);
    if (!leaf) return std::unexpected(leaf.error());
    if (S_ISLNK(leaf->st.st_mode)) return fail("refusing to chmod a symlink leaf");
    if (auto r = same_file(leaf->st, expected); !r) return r;
    return chmod_fd(leaf->fd.get(), mode);
}

// Raises the permission bits of the walked leaf when `bits` are not all set;
// returns whether it changed anything.
Result<bool> raise_bits(std::string_view path, uint32_t bits, const std::optional<FileIdentity>& expected) {
    auto leaf = open_leaf_path(path);
    if (!leaf) return std::unexpected(leaf.error());
    // A final link shows 0777 and is left alone.
    if (S_ISLNK(leaf->st.st_mode)) return false;
    if (auto r = same_file(leaf->st, expected); !r) return std::unexpected(r.error());
    uint32_t mode = leaf->st.st_mode & 07777;
    if ((mode & bits) == bits) return false;
    auto r = chmod_fd(leaf->fd.get(), mode | bits);
    if (!r) return std::unexpected(r.error());
    return true;
}

bool permission_error(int err) { return err == EACCES || err == EPERM; }

// Runs `op` (0 or an errno value). When it is refused for want of permission
// and `raise` holds, adds `bits` to the inode behind the O_PATH descriptor
// `target`, runs `op` once more and sets the mode back at once: a raised mode
// lasts one system call, so a run killed at any moment leaves none behind.
// Root is never refused for a mode, so a root run never raises.
template <typename Op>
int with_raised(int target, uint32_t bits, bool raise, Op&& op) {
    int err = op();
    if (!err || !raise || !permission_error(err)) return err;
    struct stat st {};
    if (::fstat(target, &st) != 0) return err;
    const uint32_t mode = st.st_mode & 07777;
    if ((mode & bits) == bits || !chmod_fd(target, mode | bits)) return err;
    int again = op();
    if (auto back = chmod_fd(target, mode); !back)
        KLOG_ERROR(TARGET, "Failed to set mode {:04o} back after a raise: {}", mode, back.error());
    return again;
}

// Forks seen by this process, so that a child does not use the descriptor
// it inherited for its parent's table.
std::atomic<unsigned> forks_seen{0};

// The calling thread's descriptor table in /proc, held open: a reopen by
// number below it resolves neither /proc nor the task again. -1 when it
// can't be had (the reopen then goes by the whole path).
int thread_fd_dir() {
    static const bool counted = ::pthread_atfork(nullptr, nullptr, [] { forks_seen.fetch_add(1); }) == 0;
    struct Held {
        int fd = -1;
        unsigned forks = 0;
        ~Held() {
            if (fd >= 0 && forks == forks_seen.load()) ::close(fd);
        }
    };
    thread_local Held held;
    if (!counted) return -1;
    const unsigned forks = forks_seen.load();
    if (held.forks != forks) {
        held.fd = -1;  // the parent's table: not this process's to close
        held.forks = forks;
    }
    if (held.fd < 0) held.fd = ::open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return held.fd;
}

// The inode behind an O_PATH descriptor opened for I/O with `flags`.
int reopen(int fd, int flags) {
    flags = (flags & ~O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    char number[16];
    const auto [end, ec] = std::to_chars(number, number + sizeof number - 1, fd);
    *end = '\0';
    if (int dir = thread_fd_dir(); dir >= 0) return ::openat(dir, number, flags);
    return ::open(("/proc/self/fd/" + std::string(number)).c_str(), flags);
}

// The reopen of the probed leaf `probe` for I/O (see open_leaf_checked).
Result<OpenedLeaf> reopen_checked(const OpenedLeaf& probe, int flags, bool raise) {
    OpenedLeaf out;
    int err = with_raised(probe.fd.get(), FILE_ELEVATION_BITS, raise, [&] {
        out.fd.reset(reopen(probe.fd.get(), flags));
        return out.fd ? 0 : errno;
    });
    if (err) return sys(err);
    if (::fstat(out.fd.get(), &out.st) != 0) return sys(errno);
    if (!out.regular() || out.st.st_dev != probe.st.st_dev || out.st.st_ino != probe.st.st_ino)
        return fail("file was replaced while being opened");
    return out;
}

// The walked leaf, opened for I/O (see open_leaf_checked), reopened through
// the descriptor of the inode that was looked at.
Result<OpenedLeaf> open_at_checked(int dir, const std::string& leaf, int flags, bool raise) {
    OpenedLeaf probe;
    int err = with_raised(dir, DIR_ELEVATION_BITS, raise, [&] {
        probe.fd.reset(::openat(dir, leaf.c_str(), COMPONENT_FLAGS));
        return probe.fd ? 0 : errno;
    });
    if (err) return sys(err);
    if (::fstat(probe.fd.get(), &probe.st) != 0) return sys(errno);
    if (S_ISLNK(probe.st.st_mode)) return sys(ELOOP);
    if (!probe.regular() || flags == COMPONENT_FLAGS) return probe;
    return reopen_checked(probe, flags, raise);
}

// Where new content is written before it is renamed over the file: beside
// it, under a name derived from it, so that a later run finds (and removes)
// what a killed run left.
std::string temporary_name_for(std::string_view leaf) {
    constexpr size_t NAME_MAX_BYTES = 255;
    constexpr std::string_view SUFFIX = ".malvorn-tmp";
    if (leaf.size() + 1 + SUFFIX.size() <= NAME_MAX_BYTES) {
        std::string name;
        name.reserve(leaf.size() + 1 + SUFFIX.size());
        name.push_back('.');
        name.append(leaf);
        name.append(SUFFIX);
        return name;
    }
    return ".malvorn-" + utils::sha256_hex(leaf).substr(0, 16) + ".tmp";
}

// The extended attributes of `from` (ACLs, security labels, user
// attributes) set on `to` as well; false when one can't be.
bool copy_xattrs(int from, int to) {
    const std::string proc = "/proc/self/fd/" + std::to_string(from);  // works on O_PATH descriptors
    ssize_t size = ::listxattr(proc.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENODATA;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::listxattr(proc.c_str(), names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        ssize_t n = ::getxattr(proc.c_str(), name.c_str(), nullptr, 0);
        if (n < 0) return false;
        std::string value(static_cast<size_t>(n), '\0');
        n = ::getxattr(proc.c_str(), name.c_str(), value.data(), value.size());
        if (n < 0) return false;
        value.resize(static_cast<size_t>(n));
        // A label the new file already has (its directory's) need not be set.
        std::string have(value.size() + 1, '\0');
        ssize_t h = ::fgetxattr(to, name.c_str(), have.data(), have.size());
        if (h == n && have.compare(0, value.size(), value) == 0) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// Writes that this process's file size limit can't hold fail half way (with
// SIGXFSZ ignored) or kill it: they are refused before anything is touched.
Result<void> fits_size_limit(uint64_t size) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || size <= lim.rlim_cur) return {};
    return failf("the new content ({} bytes) exceeds the file size limit of {} bytes", size,
                 static_cast<uint64_t>(lim.rlim_cur));
}

}  // namespace

bool is_crontab_path(std::string_view path) {
    // Prefix tests on ASCII text: replacing invalid UTF-8 first would not
    // change their outcome.
    constexpr std::string_view SPOOL = "/var/spool/cron/";
    constexpr std::string_view CRONTABS = "/var/spool/cron/crontabs/";
    if (path.starts_with(CRONTABS) && path.size() > CRONTABS.size())
        return path.substr(CRONTABS.size()).find('/') == std::string_view::npos;
    if (path.starts_with(SPOOL)) {
        auto rest = path.substr(SPOOL.size());
        return !rest.empty() && rest.find('/') == std::string_view::npos && rest != "crontabs";
    }
    return false;
}

bool has_dot_dot(std::string_view path) {
    bool found = false;
    for_each_component(path, [&](std::string_view c) { found = found || c == ".."; });
    return found;
}

std::optional<std::string> parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return std::nullopt;
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

Result<Components> walk_components(std::string_view path) {
    Components out;
    out.absolute = path.starts_with('/');
    bool dot_dot = false;
    for_each_component(path, [&](std::string_view c) {
        if (c == "..") dot_dot = true;
        out.parts.emplace_back(c);
    });
    if (dot_dot) return fail(std::string(DOT_DOT_TEXT));
    return out;
}

namespace {

// The directory the components lead to when none of them is a link: one
// system call in place of the walk, which a link (even a trusted one) or any
// failure leaves to decide.
UniqueFd open_dir_without_links(bool absolute, const std::vector<std::string>& parts) {
    std::string dir = absolute ? "/" : ".";
    for (const auto& p : parts) {
        if (has_nul(p)) return UniqueFd();
        dir = join(dir, p);
    }
    struct open_how how {};
    how.flags = DIR_WALK_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace

Result<ParentDir> open_parent_no_follow(std::string_view path) {
    auto walked = walk_components(path);
    if (!walked) return std::unexpected(walked.error());
    if (walked->parts.empty()) return fail("empty path");
    std::string leaf = std::move(walked->parts.back());
    walked->parts.pop_back();
    if (UniqueFd direct = open_dir_without_links(walked->absolute, walked->parts); direct && !has_nul(leaf))
        return ParentDir{std::move(direct), std::move(leaf)};
    std::deque<std::string> queue(std::make_move_iterator(walked->parts.begin()),
                                  std::make_move_iterator(walked->parts.end()));

    UniqueFd cur(::open(walked->absolute ? "/" : ".", DIR_WALK_FLAGS));
    if (!cur) return sys(errno);
    std::string resolved = walked->absolute ? "/" : ".";
    int hops = 0;
    while (!queue.empty()) {
        std::string comp = std::move(queue.front());
        queue.pop_front();
        if (has_nul(comp)) return fail("path contains NUL byte");
        UniqueFd next(::openat(cur.get(), comp.c_str(), COMPONENT_FLAGS));
        if (!next) return sys(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return sys(errno);
        if (S_ISDIR(st.st_mode)) {
            resolved = join(resolved, comp);
            cur = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) return sys(ENOTDIR);
        if (hops >= MAX_SYMLINK_HOPS)
            return failf("too many symlink hops resolving {}", quoted_path(path));
        struct stat dir_st {};
        if (::fstat(cur.get(), &dir_st) != 0) return sys(errno);
        if (st.st_uid != 0 || dir_st.st_uid != 0)
            return failf("refusing untrusted symlink path component {} (link uid {}, dir uid {})",
                         quoted_path(join(resolved, comp)), st.st_uid, dir_st.st_uid);
        char buf[LINK_BUFFER];
        ssize_t n = ::readlinkat(next.get(), "", buf, sizeof buf);
        if (n < 0) return sys(errno);
        if (static_cast<size_t>(n) >= sizeof buf) return fail("symlink target too long");
        auto target = walk_components(std::string_view(buf, static_cast<size_t>(n)));
        if (!target) return std::unexpected(target.error());
        if (target->absolute) {
            cur.reset(::open("/", DIR_WALK_FLAGS));
            if (!cur) return sys(errno);
            resolved = "/";
        }
        for (auto it = target->parts.rbegin(); it != target->parts.rend(); ++it)
            queue.push_front(std::move(*it));
        ++hops;
    }
    if (has_nul(leaf)) return fail("path contains NUL byte");
    return ParentDir{std::move(cur), std::move(leaf)};
}

Result<UniqueFd> open_leaf_no_follow(std::string_view path, int flags) {
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(parent.error());
    UniqueFd fd(::openat(parent->dir.get(), parent->leaf.c_str(), flags));
    if (!fd) return sys(errno);
    return fd;
}

namespace {

// A regular leaf reached by one resolution of the whole path, when no
// component is a link and it opens without a raise: the same inode the
// walk below would open, in two system calls fewer. Anything else (a link
// anywhere, a refusal, another file type) is left to the walk, which gives
// its own answer.
std::optional<OpenedLeaf> open_regular_directly(std::string_view path, int flags) {
    if (path.empty() || has_nul(path) || has_dot_dot(path)) return std::nullopt;
    const std::string name(path);
    struct open_how how {};
    how.flags = COMPONENT_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
    if (fd < 0) return std::nullopt;
    OpenedLeaf probe{UniqueFd(static_cast<int>(fd)), {}};
    if (::fstat(probe.fd.get(), &probe.st) != 0 || !probe.regular()) return std::nullopt;
    if (flags == COMPONENT_FLAGS) return probe;
    auto out = reopen_checked(probe, flags, false);
    if (!out) return std::nullopt;
    return std::move(*out);
}

}  // namespace

Result<OpenedLeaf> open_leaf_checked(std::string_view path, int flags, bool raise) {
    if (auto direct = open_regular_directly(path, flags)) return std::move(*direct);
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(parent.error());
    return open_at_checked(parent->dir.get(), parent->leaf, flags, raise);
}

Result<OpenedLeaf> open_regular_no_follow(std::string_view path, int flags, bool raise) {
    auto leaf = open_leaf_checked(path, flags, raise);
    if (leaf && !leaf->regular()) return failf("not a regular file ({})", utils::file_type_name(leaf->st.st_mode));
    return leaf;
}

Result<void> chmod_no_follow(std::string_view path, uint32_t mode) { return chmod_checked(path, mode, std::nullopt); }

// ---- RegularFile ----

bool RegularFile::exists() const {
    struct stat st {};
    return !has_dot_dot(path_) && ::stat(path_.c_str(), &st) == 0;
}

bool RegularFile::open_regular_ahead() {
    forget_opened();
    opened_ahead_ = false;
    if (has_dot_dot(path_)) return false;
    auto leaf = open_regular_no_follow(path_, O_RDONLY, false);
    if (!leaf) return false;
    opened_ = std::move(*leaf);
    opened_ahead_ = true;
    return true;
}

Result<void> RegularFile::collect_stat() {
    auto ctx = [&](Error e) { return std::unexpected(std::move(e).context(fmt::format("Failed to stat: {}", quoted_path(path_)))); };
    if (auto r = refuse_dot_dot(path_); !r) return ctx(r.error());
    struct stat st {};
    // Opened here when that needs no mode raised: the ELF probe and the read
    // then use this descriptor, and all three see one inode. Otherwise (a
    // link the walk refuses, no read permission, not a regular file) the
    // status comes from the name and the probe and the read open it anew.
    if (opened_ahead_ && opened_) {
        st = opened_->st;
    } else if (forget_opened(); auto leaf = open_regular_no_follow(path_, O_RDONLY, false)) {
        st = leaf->st;
        opened_ = std::move(*leaf);
    } else if (::stat(path_.c_str(), &st) != 0) {
        opened_ahead_ = false;
        return ctx(system_error(errno));
    }
    opened_ahead_ = false;
    state_.mtime = st.st_mtim.tv_sec;
    state_.size = static_cast<uint64_t>(st.st_size);
    state_.mode = st.st_mode;
    state_.uid = st.st_uid;
    state_.gid = st.st_gid;
    id_ = identity_of(st);
    examined_size_ = state_.size;
    return {};
}

Result<void> RegularFile::collect_dir_stat() {
    auto parent = parent_of(path_);
    struct stat st {};
    if (!parent || has_dot_dot(path_) || ::stat(parent->c_str(), &st) != 0) return {};
    if (::stat(parent->c_str(), &st) != 0)
        return std::unexpected(system_error(errno).context(
            fmt::format("Failed to stat parent dir: {}", quoted_path(*parent))));
    state_.dir_mode = st.st_mode;
    dir_id_ = identity_of(st);
    return {};
}

Result<void> RegularFile::compute_hash() {
    auto ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to read for hashing: {}", quoted_path(path_))));
    };
    auto leaf = open_regular_no_follow(path_, O_RDONLY, may_raise_);
    if (!leaf) return ctx(leaf.error());
    auto h = utils::stream_content_hash(std::move(leaf->fd), NO_CAP);
    if (!h) return ctx(h.error());
    state_.hash = utils::hex::encode(
        std::string_view(reinterpret_cast<const char*>(h->digest.data()), h->digest.size()));
    return {};
}

void RegularFile::forget_opened() const {
    opened_.reset();
    head_.clear();
    head_read_ = false;
}

Result<bool> RegularFile::is_elf() const {
    if (!opened_) {
        auto leaf = open_regular_no_follow(path_, O_RDONLY, may_raise_);
        if (!leaf)
            return std::unexpected(leaf.error().context(
                fmt::format("Failed to open for ELF probe: {}", quoted_path(path_))));
        forget_opened();
        opened_ = std::move(*leaf);
    }
    if (!head_read_) {
        // The first bytes, kept for the read that follows: a small file is
        // probed and read by one system call.
        const size_t want = static_cast<size_t>(
            std::clamp<uint64_t>(static_cast<uint64_t>(opened_->st.st_size) + 1, 4, READ_CHUNK));
        ssize_t n = 0;
        head_.resize_and_overwrite(want, [&](char* p, size_t) {
            do n = ::read(opened_->fd.get(), p, want);
            while (n < 0 && errno == EINTR);
            return n > 0 ? static_cast<size_t>(n) : 0;
        });
        if (n < 0) return sys(errno);
        head_read_ = true;
    }
    return std::string_view(head_).starts_with(std::string_view("\x7F" "ELF", 4));
}

Result<std::string> RegularFile::read(uint64_t cap) const {
    auto ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to read: {}", quoted_path(path_))));
    };
    // What the ELF probe read of the opened file starts the content.
    std::string out = opened_ ? std::move(head_) : std::string();
    Result<OpenedLeaf> leaf =
        opened_ ? Result<OpenedLeaf>(std::move(*opened_)) : open_regular_no_follow(path_, O_RDONLY, may_raise_);
    forget_opened();
    if (!leaf) return ctx(leaf.error());
    uint64_t limit = cap == NO_CAP ? NO_CAP : cap + 1;
    uint64_t hint = std::min<uint64_t>(static_cast<uint64_t>(leaf->st.st_size) + 1, limit);
    if (hint < (uint64_t{1} << 32)) out.reserve(static_cast<size_t>(hint));
    // Straight into the string, within what it holds while that lasts.
    while (out.size() < limit) {
        const size_t have = out.size();
        const size_t room = out.capacity() > have ? out.capacity() - have : READ_CHUNK;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(room, limit - have));
        ssize_t n = 0;
        out.resize_and_overwrite(have + want, [&](char* p, size_t) {
            n = ::read(leaf->fd.get(), p + have, want);
            return have + (n > 0 ? static_cast<size_t>(n) : 0);
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            return ctx(system_error(errno));
        }
        if (n == 0) break;
    }
    if (cap != NO_CAP && out.size() > cap)
        return failf("File grew past size cap during cleanup ({}+ bytes > {} max): {}", cap + 1, cap,
                     quoted_path(path_));
    return out;
}

Result<void> RegularFile::rewrite(std::string_view bytes) {
    auto open_ctx = [&](Error e) {
        return std::unexpected(
            std::move(e).context(fmt::format("Failed to open for rewrite (NOFOLLOW): {}", quoted_path(path_))));
    };
    auto write_ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to write: {}", quoted_path(path_))));
    };
    forget_opened();
    if (auto fits = fits_size_limit(bytes.size()); !fits) return write_ctx(fits.error());
    auto parent = open_parent_no_follow(path_);
    if (!parent) return open_ctx(parent.error());
    auto leaf = open_at_checked(parent->dir.get(), parent->leaf, COMPONENT_FLAGS, may_raise_);
    if (!leaf) return open_ctx(leaf.error());
    if (!leaf->regular()) return open_ctx(Error(fmt::format("not a regular file ({})", utils::file_type_name(leaf->st.st_mode))));
    if (auto same = same_file(leaf->st, id_); !same) return open_ctx(same.error());
    // Its content was judged at the examined size; a file grown past it
    // (a sparse tail costs a site user nothing) is not copied into memory.
    if (static_cast<uint64_t>(leaf->st.st_size) > examined_size_.value_or(NO_CAP))
        return open_ctx(Error("file grew since it was examined"));
    // Another name of the same inode would keep the old content after a
    // rename: a file with more than one link is rewritten in place.
    auto replaced = leaf->st.st_nlink == 1 ? replace(*parent, *leaf, bytes) : std::optional<Result<void>>();
    if (replaced) {
        if (*replaced && examined_size_) examined_size_ = bytes.size();
        return std::move(*replaced);
    }
    return rewrite_in_place(*leaf, bytes);
}

std::optional<Result<void>> RegularFile::replace(const ParentDir& parent, const OpenedLeaf& leaf,
                                                 std::string_view bytes) {
    const int dir = parent.dir.get();
    const std::string tmp = temporary_name_for(parent.leaf);
    auto in_dir = [&](auto&& op) { return with_raised(dir, DIR_ELEVATION_BITS, may_raise_, op); };
    UniqueFd out;
    auto create = [&] {
        out.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out ? 0 : errno;
    };
    int err = in_dir(create);
    if (err == EEXIST) {
        // Left by a run killed before its rename, or planted: only the name is removed.
        if (in_dir([&] { return ::unlinkat(dir, tmp.c_str(), 0) == 0 ? 0 : errno; }) == 0) err = in_dir(create);
    }
    if (err == ENOSPC || err == EDQUOT || err == EROFS)
        return std::unexpected(system_error(err).context(
            fmt::format("Failed to create {} beside {}", quoted_path(tmp), quoted_path(path_))));
    if (err) {
        // A directory this run's user may not write to (a site user's file in
        // root's directory, after a switch), or a directory planted at the
        // name: the file itself can still be written.
        KLOG_DEBUG(TARGET, "Writing {} in place: {} can't be created beside it: {}", quoted_path(path_),
                   quoted_path(tmp), system_error(err));
        return std::nullopt;
    }
    auto drop = [&] { (void)in_dir([&] { return ::unlinkat(dir, tmp.c_str(), 0) == 0 ? 0 : errno; }); };
    if (int werr = utils::write_all(out.get(), bytes)) {
        drop();
        return std::unexpected(system_error(werr).context(fmt::format("Failed to write: {}", quoted_path(path_))));
    }
    // The new file takes the old one's place: its owner, group, mode and
    // extended attributes. When one of them can't be given, the content is
    // written in place instead.
    struct stat now {};
    const uint32_t mode = (state_.mode != 0 ? state_.mode : leaf.st.st_mode) & 07777;
    bool same_attrs = ::fstat(out.get(), &now) == 0 &&
                      ((now.st_uid == leaf.st.st_uid && now.st_gid == leaf.st.st_gid) ||
                       ::fchown(out.get(), leaf.st.st_uid, leaf.st.st_gid) == 0) &&
                      ::fchmod(out.get(), mode) == 0 && copy_xattrs(leaf.fd.get(), out.get());
    if (!same_attrs) {
        KLOG_DEBUG(TARGET, "Writing {} in place: its owner, mode or attributes can't be given to a new file",
                   quoted_path(path_));
        drop();
        return std::nullopt;
    }
    // Closed before the rename: some file systems report a failed write only here.
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        int ferr = errno;
        drop();
        return std::unexpected(system_error(ferr).context(fmt::format("Failed to write: {}", quoted_path(path_))));
    }
    // The name must still lead to the file that was judged.
    struct stat at_name {};
    if (::fstatat(dir, parent.leaf.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        at_name.st_dev != leaf.st.st_dev || at_name.st_ino != leaf.st.st_ino) {
        drop();
        return std::unexpected(Error("file was replaced since it was examined")
                                   .context(fmt::format("Failed to write: {}", quoted_path(path_))));
    }
    if (int rerr = in_dir([&] { return ::renameat(dir, tmp.c_str(), dir, parent.leaf.c_str()) == 0 ? 0 : errno; })) {
        drop();
        return std::unexpected(system_error(rerr).context(fmt::format("Failed to replace: {}", quoted_path(path_))));
    }
    id_ = identity_of(now);
    return Result<void>();
}

Result<void> RegularFile::rewrite_in_place(const OpenedLeaf& probe, std::string_view bytes) {
    auto open_ctx = [&](Error e) {
        return std::unexpected(
            std::move(e).context(fmt::format("Failed to open for rewrite (NOFOLLOW): {}", quoted_path(path_))));
    };
    const std::string proc = "/proc/self/fd/" + std::to_string(probe.fd.get());
    UniqueFd held;
    int oerr = with_raised(probe.fd.get(), FILE_ELEVATION_BITS, may_raise_, [&] {
        held.reset(::open(proc.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        return held ? 0 : errno;
    });
    if (oerr) return open_ctx(system_error(oerr));
    const uint64_t limit = examined_size_.value_or(NO_CAP);
    int fd = held.get();
    // Keep what is about to be truncated, so that a failed write (a full
    // disk, a quota) never leaves the site file empty or half written.
    std::string original;
    if (probe.st.st_size > 0) original.reserve(static_cast<size_t>(probe.st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(original.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno).context(
                fmt::format("Failed to read before rewrite: {}", quoted_path(path_))));
        }
        if (n == 0) break;
        original.append(buf, static_cast<size_t>(n));
        if (original.size() > limit) return open_ctx(Error("file grew since it was examined"));
    }
    if (::ftruncate(fd, 0) != 0)
        return std::unexpected(system_error(errno).context(fmt::format("ftruncate failed: {}", quoted_path(path_))));
    if (int err = utils::write_all(fd, bytes)) {
        Error e = system_error(err).context(fmt::format("Failed to write: {}", quoted_path(path_)));
        int back = ::ftruncate(fd, 0) != 0 ? errno : 0;
        if (!back && ::lseek(fd, 0, SEEK_SET) != 0) back = errno;
        if (!back) back = utils::write_all(fd, original);
        if (back)
            KLOG_ERROR(TARGET, "Failed to put back the original content of {}: {}", quoted_path(path_),
                       system_error(back));
        else
            KLOG_WARN(TARGET, "Rewrite of {} failed, original content put back", quoted_path(path_));
        return std::unexpected(std::move(e));
    }
    if (state_.mode != 0) (void)::fchmod(fd, state_.mode & 07777);
    if (examined_size_) examined_size_ = bytes.size();
    return {};
}

Result<void> RegularFile::remove_leftover_temporary() {
    auto parent = open_parent_no_follow(path_);
    if (!parent) return {};
    const std::string tmp = temporary_name_for(parent->leaf);
    struct stat st {};
    if (::fstatat(parent->dir.get(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
    const int dir = parent->dir.get();
    if (int err = with_raised(dir, DIR_ELEVATION_BITS, may_raise_,
                              [&] { return ::unlinkat(dir, tmp.c_str(), 0) == 0 ? 0 : errno; }))
        return std::unexpected(system_error(err).context(
            fmt::format("Failed to remove {} beside {}", quoted_path(tmp), quoted_path(path_))));
    KLOG_INFO(TARGET, "Removed {} beside {}, left by an interrupted run", quoted_path(tmp), quoted_path(path_));
    return {};
}

Result<void> RegularFile::truncate() {
    forget_opened();
    auto leaf = open_regular_no_follow(path_, O_RDWR, may_raise_);
    if (leaf) {
        if (auto same = same_file(leaf->st, id_); !same) leaf = std::unexpected(same.error());
    }
    if (!leaf)
        return std::unexpected(leaf.error().context(
            fmt::format("Failed to truncate (NOFOLLOW): {}", quoted_path(path_))));
    if (::ftruncate(leaf->fd.get(), 0) != 0)
        return std::unexpected(system_error(errno).context(fmt::format("ftruncate failed: {}", quoted_path(path_))));
    return {};
}

Result<void> RegularFile::elevate_permissions() {
    auto r = raise_bits(path_, FILE_ELEVATION_BITS, id_);
    if (!r) return std::unexpected(r.error().context(fmt::format("Failed to elevate permissions: {}", quoted_path(path_))));
    if (*r) state_.elevated = true;
    return {};
}

Result<void> RegularFile::elevate_dir_permissions() {
    auto parent = parent_of(path_);
    struct stat st {};
    if (!parent || ::stat(parent->c_str(), &st) != 0) return {};
    auto r = raise_bits(*parent, DIR_ELEVATION_BITS, dir_id_);
    if (!r)
        return std::unexpected(r.error().context(fmt::format("Failed to elevate dir permissions: {}", quoted_path(*parent))));
    if (*r) state_.dir_elevated = true;
    return {};
}

Result<void> RegularFile::restore_permissions() {
    if (!state_.elevated || state_.mode == 0) return {};
    auto r = chmod_checked(path_, state_.mode, id_);
    if (!r) return std::unexpected(r.error().context(fmt::format("Failed to restore permissions: {}", quoted_path(path_))));
    state_.elevated = false;
    return {};
}

Result<void> RegularFile::restore_dir_permissions() {
    auto parent = parent_of(path_);
    if (!state_.dir_elevated || state_.dir_mode == 0 || !parent) return {};
    auto r = chmod_checked(*parent, state_.dir_mode, dir_id_);
    if (!r)
        return std::unexpected(r.error().context(fmt::format("Failed to restore dir permissions: {}", quoted_path(*parent))));
    state_.dir_elevated = false;
    return {};
}

// Permissions are raised only where an operation is refused for want of
// them, and only for that system call (see with_raised); what an earlier
// elevate_permissions raised is set back here.
Result<void> RegularFile::write_content(std::string_view bytes) {
    auto r = rewrite(bytes);
    if (r && state_.elevated && state_.mode != 0) {
        // The new content already has the recorded mode.
        state_.elevated = false;
    }
    auto file = restore_permissions();
    auto dir = restore_dir_permissions();
    if (!r) return r;
    if (!file) return file;
    return dir;
}

Result<void> RegularFile::unlink_leaf() {
    auto ctx = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to remove: {}", quoted_path(path_))));
    };
    forget_opened();
    auto parent = open_parent_no_follow(path_);
    if (!parent) return ctx(parent.error());
    const int dir = parent->dir.get();
    if (int err = with_raised(dir, DIR_ELEVATION_BITS, may_raise_,
                              [&] { return ::unlinkat(dir, parent->leaf.c_str(), 0) == 0 ? 0 : errno; }))
        return ctx(system_error(err));
    return {};
}

Result<void> RegularFile::remove(bool soft, bool force) {
    auto restore_both = [&] {
        (void)restore_permissions();
        (void)restore_dir_permissions();
    };
    if (soft && !force) {
        auto r = truncate();
        restore_both();
        return r;
    }
    auto r = unlink_leaf();
    if (r) {
        state_.elevated = false;  // the file is gone: nothing to set back
        (void)restore_dir_permissions();
        return {};
    }
    if (force) {
        restore_both();
        return r;
    }
    KLOG_DEBUG(TARGET, "Remove failed for {}: {}, trying truncate fallback", quoted_path(path_), r.error());
    auto t = truncate();
    restore_both();
    return t;
}

// ---- FileHandle ----

namespace {

std::variant<RegularFile, CrontabFile> make_handle(std::string path) {
    if (is_crontab_path(path)) {
        if (auto user = crontab::username_from_path(path)) return CrontabFile{std::move(path), {}, std::move(*user)};
        KLOG_DEBUG(TARGET, "crontab path {} has non-POSIX username, treating as regular file", quoted_path(path));
    }
    return RegularFile(std::move(path));
}

}  // namespace

FileHandle::FileHandle(std::string path) : v_(make_handle(std::move(path))) {}

const std::string& FileHandle::path() const {
    return std::visit([](const auto& f) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, RegularFile>) return f.path();
        else return f.path;
    }, v_);
}

FileState& FileHandle::state() {
    if (auto* r = regular()) return r->state();
    return std::get<CrontabFile>(v_).state;
}

const FileState& FileHandle::state() const {
    if (auto* r = regular()) return r->state();
    return std::get<CrontabFile>(v_).state;
}

bool FileHandle::exists() const {
    if (auto* r = regular()) return r->exists();
    return crontab::crontab_exists(crontab()->username);
}

Result<void> FileHandle::collect_stat() {
    if (auto* r = regular()) return r->collect_stat();
    return {};
}

Result<std::string> FileHandle::read(uint64_t cap) const {
    if (auto* r = regular()) return r->read(cap);
    const std::string& user = crontab()->username;
    auto content = crontab::read_crontab(user, std::max(cap, CRONTAB_READ_FLOOR));
    if (content) return std::move(*content);
    if (content.error().oversize) {
        KLOG_WARN(TARGET, "crontab read for {} rejected: {}", user, content.error().error);
        return std::unexpected(std::move(content.error().error));
    }
    KLOG_WARN(TARGET, "crontab read failed for {}: {} (treating as empty)", user, content.error().error);
    return std::string();
}

Result<void> FileHandle::write_content(std::string_view bytes) {
    if (auto* r = regular()) return r->write_content(bytes);
    // The command refuses a crontab whose last line has no line feed, which
    // would leave the uncleaned crontab installed.
    std::string text = utils::utf8::to_string_lossy(bytes);
    if (!text.empty() && text.back() != '\n') text += '\n';
    auto code = crontab::write_crontab(crontab()->username, text);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code != 0) return failf("crontab command exited with code {}", *code);
    return {};
}

Result<void> FileHandle::remove(bool soft, bool force) {
    if (auto* r = regular()) return r->remove(soft, force);
    return crontab::clear_crontab(crontab()->username);
}

Result<void> FileHandle::elevate_permissions() {
    if (auto* r = regular()) return r->elevate_permissions();
    return {};
}

Result<void> FileHandle::restore_dir_permissions() {
    if (auto* r = regular()) return r->restore_dir_permissions();
    return {};
}

}  // namespace kestrion::remedor::file
