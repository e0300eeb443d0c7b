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
// that stands in an address's user info or in a link; tags are read only between them.
std::vector<Hit> read(std::string_view name, const std::vector<Form>& only = {}, bool free_text = false,
                      const std::vector<std::pair<size_t, size_t>>& fences = {});

// The name with "%XX" escapes decoded once ("+" a blank only when `plus_is_blank`, as in a link's
// query); `raw_at(i)` is the offset in `raw` where the escape or byte that gave byte `i` of the
// result starts (the end of `raw` for the end of the result).
struct Decoded {
    std::string text;
    std::vector<size_t> escapes;  // offsets in `text` of the bytes escapes gave, ascending
    size_t raw_at(size_t i) const;
};
Decoded percent_decode_once(std::string_view raw, bool plus_is_blank = false);

// The password the first form that has one finds in `name`, decoded once, or nothing.
struct Found {
    bool any = false;
    std::string password;
};
Found first_password(std::string_view name);

// The name as written without its tags (blanks before a tag go with it). Tags are read as written
// and decoded once; each is cut where it stands in the written name, so nothing decoded is left.
std::string strip(std::string_view name);

// Every tag of `text`, read as written and decoded once, as [begin, end) offsets into `text`:
// first the tags of the decoded reading in the order detection meets them, then those as written.
std::vector<std::pair<size_t, size_t>> tag_spans(std::string_view text);

// Every stretch of `text` that holds a password of a tag, read as written and decoded once,
// as [begin, end) offsets into `text`, sorted and merged. `passwords` (when given) gets every
// non-empty password found, decoded and as written; `tags` (when given) every whole tag. No tag
// holds a byte of `fences` (offsets into `text`, sorted, none overlapping), in either reading.
std::vector<std::pair<size_t, size_t>> password_spans(std::string_view text, const std::vector<Form>& only,
                                                      std::vector<std::string>* passwords, bool plus_is_blank = false,
                                                      bool free_text = false,
                                                      const std::vector<std::pair<size_t, size_t>>& fences = {},
                                                      std::vector<std::pair<size_t, size_t>>* tags = nullptr);

// Spans sorted, overlapping and touching ones joined.
std::vector<std::pair<size_t, size_t>> merged(std::vector<std::pair<size_t, size_t>> spans);

// `text` with each span replaced by "***".
std::string replace_spans(std::string_view text, const std::vector<std::pair<size_t, size_t>>& spans);

// At most `max_bytes` of a title, cut at a character boundary; a tag the cut would split goes
// whole, so no piece of a password is left readable.
std::string cut_title(std::string_view title, size_t max_bytes);

}  // namespace nimbex::pwtags
