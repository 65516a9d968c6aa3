#pragma once
// Digests (md5, sha1, crc32, hash, hash_hmac, crypt) over the bytes of a
// string form, and AES-CBC decryption for openssl_decrypt, which obfuscated
// scripts use on their payload; encryption is refused.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "php_vm/builtins/mod.hpp"

namespace kestrion::php_vm::builtins {

Answer builtin_hash_hmac(Args args);
Answer builtin_openssl_decrypt(Args args);

// The AES inverse cipher for one key of 16, 24 or 32 bytes.
class AesDecryptor {
public:
    // `key` must be 16, 24 or 32 bytes long.
    explicit AesDecryptor(std::string_view key);
    // Decrypts one 16-byte block in place.
    void decrypt_block(unsigned char block[16]) const;

private:
    int rounds_;
    // Round keys in the order the inverse cipher uses them, the inner ones
    // passed through InvMixColumns (the equivalent inverse cipher).
    std::array<uint32_t, 60> dk_{};
};

// CBC decryption of whole blocks: each plaintext block is the decrypted
// ciphertext block XOR the previous ciphertext block (the 16-byte IV first).
// `ciphertext` must be a multiple of 16 bytes.
std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);

}  // namespace kestrion::php_vm::builtins
