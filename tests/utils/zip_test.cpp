/*
 * Writes archives with zip::Writer and checks them from outside with Python's zipfile module, then
 * checks that write errors and oversized input come back as errors from add. Entries are added
 * from open descriptors, and finish completes the archive before it is read.
 */
#include "utils/zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/fs.hpp"
#include "utils/fd.hpp"
#include "utils/process.hpp"

using namespace kestrion;
using testsupport::TempDir;

namespace {

// Failures come back as marked text, so a comparison with the expected output shows what went
// wrong.
std::string python(const std::string& code, const std::string& arg) {
    utils::ProcessSpec command;
    command.program = "/usr/bin/python3";
    command.args = {"-c", code, arg};
    command.env = {"PATH=/usr/bin:/bin"};
    auto r = utils::run_process(command);
    if (!r) return "<no python>";
    return r->succeeded() ? r->output : "<failed> " + r->error;
}

}  // namespace

// More than 65535 entries need the zip64 end records.
TEST(ZipWriter, MoreEntriesThanClassicZipCounts) {
    TempDir dir;
    testsupport::write_file(dir / "src", "same content");
    utils::UniqueFd src(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    utils::UniqueFd out(::open((dir / "a.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    {
        // 1700000000 is 2023-11-14 22:13:20 UTC, the date_time expected below. Zip times have
        // two-second steps, so an odd second would not survive.
        utils::zip::Writer w(out.get(), 1700000000, 0100644, 6);
        for (int i = 0; i < 65540; ++i) {
            // One descriptor serves all entries, so its offset goes back to 0 before each add;
            // reading on from the end would find no content.
            ASSERT_EQ(::lseek(src.get(), 0, SEEK_SET), 0);
            ASSERT_TRUE(w.add(fmt::format("d/f{}", i), src.get()));
        }
        // A refused duplicate must not spoil the writer: finish still succeeds and the count stays
        // 65540.
        auto dup = w.add("d/f7", src.get());
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().chain(), "d/f7 is already in the archive");
        ASSERT_TRUE(w.finish());
    }
    // testzip gives None when no entry has a bad checksum.
    EXPECT_EQ(python("import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1]); n = z.namelist(); i = z.getinfo('d/f65539')\n"
                     "print(len(n), n[0], n[-1], z.read('d/f65539').decode(), i.date_time, z.testzip())",
                     dir / "a.zip"),
              "65540 d/f0 d/f65539 same content (2023, 11, 14, 22, 13, 20) None\n");
}

TEST(ZipWriter, FailuresComeBack) {
    TempDir dir;
    testsupport::write_file(dir / "small", "x");
    utils::UniqueFd small(::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC));
    // Each write to /dev/full fails with ENOSPC.
    utils::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    utils::zip::Writer to_full(full.get(), 0, 0100644, 6);
    auto r = to_full.add("a", small.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No space left on device (os error 28)");

    // 4 GiB (sparse): refused before a byte is read.
    utils::UniqueFd big(::open((dir / "big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // 0xFFFFFFFF is one byte short of 4 GiB, but zip reserves that value in its 32-bit size fields
    // to point to zip64 data, so it can't stand as a plain size.
    ASSERT_EQ(::ftruncate(big.get(), 0xFFFFFFFFLL), 0);
    utils::UniqueFd out(::open((dir / "b.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    utils::zip::Writer w(out.get(), 0, 0100644, 6);
    auto b = w.add("big", big.get());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().chain(), "big is too large for a zip entry without the large-file option");
}
