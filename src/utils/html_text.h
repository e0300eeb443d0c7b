#pragma once
// Reading HTML pages from outside: character references and the text a reader sees.
#include <string>
#include <string_view>

namespace nimbex::html {

// Decodes character references as HTML 5 reads them: decimal "&#N" and hexadecimal "&#xN" (the ";"
// optional; 0, surrogates and values past U+10FFFF become U+FFFD, 0x80..0x9F the Windows-1252
// characters, other control and non-characters vanish) and the named references written with their
// ";" ("&amp;", "&auml;", "&NotEqualTilde;"). Anything else stays as written.
std::string unescape(std::string_view text);

// The page's text as a reader sees it: tags, comments and the contents of <script> and <style>
// elements dropped, character references decoded. Expects UTF-8.
std::string visible_text(std::string_view page);

}  // namespace nimbex::html
