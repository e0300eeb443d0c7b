#include "src/utils/secret_mask.h"

#include "src/utils/password_tags.h"
#include "src/utils/value_matcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace nimbex::secrets {

namespace {

constexpr std::string_view STARS = "***";

// Values the masker hides wherever they stand: those remember() was given (never dropped) and the
// passwords tags showed (the newest kMaxLearned). One matcher finds them all in one pass; values
// added since it was built wait in `pending` and are searched one by one until that costs more
// than building the matcher anew.
struct Store {
    std::shared_mutex m;
    std::unordered_set<std::string> named;
    std::unordered_set<std::string> learned_set;
    std::deque<std::string> learned;  // oldest first
    std::shared_ptr<const ValueMatcher> matcher = std::make_shared<ValueMatcher>();
    std::vector<std::string> pending;
    size_t pending_bytes = 0;
    bool stale = false;  // the matcher must be built anew before its next use
};

Store& store() {
    static Store* s = new Store;  // never destroyed: loggers may run during static destruction
    return *s;
}

// Tags of feed titles arrive by the hundred: the oldest learned passwords give way, so the set
// stays small.
constexpr size_t kMaxLearned = 1024;
// At most this many values wait outside the matcher.
constexpr size_t kMaxPending = 64;

bool known(const Store& st, const std::string& v) { return st.named.count(v) || st.learned_set.count(v); }

void add_pending(Store& st, const std::string& v) {
    if (st.stale) return;
    if (st.pending.size() >= kMaxPending) {
        st.stale = true;
        st.pending.clear();
        st.pending_bytes = 0;
        return;
    }
    st.pending.push_back(v);
    st.pending_bytes += v.size();
}

// Remembers a password a tag showed (the lock held exclusively). A value that gives way stays in
// the matcher until it is built anew: hiding it a while longer costs nothing.
void learn(Store& st, std::string_view secret) {
    if (secret.size() < 4) return;
    std::string v(secret);
    if (known(st, v)) return;
    if (st.learned.size() >= kMaxLearned) {
        st.learned_set.erase(st.learned.front());
        st.learned.pop_front();
    }
    st.learned.push_back(v);
    st.learned_set.insert(v);
    add_pending(st, v);
}

// Builds the matcher from every value (the lock held exclusively).
void rebuild(Store& st) {
    std::vector<std::string_view> values(st.named.begin(), st.named.end());
    values.insert(values.end(), st.learned.begin(), st.learned.end());
    st.matcher = std::make_shared<const ValueMatcher>(values);
    st.pending.clear();
    st.pending_bytes = 0;
    st.stale = false;
}

// Whether searching the pending values one by one in `text_size` bytes costs more than building.
bool worth_rebuilding(const Store& st, size_t text_size) {
    if (st.stale) return true;
    if (st.pending.empty()) return false;
    return st.pending.size() * text_size > st.matcher->size() + st.pending_bytes;
}

// Where remembered values stand in `s`, sorted and merged.
std::vector<std::pair<size_t, size_t>> remembered_spans(std::string_view s) {
    auto& st = store();
    auto find_all = [&] {
        std::vector<std::pair<size_t, size_t>> spans = st.matcher->find(s);
        if (st.pending.empty()) return spans;
        for (const std::string& v : st.pending) ValueMatcher::find_one(s, v, spans);
        return pwtags::merged(std::move(spans));
    };
    {
        std::shared_lock lk(st.m);
        if (!worth_rebuilding(st, s.size())) return find_all();
    }
    std::unique_lock lk(st.m);
    if (worth_rebuilding(st, s.size())) rebuild(st);
    return find_all();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `needle` (lower case) in `hay` from `from` on, in any letter case.
size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    const char first = needle.front();
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (lower(hay[i]) == first && iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// The first "nzblnk:" at or after `from`, in any letter case: found by its ":", which few texts
// hold often, instead of byte by byte.
size_t find_link(std::string_view s, size_t from) {
    constexpr std::string_view WORD = "nzblnk";
    if (from >= s.size()) return std::string_view::npos;
    for (size_t c = s.find(':', from + WORD.size()); c != std::string_view::npos; c = s.find(':', c + 1))
        if (iequals(s.substr(c - WORD.size(), WORD.size()), WORD)) return c - WORD.size();
    return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Characters that end a URL part inside free text.
bool ends_url_part(char c) {
    return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Builds a text anew in one pass, the stretches given in order replaced by "***": many secrets in a
// long text cost no more than a few.
class Rewrite {
public:
    explicit Rewrite(const std::string& s) : _s(s) {}
    void hide(size_t b, size_t e) {
        _out.append(_s, _from, b - _from);
        _out += STARS;
        _from = e;
        _changed = true;
    }
    void finish(std::string& target) {
        if (!_changed) return;
        _out.append(_s, _from, std::string::npos);
        target = std::move(_out);
    }

private:
    const std::string& _s;
    std::string _out;
    size_t _from = 0;
    bool _changed = false;
};

using Spans = std::vector<std::pair<size_t, size_t>>;

// The union of two lists of spans, each sorted by where they start, sorted and none overlapping,
// in one pass.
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

// The fences (sorted, none overlapping) that meet [b, e), cut to it and counted from `b`.
Spans clip(const Spans& fences, size_t b, size_t e) {
    Spans out;
    if (fences.empty() || b >= e) return out;
    auto it = std::partition_point(fences.begin(), fences.end(), [&](const auto& f) { return f.second <= b; });
    for (; it != fences.end() && it->first < e; ++it)
        out.emplace_back(std::max(it->first, b) - b, std::min(it->second, e) - b);
    return out;
}

// clip() for stretches that come left to right (the fields of a link, the parts of a path): each
// fence is passed once.
class FenceCursor {
public:
    explicit FenceCursor(const Spans& fences) : _f(fences) {}
    Spans clip(size_t b, size_t e) {
        Spans out;
        while (_i < _f.size() && _f[_i].second <= b) ++_i;
        for (size_t k = _i; k < _f.size() && _f[k].first < e; ++k)
            out.emplace_back(std::max(_f[k].first, b) - b, std::min(_f[k].second, e) - b);
        return out;
    }

private:
    const Spans& _f;
    size_t _i = 0;
};

// The password spans of one name, read whole and without its last extension (a "[pw]" ends the
// name before ".nzb"), added to `spans` shifted by `at`; its whole tags to `tags` when given.
// No tag reaches into `fences` (counted from the name's start).
void add_name_spans(std::string_view name, size_t at, bool plus_is_blank, const Spans& fences, Spans& spans,
                    std::vector<std::string>* learned, Spans* tags = nullptr) {
    auto take = [&](std::string_view part, const Spans& part_fences) {
        Spans found;
        for (const auto& [b, e] : pwtags::password_spans(part, {}, learned, plus_is_blank, false, part_fences,
                                                         tags ? &found : nullptr))
            spans.emplace_back(at + b, at + e);
        for (const auto& [b, e] : found) tags->emplace_back(at + b, at + e);
    };
    take(name, fences);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
        take(name.substr(0, dot), clip(fences, 0, dot));
}

bool is_password_key(std::string_view key) { return key == "p" || iequals(key, "%70"); }

// Where the query of a link starts: after "nzblnk:", an optional "//" and any "?".
size_t nzblnk_query(std::string_view link) {
    size_t q = 7;
    if (link.substr(q, 2) == "//") q += 2;
    while (q < link.size() && link[q] == '?') ++q;
    return q;
}

// One link that stands at `at` in its text, from its query on: the value of every field whose key
// is "p" (also written "%70"), up to the next "&" or the end, and (with `with_tags`) the passwords
// of tags in every other field, none reaching across a field or into `fences` (offsets into the
// text). They are added to `out` sorted (by where they start). Each password found is added to
// `learned` when given.
void add_link_spans(std::string_view link, size_t at, const Spans& fences, bool with_tags, Spans& out,
                    std::vector<std::string>* learned) {
    if (link.size() < 7) return;
    size_t i = nzblnk_query(link);
    FenceCursor cursor(fences);
    while (i <= link.size()) {
        size_t amp = link.find('&', i);
        if (amp == std::string_view::npos) amp = link.size();
        const std::string_view field = link.substr(i, amp - i);
        const size_t eq = field.find('=');
        if (eq != std::string_view::npos && is_password_key(field.substr(0, eq))) {
            const std::string_view value = field.substr(eq + 1);
            if (!value.empty() && value != STARS) {
                if (learned) {
                    learned->emplace_back(value);
                    if (value.find_first_of("%+") != std::string_view::npos)
                        learned->push_back(pwtags::percent_decode_once(value, true).text);
                }
                out.emplace_back(at + i + eq + 1, at + amp);
            }
        } else if (with_tags) {
            // A title or header may carry a tag, and so may a field that is no "key=value" (a name
            // that only holds the word "nzblnk:"); tags never reach across fields.
            const auto mark = static_cast<std::ptrdiff_t>(out.size());
            add_name_spans(field, at + i, true, cursor.clip(at + i, at + amp), out, learned);
            std::sort(out.begin() + mark, out.end());  // a few; the fields come in order
        }
        if (amp == link.size()) break;
        i = amp + 1;
    }
}

// One whole link with its passwords and the passwords of tags in its fields replaced by "***".
std::string mask_link(std::string_view link, std::vector<std::string>& learned) {
    Spans spans;
    add_link_spans(link, 0, {}, true, spans, &learned);
    // The spans come sorted by where they start; the union joins those that overlap.
    return spans.empty() ? std::string(link) : pwtags::replace_spans(link, union_of(spans, {}));
}

// "nzblnk:" links inside free text run to the next blank or quote.
template <typename Fn>
void for_each_link_in_text(std::string_view s, size_t pos, Fn&& fn) {
    for (; (pos = find_link(s, pos)) != std::string_view::npos;) {
        size_t end = pos;
        while (end < s.size() && !ends_url_part(s[end])) ++end;
        fn(pos, end);
        pos = end;
    }
}

void mask_nzblnk_in_text(std::string& s, std::vector<std::string>& learned) {
    std::string out;
    size_t from = 0;
    for_each_link_in_text(s, 0, [&](size_t pos, size_t end) {
        out.append(s, from, pos - from);
        out += mask_link(std::string_view(s).substr(pos, end - pos), learned);
        from = end;
    });
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// The passwords of tags in one name, path or address: read in the whole text and in every part
// between slashes, each also without its last extension (a "[pw]" ends the name before ".nzb"),
// and a "[pw]" wherever a name ends in it (a reference may be a list of names, or a line). No tag
// reaches into `fences`; the whole tags go to `tags` when given.
Spans name_spans(std::string_view text, const Spans& fences, std::vector<std::string>* learned, Spans* tags) {
    Spans spans = pwtags::password_spans(text, {pwtags::Form::EndBracket}, learned, false, true, fences, tags);
    add_name_spans(text, 0, false, fences, spans, learned, tags);
    FenceCursor cursor(fences);
    auto read_part = [&](size_t b, size_t e) {
        add_name_spans(text.substr(b, e - b), b, false, cursor.clip(b, e), spans, learned, tags);
    };
    if (text.find('/') != std::string_view::npos) {
        size_t b = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != '/') continue;
            if (i > b) read_part(b, i);
            b = i + 1;
        }
    }
    return spans;
}

void learn_all(const std::vector<std::string>& learned) {
    if (learned.empty()) return;
    auto& st = store();
    std::unique_lock lk(st.m);
    for (const auto& pw : learned) {
        // Blanks around a password are no part of it.
        size_t b = 0, e = pw.size();
        while (b < e && is_blank(pw[b])) ++b;
        while (e > b && is_blank(pw[e - 1])) --e;
        learn(st, std::string_view(pw).substr(b, e - b));
    }
}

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
    while ((pos = s.find("://", pos)) != std::string_view::npos) {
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
            return a == std::string_view::npos ? a : from + a;
        };
        size_t end = start;  // the address as free text shows it
        while (end < n && !kShownAuthorityEnd[static_cast<unsigned char>(s[end])]) ++end;
        size_t at = last_at(start, end);
        const std::string_view shown = s.substr(start, end - start);
        if (end < n && !ends_authority(s[end]) && !is_line_break(s[end]) && shown.find(':') != std::string_view::npos) {
            size_t wide = end;
            while (wide < n && !ends_authority(s[wide]) && !is_line_break(s[wide])) ++wide;
            const size_t far_at = last_at(end, wide);
            if (far_at != std::string_view::npos) {
                bool one_word = true;
                for (size_t k = far_at + 1; one_word && k < wide; ++k) one_word = !ends_url_part(s[k]);
                const std::string_view after_colon = shown.substr(shown.rfind(':') + 1);
                const bool port = std::all_of(after_colon.begin(), after_colon.end(),
                                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
                if (one_word && wide + 1 < n && ends_authority(s[wide]) && !is_blank(s[wide + 1])) {
                    at = far_at;
                } else if (at == std::string_view::npos && !port) {
                    const size_t first = s.find('@', end);
                    size_t word_end = first;
                    while (word_end < wide && !ends_url_part(s[word_end])) ++word_end;
                    at = last_at(first, word_end);
                }
            }
        }
        pos = end;
        if (at != std::string_view::npos) {
            const size_t colon = s.substr(start, at - start).find(':');
            if (colon != std::string_view::npos) {
                if (s.substr(start + colon + 1, at - start - colon - 1) != STARS)
                    out.emplace_back(start + colon + 1, at);
                pos = at + 1;
            }
        }
    }
    return out;
}

// ?apikey=... / &token=... -> =***
void mask_query(std::string& s) {
    // "r" is the key parameter of RSS feed addresses.
    static constexpr std::array<std::string_view, 11> NAMES = {"apikey", "api_key", "key",  "token", "t",   "r",
                                                               "password", "pass",  "pw",   "secret", "auth"};
    Rewrite r(s);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '?' && s[i] != '&' && s[i] != ';') continue;
        size_t n = i + 1;
        while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
        if (n >= s.size() || s[n] != '=') continue;
        const std::string_view name(s.data() + i + 1, n - i - 1);
        if (std::none_of(NAMES.begin(), NAMES.end(), [&](std::string_view k) { return iequals(k, name); })) continue;
        size_t v = n + 1, e = v;
        while (e < s.size() && s[e] != '&' && s[e] != '#' && s[e] != ';' && !ends_url_part(s[e])) ++e;
        if (e > v && std::string_view(s.data() + v, e - v) != STARS) r.hide(v, e);
        i = e - 1;  // the next field may start right at the value's end
    }
    r.finish(s);
}

// /bot<digits>:<token> -> /bot***
void mask_telegram(std::string& s) {
    Rewrite r(s);
    size_t pos = 0;
    while ((pos = s.find("/bot", pos)) != std::string::npos) {
        size_t p = pos + 4, d = p;
        while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
        pos = p;
        if (d > p && d < s.size() && s[d] == ':') {
            size_t e = d + 1;
            while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_' || s[e] == '-')) ++e;
            if (e > d + 1) {
                r.hide(p, e);
                pos = e;
            }
        }
    }
    r.finish(s);
}

// /api/webhooks/<id>/<token> -> /api/webhooks/<id>/***
void mask_discord(std::string& s) {
    static constexpr std::string_view MARK = "/api/webhooks/";
    Rewrite r(s);
    size_t pos = 0;
    while ((pos = s.find(MARK, pos)) != std::string::npos) {
        size_t p = pos + MARK.size(), d = p;
        while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
        pos = p;
        if (d > p && d < s.size() && s[d] == '/') {
            size_t v = d + 1, e = v;
            while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#' && !ends_url_part(s[e])) ++e;
            if (e > v && std::string_view(s.data() + v, e - v) != STARS) {
                r.hide(v, e);
                pos = e;
            }
        }
    }
    r.finish(s);
}

// "<marker> value" up to the end of the line -> "<marker> ***"
void mask_after(std::string& s, std::string_view marker) {
    Rewrite r(s);
    size_t pos = 0;
    while ((pos = ifind(s, marker, pos)) != std::string::npos) {
        size_t v = pos + marker.size();
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
        size_t e = v;
        while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
        pos = v;
        if (e > v && std::string_view(s.data() + v, e - v) != STARS) {
            r.hide(v, e);
            pos = e;
        }
    }
    r.finish(s);
}

// The end of the span of `spans` (sorted, none overlapping) that holds `p` past its start, or npos.
size_t end_of_span_holding(const Spans& spans, size_t p) {
    if (p == std::string_view::npos) return p;
    auto it = std::partition_point(spans.begin(), spans.end(), [&](const auto& sp) { return sp.first < p; });
    if (it == spans.begin() || std::prev(it)->second <= p) return std::string_view::npos;
    return std::prev(it)->second;
}

// The password values of every link a reference may hold: each "nzblnk:" starts one that runs to
// the end. A later one shares the fields after its first "&" with the first, so only its first
// field is read anew.
Spans reference_link_passwords(std::string_view text, size_t first) {
    Spans whole, firsts;
    add_link_spans(text.substr(first), first, {}, false, whole, nullptr);
    size_t amp = 0, eq = 0;  // the next "&" and "=" looked for so far; both only grow
    for (size_t l = find_link(text, first + 7); l != std::string_view::npos; l = find_link(text, l + 7)) {
        const size_t q = l + nzblnk_query(text.substr(l));
        if (amp < q) amp = std::min(text.find('&', q), text.size());
        if (eq < q) eq = std::min(text.find('=', q), text.size());
        if (eq >= amp || !is_password_key(text.substr(q, eq - q))) continue;
        if (eq + 1 < amp && text.substr(eq + 1, amp - eq - 1) != STARS) firsts.emplace_back(eq + 1, amp);
    }
    return union_of(whole, firsts);
}

// Where the reference's link starts: at its first "nzblnk:" that no tag holds. Tags are read
// between the fences (the passwords of user info and of links): in "(pw x nzblnk:?t=a)" the word
// is part of the password, in "{x nzblnk:?p=a}b" the link's password runs on past the "}".
size_t reference_link(std::string_view text, size_t first, const Spans& fences) {
    // A tag that holds the first one ends before the next fence: the text up to it is read first,
    // and the whole text only when a tag does hold it.
    auto next = std::partition_point(fences.begin(), fences.end(), [&](const auto& f) { return f.first <= first; });
    const size_t stop = next == fences.end() ? text.size() : next->first;
    Spans tags;
    name_spans(text.substr(0, stop), clip(fences, 0, stop), nullptr, &tags);
    tags = pwtags::merged(std::move(tags));
    size_t e = end_of_span_holding(tags, first);
    if (e == std::string_view::npos) return first;
    if (stop < text.size()) {
        tags.clear();
        name_spans(text, fences, nullptr, &tags);
        tags = pwtags::merged(std::move(tags));
    }
    size_t link = first;
    while ((e = end_of_span_holding(tags, link)) != std::string_view::npos) link = find_link(text, e);
    return link;
}

}  // namespace

