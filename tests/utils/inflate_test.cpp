/*
 * Packs data with zlib in three framings and feeds the result to inflate_bounded at the limit, one
 * byte over it, with trailing bytes and cut in half. The local deflate helper makes the input, so
 * the expected counts follow from the packed and plain sizes. Malformed and empty inputs come
 * last.
 */
#include "utils/inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace kestrion::utils::inflate;

namespace {

// window_bits: -15 raw, 15 zlib, 31 gzip.
std::string deflate(std::string_view bytes, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A single Z_FINISH call must find room for the whole stream; with too little, zlib returns
    // Z_OK instead of Z_STREAM_END.
    std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The leading :: is needed, as the plain name would find this helper and not zlib's function.
    EXPECT_EQ(::deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

TEST(InflateBounded, FramingsLimitsAndErrors) {
    const std::string data(20000, 'q');
    struct {
        Framing framing;
        int bits;
    } framings[] = {{Framing::Raw, -15}, {Framing::Zlib, 15}, {Framing::Gzip, 31}};
    for (auto f : framings) {
        SCOPED_TRACE(f.bits);
        std::string packed = deflate(data, f.bits);
        Outcome ok = inflate_bounded(packed, f.framing, data.size());  // exactly the limit is accepted
        EXPECT_EQ(ok.status, Status::Done);
        EXPECT_EQ(ok.data, data);
        EXPECT_TRUE(ok.stream_end);
        EXPECT_EQ(ok.consumed, packed.size());

        Outcome big = inflate_bounded(packed, f.framing, data.size() - 1);
        EXPECT_EQ(big.status, Status::TooLarge);
        EXPECT_TRUE(big.data.empty());
        // Output may pass the limit of 19999 before the check stops it, but by no more than one
        // CHUNK.
        EXPECT_GT(big.produced, data.size() - 1);
        EXPECT_LE(big.produced, data.size() - 1 + CHUNK);

        // Bytes after the end of the stream are not taken.
        Outcome tail = inflate_bounded(packed + "junk", f.framing, data.size());
        EXPECT_EQ(tail.status, Status::Done);
        EXPECT_EQ(tail.consumed, packed.size());

        // Cut input: what was decoded counts, without the stream's end.
        Outcome cut = inflate_bounded(std::string_view(packed).substr(0, packed.size() / 2), f.framing, data.size());
        EXPECT_EQ(cut.status, Status::Done);
        EXPECT_FALSE(cut.stream_end);
    }
    // "xx" is 0x7878, or 30840, which is not a multiple of 31 as a zlib header must be.
    EXPECT_EQ(inflate_bounded("xx not zlib", Framing::Zlib, 100).status, Status::Corrupt);
    // The third byte is the gzip method; 9 is refused because only 8 means deflate.
    EXPECT_EQ(inflate_bounded("\x1f\x8b\x09 bad method", Framing::Gzip, 100).status, Status::Corrupt);
    Outcome empty = inflate_bounded("", Framing::Raw, 100);
    EXPECT_EQ(empty.status, Status::Done);
    EXPECT_TRUE(empty.data.empty());
}
