#include "src/utils/html_text.h"

#include <gtest/gtest.h>

namespace nimbex::html {
namespace {

TEST(HtmlText, UnescapeReadsReferencesAsHtml5Does) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"a &amp; b", "a & b"},
        {"&AMP;&auml;&Auml;", "&äÄ"},
        {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},  // two code points
        {"&amp &auml x", "&amp &auml x"},            // named ones need their ";"
        {"&nosuchname; &;", "&nosuchname; &;"},
        {"&#65;&#66&#x43;&#X44", "ABCD"},
        {"&#; &#x; &#xg;", "&#; &#x; &#xg;"},
        {"&#0;&#xD800;&#1114112;&#99999999999999999999;", R + R + R + R},
        {"&#128;&#x9F;&#13;", "€Ÿ\r"},
        {"a&#1;&#x0B;&#xFFFF;&#x10FFFE;b", "ab"},
        {"&&amp;amp;", "&&amp;"},
        {"&#10;", "\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unescape(in), out) << in;
}

TEST(HtmlText, VisibleTextLeavesOutMarkupScriptsAndStyles) {
    const std::pair<std::string, std::string> cases[] = {
        {"<p class=\"x\">Ung&uuml;ltige <b>Daten</b></p>", "Ungültige Daten"},
        {"<script>var a = \"invalid\";</script>ok<style>.wrong{}</style>", "ok"},
        {"<SCRIPT type=x>if (a<b) x();</script >after", "after"},
        {"<script>never closed invalid", ""},
        {"<!-- wrong --><a title=\"x > wrong\" href='y>z'>link</a>", "link"},
        {"a < b and c<3", "a < b and c<3"},
        {"<scripts>shown</scripts>", "shown"},
        {"<script>a</scripts>b</script>c", "c"},
        {"<a href=\"x\"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(visible_text(in), out) << in;
}

}  // namespace
}  // namespace nimbex::html
