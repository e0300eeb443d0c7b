/*
 * Turns bytes from OpenSSL's RAND_bytes into byte strings, unbiased indexes and random text;
 * string_from draws a fresh index_below for each character, and a failed draw throws.
 */
#include "src/utils/random_choice.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <openssl/rand.h>

namespace nimbex::random_choice {

std::string bytes(std::size_t count) {
    std::string out(count, '\0');
    // Zero bytes ask nothing of the source and give an empty string.
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return out;
}

std::size_t index_below(std::size_t n) {
    if (n == 0) throw std::invalid_argument("index_below: empty range");
    // Rejection sampling: draw 64-bit values and drop the tail that would favour low indices.
    const uint64_t range = n;
    // The limit is a multiple of range, so below it each remainder is equally likely: for 10 it is
    // 18446744073709551610, and the six values from there up are drawn again.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range);
    for (;;) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            throw std::runtime_error("secure random source failed");
        }
        if (v < limit) return static_cast<std::size_t>(v % range);
    }
}

std::string string_from(std::string_view alphabet, std::size_t length) {
    if (alphabet.empty()) throw std::invalid_argument("string_from: empty alphabet");
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[index_below(alphabet.size())]);
    return out;
}

}  // namespace nimbex::random_choice
