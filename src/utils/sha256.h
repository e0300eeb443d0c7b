#pragma once
// SHA-256 over data fed in pieces, and over whole files read in blocks.
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nimbex {

class Sha256 {
public:
    Sha256();  // throws std::runtime_error when the digest is not available
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // Lower-case hex of the digest; call once, at the end.
    std::string hex();

    // Feeds everything left to read from `fd` in blocks of `block` bytes. Returns 0, or the
    // errno of a failed read.
    int feed_fd(int fd, size_t block = 1 << 16);

private:
    evp_md_ctx_st* _ctx;
};

}  // namespace nimbex
