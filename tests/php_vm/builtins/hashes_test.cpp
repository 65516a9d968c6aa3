// Digests against php, and AES-CBC decryption of data that php's
// openssl_encrypt made, beside the published AES test vectors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/php_calls.hpp"
#include "php_vm/builtins/hashes.hpp"
#include "php_vm/builtins/mod.hpp"

namespace builtins = kestrion::php_vm::builtins;
using kestrion::php_vm::value::PhpValue;
using testsupport::CaseRow;
using testsupport::I;
using testsupport::is;
using testsupport::S;
using testsupport::UNHANDLED;

namespace {

// Set as a row's last field, it has php answer the same call too. Rows whose expected value is
// left as {} have no digest written down and rest on that comparison alone.
constexpr bool PHP = true;
const PhpValue FALSE_V(false);

// Two hex digits make one byte, so "4a4" gives the single byte 0x4a: an odd digit at the end is
// dropped, and an empty input gives an empty string. A pair that does not start with a hex digit
// makes stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The digest comes from the builtin under test, not from php. An unhandled call or an answer of
// another type becomes an empty string, so the caller sees a mismatch instead of a read through an
// empty answer.
std::string md5_hex(std::string_view s) {
    builtins::Answer a = builtins::call_direct("md5", std::vector<PhpValue>{S(s)});
    return a && a->is_string() ? std::string(a->string_value().bytes()) : std::string();
}

// php's answer for one call, as bytes; empty when it gave no string.
std::vector<std::string> php_strings(const std::vector<testsupport::PhpCall>& calls) {
    std::vector<std::string> out;
    // A string result is encoded as "s" and then its bytes in hex, so "s6869" becomes "hi".
    // Results of other types turn into "", which keeps one entry per result and in the same order,
    // but makes a refusal look like an empty string.
    for (const std::string& r : testsupport::php_results(calls)) out.push_back(r.starts_with("s") ? unhex(r.substr(1)) : "");
    return out;
}

}  // namespace

TEST(Hashes, Digests) {
    // MD5, SHA-1 and SHA-256 work on 64-byte blocks, so 100 bytes is past the HMAC key limit for
    // all three. The rows with 64 and 65 bytes sit on either side of it: the first key is used as
    // it stands, the second is hashed first.
    const std::string key100(100, 'k');
    // The rows without PHP pin answers that are the emulation's own. The raw flag of md5 and sha1
    // is ignored and the answer stays hex, while hash and hash_hmac with the flag are held to php.
    // crypt ignores its salt and gives "$1$" and the MD5 of the text, and an algorithm outside the
    // supported ones gives false, not unhandled.
    testsupport::check_builtin_cases({
        {"md5", {S("")}, is(S("d41d8cd98f00b204e9800998ecf8427e")), PHP},
        {"md5", {S("\xff\x00\x80")}, {}, PHP},
        {"md5", {S("abc"), PhpValue(true)}, is(S("900150983cd24fb0d6963f7d28e17f72"))},
        {"md5", {I(12)}, {}, PHP},
        {"sha1", {S("abc")}, is(S("a9993e364706816aba3e25717850c26c9cd0d89d")), PHP},
        {"sha1", {S("abc"), PhpValue(true)}, is(S("a9993e364706816aba3e25717850c26c9cd0d89d"))},
        {"crc32", {S("a")}, is(I(-390611389))},
        {"crc32", {S("abc")}, is(I(891568578)), PHP},
        {"crc32", {S("")}, is(I(0)), PHP},
        {"hash", {S("MD5"), S("abc")}, is(S("900150983cd24fb0d6963f7d28e17f72")), PHP},
        {"hash", {S("sha1"), S("abc")}, {}, PHP},
        {"hash", {S("sha256"), S("abc")}, is(S("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")), PHP},
        {"hash", {S("sha256"), S("abc"), PhpValue(true)}, {}, PHP},
        {"hash", {S("md5"), S("abc"), I(0)}, {}, PHP},
        {"hash", {S("sha512"), S("abc")}, is(FALSE_V)},
        {"hash", {S("md5")}, UNHANDLED},
        {"hash_hmac", {S("md5"), S("data"), S("key")}, {}, PHP},
        {"hash_hmac", {S("sha1"), S("data"), S("")}, {}, PHP},
        {"hash_hmac", {S("SHA256"), S("data"), S("key")}, {}, PHP},
        {"hash_hmac", {S("sha256"), S(""), S(std::string(64, 'k'))}, {}, PHP},
        {"hash_hmac", {S("sha256"), S("data"), S(std::string(65, 'k'))}, {}, PHP},
        {"hash_hmac", {S("sha1"), S("data"), S(key100), PhpValue(true)}, {}, PHP},
        {"hash_hmac", {S("md5"), S("data"), S(key100)}, {}, PHP},
        {"hash_hmac", {S("crc32b"), S("data"), S("key")}, is(FALSE_V)},
        {"hash_hmac", {S("md5"), S("x")}, UNHANDLED},
        {"crypt", {S("abc")}, is(S("$1$900150983cd24fb0d6963f7d28e17f72"))},
        {"crypt", {S("abc"), S("$6$salt")}, is(S("$1$900150983cd24fb0d6963f7d28e17f72"))},
        {"md5", {}, UNHANDLED},
        {"sha1", {}, UNHANDLED},
        {"crc32", {}, UNHANDLED},
        {"crypt", {}, UNHANDLED},
    });
    // A key longer than the block is first replaced by its digest.
    EXPECT_EQ(testsupport::answer_text(builtins::call_direct("hash_hmac", std::vector<PhpValue>{S("md5"), S("d"), S(key100)})),
              testsupport::answer_text(builtins::call_direct(
                  "hash_hmac", std::vector<PhpValue>{S("md5"), S("d"), S(unhex(md5_hex(key100)))})));
}

