#pragma once
// The forms in which a name (an NZB file name, a feed title, an NZBLNK title) carries an archive
// password, and the one reader that detection, tag stripping and masking share. Every form is read
// in one pass, so a name of any length costs time in proportion to its length.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::pwtags {

// In the order detection tries them.
enum class Form {
    DoubleBrace,  // "{{ pw }}", the tag the upload side writes; never spans a line break
    SingleBrace,  // "{ pw }"
    EndBracket,   // "[pw]" ending the name (blanks after it allowed), unless "2021" or "1080p"
    ParenPw,      // "(pw=pw)", "(PW - pw)": separators blank, "=", "_", "-"
    ParenPass,    // "(pass=pw)"
    DotPw,        // ".pw=pw" / "_pw-pw", the password up to the next blank, "." or "_"
    DotPass,      // ".pass=pw"
    DashPass,     // "-passPW12" (case as written), four or more of [A-Za-z0-9!@#$%^&*]
};

struct FormInfo {
    Form form;
    std::string_view example;
};
// The table of forms, in detection order.
const std::vector<FormInfo>& forms();

struct Hit {
    Form form;
    size_t tag_begin, tag_end;  // the whole tag
    size_t pw_begin, pw_end;    // its password, trimmed of blanks (may be empty)
};

// Every tag of the forms in `only` (all forms when empty) in `name`, in form order; within a form
// left to right, none overlapping. A form does not look inside a tag an earlier form found.
// `free_text`: `name` is a text that may hold many names (a log line), so a "[pw]" counts where
// any of them ends: before a line break, before a last extension (".nzb" and a blank, a quote,
// a closing bracket or punctuation) and at the end.
// `fences`: stretches (sorted, none overlapping) no tag may hold or run into, such as a password
// that stands in an address's user info or in a link (see fences()); tags are read only between them.
std::vector<Hit> read(std::string_view name, const std::vector<Form>& only = {}, bool free_text = false,
                      const std::vector<std::pair<size_t, size_t>>& fences = {});

// Where `text` holds passwords that no tag may hold or run into, as [begin, end) offsets, sorted
// and none overlapping: the password of each address's user info ("scheme://user:password@host",
// to the last "@" before the host's path, query or fragment, whatever it holds) and of each
// "nzblnk:" link (each field whose key is "p" or "%70", to the next "&" or the link's end). In a
// name, path or address every "nzblnk:" starts a link that runs to the end; in `free_text` (a log
// line) a link ends where link_end_in_text() says. Detection, stripping and masking all read tags
// between these, and a stretch that is a fence in either reading of a text (as written or decoded
// once) is one in both. A text without a ":" costs one look for it.
// `link_passwords` (when given, in free text) gets every link password, and decoded once where it
// holds an escape; `first_link` (when given) where the first "nzblnk:" stands, or npos.
std::vector<std::pair<size_t, size_t>> fences(std::string_view text, bool free_text,
                                              std::vector<std::string>* link_passwords = nullptr,
                                              size_t* first_link = nullptr);

// The name with "%XX" escapes decoded once ("+" a blank only when `plus_is_blank`, as in a link's
// query); `raw_at(i)` is the offset in `raw` where the escape or byte that gave byte `i` of the
// result starts (the end of `raw` for the end of the result).
struct Decoded {
    std::string text;
    std::vector<size_t> escapes;  // offsets in `text` of the bytes escapes gave, ascending
    size_t raw_at(size_t i) const;
};
Decoded percent_decode_once(std::string_view raw, bool plus_is_blank = false);

// A link field's value as the link parser makes it a title or header: decoded once ("+" a blank),
// invalid UTF-8 replaced, each control character "_". `from[i]` is the stretch of the value that
// gave the character byte `i` of the name belongs to.
struct LinkName {
    std::string text;
    std::vector<std::pair<size_t, size_t>> from;
};
LinkName link_name(std::string_view value);

// The password the first form that has one finds in `name`, decoded once, between the name's
// fences, or nothing. `outer`: fences the text `name` stands in gives it (offsets into `name`,
// sorted, none overlapping), such as those of the path whose file name it is (see clip()).
struct Found {
    bool any = false;
    std::string password;
};
Found first_password(std::string_view name, const std::vector<std::pair<size_t, size_t>>& outer = {});

