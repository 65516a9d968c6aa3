/*
 * Writes a zip archive front to back: add puts out a local header with zeroed CRC and sizes, then
 * the Deflate data, and goes back to patch those twelve bytes. Output passes through emit, which
 * gathers it in buf_ and counts it in offset_, so offset_ is the archive position even while bytes
 * are still unwritten. finish builds the central directory from the entries add recorded, so it
 * must follow the last add; the destructor frees zlib's state and does not call it.
 */
#include "utils/zip.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "utils/fd.hpp"

namespace kestrion::utils::zip {
namespace {

constexpr size_t CHUNK = 64 * 1024;
constexpr uint32_t LOCAL_SIG = 0x04034b50, CENTRAL_SIG = 0x02014b50, END_SIG = 0x06054b50;
constexpr uint32_t END64_SIG = 0x06064b50, LOCATOR64_SIG = 0x07064b50;
constexpr uint32_t MADE_ON_UNIX = 3 << 8;
constexpr uint32_t UTF8_NAME = 0x0800;
constexpr uint32_t METHOD_DEFLATE = 8;

std::unexpected<Error> sys(int err) { return std::unexpected(system_error(err)); }

// Low byte first, as zip requires, whatever the host's byte order.
void put16(std::string& b, uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put64(std::string& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

Writer::Writer(int out, time_t when, uint32_t unix_mode, int level)
    : fd_(out), unix_mode_(unix_mode), level_(level), in_(CHUNK), out_(CHUNK) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    if (tm.tm_year < 80) {  // the format starts in 1980
        // 1 January 1980; the time stays 0, midnight.
        dos_date_ = (1 << 5) | 1;
        return;
    }
    // The year has seven bits counted from 1980, so 2107 is the last that fits.
    if (tm.tm_year > 207) tm.tm_year = 207;
    // Seconds are halved to fit five bits: 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 28079.
    dos_time_ = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dos_date_ = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

Writer::~Writer() {
    if (z_ready_) deflateEnd(&z_);
}

Result<void> Writer::add(const std::string& name, int src, std::optional<uint32_t> unix_mode) {
    if (has(name)) return failf("{} is already in the archive", name);
    struct stat st {};
    // Refuses a file already known to be too large before a byte is written. Sources without a
    // known size, or that grow, are caught by the running totals in the loop.
    if (::fstat(src, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0xFFFFFFFF)
        return failf("{} is too large for a zip entry without the large-file option", name);
    Entry e;
    e.name = name;
    e.offset = offset_;
    e.flags = is_ascii(name) ? 0 : UTF8_NAME;
    e.unix_mode = unix_mode.value_or(unix_mode_);
    std::string h;
    put32(h, LOCAL_SIG);
    put16(h, 20);
    put16(h, e.flags);
    put16(h, METHOD_DEFLATE);
    put16(h, dos_time_);
    put16(h, dos_date_);
    put32(h, 0);  // CRC and sizes are filled in once known
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, 0);
    h += name;
    if (auto r = emit(h); !r) return r;

    if (!z_ready_) {
        // Negative window bits select raw Deflate data without zlib's header and trailer, as zip
        // entries need. The stream is set up once and reset for each later entry.
        if (deflateInit2(&z_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("deflate initialisation failed");
        z_ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
        return fail("deflate reset failed");
    }
    uLong crc = crc32(0, nullptr, 0);
    uint64_t usize = 0, csize = 0;
    bool eof = false;
    while (!eof) {
        ssize_t n = ::read(src, in_.data(), in_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys(errno);
        }
        // The empty read at the end still passes through deflate, with Z_FINISH, to draw out what
        // zlib holds back; an empty source gets its end block this way too.
        eof = n == 0;
        crc = crc32(crc, in_.data(), static_cast<uInt>(n));
        usize += static_cast<uint64_t>(n);
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
        // A completely filled output buffer may mean more is pending, so deflate runs again until
        // it leaves room.
        do {
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            if (deflate(&z_, eof ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return fail("deflate failed");
            size_t have = out_.size() - z_.avail_out;
            csize += have;
            if (auto r = emit(std::string_view(reinterpret_cast<char*>(out_.data()), have)); !r) return r;
        } while (z_.avail_out == 0);
        // 0xFFFFFFFF itself would announce a zip64 field.
        if (usize >= 0xFFFFFFFFu || csize >= 0xFFFFFFFFu)
            return failf("{} is too large for a zip entry without the large-file option", name);
    }
    e.crc = static_cast<uint32_t>(crc);
    e.csize = static_cast<uint32_t>(csize);
    e.usize = static_cast<uint32_t>(usize);
    // The header may still be in buf_. If the patch went first, the later flush would write the
    // zeros over it.
    if (auto r = flush(); !r) return r;
    std::string sizes;
    put32(sizes, e.crc);
    put32(sizes, e.csize);
    put32(sizes, e.usize);
    ssize_t w;
    // The CRC field starts 14 bytes into the header, after the 4-byte signature and five 16-bit
    // fields. pwrite leaves the descriptor's position alone, so the next flush continues at the
    // end.
    do w = ::pwrite(fd_, sizes.data(), sizes.size(), static_cast<off_t>(e.offset + 14));
    while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizes.size())) return sys(w < 0 ? errno : EIO);
    // Recorded last, so an entry that failed midway is not listed in the central directory.
    names_.insert(name);
    entries_.push_back(std::move(e));
    return {};
}

Result<void> Writer::finish() {
    uint64_t cd_start = offset_;
    for (auto& e : entries_) {
        // 0xFFFFFFFF is itself the marker for "see the zip64 field", so an offset equal to it
        // already counts as far. The extra field then takes 12 bytes: 2 of id, 2 of length, 8 of
        // offset.
        bool far = e.offset >= 0xFFFFFFFFu;
        std::string c;
        put32(c, CENTRAL_SIG);
        put16(c, MADE_ON_UNIX | (far ? 45 : 20));
        put16(c, far ? 45 : 20);
        put16(c, e.flags);
        put16(c, METHOD_DEFLATE);
        put16(c, dos_time_);
        put16(c, dos_date_);
        put32(c, e.crc);
        put32(c, e.csize);
        put32(c, e.usize);
        put16(c, static_cast<uint32_t>(e.name.size()));
        put16(c, far ? 12 : 0);
        put16(c, 0);  // comment
        put16(c, 0);  // disk
        put16(c, 0);  // internal attributes
        // Unix readers expect the mode in the upper half of the external attributes.
        put32(c, e.unix_mode << 16);
        put32(c, far ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
        c += e.name;
        if (far) {
            put16(c, 0x0001);
            put16(c, 8);
            put64(c, e.offset);
        }
        if (auto r = emit(c); !r) return r;
    }
    uint64_t cd_size = offset_ - cd_start;
    uint64_t count = entries_.size();
    // These limits are marker values too, so reaching one is enough: 65535 entries already need
    // the zip64 records.
    bool zip64 = count >= 0xFFFF || cd_start >= 0xFFFFFFFFu || cd_size >= 0xFFFFFFFFu;
    std::string end;
    if (zip64) {
        uint64_t record = offset_;
        put32(end, END64_SIG);
        // Bytes of the record after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(end, 44);
        put16(end, MADE_ON_UNIX | 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, cd_size);
        put64(end, cd_start);
        put32(end, LOCATOR64_SIG);
        put32(end, 0);
        // The locator points back to where the zip64 record starts, taken before any of these end
        // bytes were emitted.
        put64(end, record);
        put32(end, 1);
    }
    put32(end, END_SIG);
    put16(end, 0);
    put16(end, 0);
    // With zip64, counts, size and offset all hold their markers, even those that would fit, which
    // sends readers to the 64-bit record.
    put16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
    put16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_size));
    put32(end, zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(cd_start));
    put16(end, 0);
    if (auto r = emit(end); !r) return r;
    return flush();
}

Result<void> Writer::emit(std::string_view bytes) {
    buf_.append(bytes);
    offset_ += bytes.size();
    if (buf_.size() >= CHUNK) return flush();
    return {};
}

Result<void> Writer::flush() {
    if (int err = write_all(fd_, buf_)) return sys(err);
    buf_.clear();
    return {};
}

}  // namespace kestrion::utils::zip
