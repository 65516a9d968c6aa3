#include "utils/atomic_write.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/fd.hpp"

namespace kestrion::utils {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int CREATE_ATTEMPTS = 100;

// Six unbiased random characters; getrandom is the source, the standard
// library's device the fallback when it is unavailable.
std::string random_suffix() {
    std::string out;
    unsigned char pool[32];
    size_t used = sizeof pool;
    while (out.size() < 6) {
        if (used == sizeof pool) {
            ssize_t n = ::getrandom(pool, sizeof pool, GRND_NONBLOCK);
            if (n != static_cast<ssize_t>(sizeof pool)) {
                std::random_device rd;
                for (auto& b : pool) b = static_cast<unsigned char>(rd());
            }
            used = 0;
        }
        unsigned char b = pool[used++];
        if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
        out += ALPHABET[b % 62];
    }
    return out;
}

std::string_view parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The bytes go to an unnamed file in the target's directory, which takes the
// temporary name only once complete: a run killed while writing leaves no
// temporary file behind. Unavailable (nothing named, nothing to undo) where
// the file system or /proc can't do it.
enum class Unnamed { Done, Failed, Unavailable };

Unnamed write_unnamed(const std::string& dir, const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return Unnamed::Unavailable;
    if (::fchmod(fd.get(), 0600) != 0 || write_all(fd.get(), bytes) != 0) return Unnamed::Failed;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    std::string tmp;
    bool named = false;
    for (int i = 0; i < CREATE_ATTEMPTS && !named; ++i) {
        tmp = temp_name_in(dir);
        named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!named && errno != EEXIST) return Unnamed::Unavailable;
    }
    if (!named) return Unnamed::Failed;
    if (::close(fd.release()) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0) return Unnamed::Done;
    ::unlink(tmp.c_str());
    return Unnamed::Failed;
}

// Creates the temporary file next to `path` and renames it over the target.
bool write_via_temp(const std::string& path, std::string_view bytes) {
    std::string dir(parent_of(path));
    switch (write_unnamed(dir, path, bytes)) {
        case Unnamed::Done: return true;
        case Unnamed::Failed: return false;
        case Unnamed::Unavailable: break;
    }
    std::string tmp;
    UniqueFd fd;
    for (int i = 0; i < CREATE_ATTEMPTS && !fd; ++i) {
        tmp = temp_name_in(dir);
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return false;
    }
    if (!fd) return false;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// Something at the target that is neither a regular file nor a link (a
// device such as /dev/null, a FIFO): never replaced, never written.
bool special_file_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

Result<void> write_direct(const std::string& path, std::string_view bytes) {
    struct stat st {};
    // A device is not even opened (opening some has effects of its own).
    if (::lstat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return fail("not a regular file");
    // No truncation before the type check: a FIFO or device planted at the
    // target must neither block nor be written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(system_error(errno));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error(errno));
    if (int err = write_all(fd.get(), bytes)) return std::unexpected(system_error(err));
    if (::close(fd.release()) != 0) return std::unexpected(system_error(errno));
    return {};
}

}  // namespace

std::string temp_name_in(std::string_view dir) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += ".tmp";
    out += random_suffix();
    return out;
}

Result<void> atomic_write(const std::string& path, std::string_view bytes) {
    if (!special_file_at(path) && write_via_temp(path, bytes)) return {};
    return write_direct(path, bytes);
}

}  // namespace kestrion::utils
