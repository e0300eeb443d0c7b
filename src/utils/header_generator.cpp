/*
 * Draws random names through random_choice, either as letters and digits or as hex; no state is
 * kept between calls.
 */
#include "src/utils/header_generator.h"

#include <stdexcept>

#include "src/utils/random_choice.h"

namespace nimbex {

namespace {
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

std::string HeaderGenerator::generate(int length) {
    // Cast to size_t, a negative length would become a huge count.
    if (length <= 0) return {};
    return random_choice::string_from(kAlphabet, static_cast<std::size_t>(length));
}

std::string HeaderGenerator::generate_hex(int length) {
    if (length < 0) throw std::invalid_argument("generate_hex: length must not be negative");
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string raw = random_choice::bytes(static_cast<std::size_t>(length / 2));
    std::string out;
    out.reserve(raw.size() * 2);
    // Unsigned, so that a byte such as 0xAF indexes 10 and 15 ("af"), never below zero.
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
    return out;
}

}  // namespace nimbex