void remember(std::string_view secret) {
    if (secret.size() < 4) return;
    auto& st = store();
    std::string v(secret);
    std::unique_lock lk(st.m);
    const bool had = known(st, v);
    st.named.insert(v);
    if (!had) add_pending(st, v);
}

void forget_all() {
    auto& st = store();
    std::unique_lock lk(st.m);
    st.named.clear();
    st.learned.clear();
    st.learned_set.clear();
    rebuild(st);
}

std::string mask(std::string_view text) {
    std::string s(text);
    std::vector<std::string> learned;
    // The passwords of user info and of links first: a tag never runs across them, so a "{" or a
    // "-pass" inside one cuts nothing short. Then tags of every form, and known passwords, read in
    // the same text: a password a tag shows is hidden wherever else it stands, and a known one
    // whole, also where a tag holds part of it. A link in a line runs only to its first blank, a
    // password known from its whole link is hidden whole.
    Spans fences = s.find("://") != std::string::npos ? userinfo_spans(s) : Spans{};
    std::vector<std::string> link_passwords;
    const size_t first_link = find_link(s, 0);
    if (first_link != std::string::npos) {
        Spans links;
        for_each_link_in_text(s, first_link, [&](size_t pos, size_t end) {
            add_link_spans(std::string_view(s).substr(pos, end - pos), pos, {}, false, links, &link_passwords);
        });
        fences = union_of(fences, links);
    }
    Spans spans = pwtags::password_spans(s, {}, &learned, false, true, fences);
    learn_all(learned);
    spans = union_of(union_of(spans, remembered_spans(s)), fences);
    if (!spans.empty()) s = pwtags::replace_spans(s, spans);
    // The tags in the links' fields, and what is left of a password a known value cut short.
    if (first_link != std::string::npos) {
        mask_nzblnk_in_text(s, link_passwords);
        learn_all(link_passwords);
    }
    if (s.find('=') != std::string::npos) mask_query(s);
    if (s.find("/bot") != std::string::npos) mask_telegram(s);
    if (s.find("/api/webhooks/") != std::string::npos) mask_discord(s);
    mask_after(s, "authorization:");
    mask_after(s, "authinfo pass");
    return s;
}

