#pragma once
// Cryptographically secure random draws from the operating system's source (via OpenSSL).
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbex::random_choice {

// `count` random bytes. Throws std::runtime_error when the random source fails.
std::string bytes(std::size_t count);

// A uniformly chosen index below `n` (n > 0), without modulo bias.
std::size_t index_below(std::size_t n);

// `length` characters, each drawn on its own and uniformly from `alphabet` (non-empty).
std::string string_from(std::string_view alphabet, std::size_t length);

}  // namespace nimbex::random_choice
