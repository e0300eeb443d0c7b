// The one-pass matcher of the masker's remembered secrets finds exactly what a search for each value
// finds, under the rule that a value stands alone and not as a piece of a longer word.
#include "src/utils/value_matcher.h"

#include <random>

#include <gtest/gtest.h>

#include "src/utils/password_tags.h"

namespace nimbex {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans by_search(std::string_view text, const std::vector<std::string_view>& values) {
    Spans spans;
    for (std::string_view v : values) ValueMatcher::find_one(text, v, spans);
    return pwtags::merged(std::move(spans));
}

TEST(ValueMatcher, AValueCountsWhereItStandsAlone) {
    const std::vector<std::string_view> values = {"word",       "pw-1",       "-x-",    "it's my secret", "Secr3tPass",
                                                  "Secr3tPassLonger", "abcd-", "-efgh", "\xc3\xa4" "bcd"};
    const ValueMatcher m(values);
    const std::pair<const char*, const char*> cases[] = {
        {"password error: the word is word.", "password error: the *** is ***."},
        {"swordfish, 'word', {{ word }}, p=word", "swordfish, '***', {{ *** }}, p=***"},
        {"pw-1x and x-pw-1 and (pw-1)", "pw-1x and x-*** and (***)"},
        {"a-x-b --x-- -x-", "a***b -***- ***"},  // no word byte at either end: counts anywhere
        {"Secr3tPassLonger y Secr3tPass Secr3tPassX", "*** y *** Secr3tPassX"},
        {"abcd-efgh", "***"},                       // two values that overlap are hidden as one stretch
        {"\xc3\xa4" "bcd \xc3\xa4\xc3\xa4" "bcd", "*** \xc3\xa4\xc3\xa4" "bcd"},  // a letter's bytes are word bytes
        {"said: it's my secret!", "said: ***!"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(pwtags::replace_spans(text, m.find(text)), want) << text;
        EXPECT_EQ(m.find(text), by_search(text, values)) << text;
    }
    EXPECT_TRUE(ValueMatcher().find("word").empty());
    EXPECT_TRUE(ValueMatcher().empty());
}

// Values and texts made of word bytes, other bytes and the bytes of a letter, many sharing starts
// and ends: the automaton agrees with a search for each value.
TEST(ValueMatcher, FindsWhatASearchForEachValueFinds) {
    const std::vector<std::string> pieces = {"a", "b", "1", "-", " ", ".", "\xc3\xa4", "ab", "a-"};
    std::mt19937 rng(20240612);
    auto random_text = [&](size_t max_pieces) {
        std::string s;
        const size_t n = rng() % (max_pieces + 1);
        for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> owned;
        const size_t count = 1 + rng() % 12;
        for (size_t i = 0; i < count; ++i) {
            std::string v = random_text(6);
            if (!v.empty()) owned.push_back(std::move(v));
        }
        const std::vector<std::string_view> values(owned.begin(), owned.end());
        const ValueMatcher m(values);
        for (int t = 0; t < 10; ++t) {
            const std::string text = random_text(30);
            ASSERT_EQ(m.find(text), by_search(text, values)) << "text [" << text << "], values " << values.size();
        }
    }
}

}  // namespace
}  // namespace nimbex