std::string mask_url(std::string_view url) { return mask(url); }

std::string mask_nzb_reference(std::string_view text) {
    std::vector<std::string> learned;
    // User info and link passwords first, as in mask(); the names before the link are read
    // between them. A link runs to the end of the reference, blanks and quotes included.
    Spans fences = text.find("://") != std::string_view::npos ? userinfo_spans(text) : Spans{};
    Spans spans;
    const size_t first = find_link(text, 0);
    if (first == std::string_view::npos) {
        spans = union_of(fences, pwtags::merged(name_spans(text, fences, &learned, nullptr)));
    } else {
        fences = union_of(fences, reference_link_passwords(text, first));
        const size_t link = reference_link(text, first, fences);
        const size_t names_end = link == std::string_view::npos ? text.size() : link;
        spans = union_of(fences, pwtags::merged(name_spans(text.substr(0, names_end), clip(fences, 0, names_end),
                                                            &learned, nullptr)));
        if (link != std::string_view::npos) {
            Spans in_link;
            add_link_spans(text.substr(link), link, fences, true, in_link, &learned);
            spans = union_of(spans, in_link);
        }
    }
    learn_all(learned);
    if (spans.empty()) return std::string(text);
    return pwtags::replace_spans(text, spans);
}

std::string mask_nzblnk(std::string_view link) {
    std::vector<std::string> learned;
    const Spans fences = link.find("://") != std::string_view::npos ? userinfo_spans(link) : Spans{};
    Spans spans;
    add_link_spans(link, 0, fences, true, spans, &learned);
    spans = union_of(fences, spans);
    learn_all(learned);
    if (spans.empty()) return std::string(link);
    return pwtags::replace_spans(link, spans);
}

}  // namespace nimbex::secrets
