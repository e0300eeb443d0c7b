#include "src/utils/password_tags.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex::pwtags {

namespace {

constexpr size_t npos = std::string_view::npos;

// Python's \s for str patterns, as far as single bytes go.
bool is_ws(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

bool is_sep(char c) { return is_ws(c) || c == '=' || c == '_' || c == '-'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `word` (lower case) at `i`, in any letter case.
bool ieq_at(std::string_view s, size_t i, std::string_view word) {
    if (i > s.size() || s.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (ascii_lower(s[i + k]) != word[k]) return false;
    return true;
}

// The first `what` at or after a position that only grows between calls: each byte is looked at
// once over a whole scan.
struct NextOf {
    std::string_view s;
    std::string_view what;
    size_t at = 0;
    bool valid = false;
    size_t from(size_t pos) {
        if (!valid || (at != npos && at < pos)) {
            at = pos > s.size() ? npos : s.find(what, pos);
            valid = true;
        }
        return at;
    }
};

void add(std::vector<Hit>& out, Form f, size_t base, size_t tb, size_t te, size_t pb, size_t pe, std::string_view t) {
    while (pb < pe && is_ws(t[pb])) ++pb;
    while (pe > pb && is_ws(t[pe - 1])) --pe;
    out.push_back(Hit{f, base + tb, base + te, base + pb, base + pe});
}

// "{{(.+?)}}" and "{(.+?)}": the shortest text of at least one character, no line break in it.
void scan_braces(std::string_view t, size_t base, Form f, std::vector<Hit>& out) {
    const bool twice = f == Form::DoubleBrace;
    const std::string_view open = twice ? "{{" : "{", close = twice ? "}}" : "}";
    NextOf next_close{t, close}, next_nl{t, "\n"};
    size_t i = 0;
    while ((i = t.find(open, i)) != npos) {
        const size_t inner = i + open.size();
        const size_t c = next_close.from(inner + 1);
        if (c == npos) break;
        const size_t nl = next_nl.from(inner);
        if (nl < c) {  // no opening before this line break can close before it
            i = nl + 1;
            continue;
        }
        add(out, f, base, i, c + close.size(), inner, c, t);
        i = c + close.size();
    }
}

bool all_digits(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bracket pair whose "]" is at `close` in `t`, when it holds no bracket and is neither a year
// nor a resolution.
void add_end_bracket(std::string_view t, size_t close, size_t base, std::vector<Hit>& out) {
    size_t b = close;
    while (b > 0 && t[b - 1] != '[' && t[b - 1] != ']') --b;
    if (b == 0 || t[b - 1] != '[' || b == close) return;
    const std::string_view inner = t.substr(b, close - b);
    if (inner.size() == 4 && all_digits(inner)) return;
    if (inner.size() >= 2 && inner.back() == 'p' && all_digits(inner.substr(0, inner.size() - 1))) return;
    add(out, Form::EndBracket, base, b - 1, close + 1, b, close, t);
}

// "[...]" (no brackets inside) ending the name, blanks after it allowed; a year or a resolution
// is no password.
void scan_end_bracket(std::string_view t, size_t base, std::vector<Hit>& out) {
    size_t e = t.size();
    while (e > 0 && is_ws(t[e - 1])) --e;
    if (e > 0 && t[e - 1] == ']') add_end_bracket(t, e - 1, base, out);
}

// In free text a name ends before its last extension (".nzb" followed by a blank, a quote, a
// closing bracket or punctuation), at a line break and at the end of the text. Returns 2 for an
// extension, 1 for a line's end, 0 for no end.
int name_end_at(std::string_view text, size_t j) {
    if (j >= text.size() || text[j] == '\n' || text[j] == '\r') return 1;
    if (text[j] != '.') return 0;
    size_t k = j + 1;
    while (k < text.size() && k - j <= 10 && std::isalnum(static_cast<unsigned char>(text[k]))) ++k;
    if (k == j + 1 || k - j > 10) return 0;
    return k == text.size() || std::string_view(" \t\r\n\"'`)]},;:").find(text[k]) != npos ? 2 : 0;
}

// "[...]" ending any name of a free text: `t` is a stretch of `text` starting at `base`. At the end
// of a line a pair that holds a quote is a list a line shows ("['a', 'b']"), not a name's tag.
void scan_end_brackets_in_text(std::string_view t, size_t base, std::string_view text, std::vector<Hit>& out) {
    for (size_t close = t.find(']'); close != npos; close = t.find(']', close + 1)) {
        // The blanks a name's "[pw]" may end with, as for a name; a line break ends the name.
        size_t j = base + close + 1;
        while (j < text.size() && is_ws(text[j]) && text[j] != '\n' && text[j] != '\r') ++j;
        const int end = name_end_at(text, j);
        if (end == 0) continue;
        const size_t first = out.size();
        add_end_bracket(t, close, base, out);
        if (end == 1 && out.size() > first) {
            const std::string_view inner = text.substr(out.back().tag_begin, out.back().tag_end - out.back().tag_begin);
            if (inner.find_first_of("'\"") != npos) out.pop_back();
        }
    }
}

// The first of one or two lead bytes that `word` follows (in any letter case) at or after a
// position that only grows between calls: each lead is found by a search, not byte by byte.
struct NextLead {
    NextOf a, b;
    std::string_view word;
    NextLead(std::string_view t, std::string_view leads, std::string_view w)
        : a{t, leads.substr(0, 1)}, b{t, leads.substr(leads.size() - 1)}, word(w) {}
    size_t from(size_t i) {
        for (;;) {
            const size_t p = std::min(a.from(i), b.from(i));  // the same search twice for one lead
            if (p == npos || ieq_at(a.s, p + 1, word)) return p;
            i = p + 1;
        }
    }
};

// The end of the run of separators that starts at `i`.
size_t separators_end(std::string_view t, size_t i) {
    while (i < t.size() && is_sep(t[i])) ++i;
    return i;
}

// "(word<separators>(.+?))", case-blind: the separators give back from their end as a regular
// expression's greedy run would.
void scan_paren(std::string_view t, size_t base, Form f, std::string_view word, std::vector<Hit>& out) {
    NextOf next_close{t, ")"}, next_nl{t, "\n"};
    NextLead next_lead(t, "(", word);
    size_t i = 0;
    while ((i = next_lead.from(i)) != npos) {
        const size_t sep0 = i + 1 + word.size(), sep_end = separators_end(t, sep0);
        if (sep_end == sep0 || sep_end >= t.size()) {
            i = sep_end;
            continue;
        }
        // The password starts after the whole run ...
        const size_t c = next_close.from(sep_end + 1);
        if (c != npos && next_nl.from(sep_end) > c) {
            add(out, f, base, i, c + 1, sep_end, c, t);
            i = c + 1;
            continue;
        }
        // ... or is the run's last separator when a ")" follows the run at once.
        if (t[sep_end] == ')' && sep_end - 1 > sep0 && t[sep_end - 1] != '\n') {
            add(out, f, base, i, sep_end + 1, sep_end - 1, sep_end, t);
            i = sep_end + 1;
            continue;
        }
        i = sep_end;
    }
}

// "[._]word<separators>([^\s._]+)", case-blind.
void scan_dotted(std::string_view t, size_t base, Form f, std::string_view word, std::vector<Hit>& out) {
    auto in_run = [](char c) { return !is_ws(c) && c != '.' && c != '_'; };
    NextLead next_lead(t, "._", word);
    size_t i = 0;
    while ((i = next_lead.from(i)) != npos) {
        const size_t sep0 = i + 1 + word.size(), sep_end = separators_end(t, sep0);
        if (sep_end == sep0) {
            ++i;
            continue;
        }
        if (sep_end < t.size() && in_run(t[sep_end])) {
            size_t e = sep_end;
            while (e < t.size() && in_run(t[e])) ++e;
            add(out, f, base, i, e, sep_end, e, t);
            i = e;
            continue;
        }
        // The greedy run gives back its last "=" or "-", which then is the password.
        size_t k = sep_end - 1;
        while (k > sep0 && !in_run(t[k])) --k;
        if (k > sep0) {
            add(out, f, base, i, k + 1, k, k + 1, t);
            i = k + 1;
            continue;
        }
        i = sep_end;
    }
}

// "-pass" and four or more of [A-Za-z0-9!@#$%^&*], case as written.
void scan_dash_pass(std::string_view t, size_t base, std::vector<Hit>& out) {
    auto ok = [](char c) {
        return (static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ||
               std::string_view("!@#$%^&*").find(c) != npos;
    };
    size_t i = t.find("-pass");
    while (i != npos) {
        const size_t b = i + 5;
        size_t e = b;
        while (e < t.size() && ok(t[e])) ++e;
        if (e - b >= 4) {
            add(out, Form::DashPass, base, i, e, b, e, t);
            i = t.find("-pass", e);
        } else {
            i = t.find("-pass", i + 1);
        }
    }
}

// `t` is the stretch of `whole` that starts at `base`; `free_text` when `whole` is no single name.
void scan(Form f, std::string_view t, size_t base, std::string_view whole, bool free_text, std::vector<Hit>& out) {
    switch (f) {
        case Form::DoubleBrace:
        case Form::SingleBrace: scan_braces(t, base, f, out); break;
        case Form::EndBracket:
            if (free_text) scan_end_brackets_in_text(t, base, whole, out);
            else if (base + t.size() == whole.size()) scan_end_bracket(t, base, out);
            break;
        case Form::ParenPw: scan_paren(t, base, f, "pw", out); break;
        case Form::ParenPass: scan_paren(t, base, f, "pass", out); break;
        case Form::DotPw: scan_dotted(t, base, f, "pw", out); break;
        case Form::DotPass: scan_dotted(t, base, f, "pass", out); break;
        case Form::DashPass: scan_dash_pass(t, base, out); break;
    }
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// Whether `text` holds a byte every tag needs one of ("{", "]", "(", ".", "_", "-"), in either
// reading, or a ":" a fence needs: most fields and words hold none, and need no reading.
bool may_hold_tag(std::string_view text) {
    static constexpr std::array<bool, 256> kNeeded = [] {
        std::array<bool, 256> t{};
        for (const char c : std::string_view("{](._-%:")) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    return std::any_of(text.begin(), text.end(), [](char c) { return kNeeded[static_cast<unsigned char>(c)]; });
}

// Whether decoding once changes `raw`: most texts hold no escape, and need no second reading.
bool has_escape(std::string_view raw, bool plus_is_blank) {
    if (plus_is_blank && raw.find('+') != npos) return true;
    for (size_t i = raw.find('%'); i != npos; i = raw.find('%', i + 1))
        if (i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) return true;
    return false;
}

// `fences` (offsets into the text `d` was decoded from) as offsets into `d.text`; an escape a
// fence starts or ends in counts as fenced.
Spans mapped_fences(const Decoded& d, const Spans& fences) {
    Spans out;
    out.reserve(fences.size());
    size_t k = 0;  // escapes wholly before the boundary looked at; boundaries only grow
    auto at = [&](size_t raw, bool end) {
        while (k < d.escapes.size() && d.escapes[k] + 2 * k + 3 <= raw) ++k;
        if (k < d.escapes.size() && d.escapes[k] + 2 * k < raw) return d.escapes[k] + (end ? 1 : 0);
        return raw - 2 * k;
    };
    for (const auto& [b, e] : fences) {
        const size_t db = at(b, false), de = std::max(db, at(e, true));
        // Two fences that meet in one escape become one.
        if (!out.empty() && db <= out.back().second) out.back().second = std::max(out.back().second, de);
        else out.emplace_back(db, de);
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Characters that end a URL part inside free text.
constexpr std::array<bool, 256> kUrlPartEnd = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("\"'<>` \t\r\n\f\v")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();
bool ends_url_part(char c) { return kUrlPartEnd[static_cast<unsigned char>(c)]; }

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Bytes that end an authority as free text shows it: ends_authority() or ends_url_part().
constexpr std::array<bool, 256> kShownAuthorityEnd = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("/?#\"'<>` \t\r\n\f\v")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The password of each "scheme://user:password@host" in `s`, to its "@" whatever it holds: the
// authority runs to the first "/", "?" or "#" and the user info to its last "@". In free text a
// blank or quote may end the address instead, so the password runs on past one only where the
// text reads as the rest of a user info and not as prose: the user name and its ":" stand before
// the blank, and either a path, query or fragment follows a one-word host at once (the last "@"
// before it ends the user info), or the address before the blank holds no "@" and ends in no port
// (the password then ends at the last "@" of the next word that holds one). So
// "https://idx.example:443 is down, mail bob@example.com" keeps its words.
Spans userinfo_spans(std::string_view s) {
    Spans out;
    const size_t n = s.size();
    size_t pos = 0;
    size_t word_stop = 0;  // the first "@" or end of a word at or after the last authority's end
    while ((pos = s.find("://", pos)) != npos) {
        // The scheme must be a letter followed by letters, digits, "+", "-" or ".".
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        auto in_scheme = [&](char c) {
            return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        };
        size_t b = pos;
        while (b > 0 && in_scheme(s[b - 1])) --b;
        while (b < pos && !letter(s[b])) ++b;
        const size_t start = pos + 3;
        if (b == pos) {
            pos = start;
            continue;
        }
        auto last_at = [&](size_t from, size_t to) {
            const size_t a = s.substr(from, to - from).rfind('@');
            return a == npos ? a : from + a;
        };
        size_t end = start;  // the address as free text shows it
        while (end < n && !kShownAuthorityEnd[static_cast<unsigned char>(s[end])]) ++end;
        size_t at = last_at(start, end);
        const std::string_view shown = s.substr(start, end - start);
        if (end < n && !ends_authority(s[end]) && !is_line_break(s[end]) && shown.find(':') != npos) {
            size_t wide = end;
            while (wide < n && !ends_authority(s[wide]) && !is_line_break(s[wide])) ++wide;
            const size_t far_at = last_at(end, wide);
            if (far_at != npos) {
                bool one_word = true;
                for (size_t k = far_at + 1; one_word && k < wide; ++k) one_word = !ends_url_part(s[k]);
                const std::string_view after_colon = shown.substr(shown.rfind(':') + 1);
                const bool port = std::all_of(after_colon.begin(), after_colon.end(),
                                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
                if (one_word && wide + 1 < n && ends_authority(s[wide]) && !is_blank(s[wide + 1])) {
                    at = far_at;
                } else if (at == npos && !port) {
                    const size_t first = s.find('@', end);
                    size_t word_end = first;
                    while (word_end < wide && !ends_url_part(s[word_end])) ++word_end;
                    at = last_at(first, word_end);
                }
            }
        }
        // "user:pa/ss@host": an authority that ends at a "/", "?" or "#" after a ":" and a text
        // that is no port (nor an IPv6 address) is a user info whose password holds that byte;
        // it runs to the first "@" of the word, whatever else it holds (a quote, "<", ">" or "`",
        // before that byte or after it).
        size_t stop = end;
        if (at == npos && end < n && !is_blank(s[end]))
            while (stop < n && !ends_authority(s[stop]) && !is_blank(s[stop])) ++stop;
        const std::string_view authority = s.substr(start, stop - start);
        if (at == npos && stop < n && ends_authority(s[stop]) && authority.find(':') != npos &&
            authority.find('[') == npos && authority.find('@') == npos) {
            const std::string_view after_colon = authority.substr(authority.find(':') + 1);
            const bool port = !after_colon.empty() &&
                              std::all_of(after_colon.begin(), after_colon.end(),
                                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
            // Where the last such look stopped holds for every later one that starts before it.
            if (stop >= word_stop) {
                word_stop = stop;
                while (word_stop < n && s[word_stop] != '@' && !is_blank(s[word_stop])) ++word_stop;
            }
            if (!port && word_stop < n && s[word_stop] == '@') at = word_stop;
        }
        pos = end;
        if (at != npos) {
            const size_t colon = s.substr(start, at - start).find(':');
            if (colon != npos) {
                if (s.substr(start + colon + 1, at - start - colon - 1) != "***")
                    out.emplace_back(start + colon + 1, at);
                pos = at + 1;
            }
        }
    }
    return out;
}

// The value of a link's field (standing at `at`) when its key names the link's password.
bool add_link_value(std::string_view key, std::string_view value, size_t at, Spans& out,
                    std::vector<std::string>* learned) {
    if (key != "p" && key != "%70") return false;
    if (value.empty() || value == "***") return true;
    if (learned) {
        learned->emplace_back(value);
        if (value.find_first_of("%+") != npos) learned->push_back(percent_decode_once(value, true).text);
    }
    out.emplace_back(at, at + value.size());
    return true;
}

// The passwords of one whole link (`link` from its "nzblnk:" on, standing at `at` in its text),
// added to `out` in order.
void add_link_passwords(std::string_view link, size_t at, Spans& out, std::vector<std::string>* learned) {
    if (link.size() < 7) return;
    for (size_t i = link_query(link); i <= link.size();) {
        size_t amp = link.find('&', i);
        if (amp == npos) amp = link.size();
        add_link_password(link.substr(i, amp - i), at + i, out, learned);
        if (amp == link.size()) break;
        i = amp + 1;
    }
}

// The password values of every link a name may hold: each "nzblnk:" starts one that runs to the
// end. A later one shares the fields after its first "&" with the first, so only its first field
// is read anew.
Spans name_link_passwords(std::string_view text, size_t first) {
    Spans whole, firsts;
    add_link_passwords(text.substr(first), first, whole, nullptr);
    size_t amp = 0, eq = 0;  // the next "&" and "=" looked for so far; both only grow
    for (size_t l = find_link(text, first + 7); l != npos; l = find_link(text, l + 7)) {
        const size_t q = l + link_query(text.substr(l));
        if (amp < q) amp = std::min(text.find('&', q), text.size());
        if (eq < q) eq = std::min(text.find('=', q), text.size());
        if (eq < amp)
            add_link_value(text.substr(q, eq - q), text.substr(eq + 1, amp - eq - 1), eq + 1, firsts, nullptr);
    }
    return union_of(whole, firsts);
}

// A text's fences in its two readings: `written` (found in the text as written) and those its
// decoded reading `d` holds of its own, each kind in both readings, so that a stretch that holds a
// password in either reading is fenced in both.
struct BothReadings {
    Spans written;       // offsets into the text as written
    Spans decoded;       // offsets into d.text
    Spans decoded_only;  // the decoded reading's own, as offsets into the text as written
};
BothReadings fences_of_both(const Decoded& d, const Spans& written, bool free_text) {
    const Spans own = fences(d.text, free_text);
    BothReadings r{written, written.empty() ? Spans{} : mapped_fences(d, written), {}};
    if (own.empty()) return r;
    r.decoded_only.reserve(own.size());
    for (const auto& [b, e] : own) r.decoded_only.emplace_back(d.raw_at(b), d.raw_at(e));
    r.written = union_of(r.written, r.decoded_only);
    r.decoded = union_of(r.decoded, own);
    return r;
}

// Every tag of the forms in `only`, read between `claimed` (sorted, none overlapping).
std::vector<Hit> read_between(std::string_view name, const std::vector<Form>& only, bool free_text, Spans claimed) {
    std::vector<Hit> out;
    for (const FormInfo& fi : forms()) {
        if (!only.empty() && std::find(only.begin(), only.end(), fi.form) == only.end()) continue;
        const size_t first = out.size();
        size_t gap = 0;
        for (size_t c = 0; c <= claimed.size(); ++c) {
            const size_t end = c < claimed.size() ? claimed[c].first : name.size();
            if (end > gap) scan(fi.form, name.substr(gap, end - gap), gap, name, free_text, out);
            if (c < claimed.size()) gap = claimed[c].second;
        }
        // A form's tags come left to right: merged into the sorted list, not sorted anew.
        const auto mid = static_cast<std::ptrdiff_t>(claimed.size());
        for (size_t k = first; k < out.size(); ++k) claimed.emplace_back(out[k].tag_begin, out[k].tag_end);
        std::inplace_merge(claimed.begin(), claimed.begin() + mid, claimed.end());
    }
    return out;
}

}  // namespace

const std::vector<FormInfo>& forms() {
    static const std::vector<FormInfo> table = {
        {Form::DoubleBrace, "Name {{ pw }}"}, {Form::SingleBrace, "Name {pw}"},   {Form::EndBracket, "Name [pw]"},
        {Form::ParenPw, "Name (pw=pw)"},      {Form::ParenPass, "Name (pass pw)"}, {Form::DotPw, "Name.pw-pw.x"},
        {Form::DotPass, "Name_pass=pw"},      {Form::DashPass, "Name-passPW12"},
    };
    return table;
}

std::vector<Hit> read(std::string_view name, const std::vector<Form>& only, bool free_text, const Spans& fences) {
    // Read between the fences only where a tag would reach into one: elsewhere the readings agree
    // (each form reads left to right), and most texts need the one reading.
    std::vector<Hit> hits = read_between(name, only, free_text, {});
    const bool into_fence = !fences.empty() && std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
        auto it = std::partition_point(fences.begin(), fences.end(),
                                       [&](const auto& f) { return f.second <= h.tag_begin; });
        return it != fences.end() && it->first < h.tag_end;
    });
    return into_fence ? read_between(name, only, free_text, fences) : hits;
}

Spans fences(std::string_view text, bool free_text, std::vector<std::string>* link_passwords, size_t* first_link) {
    if (first_link) *first_link = npos;
    // Both kinds need a ":": most names hold none.
    const size_t colon = text.find(':');
    if (colon == npos) return {};
    Spans out = text.find("://", colon) != npos ? userinfo_spans(text) : Spans{};
    const size_t first = find_link(text, colon >= 6 ? colon - 6 : 0);
    if (first_link) *first_link = first;
    if (first == npos) return out;
    Spans links;
    if (free_text) {
        for (size_t pos = first; pos != npos; pos = find_link(text, pos)) {
            const size_t end = pos + link_end_in_text(text.substr(pos));
            add_link_passwords(text.substr(pos, end - pos), pos, links, link_passwords);
            pos = end;
        }
    } else {
        links = name_link_passwords(text, first);
    }
    return out.empty() ? links : union_of(out, links);
}

size_t find_link(std::string_view s, size_t from) {
    // Found by its ":", which few texts hold often, instead of byte by byte.
    constexpr std::string_view WORD = "nzblnk";
    if (from >= s.size()) return npos;
    for (size_t c = s.find(':', from + WORD.size()); c != npos; c = s.find(':', c + 1))
        if (ieq_at(s, c - WORD.size(), WORD)) return c - WORD.size();
    return npos;
}

size_t link_end_in_text(std::string_view link) {
    const size_t n = link.size();
    size_t end = 0;
    while (end < n && !ends_url_part(link[end])) ++end;
    // A title or header may hold blanks, as a reference's does ("nzblnk:?t=My Show&h=x&p=pw"): a
    // field of the link after them (a "&" and the key of a title, header, password or group,
    // as written or encoded) continues it, up to a line break, a quote, "<", ">", "`" or the next
    // link. It then ends with the word that holds its last such field.
    auto field_at = [&](size_t amp) {
        const std::string_view key = link.substr(amp + 1, 4);
        if (key.size() >= 2 && key[1] == '=') return std::string_view("thpg").find(key[0]) != npos;
        return key.size() == 4 && key[3] == '=' && key[0] == '%' &&
               (key.substr(1, 2) == "74" || key.substr(1, 2) == "68" || key.substr(1, 2) == "70" ||
                key.substr(1, 2) == "67");
    };
    size_t last_field = npos;  // the end of the last word that holds such a field
    size_t k = end;
    while (k < n && is_blank(link[k]) && !is_line_break(link[k])) {
        while (k < n && is_blank(link[k]) && !is_line_break(link[k])) ++k;
        bool field = false;
        for (; k < n && !ends_url_part(link[k]); ++k) {
            if (link[k] == '&' && field_at(k)) field = true;
            else if (link[k] == ':' && k >= 6 && ieq_at(link, k - 6, "nzblnk")) return last_field == npos ? end : last_field;
        }
        if (field) last_field = k;
    }
    return last_field == npos ? end : last_field;
}

size_t link_query(std::string_view link) {
    size_t q = 7;
    if (link.substr(q, 2) == "//") q += 2;
    while (q < link.size() && link[q] == '?') ++q;
    return q;
}

bool add_link_password(std::string_view field, size_t at, Spans& out, std::vector<std::string>* learned) {
    const size_t eq = field.find('=');
    return eq != npos && add_link_value(field.substr(0, eq), field.substr(eq + 1), at + eq + 1, out, learned);
}

Spans fences_in_both(std::string_view text, bool free_text, size_t* first_link) {
    const Spans written = fences(text, free_text, nullptr, first_link);
    // Every fence needs a ":": the decoded reading is looked at only where one is written or encoded.
    bool colon = text.find(':') != npos;
    for (size_t i = text.find('%'); !colon && i != npos; i = text.find('%', i + 1))
        colon = i + 2 < text.size() && text[i + 1] == '3' && (text[i + 2] == 'A' || text[i + 2] == 'a');
    if (!colon || !has_escape(text, false)) return written;
    return fences_of_both(percent_decode_once(text), written, free_text).written;
}

Spans clip(const Spans& fences, size_t b, size_t e) {
    Spans out;
    if (fences.empty() || b >= e) return out;
    auto it = std::partition_point(fences.begin(), fences.end(), [&](const auto& f) { return f.second <= b; });
    for (; it != fences.end() && it->first < e; ++it)
        out.emplace_back(std::max(it->first, b) - b, std::min(it->second, e) - b);
    return out;
}

Spans union_of(const Spans& a, const Spans& b) {
    Spans out;
    out.reserve(a.size() + b.size());
    for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
        const auto& sp = j == b.size() || (i < a.size() && a[i] < b[j]) ? a[i++] : b[j++];
        if (!out.empty() && sp.first <= out.back().second) out.back().second = std::max(out.back().second, sp.second);
        else out.push_back(sp);
    }
    return out;
}

Spans tag_spans(std::string_view text) {
    Spans spans;
    if (has_escape(text, false)) {
        const Decoded d = percent_decode_once(text);
        for (const Hit& h : read(d.text)) spans.emplace_back(d.raw_at(h.tag_begin), d.raw_at(h.tag_end));
    }
    for (const Hit& h : read(text)) spans.emplace_back(h.tag_begin, h.tag_end);
    return spans;
}

void sort_spans(Spans& spans, size_t from) {
    if (spans.size() < from + 64) {  // a few are sorted at once
        std::sort(spans.begin() + static_cast<std::ptrdiff_t>(std::min(from, spans.size())), spans.end());
        return;
    }
    // Where the runs start, for up to kMaxRuns of them; more are sorted instead.
    constexpr size_t kMaxRuns = 32;
    std::array<size_t, kMaxRuns + 1> runs{};
    size_t n = 0;
    runs[n++] = from;
    for (size_t i = from + 1; i < spans.size(); ++i) {
        if (!(spans[i] < spans[i - 1])) continue;
        if (n == kMaxRuns) {
            std::sort(spans.begin() + static_cast<std::ptrdiff_t>(from), spans.end());
            return;
        }
        runs[n++] = i;
    }
    runs[n] = std::max(from, spans.size());
    auto at = [&](size_t i) { return spans.begin() + static_cast<std::ptrdiff_t>(i); };
    // Pair by pair: each round halves the runs.
    while (n > 1) {
        size_t kept = 0;
        for (size_t k = 0; k < n; k += 2) {
            if (k + 1 < n) std::inplace_merge(at(runs[k]), at(runs[k + 1]), at(runs[k + 2]));
            runs[kept++] = runs[k];
        }
        runs[kept] = runs[n];
        n = kept;
    }
}

Spans merged(Spans spans) {
    if (spans.size() < 64) std::sort(spans.begin(), spans.end());
    else sort_spans(spans);
    Spans out;
    for (const auto& s : spans) {
        if (!out.empty() && s.first <= out.back().second) out.back().second = std::max(out.back().second, s.second);
        else out.push_back(s);
    }
    return out;
}

size_t Decoded::raw_at(size_t i) const {
    // Each escape before `i` took three bytes for one.
    return i + 2 * static_cast<size_t>(std::lower_bound(escapes.begin(), escapes.end(), i) - escapes.begin());
}

Decoded percent_decode_once(std::string_view raw, bool plus_is_blank) {
    Decoded d;
    d.text.reserve(raw.size());
    // The bytes between a "%" (or "+") and the next are copied at once.
    NextOf pct{raw, "%"}, plus{raw, "+"};
    for (size_t i = 0; i < raw.size();) {
        const size_t j = std::min({pct.from(i), plus_is_blank ? plus.from(i) : npos, raw.size()});
        d.text.append(raw.substr(i, j - i));
        if (j == raw.size()) break;
        if (raw[j] == '+') {
            d.text += ' ';
            i = j + 1;
        } else if (j + 2 < raw.size() && hex(raw[j + 1]) >= 0 && hex(raw[j + 2]) >= 0) {
            d.escapes.push_back(d.text.size());
            d.text += static_cast<char>(hex(raw[j + 1]) * 16 + hex(raw[j + 2]));
            i = j + 3;
        } else {
            d.text += '%';
            i = j + 1;
        }
    }
    return d;
}

LinkName link_name(std::string_view value) {
    // The parser's three steps, each keeping where its bytes came from.
    std::string bytes;
    Spans from;
    bytes.reserve(value.size());
    from.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            from.emplace_back(i, i + 3);
            i += 2;
            continue;
        }
        bytes += value[i] == '+' ? ' ' : value[i];
        from.emplace_back(i, i + 1);
    }
    // Invalid UTF-8 replaced as text::utf8_replace() does: each valid sequence kept, each invalid
    // one (a lead and the continuations that fit it) one U+FFFD.
    LinkName utf8;
    utf8.text.reserve(bytes.size());
    utf8.from.reserve(bytes.size());
    auto put = [](LinkName& n, std::string_view chars, size_t raw_b, size_t raw_e) {
        n.text.append(chars);
        n.from.insert(n.from.end(), chars.size(), {raw_b, raw_e});
    };
    for (size_t i = 0; i < bytes.size();) {
        bool valid = false;
        const size_t k = text::utf8_sequence_at(bytes, i, valid);
        const size_t raw_b = from[i].first, raw_e = from[i + k - 1].second;
        put(utf8, valid ? std::string_view(bytes).substr(i, k) : std::string_view("\xEF\xBF\xBD"), raw_b, raw_e);
        i += k;
    }
    // Controls become "_", as paths::replace_controls() makes them.
    LinkName out;
    out.text.reserve(utf8.text.size());
    out.from.reserve(utf8.text.size());
    for (size_t i = 0; i < utf8.text.size();) {
        const size_t n = text::control_at(utf8.text, i);
        if (n == 0) {
            put(out, std::string_view(utf8.text).substr(i, 1), utf8.from[i].first, utf8.from[i].second);
            ++i;
            continue;
        }
        put(out, "_", utf8.from[i].first, utf8.from[i + n - 1].second);
        i += n;
    }
    return out;
}

Found first_password(std::string_view name, const Spans& outer) {
    const Spans written = outer.empty() ? fences(name, false) : union_of(fences(name, false), outer);
    std::vector<Hit> hits;
    std::string decoded;
    if (has_escape(name, false)) {
        const Decoded d = percent_decode_once(name);
        hits = read(d.text, {}, false, fences_of_both(d, written, false).decoded);
        decoded = d.text;
    } else {
        hits = read(name, {}, false, written);
        decoded = name;
    }
    if (hits.empty()) return {};
    return {true, decoded.substr(hits.front().pw_begin, hits.front().pw_end - hits.front().pw_begin)};
}

std::vector<std::string> passwords(std::string_view name, const Spans& outer) {
    std::vector<std::string> out;
    auto take = [&](std::string_view t, const Spans& f) {
        for (const Hit& h : read(t, {}, false, f)) out.emplace_back(t.substr(h.pw_begin, h.pw_end - h.pw_begin));
    };
    const Spans written = outer.empty() ? fences(name, false) : union_of(fences(name, false), outer);
    if (!has_escape(name, false)) {
        take(name, written);
        return out;
    }
    const Decoded d = percent_decode_once(name);
    const BothReadings f = fences_of_both(d, written, false);
    take(d.text, f.decoded);
    take(name, f.written);
    return out;
}

std::string strip(std::string_view name) {
    // Read as written and decoded once; the cuts are made in the name as written, so no decoded
    // byte ever reaches the result.
    Spans cuts;
    auto cut_hits = [&](std::string_view s, const Decoded* d, const Spans& f) {
        for (const Hit& h : read(s, {}, false, f)) {
            size_t b = h.tag_begin;
            while (b > 0 && is_ws(s[b - 1])) --b;  // blanks before a tag go with it
            cuts.emplace_back(d ? d->raw_at(b) : b, d ? d->raw_at(h.tag_end) : h.tag_end);
        }
    };
    const Spans written = fences(name, false);
    if (has_escape(name, false)) {
        const Decoded d = percent_decode_once(name);
        const BothReadings f = fences_of_both(d, written, false);
        cut_hits(name, nullptr, f.written);
        cut_hits(d.text, &d, f.decoded);
    } else {
        cut_hits(name, nullptr, written);
    }
    std::string out;
    size_t from = 0;
    for (const auto& [b, e] : merged(std::move(cuts))) {
        out.append(name.substr(from, b - from));
        from = e;
    }
    out.append(name.substr(from));
    return out;
}

Spans password_spans(std::string_view text, const std::vector<Form>& only, std::vector<std::string>* passwords,
                     bool plus_is_blank, bool free_text, const Spans& fences, Spans* tags, bool links_in_text) {
    if (!may_hold_tag(text)) return {};
    Spans spans;
    auto note = [&](std::string_view pw) {
        if (passwords && !pw.empty()) passwords->emplace_back(pw);
    };
    auto written_hits = [&](const Spans& f) {
        for (const Hit& h : read(text, only, free_text, f)) {
            if (tags) tags->emplace_back(h.tag_begin, h.tag_end);
            if (h.pw_end <= h.pw_begin) continue;
            spans.emplace_back(h.pw_begin, h.pw_end);
            note(text.substr(h.pw_begin, h.pw_end - h.pw_begin));
        }
    };
    if (!has_escape(text, plus_is_blank)) {
        written_hits(fences);
        return merged(std::move(spans));
    }
    const Decoded d = percent_decode_once(text, plus_is_blank);
    const BothReadings f = fences_of_both(d, fences, links_in_text);
    written_hits(f.written);
    for (const Hit& h : read(d.text, only, free_text, f.decoded)) {
        if (tags) tags->emplace_back(d.raw_at(h.tag_begin), d.raw_at(h.tag_end));
        if (h.pw_end <= h.pw_begin) continue;
        const size_t b = d.raw_at(h.pw_begin), e = d.raw_at(h.pw_end);
        spans.emplace_back(b, e);
        const std::string_view decoded = std::string_view(d.text).substr(h.pw_begin, h.pw_end - h.pw_begin);
        note(decoded);
        if (text.substr(b, e - b) != decoded) note(text.substr(b, e - b));
    }
    // The fences only the decoded reading shows hold passwords too: hidden where they stand.
    spans.insert(spans.end(), f.decoded_only.begin(), f.decoded_only.end());
    return merged(std::move(spans));
}

std::string replace_spans(std::string_view text, const Spans& spans) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (const auto& [b, e] : spans) {
        out.append(text.substr(from, b - from));
        out += "***";
        from = e;
    }
    out.append(text.substr(from));
    return out;
}

std::string cut_title(std::string_view title, size_t max_bytes) {
    if (title.size() <= max_bytes) return std::string(title);
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    // Tags of the two readings may overlap: their unions decide.
    const Spans tags = merged(tag_spans(title));
    for (const auto& [b, e] : tags)
        if (b < cut && cut < e) cut = b;
    return std::string(title.substr(0, cut));
}

}  // namespace nimbex::pwtags