// php gives the CRC unsigned; ours is the same 32 bits read as signed.
TEST(Hashes, Crc32AgreesWithPhpModulo32Bits) {
    // "a" has a CRC with the top bit set, so it is the input that shows the signed reading; the
    // last one feeds in a thousand bytes above 127.
    std::vector<std::string> inputs = {"a", "The quick brown fox", std::string(1000, '\xee')};
    std::vector<testsupport::PhpCall> calls;
    for (const std::string& in : inputs) calls.push_back({"crc32", {S(in)}});
    std::vector<std::string> theirs = testsupport::php_results(calls);
    // Without php the result list can be short, and theirs[i] below would then read past its end.
    ASSERT_EQ(theirs.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        builtins::Answer a = builtins::call_direct("crc32", std::vector<PhpValue>{S(inputs[i])});
        ASSERT_TRUE(a && a->is_int());
        // The range needs its own check, because the comparison below cannot see it: an unsigned
        // 3904355907 for "a" would survive the cast unchanged and still match php.
        EXPECT_GE(a->int_value(), INT32_MIN);
        EXPECT_LE(a->int_value(), INT32_MAX);
        // The cast adds 2^32 to a negative answer: -390611389 for "a" becomes 3904355907, which is
        // what php prints. Both sides are compared in the encoded form of php_results.
        EXPECT_EQ(testsupport::php_encode(I(static_cast<uint32_t>(a->int_value()))), theirs[i]);
    }
}

// FIPS-197, appendix C: the same plaintext under 128-, 192- and 256-bit keys.
TEST(Aes, PublishedVectors) {
    // One 32-byte sequence serves all three sizes, since each shorter key is its first 16 or 24
    // bytes.
    const std::string key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::string plain = unhex("00112233445566778899aabbccddeeff");
    const std::pair<std::size_t, const char*> vectors[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [size, cipher] : vectors) {
        std::string block = unhex(cipher);
        // The block is overwritten in place, so each round starts from a fresh copy of its
        // ciphertext. The key's length alone selects the AES variant, and neither chaining nor
        // padding takes part at this level.
        builtins::AesDecryptor(key.substr(0, size)).decrypt_block(reinterpret_cast<unsigned char*>(block.data()));
        EXPECT_EQ(block, plain) << size;
    }
}

// Ciphertexts made by php's openssl_encrypt decrypt to the plaintext, as php's
// openssl_decrypt agrees.
TEST(Aes, DecryptsWhatPhpEncrypted) {
    // The options are php's bit mask: 1 is raw bytes instead of base64, 2 turns padding off, and 3
    // is both. With 0 the ciphertext is padded and travels as base64.
    struct Case {
        std::string method, key, iv;
        int64_t options;
        std::string plain;
    };
    std::string long_text;
    // The hundred lines come to 2990 bytes, padded to 2992, so this case chains through 187 blocks
    // where the others need only a few.
    for (int i = 0; i < 100; ++i) long_text += "<?php eval($_POST['x" + std::to_string(i) + "']); ?>\n";
    const std::string iv16 = "0123456789abcdef";
    // Sixteen bytes of text gain a whole block of padding, and an empty text is nothing but
    // padding. Short keys and IVs are filled up with zero bytes and the 40-byte key is cut to 32.
    // The two cases with padding off need texts of a multiple of 16 bytes, or php could not
    // encrypt them.
    std::vector<Case> cases = {
        {"aes-128-cbc", "sixteen byte key", iv16, 0, "hello"},
        {"aes-192-cbc", std::string(24, 'K'), iv16, 1, "exactly sixteen!"},
        {"aes-256-cbc", std::string(32, '\xa5'), iv16, 0, long_text},
        {"AES-256-CBC", "short key", iv16, 1, ""},
        {"aes-256-cbc", std::string(40, 'L'), iv16, 0, "key longer than needed"},
        {"aes-128-cbc", "k", "short iv", 1, std::string(17, '\0')},
        {"aes-256-cbc", "k", "", 0, "no iv at all"},
        {"aes-128-cbc", "zero padding key", iv16, 3, std::string(32, 'z')},
        {"aes-256-cbc", "zero padding key", iv16, 2, "0123456789ABCDEF"},
    };
    std::vector<testsupport::PhpCall> encrypts;
    for (const Case& c : cases) encrypts.push_back({"openssl_encrypt", {S(c.plain), S(c.method), S(c.key), I(c.options), S(c.iv)}});
    std::vector<std::string> ciphertexts = php_strings(encrypts);
    ASSERT_EQ(ciphertexts.size(), cases.size()) << "php8.2-cli is needed (./test.sh installs it)";
    std::vector<CaseRow> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // An empty entry means php gave no string. The case with an empty plaintext is let through
        // here, but a failed encryption would still show below, because an empty ciphertext
        // decrypts to false.
        ASSERT_FALSE(ciphertexts[i].empty() && !c.plain.empty()) << "php did not encrypt case " << i;
        rows.push_back({"openssl_decrypt", {S(ciphertexts[i]), S(c.method), S(c.key), I(c.options), S(c.iv)}, is(S(c.plain)), PHP});
    }
    testsupport::check_builtin_cases(rows);
}

