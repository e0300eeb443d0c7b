#pragma once
// Masks secrets in texts that may reach a log line, an error text or a shown URL (D3).
#include <string>
#include <string_view>

namespace nimbex::secrets {

// Remembers a secret value (password, API key, token) so every later mask() hides it.
// Values shorter than 4 characters are ignored (too many false hits). Passwords that tags show are
// remembered too (the newest 1,024 of them). However many values are known, mask() reads a text
// once for all of them.
void remember(std::string_view secret);
void forget_all();  // for tests

// Hides remembered secrets (where they stand as values, not as parts of longer words) and
// secrets recognisable by form, in time proportional to the text:
// - URL user info "scheme://user:pass@" -> "scheme://user:***@", the password to the last "@"
//   before the host's path, query or fragment, whatever it holds (blanks and quotes only where
//   the text after them reads as the rest of the address, not as prose; a "/", "?" or "#" after
//   "user:" and text that is no port, to the next "@" of the word, quotes, "<", ">" and "`"
//   included)
// - the password of an "nzblnk:" link (key "p" or "%70", with or without "?") -> "p=***"; a link
//   runs to its first blank or quote, or on to the word of its line that holds its last field
//   after blanks (pwtags::link_end_in_text())
// - the password of a password tag of every form, as written and decoded once (and remembers it);
//   a "[pw]" where a name ends (before its extension, at the end of a line). Tags are read after
//   the two above and never run across their passwords (pwtags::fences(), the fences detection
//   reads names between too), as written or decoded once.
// - query parameters apikey, api_key, key, token, t, r, password, pass, pw, secret, auth -> "=***"
// - Telegram "/bot<token>/" -> "/bot***/", Discord "/api/webhooks/<id>/<token>" -> ".../<id>/***"
// - "Authorization: ..." and "AUTHINFO PASS ..." values -> "***"
//   These last three kinds are found in the text as given, before any tag is hidden: a tag that
//   holds their marker and closes inside their value leaves no part of the value.
std::string mask(std::string_view text);

// mask() for one URL.
std::string mask_url(std::string_view url);

// The one rule for an NZB name, path or address before it is logged or shown: the password of
// a URL's user info (as mask() reads it), the password of each "nzblnk:" link and the password of
// each password tag, plain ("name {{ pw }}.nzb") or percent-encoded ("name%20%7B%7Bpw%7D%7D.nzb"),
// become "***"; no tag runs across the first two. Each "nzblnk:" may start a link that runs to
// the end: the passwords of all of them are hidden, and the reference's link starts at the first
// "nzblnk:" that no tag holds (a "[pw nzblnk:x]" ending a name is a tag); in its fields tags are
// read too. Each tag or link password is remembered, so a later text that holds it in another
// form is masked as well. A value mask() knows by its form (a query value, a token, an
// Authorization or AUTHINFO value) whose marker or value a tag meets is hidden whole, so the
// reference, logged, shows none of it either.
std::string mask_nzb_reference(std::string_view text);

// The password values of one whole "nzblnk:" link (each runs to the next "&" or the end, blanks
// included) -> "***", and in its other fields the passwords of URL user info and of tags.
std::string mask_nzblnk(std::string_view link);

}  // namespace nimbex::secrets
