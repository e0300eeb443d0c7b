/*
 * Pins down how text is walked, repaired and converted between UTF-8 and other charsets, mostly
 * with tables of exact bytes. Two kinds of bad input are kept apart: malformed bytes never fail
 * but turn into U+FFFD, while a charset name that is not known throws std::invalid_argument.
 */
#include "src/utils/text_codec.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nimbex::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextCodec, Utf8ReplaceTakesMaximalSubparts) {
    // Some literals are split, as in "\x98" "A", because a hex escape would take the following A
    // as another digit. The string with a NUL is built with its length, or it would end at the
    // NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ä €", "plain ä €"},
        {"\xC3", R},
        {"\xE2\x82x", R + "x"},               // one cut-off sequence, one replacement
        {"\xED\xA0\x80", R + R + R},          // a surrogate is three bad bytes
        {"\xF0\x9F\x98" "A", R + "A"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_replace(in), out);
}

TEST(TextCodec, CodePointsAndSpaces) {
    // Code points are counted, not bytes: these four take 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(utf8_length("aä€😀"), 4u);
    EXPECT_EQ(utf8_prefix("aä€😀", 3), "aä€");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    // The index is a byte position that utf8_next moves on: the euro sign fills bytes 1 to 3, so
    // it ends at 4.
    size_t i = 1;
    EXPECT_EQ(utf8_next("a€", i), char32_t(0x20AC));
    EXPECT_EQ(i, 4u);
    std::string out;
    for (char32_t cp : {char32_t('A'), char32_t(0xE4), char32_t(0x20AC), char32_t(0x1F600)}) utf8_append(out, cp);
    EXPECT_EQ(out, "Aä€😀");
    // The result is the byte length of the space at that position, or 0 when there is none.
    EXPECT_EQ(space_at("\t", 0), 1u);
    EXPECT_EQ(space_at("\x1f", 0), 1u);
    EXPECT_EQ(space_at("\xC2\xA0", 0), 2u);       // no-break space
    EXPECT_EQ(space_at("\xE2\x80\xA8", 0), 3u);   // line separator
    EXPECT_EQ(space_at("\xE3\x80\x80", 0), 3u);   // ideographic space
    EXPECT_EQ(space_at("x", 0), 0u);
    EXPECT_EQ(space_at("\xE2\x80\x8B", 0), 0u);   // zero-width space is no space
}

TEST(TextCodec, EncodeWritesReferencesForWhatTheCharsetCannotHold) {
    struct Case {
        std::string charset;
        std::string out;
    };
    // A reference holds the code point in decimal: U+20AC is 8364. The euro sign needs one only
    // where the charset lacks it; windows-1252 has it at 0x80 and ISO-8859-15 at 0xA4.
    for (const auto& c : {Case{"iso-8859-1", "Gr\xFC\xDF" "e &#8364; &#128512;"}, Case{"latin-1", "Gr\xFC\xDF" "e &#8364; &#128512;"},
                          Case{"windows-1252", "Gr\xFC\xDF" "e \x80 &#128512;"}, Case{"ISO-8859-15", "Gr\xFC\xDF" "e \xA4 &#128512;"},
                          Case{"utf-8", "Grüße € 😀"}}) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(encode_charset("Grüße € 😀", c.charset), c.out);
    }
    EXPECT_EQ(encode_charset("a\xFF", "iso-8859-1"), "a&#65533;");  // malformed input counts as U+FFFD
    // All three functions must agree on what is a known name, including an empty one and one with
    // a //TRANSLIT suffix, which iconv would read as an option.
    for (const char* bad : {"no-such-set", "utf-8//TRANSLIT", "", "iso 8859 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(encode_charset("x", bad), std::invalid_argument);
        EXPECT_THROW(decode_charset("x", bad), std::invalid_argument);
        EXPECT_FALSE(charset_known(bad));
    }
    try {
        decode_charset("x", "x-unknown");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown encoding: x-unknown");
    }
}

TEST(TextCodec, DecodeReplacesInvalidBytes) {
    struct Case {
        std::string bytes;
        std::string charset;
        std::string text;
    };
    // Byte 0x80 is the control U+0080 in iso-8859-1, hence C2 80, but the euro sign in
    // windows-1252, where 0x81 has no character. The last shift_jis byte starts a pair that never
    // ends and gives one U+FFFD.
    for (const auto& c : {Case{"\xE4\x80", "iso-8859-1", "ä\xC2\x80"}, Case{"\x80\x81\xE4", "windows-1252", "€" + R + "ä"},
                          Case{"\xA4", "iso-8859-15", "€"}, Case{"\xC3\xA4\xFF", "UTF8", "ä" + R},
                          Case{"\xC3\xA4", "utf-8", "ä"}, Case{"\x82\xA0\x82", "shift_jis", "あ" + R}}) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(decode_charset(c.bytes, c.charset), c.text);
    }
    EXPECT_TRUE(charset_known("Windows-1252"));
    EXPECT_TRUE(charset_known("latin-1"));
}

}  // namespace
}  // namespace nimbex::text