// These rows are held only to the answers written here, php serving just to make the ciphertexts.
// The builtin openssl_encrypt cannot make them: it answers false even for the arguments that php
// encrypts.
TEST(Aes, RefusalsAndOptions) {
    const std::string key = "0123456789abcdef0123456789abcdef", iv = "fedcba9876543210";
    std::vector<std::string> made = php_strings({
        {"openssl_encrypt", {S("payload"), S("aes-256-cbc"), S(key), I(1), S(iv)}},
        {"openssl_encrypt", {S("payload"), S("aes-256-cbc"), S("ten bytes!"), I(1), S(iv)}},
        {"openssl_encrypt", {S(std::string(16, '\0')), S("aes-256-cbc"), S(key), I(3), S(iv)}},
        {"openssl_encrypt", {S(std::string(200, 'b')), S("aes-256-cbc"), S(key), I(0), S(iv)}},
    });
    // The four entries are taken by index next, so a short list has to stop the test first.
    ASSERT_EQ(made.size(), 4u) << "php8.2-cli is needed (./test.sh installs it)";
    const std::string raw = made[0], short_key = made[1], zero_block = made[2], b64 = made[3];
    std::string wrapped;
    // The 200 bytes are padded to 208 and encode to 280 base64 characters, which gives 14 pieces
    // of 20, each followed by a line break that the decoder has to skip.
    for (std::size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
    // A method name is read loosely: "aes256cbc-x" passes, but a name without a key size, another
    // mode or another cipher is refused. The wrong key is noticed only through the padding of the
    // garbled last block; with fixed inputs that outcome is the same on every run. The key with
    // two written zero bytes needs its explicit length of 12, since a plain literal would end at
    // the first zero.
    testsupport::check_builtin_cases({
        {"openssl_decrypt", {S(raw), S("aes-256-cbc"), S(key), S("OPENSSL_RAW_DATA"), S(iv)}, is(S("payload"))},
        {"openssl_decrypt", {S(raw), S("aes-256-cbc"), S(key), S("1"), S(iv)}, is(S("payload"))},
        {"openssl_decrypt", {S(raw), S("aes-256-cbc"), S(key), PhpValue(true), S(iv)}, is(S("payload"))},
        {"openssl_decrypt", {S(raw), S("aes256cbc-x"), S(key), I(1), S(iv)}, is(S("payload"))},
        // A 10-byte key is the key padded with 22 zero bytes.
        {"openssl_decrypt", {S(short_key), S("AES-256-CBC"), S("ten bytes!"), S("OPENSSL_RAW_DATA"), S(iv)}, is(S("payload"))},
        {"openssl_decrypt", {S(short_key), S("aes-256-cbc"), S(std::string("ten bytes!\0\0", 12)), I(1), S(iv)},
         is(S("payload"))},
        // A last plaintext byte of 0 is bad padding unless the check is off;
        // the option's name stands for the check alone, not for raw input.
        {"openssl_decrypt", {S(zero_block), S("aes-256-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(zero_block), S("aes-256-cbc"), S(key), S("OPENSSL_ZERO_PADDING"), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(zero_block), S("aes-256-cbc"), S(key), I(3), S(iv)}, is(S(std::string(16, '\0')))},
        {"openssl_decrypt", {S(b64), S("aes-256-cbc"), S(key), I(0), S(iv)}, is(S(std::string(200, 'b')))},
        {"openssl_decrypt", {S(wrapped), S("aes-256-cbc"), S(key), I(0), S(iv)}, is(S(std::string(200, 'b')))},
        {"openssl_decrypt", {S(raw + "x"), S("aes-256-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(""), S("aes-256-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("aes-256-cbc"), S("wrong key"), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("aes-256-gcm"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("aes-256-ecb"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("des-ede3-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("camellia-256-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("aes-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_decrypt", {S("!!!!"), S("aes-256-cbc"), S(key)}, is(FALSE_V)},
        {"openssl_decrypt", {S(raw), S("aes-256-cbc")}, UNHANDLED},
        {"openssl_encrypt", {S("payload"), S("aes-256-cbc"), S(key), I(1), S(iv)}, is(FALSE_V)},
        {"openssl_encrypt", {}, is(FALSE_V)},
    });
}
