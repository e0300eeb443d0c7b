#pragma once
// Archive passwords: random from the chosen character classes, or the user's own.
#include <string>

namespace nimbex {

inline constexpr const char* SAFE_SPECIAL_CHARS = "#+-=@";

class PasswordGenerator {
public:
    // 4..16 characters (length clamped) drawn from letters, digits and SAFE_SPECIAL_CHARS as the
    // flags allow; no class chosen means letters and digits.
    static std::string auto_(int length = 16, bool use_letters = true, bool use_digits = true,
                             bool use_special = false);
    // The user's password, unchanged (also when empty).
    static std::string manual(const std::string& password);
    // "auto" or "manual" (exact); anything else counts as "auto".
    static std::string generate(const std::string& mode = "auto", int length = 16, bool use_letters = true,
                                bool use_digits = true, bool use_special = false,
                                const std::string& manual_pw = "");
};

}  // namespace nimbex
