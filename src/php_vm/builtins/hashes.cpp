/*
 * Computes the digest builtins and decrypts AES-CBC for openssl_decrypt. The digest functions turn
 * a name into a utils::Digest, hash the raw bytes and answer in hex or, on request, in binary. The
 * decryption path takes the key length from the method name, undoes base64 unless raw data is
 * announced, brings key and IV to exact length, runs aes_cbc_decrypt and strips the padding. The
 * AES lookup tables are constants derived at compile time from one S-box, so no call leaves state
 * behind for the next.
 */
#include "php_vm/builtins/hashes.hpp"

#include <zlib.h>

#include <cstring>
#include <optional>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/args.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"

namespace kestrion::php_vm::builtins {

namespace {

using utils::Digest;

// ---- AES tables ----

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Multiplies in GF(2^8) by adding a shifted copy of a for each set bit of b. For a = 0x80 and b =
// 2 the low bit is clear, a becomes 0x1B through xtime, and the next round adds it, giving 0x1B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// The only table typed in by hand; INV_SBOX and TD are computed from it, so the check below covers
// them as well.
constexpr std::array<uint8_t, 256> SBOX = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The S-box from its definition (inverse in GF(2^8), then the affine map),
// so that a slip in the table above fails the build.
constexpr bool sbox_matches_definition() {
    for (int x = 0; x < 256; ++x) {
        // Zero has no inverse and by definition maps to itself, which is why the search is skipped
        // for x = 0 and the result there is 0x63.
        uint8_t inv = 0;
        for (int y = 1; y < 256 && x != 0; ++y)
            if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
        uint8_t s = inv;
        // XORs in the inverse rotated left by 1 to 4 bits. For x = 1 the inverse is 1, the
        // rotations give 0x1F, and 0x1F ^ 0x63 is 0x7C, the second table entry.
        for (int r = 1; r <= 4; ++r) s ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
        if (static_cast<uint8_t>(s ^ 0x63) != SBOX[x]) return false;
    }
    return true;
}
static_assert(sbox_matches_definition());

// Swaps index and value. The S-box is a permutation, so each of the 256 slots is filled exactly
// once.
constexpr std::array<uint8_t, 256> INV_SBOX = [] {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[SBOX[x]] = static_cast<uint8_t>(x);
    return inv;
}();

constexpr uint32_t rotr8(uint32_t w) { return (w >> 8) | (w << 24); }

// InvSubBytes and InvMixColumns for one state byte in row 0; the other rows
// are the same word rotated.
constexpr std::array<std::array<uint32_t, 256>, 4> TD = [] {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = INV_SBOX[x];
        // The factors 14, 9, 13 and 11 are the first column of the InvMixColumns matrix, with row
        // 0 in the top byte.
        uint32_t w = (uint32_t{gmul(s, 14)} << 24) | (uint32_t{gmul(s, 9)} << 16) | (uint32_t{gmul(s, 13)} << 8) |
                     uint32_t{gmul(s, 11)};
        for (int r = 0; r < 4; ++r) {
            // Each further row of the matrix is the same word turned by one byte, so TD[r] serves
            // the state byte in row r and four lookups XORed together yield a whole column.
            t[r][x] = w;
            w = rotr8(w);
        }
    }
    return t;
}();

// Ten entries are enough: the 16-byte key needs the most, with i reaching 40 and 40 / 4 - 1 = 9 as
// the last index.
constexpr uint8_t RCON[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

uint32_t sub_word(uint32_t w) {
    return (uint32_t{SBOX[w >> 24]} << 24) | (uint32_t{SBOX[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{SBOX[(w >> 8) & 0xFF]} << 8) | uint32_t{SBOX[w & 0xFF]};
}

// TD undoes the S-box before mixing, so each byte goes through SBOX first. The two substitutions
// cancel and InvMixColumns alone remains, which is what the round keys need.
uint32_t inv_mix_column(uint32_t w) {
    return TD[0][SBOX[w >> 24]] ^ TD[1][SBOX[(w >> 16) & 0xFF]] ^ TD[2][SBOX[(w >> 8) & 0xFF]] ^
           TD[3][SBOX[w & 0xFF]];
}

// Assembling the word byte by byte gives the same result on a host of either byte order and asks
// for no alignment of p.
uint32_t load_be(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be(unsigned char* p, uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

// ---- digests ----

std::optional<Digest> digest_named(std::string_view name) {
    // Matching ignores case. An algorithm that is not listed gives nullopt, which the callers turn
    // into false.
    std::string lowered = ascii_lowered(name);
    if (lowered == "md5") return Digest::Md5;
    if (lowered == "sha1") return Digest::Sha1;
    if (lowered == "sha256") return Digest::Sha256;
    return std::nullopt;
}

Answer digest_answer(std::string raw, bool binary) {
    return string_answer(binary ? std::move(raw) : utils::hex::encode(raw));
}

std::string hmac(Digest d, std::string_view key, std::string_view data) {
    // All three digests in digest_named work on 64-byte blocks. A digest with another block size
    // could not be added there without changing this constant.
    constexpr std::size_t BLOCK = 64;
    // Only a key longer than a block is hashed first; one of exactly 64 bytes is used as it is.
    // The resize then fills a shorter key with zero bytes, as HMAC requires.
    std::string k = key.size() > BLOCK ? utils::digest(d, key) : std::string(key);
    k.resize(BLOCK, '\0');
    std::string inner(BLOCK, '\0'), outer(BLOCK, '\0');
    for (std::size_t i = 0; i < BLOCK; ++i) {
        inner[i] = static_cast<char>(k[i] ^ 0x36);
        outer[i] = static_cast<char>(k[i] ^ 0x5C);
    }
    inner.append(data);
    // The outer hash takes the raw inner digest, not its hex form.
    outer += utils::digest(d, inner);
    return utils::digest(d, outer);
}

Answer php_md5(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(utils::md5_hex(s.bytes()));
}

Answer php_sha1(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer(utils::sha1_hex(s.bytes()));
}

Answer php_crc32(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(s.bytes().data()), s.size());
    return PhpValue(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(crc))));
}

Answer php_hash(Args a) {
    if (!has_arg(a, 1)) return std::nullopt;
    const PhpString name = str_arg(a, 0), data = str_arg(a, 1);
    std::optional<Digest> d = digest_named(name.bytes());
    if (!d) return PhpValue(false);
    // The third argument asks for raw bytes; it is looked at only if present, and hex is the
    // default.
    return digest_answer(utils::digest(*d, data.bytes()), has_arg(a, 2) && bool_arg(a, 2));
}

// A salt argument changes nothing.
Answer php_crypt(Args a) {
    if (!has_arg(a, 0)) return std::nullopt;
    const PhpString s = str_arg(a, 0);
    return string_answer("$1$" + utils::md5_hex(s.bytes()));
}

// The options may come as a number or as the name of one constant in a string. Bit 1 means the
// input is not base64, bit 2 that the padding stays; without the argument neither is set.
int64_t decrypt_options(Args a) {
    if (!has_arg(a, 3)) return 0;
    if (const PhpString* s = a[3].if_string()) {
        if (s->bytes() == "OPENSSL_RAW_DATA") return 1;
        if (s->bytes() == "OPENSSL_ZERO_PADDING") return 2;
    }
    return int_arg(a, 3);
}

// Key length in bytes for an AES-CBC method name, else none.
std::optional<std::size_t> aes_cbc_key_size(std::string_view method) {
    std::size_t size;
    // The length is found as a substring anywhere in the name.
    if (method.find("256") != std::string_view::npos) size = 32;
    else if (method.find("192") != std::string_view::npos) size = 24;
    else if (method.find("128") != std::string_view::npos) size = 16;
    else return std::nullopt;
    // The comparison is case-sensitive, so the caller must pass a lowercase name. "aes-256-cbc"
    // gives 32, while "aes-256-gcm" is refused.
    if (method.find("cbc") == std::string_view::npos || !method.starts_with("aes")) return std::nullopt;
    return size;
}

constexpr BuiltinCase CASES[] = {
    {"md5", php_md5},
    {"sha1", php_sha1},
    {"crc32", php_crc32},
    {"hash", php_hash},
    {"hash_hmac", builtin_hash_hmac},
    {"crypt", php_crypt},
    {"openssl_decrypt", builtin_openssl_decrypt},
    {"openssl_encrypt", answer_bool<false>},
};

}  // namespace

BuiltinTable hash_builtins() { return CASES; }

AesDecryptor::AesDecryptor(std::string_view key) {
    // Keys of 16, 24 and 32 bytes give nk of 4, 6 and 8, hence 10, 12 and 14 rounds and 44, 52 and
    // 60 words. The last case fills the arrays completely, so a longer key would overrun them.
    const int nk = static_cast<int>(key.size() / 4);
    rounds_ = nk + 6;
    const int words = 4 * (rounds_ + 1);
    std::array<uint32_t, 60> w{};
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    for (int i = 0; i < nk; ++i) w[i] = load_be(k + 4 * i);
    for (int i = nk; i < words; ++i) {
        uint32_t t = w[i - 1];
        // Every nk-th word is rotated left by a byte, substituted and given a round constant in
        // its top byte. Only the 32-byte key has the extra substitution halfway through each group
        // of eight.
        if (i % nk == 0) t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{RCON[i / nk - 1]} << 24);
        else if (nk > 6 && i % nk == 4) t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    // The schedule is stored backwards because decryption starts with the last round key. The
    // first and last round keys stay unmixed, as no InvMixColumns step touches them.
    for (int c = 0; c < 4; ++c) {
        dk_[c] = w[4 * rounds_ + c];
        dk_[4 * rounds_ + c] = w[c];
    }
    for (int r = 1; r < rounds_; ++r)
        for (int c = 0; c < 4; ++c) dk_[4 * r + c] = inv_mix_column(w[4 * (rounds_ - r) + c]);
}

void AesDecryptor::decrypt_block(unsigned char block[16]) const {
    uint32_t s0 = load_be(block) ^ dk_[0], s1 = load_be(block + 4) ^ dk_[1];
    uint32_t s2 = load_be(block + 8) ^ dk_[2], s3 = load_be(block + 12) ^ dk_[3];
    for (int r = 1; r < rounds_; ++r) {
        const uint32_t* k = &dk_[4 * r];
        // The column index steps back by one for each row, which performs InvShiftRows within the
        // lookups: column 0 takes its rows from s0, s3, s2 and s1.
        uint32_t t0 = TD[0][s0 >> 24] ^ TD[1][(s3 >> 16) & 0xFF] ^ TD[2][(s2 >> 8) & 0xFF] ^ TD[3][s1 & 0xFF] ^ k[0];
        uint32_t t1 = TD[0][s1 >> 24] ^ TD[1][(s0 >> 16) & 0xFF] ^ TD[2][(s3 >> 8) & 0xFF] ^ TD[3][s2 & 0xFF] ^ k[1];
        uint32_t t2 = TD[0][s2 >> 24] ^ TD[1][(s1 >> 16) & 0xFF] ^ TD[2][(s0 >> 8) & 0xFF] ^ TD[3][s3 & 0xFF] ^ k[2];
        uint32_t t3 = TD[0][s3 >> 24] ^ TD[1][(s2 >> 16) & 0xFF] ^ TD[2][(s1 >> 8) & 0xFF] ^ TD[3][s0 & 0xFF] ^ k[3];
        // The new columns replace the old ones only after all four are computed, since each
        // depends on every old column.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    // The final round has no InvMixColumns, so it uses the plain inverse S-box instead of TD.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{INV_SBOX[a >> 24]} << 24) | (uint32_t{INV_SBOX[(b >> 16) & 0xFF]} << 16) |
               (uint32_t{INV_SBOX[(c >> 8) & 0xFF]} << 8) | uint32_t{INV_SBOX[d & 0xFF]};
    };
    const uint32_t* k = &dk_[4 * rounds_];
    store_be(block, last(s0, s3, s2, s1) ^ k[0]);
    store_be(block + 4, last(s1, s0, s3, s2) ^ k[1]);
    store_be(block + 8, last(s2, s1, s0, s3) ^ k[2]);
    store_be(block + 12, last(s3, s2, s1, s0) ^ k[3]);
}

std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
    AesDecryptor aes(key);
    std::string out(ciphertext);
    unsigned char prev[16], block[16];
    // Reads 16 bytes without a check, so the IV must be at least that long.
    std::memcpy(prev, iv.data(), 16);
    for (std::size_t off = 0; off + 16 <= out.size(); off += 16) {
        std::memcpy(block, ciphertext.data() + off, 16);
        aes.decrypt_block(block);
        for (int i = 0; i < 16; ++i) out[off + i] = static_cast<char>(block[i] ^ prev[i]);
        // Chaining uses the ciphertext block, not the plaintext just written to out, which is why
        // the input is kept apart from the output.
        std::memcpy(prev, ciphertext.data() + off, 16);
    }
    return out;
}

Answer builtin_hash_hmac(Args a) {
    if (!has_arg(a, 2)) return std::nullopt;
    // PHP passes the data before the key, whereas hmac takes the key first.
    const PhpString name = str_arg(a, 0), data = str_arg(a, 1), key = str_arg(a, 2);
    std::optional<Digest> d = digest_named(name.bytes());
    if (!d) return PhpValue(false);
    return digest_answer(hmac(*d, key.bytes(), data.bytes()), has_arg(a, 3) && bool_arg(a, 3));
}

Answer builtin_openssl_decrypt(Args a) {
    namespace safe_exec = deobfuscator::helpers::safe_exec;
    namespace decode_ops = deobfuscator::helpers::decode_ops;
    if (!has_arg(a, 2)) return std::nullopt;
    PhpString data = str_arg(a, 0);
    std::string method = ascii_lowered(str_arg(a, 1).to_string_lossy());
    PhpString key = str_arg(a, 2);
    int64_t options = decrypt_options(a);
    PhpString iv = has_arg(a, 4) ? str_arg(a, 4) : PhpString::empty();

    std::optional<std::size_t> key_size = aes_cbc_key_size(method);
    if (!key_size) return PhpValue(false);

    // Declared outside the branch because ciphertext may become a view into it and is used until
    // the decryption is done.
    std::string decoded;
    std::string_view ciphertext = data.bytes();
    if (!(options & 1)) {
        // The decoder works on text, so the bytes travel through it as Latin-1 characters, one for
        // each byte, and are turned back afterwards.
        std::string text[] = {decode_ops::bytes_to_latin1(data.bytes())};
        std::optional<std::string> plain = safe_exec::execute_wrapper("base64_decode", text);
        if (!plain) return PhpValue(false);
        decoded = decode_ops::latin1_to_bytes(*plain);
        ciphertext = decoded;
    }
    // Refusing empty input here also guarantees that plain.back() below has a byte to read.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) return PhpValue(false);

    // A long key is cut and a short one filled with zero bytes, which meets the length
    // AesDecryptor demands. With aes-256-cbc a 40-byte key loses 8 bytes and a 5-byte key gains
    // 27. The IV is treated alike.
    std::string aes_key(key.bytes().substr(0, *key_size));
    aes_key.resize(*key_size, '\0');
    std::string aes_iv(iv.bytes().substr(0, 16));
    aes_iv.resize(16, '\0');
    std::string plain = aes_cbc_decrypt(aes_key, aes_iv, ciphertext);

    if (!(options & 2)) {
        // The last byte tells how many padding bytes there are, and each of them must hold that
        // same number. An ending of 03 03 03 loses three bytes, and a final block of sixteen 0x10
        // bytes disappears entirely. Anything else, which is the usual outcome of a wrong key,
        // answers false.
        auto p = static_cast<unsigned char>(plain.back());
        if (p < 1 || p > 16 || p > plain.size()) return PhpValue(false);
        for (std::size_t i = plain.size() - p; i < plain.size(); ++i)
            if (static_cast<unsigned char>(plain[i]) != p) return PhpValue(false);
        plain.erase(plain.size() - p);
    }
    return string_answer(std::move(plain));
}

}  // namespace kestrion::php_vm::builtins
