// Header names and passwords: lengths, character classes, independence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "src/utils/header_generator.h"
#include "src/utils/password_generator.h"

namespace nimbex {
namespace {

bool only(const std::string& s, const std::string& allowed) { return s.find_first_not_of(allowed) == std::string::npos; }

const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kDigits = "0123456789";

TEST(HeaderGenerator, LengthsAndAlphabet) {
    const std::string name = HeaderGenerator::generate();
    EXPECT_EQ(name.size(), 24u);
    EXPECT_TRUE(only(name, kLetters + kDigits));
    EXPECT_NE(HeaderGenerator::generate(), name);
    EXPECT_EQ(HeaderGenerator::generate(0), "");
    EXPECT_EQ(HeaderGenerator::generate(-3), "");
    EXPECT_EQ(HeaderGenerator::generate(200).size(), 200u);

    EXPECT_EQ(HeaderGenerator::generate_hex().size(), 32u);
    EXPECT_TRUE(only(HeaderGenerator::generate_hex(), "0123456789abcdef"));
    EXPECT_EQ(HeaderGenerator::generate_hex(7).size(), 6u);
    EXPECT_EQ(HeaderGenerator::generate_hex(1), "");
    EXPECT_EQ(HeaderGenerator::generate_hex(0), "");
    EXPECT_THROW(HeaderGenerator::generate_hex(-1), std::invalid_argument);
}

TEST(HeaderGenerator, EveryCharacterOfTheAlphabetTurnsUp) {
    // 62 characters over 24 000 draws: a missing one means a biased or truncated alphabet.
    std::set<char> seen;
    for (int i = 0; i < 1000; ++i)
        for (char c : HeaderGenerator::generate()) seen.insert(c);
    EXPECT_EQ(seen.size(), 62u);
}

TEST(PasswordGenerator, LengthClampAndClasses) {
    struct Case {
        int length;
        bool letters, digits, special;
        std::size_t expected_length;
        std::string alphabet;
    };
    const std::string special = SAFE_SPECIAL_CHARS;
    const std::vector<Case> cases = {
        {16, true, true, false, 16, kLetters + kDigits},
        {2, true, true, false, 4, kLetters + kDigits},
        {0, true, true, false, 4, kLetters + kDigits},
        {-5, true, true, false, 4, kLetters + kDigits},
        {40, true, true, false, 16, kLetters + kDigits},
        {10, true, true, false, 10, kLetters + kDigits},
        {16, false, false, false, 16, kLetters + kDigits},
        {16, false, true, false, 16, kDigits},
        {16, false, false, true, 16, special},
        {16, true, false, true, 16, kLetters + special},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 50; ++i) {
            const std::string pw = PasswordGenerator::auto_(c.length, c.letters, c.digits, c.special);
            ASSERT_EQ(pw.size(), c.expected_length);
            ASSERT_TRUE(only(pw, c.alphabet)) << pw;
        }
    }
    EXPECT_EQ(special, "#+-=@");
    EXPECT_NE(PasswordGenerator::auto_(), PasswordGenerator::auto_());
}

TEST(PasswordGenerator, ModesDispatchExactly) {
    EXPECT_EQ(PasswordGenerator::manual(""), "");
    EXPECT_EQ(PasswordGenerator::generate("manual", 16, true, true, false, " my pw/with#stuff "), " my pw/with#stuff ");
    EXPECT_EQ(PasswordGenerator::generate("manual", 16, true, true, false, "ab"), "ab");
    for (const char* mode : {"auto", "Manual", "anything"}) {
        const std::string pw = PasswordGenerator::generate(mode, 12, false, true, false, "ignored");
        EXPECT_EQ(pw.size(), 12u) << mode;
        EXPECT_TRUE(only(pw, kDigits)) << mode;
    }
}

}  // namespace
}  // namespace nimbex
