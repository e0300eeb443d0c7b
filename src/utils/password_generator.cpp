#include "src/utils/password_generator.h"

#include <algorithm>

#include "src/utils/random_choice.h"

namespace nimbex {

std::string PasswordGenerator::auto_(int length, bool use_letters, bool use_digits, bool use_special) {
    static constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static constexpr const char* kDigits = "0123456789";
    std::string charset;
    if (use_letters) charset += kLetters;
    if (use_digits) charset += kDigits;
    if (use_special) charset += SAFE_SPECIAL_CHARS;
    if (charset.empty()) charset = std::string(kLetters) + kDigits;
    const int n = std::clamp(length, 4, 16);
    return random_choice::string_from(charset, static_cast<std::size_t>(n));
}

std::string PasswordGenerator::manual(const std::string& password) { return password; }

std::string PasswordGenerator::generate(const std::string& mode, int length, bool use_letters, bool use_digits,
                                        bool use_special, const std::string& manual_pw) {
    if (mode == "manual") return manual(manual_pw);
    return auto_(length, use_letters, use_digits, use_special);
}

}  // namespace nimbex
