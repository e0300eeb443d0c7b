#include "src/utils/password_tags.h"

#include <algorithm>
#include <cctype>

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
        size_t j = base + close + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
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

// The first byte of `leads` at or after `i` that `word` follows, in any letter case.
size_t next_lead(std::string_view t, size_t i, std::string_view leads, std::string_view word) {
    const char a = leads.front(), b = leads.back();  // one or two lead bytes
    for (; i < t.size(); ++i)
        if ((t[i] == a || t[i] == b) && ieq_at(t, i + 1, word)) return i;
    return npos;
}

// The end of the run of separators that starts at `i`.
size_t separators_end(std::string_view t, size_t i) {
    while (i < t.size() && is_sep(t[i])) ++i;
    return i;
}

// "(word<separators>(.+?))", case-blind: the separators give back from their end as a regular
// expression's greedy run would.
void scan_paren(std::string_view t, size_t base, Form f, std::string_view word, std::vector<Hit>& out) {
    NextOf next_close{t, ")"}, next_nl{t, "\n"};
    size_t i = 0;
    while ((i = next_lead(t, i, "(", word)) != npos) {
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
    size_t i = 0;
    while ((i = next_lead(t, i, "._", word)) != npos) {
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

// Whether decoding once changes `raw`: most texts hold no escape, and need no second reading.
bool has_escape(std::string_view raw, bool plus_is_blank) {
    if (plus_is_blank && raw.find('+') != npos) return true;
    for (size_t i = raw.find('%'); i != npos; i = raw.find('%', i + 1))
        if (i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) return true;
    return false;
}

// `fences` (offsets into the text `d` was decoded from) as offsets into `d.text`; an escape a
// fence starts or ends in counts as fenced.
Spans decoded_fences(const Decoded& d, const Spans& fences) {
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
    std::vector<Hit> out;
    Spans claimed = fences;  // the fences and the tags of earlier forms, sorted, none overlapping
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

Spans tag_spans(std::string_view text) {
    Spans spans;
    if (has_escape(text, false)) {
        const Decoded d = percent_decode_once(text);
        for (const Hit& h : read(d.text)) spans.emplace_back(d.raw_at(h.tag_begin), d.raw_at(h.tag_end));
    }
    for (const Hit& h : read(text)) spans.emplace_back(h.tag_begin, h.tag_end);
    return spans;
}

Spans merged(Spans spans) {
    std::sort(spans.begin(), spans.end());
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
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            d.escapes.push_back(d.text.size());
            d.text += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
            continue;
        }
        d.text += plus_is_blank && raw[i] == '+' ? ' ' : raw[i];
    }
    return d;
}

Found first_password(std::string_view name) {
    const std::string decoded = has_escape(name, false) ? percent_decode_once(name).text : std::string(name);
    const std::vector<Hit> hits = read(decoded);
    if (hits.empty()) return {};
    return {true, decoded.substr(hits.front().pw_begin, hits.front().pw_end - hits.front().pw_begin)};
}

std::string strip(std::string_view name) {
    // Read as written and decoded once; the cuts are made in the name as written, so no decoded
    // byte ever reaches the result.
    Spans cuts;
    auto cut_hits = [&](std::string_view s, const Decoded* d) {
        for (const Hit& h : read(s)) {
            size_t b = h.tag_begin;
            while (b > 0 && is_ws(s[b - 1])) --b;  // blanks before a tag go with it
            cuts.emplace_back(d ? d->raw_at(b) : b, d ? d->raw_at(h.tag_end) : h.tag_end);
        }
    };
    cut_hits(name, nullptr);
    if (has_escape(name, false)) {
        const Decoded d = percent_decode_once(name);
        cut_hits(d.text, &d);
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
                     bool plus_is_blank, bool free_text, const Spans& fences, Spans* tags) {
    Spans spans;
    auto note = [&](std::string_view pw) {
        if (passwords && !pw.empty()) passwords->emplace_back(pw);
    };
    // Read between the fences only where a tag would reach into one: elsewhere the readings agree
    // (each form reads left to right), and most texts need the one reading.
    auto hits_of = [&](std::string_view t, const Spans& f) {
        std::vector<Hit> hits = read(t, only, free_text);
        const bool into_fence = !f.empty() && std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
            auto it = std::partition_point(f.begin(), f.end(), [&](const auto& x) { return x.second <= h.tag_begin; });
            return it != f.end() && it->first < h.tag_end;
        });
        if (into_fence) hits = read(t, only, free_text, f);
        return hits;
    };
    for (const Hit& h : hits_of(text, fences)) {
        if (tags) tags->emplace_back(h.tag_begin, h.tag_end);
        if (h.pw_end <= h.pw_begin) continue;
        spans.emplace_back(h.pw_begin, h.pw_end);
        note(text.substr(h.pw_begin, h.pw_end - h.pw_begin));
    }
    if (has_escape(text, plus_is_blank)) {
        const Decoded d = percent_decode_once(text, plus_is_blank);
        for (const Hit& h : hits_of(d.text, fences.empty() ? fences : decoded_fences(d, fences))) {
            if (tags) tags->emplace_back(d.raw_at(h.tag_begin), d.raw_at(h.tag_end));
            if (h.pw_end <= h.pw_begin) continue;
            const size_t b = d.raw_at(h.pw_begin), e = d.raw_at(h.pw_end);
            spans.emplace_back(b, e);
            const std::string_view decoded = std::string_view(d.text).substr(h.pw_begin, h.pw_end - h.pw_begin);
            note(decoded);
            if (text.substr(b, e - b) != decoded) note(text.substr(b, e - b));
        }
    }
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
