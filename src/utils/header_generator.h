#pragma once
// Random header names, so posted volumes never carry the name of their content.
#include <string>

namespace nimbex {

class HeaderGenerator {
public:
    // `length` characters from a-z, A-Z, 0-9, each drawn on its own from a secure source.
    // A length of 0 or less gives "".
    static std::string generate(int length = 24);
    // Lower-case hex of length/2 random bytes (an odd length gives one digit fewer).
    // A negative length throws std::invalid_argument.
    static std::string generate_hex(int length = 32);
};

}  // namespace nimbex
