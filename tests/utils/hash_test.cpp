/*
 * Checks hex encoding, SHA-256 of strings, and the hash that reads a file descriptor up to a byte
 * limit. The string hash is first pinned to known digests and then serves as the reference for the
 * streamed one, whose raw digest goes through the hex encoder to be compared. Files are written to
 * a temporary directory and handed over as owned descriptors.
 */
#include "utils/hash.hpp"
#include "utils/hex.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/fs.hpp"

using namespace kestrion;
using testsupport::TempDir;

namespace {

std::string digest_hex(const utils::StreamedHash& h) {
    return utils::hex::encode(
        std::string_view(reinterpret_cast<const char*>(h.digest.data()), h.digest.size()));
}

utils::UniqueFd open_ro(const std::string& path) {
    return utils::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    // The length is given because the first byte is zero, which would otherwise end the literal
    // and leave an empty string.
    EXPECT_EQ(utils::hex::encode(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
    EXPECT_EQ(utils::hex::encode(""), "");
}

TEST(Sha256Hex, KnownDigests) {
    struct { std::string in, hex; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases) EXPECT_EQ(utils::sha256_hex(c.in), c.hex) << c.in.size();
}

TEST(StreamContentHash, SizeLimitAndElfProbe) {
    constexpr uint64_t ALL = std::numeric_limits<uint64_t>::max();
    std::string big;
    // The term i / 251 shifts the pattern, which would otherwise repeat after 256 bytes. The byte
    // at offset 0 is 0 and the one at 65536 is 5, so chunks that are swapped or read twice change
    // the digest.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7 + i / 251);
    std::string hundred(100, 'x');
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>('a' + i % 26);
    // The size is what was hashed, not the file's length, and the ELF probe sees only those bytes:
    // five bytes with a limit of 3 give size 3 and no ELF. The magic is written as two literals
    // because E is a hex digit and would join the \x7F escape.
    struct Case {
        const char* name;
        std::string content;
        uint64_t limit;
        uint64_t size;
        bool elf;
    } cases[] = {
        {"elf header", std::string("\x7F" "ELF\x02\x01\x01", 7), ALL, 7, true},
        {"elf magic alone", "\x7F" "ELF", ALL, 4, true},
        {"three bytes of it", "\x7F" "EL", ALL, 3, false},
        {"elf cut by limit", std::string("\x7F" "ELF\x02", 5), 3, 3, false},
        {"not elf", "#!/bin/sh\n", ALL, 10, false},
        {"limit inside file", hundred, 10, 10, false},
        {"limit zero", hundred, 0, 0, false},
        {"empty", "", ALL, 0, false},
        {"several chunks", big, ALL, big.size(), false},
        {"limit across chunks", big, 65537, 65537, false},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "f";
        testsupport::write_file(path, c.content);
        auto before = std::chrono::system_clock::now();
        auto r = utils::stream_content_hash(open_ro(path), c.limit);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(digest_hex(*r), utils::sha256_hex(std::string_view(c.content).substr(0, c.size)));
        EXPECT_EQ(r->is_elf, c.elf);
        // Cutting the start time to whole seconds lets a hash made within the same second pass.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(r->hashed_at, static_cast<uint64_t>(secs));
        EXPECT_LE(r->hashed_at, static_cast<uint64_t>(secs) + 5);
    }
}

TEST(StreamContentHash, StartsAtCurrentPositionAndClosesFile) {
    TempDir dir;
    std::string path = dir / "f";
    testsupport::write_file(path, "skip\x7F" "ELF tail");
    auto fd = open_ro(path);
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    // The number is kept because the owner is moved into the call; afterwards F_GETFD must fail on
    // it.
    int raw = fd.get();
    auto r = utils::stream_content_hash(std::move(fd), std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(digest_hex(*r), utils::sha256_hex("\x7F" "ELF tail"));
    EXPECT_TRUE(r->is_elf);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "descriptor left open";
}

TEST(StreamContentHash, ReadErrorIsReturned) {
    TempDir dir;
    // A directory opens read-only without error, so the failure comes from the first read (EISDIR,
    // 21).
    auto r = utils::stream_content_hash(open_ro(dir.path()), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "Is a directory (os error 21)");
}
