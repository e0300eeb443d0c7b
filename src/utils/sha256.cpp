/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor starts the context, update()
 * and feed_fd() add bytes in call order, and hex() finishes it, so nothing may be added
 * afterwards.
 */
#include "src/utils/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

namespace nimbex {

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here; a
        // null one is accepted.
        EVP_MD_CTX_free(_ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(_ctx); }

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(_ctx, data, n); }

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(_ctx, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// `block` must be above 0: an empty read returns 0, which counts as the end of the data.
int Sha256::feed_fd(int fd, size_t block) {
    std::vector<char> buf(block);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) return 0;
        update(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace nimbex
