/*
 * Computes digests through libcrypto's EVP interface, from memory or from a descriptor. The
 * in-memory functions make a fresh context with digest_ctx and pass it to digest_raw, which
 * finishes it; the hex variants encode that result. stream_content_hash feeds one SHA-256 context
 * chunk by chunk and notes size and leading bytes on the way, so a large file is read once and
 * never held whole.
 */
#include "utils/hash.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

#include "utils/hex.hpp"

namespace kestrion::utils {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx digest_ctx(const EVP_MD* md, const char* name) {
    MdCtx ctx(EVP_MD_CTX_new());
    // A null md, an algorithm libcrypto refuses and a failed allocation all end in this exception,
    // so callers get a context ready for updates.
    if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::runtime_error(std::string(name) + " unavailable in libcrypto");
    return ctx;
}

MdCtx sha256_ctx() { return digest_ctx(EVP_sha256(), "SHA-256"); }

// Finalizing ends the context, so it is taken over by value and freed on return.
std::string digest_raw(MdCtx ctx, std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string digest_hex(MdCtx ctx, std::string_view bytes) { return hex::encode(digest_raw(std::move(ctx), bytes)); }

constexpr size_t CHUNK = 64 * 1024;

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256_ctx(), bytes); }
std::string md5_hex(std::string_view bytes) { return digest_hex(digest_ctx(EVP_md5(), "MD5"), bytes); }
std::string sha1_hex(std::string_view bytes) { return digest_hex(digest_ctx(EVP_sha1(), "SHA-1"), bytes); }

std::string digest(Digest kind, std::string_view bytes) {
    switch (kind) {
        case Digest::Md5: return digest_raw(digest_ctx(EVP_md5(), "MD5"), bytes);
        case Digest::Sha1: return digest_raw(digest_ctx(EVP_sha1(), "SHA-1"), bytes);
        case Digest::Sha256: break;
    }
    return digest_raw(sha256_ctx(), bytes);
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<StreamedHash> stream_content_hash(UniqueFd file, uint64_t limit) {
    StreamedHash out;
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    out.hashed_at = secs > 0 ? static_cast<uint64_t>(secs) : 0;

    auto ctx = sha256_ctx();
    std::vector<unsigned char> buf(CHUNK);
    unsigned char head[4];
    size_t head_len = 0;
    while (out.size < limit) {
        // With a limit of 100000 the reads ask for 65536 and then at most 34464 bytes; what lies
        // past the limit is not hashed.
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, limit - out.size));
        ssize_t n = ::read(file.get(), buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (n == 0) break;
        // A read may return less than asked, so these four bytes can arrive in pieces, such as 1
        // and then 3.
        if (head_len < 4) {
            size_t take = std::min<size_t>(4 - head_len, static_cast<size_t>(n));
            std::memcpy(head + head_len, buf.data(), take);
            head_len += take;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        out.size += static_cast<uint64_t>(n);
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.digest.data(), &len);
    // The literal is split because E is a hexadecimal digit and would extend the \x escape.
    out.is_elf = head_len == 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0;
    return out;
}

}  // namespace kestrion::utils