// The password of every tag of `name` (possibly empty), read between its fences and `outer` (as
// for first_password()): of the name decoded once, then, where decoding changes it, of the name as
// written; in form order within each.
std::vector<std::string> passwords(std::string_view name, const std::vector<std::pair<size_t, size_t>>& outer = {});

// The name as written without its tags (blanks before a tag go with it). Tags are read as written
// and decoded once, between the name's fences; each is cut where it stands in the written name, so
// nothing decoded is left.
std::string strip(std::string_view name);

// Every tag of `text`, read as written and decoded once, as [begin, end) offsets into `text`:
// first the tags of the decoded reading in the order detection meets them, then those as written.
std::vector<std::pair<size_t, size_t>> tag_spans(std::string_view text);

// Every stretch of `text` that holds a password of a tag, read as written and decoded once,
// as [begin, end) offsets into `text`, sorted and merged. `passwords` (when given) gets every
// non-empty password found, decoded and as written; `tags` (when given) every whole tag. No tag
// holds a byte of `fences` (the fences of `text` as written, sorted, none overlapping) in either
// reading, nor of those the decoded reading holds of its own (found as in free text when
// `links_in_text`), which are among the stretches returned.
std::vector<std::pair<size_t, size_t>> password_spans(std::string_view text, const std::vector<Form>& only,
                                                      std::vector<std::string>* passwords, bool plus_is_blank = false,
                                                      bool free_text = false,
                                                      const std::vector<std::pair<size_t, size_t>>& fences = {},
                                                      std::vector<std::pair<size_t, size_t>>* tags = nullptr,
                                                      bool links_in_text = false);

// Spans sorted, overlapping and touching ones joined.
std::vector<std::pair<size_t, size_t>> merged(std::vector<std::pair<size_t, size_t>> spans);

// `spans` from `from` on sorted; the readers give a few runs that are sorted each (a form's tags
// come left to right), which are merged instead of sorted anew.
void sort_spans(std::vector<std::pair<size_t, size_t>>& spans, size_t from = 0);

// fences() of `text` in both its readings, as offsets into `text`: those found as written and
// those its reading decoded once holds of its own. `first_link` as for fences().
std::vector<std::pair<size_t, size_t>> fences_in_both(std::string_view text, bool free_text,
                                                      size_t* first_link = nullptr);

// The spans (sorted, none overlapping) that meet [b, e), cut to it and counted from `b`: the
// fences of a text as those of a stretch of it.
std::vector<std::pair<size_t, size_t>> clip(const std::vector<std::pair<size_t, size_t>>& spans, size_t b, size_t e);

// The union of two lists of spans, each sorted by where they start, sorted and none overlapping,
// in one pass.
std::vector<std::pair<size_t, size_t>> union_of(const std::vector<std::pair<size_t, size_t>>& a,
                                                const std::vector<std::pair<size_t, size_t>>& b);

// The first "nzblnk:" at or after `from`, in any letter case, or npos.
size_t find_link(std::string_view s, size_t from);
// Where a link (`link` starts with its "nzblnk:" and runs to the end of the text) ends in free
// text: at its first blank or quote, unless a field of the link ("&t=", "&h=", "&p=", "&g=", also
// with the key encoded) follows blanks on its line before a quote, "<", ">", "`" or the next
// link; it then ends with the word that holds its last such field ("nzblnk:?t=My Show&p=pw").
size_t link_end_in_text(std::string_view link);
// Where the query of a link starts: after "nzblnk:", an optional "//" and any "?".
size_t link_query(std::string_view link);
// When `field` (one "&"-separated field of a link, standing at `at` in its text) is the link's
// password (key "p" or "%70"): adds where its value stands to `out` (unless it is empty or
// already "***"), the value to `learned` when given (and decoded once, where it holds an escape),
// and returns true.
bool add_link_password(std::string_view field, size_t at, std::vector<std::pair<size_t, size_t>>& out,
                       std::vector<std::string>* learned);

// `text` with each span replaced by "***".
std::string replace_spans(std::string_view text, const std::vector<std::pair<size_t, size_t>>& spans);

// At most `max_bytes` of a title, cut at a character boundary; a tag the cut would split goes
// whole, so no piece of a password is left readable.
std::string cut_title(std::string_view title, size_t max_bytes);

}  // namespace nimbex::pwtags
