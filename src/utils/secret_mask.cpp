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

// The password spans of one name, read whole and without its last extension (a "[pw]" ends the
// name before ".nzb"), added to `spans` shifted by `at`.
void add_name_spans(std::string_view name, size_t at, bool plus_is_blank, std::vector<std::pair<size_t, size_t>>& spans,
                    std::vector<std::string>& learned) {
    auto take = [&](std::string_view part) {
        for (const auto& [b, e] : pwtags::password_spans(part, {}, &learned, plus_is_blank))
            spans.emplace_back(at + b, at + e);
    };
    take(name);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) take(name.substr(0, dot));
}

bool is_password_key(std::string_view key) { return key == "p" || iequals(key, "%70"); }

// One link, from its query on: every field whose key is "p" (also written "%70") gets "***" as its
// value, up to the next "&" or the end; in every other field the passwords of tags become "***".
// Each password found is added to `learned`.
std::string mask_link_fields(std::string_view link, size_t from, std::vector<std::string>& learned) {
    std::string out(link.substr(0, from));
    size_t i = from;
    while (i <= link.size()) {
        size_t amp = link.find('&', i);
        if (amp == std::string_view::npos) amp = link.size();
        const std::string_view field = link.substr(i, amp - i);
        const size_t eq = field.find('=');
        if (eq != std::string_view::npos && is_password_key(field.substr(0, eq))) {
            const std::string_view value = field.substr(eq + 1);
            out += field.substr(0, eq + 1);
            if (!value.empty() && value != STARS) {
                learned.emplace_back(value);
                learned.push_back(pwtags::percent_decode_once(value, true).text);
                out += STARS;
            } else {
                out += value;
            }
        } else {
            // A title or header may carry a tag, and so may a field that is no "key=value" (a name
            // that only holds the word "nzblnk:"); tags never reach across fields.
            std::vector<std::pair<size_t, size_t>> spans;
            add_name_spans(field, 0, true, spans, learned);
            out += pwtags::replace_spans(field, pwtags::merged(std::move(spans)));
        }
        if (amp == link.size()) break;
        out += '&';
        i = amp + 1;
    }
    return out;
}

// Where the query of a link starts: after "nzblnk:", an optional "//" and any "?".
size_t nzblnk_query(std::string_view link) {
    size_t q = 7;
    if (link.substr(q, 2) == "//") q += 2;
    while (q < link.size() && link[q] == '?') ++q;
    return q;
}

std::string mask_link(std::string_view link, std::vector<std::string>& learned) {
    if (link.size() < 7) return std::string(link);
    return mask_link_fields(link, nzblnk_query(link), learned);
}

// "nzblnk:" links inside free text run to the next blank or quote.
void mask_nzblnk_in_text(std::string& s, std::vector<std::string>& learned) {
    std::string out;
    size_t from = 0, pos = 0;
    while ((pos = ifind(s, "nzblnk:", pos)) != std::string::npos) {
        size_t end = pos;
        while (end < s.size() && !ends_url_part(s[end])) ++end;
        out.append(s, from, pos - from);
        out += mask_link(std::string_view(s).substr(pos, end - pos), learned);
        from = pos = end;
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// The passwords of tags in one name, path or address: read in the whole text and in every part
// between slashes, each also without its last extension (a "[pw]" ends the name before ".nzb"),
// and a "[pw]" wherever a name ends in it (a reference may be a list of names, or a line).
std::string mask_names(std::string_view text, std::vector<std::string>& learned) {
    std::vector<std::pair<size_t, size_t>> spans =
        pwtags::password_spans(text, {pwtags::Form::EndBracket}, &learned, false, true);
    auto read_part = [&](size_t b, size_t e) { add_name_spans(text.substr(b, e - b), b, false, spans, learned); };
    read_part(0, text.size());
    if (text.find('/') != std::string_view::npos) {
        size_t b = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != '/') continue;
            if (i > b) read_part(b, i);
            b = i + 1;
        }
    }
    return pwtags::replace_spans(text, pwtags::merged(std::move(spans)));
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

// scheme://user:pass@host -> scheme://user:***@host
void mask_userinfo(std::string& s) {
    Rewrite r(s);
    size_t pos = 0;
    while ((pos = s.find("://", pos)) != std::string::npos) {
        // The scheme must be a letter followed by letters, digits, "+", "-" or ".".
        size_t b = pos;
        while (b > 0 && (std::isalnum(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '+' || s[b - 1] == '-' ||
                         s[b - 1] == '.'))
            --b;
        while (b < pos && !std::isalpha(static_cast<unsigned char>(s[b]))) ++b;
        const size_t start = pos + 3;
        if (b == pos) {
            pos = start;
            continue;
        }
        size_t end = start;
        while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !ends_url_part(s[end])) ++end;
        const std::string_view authority(s.data() + start, end - start);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const size_t colon = authority.substr(0, at).find(':');
            if (colon != std::string_view::npos && authority.substr(colon + 1, at - colon - 1) != STARS) {
                r.hide(start + colon + 1, start + at);
                end = start + at + 1;
            }
        }
        pos = end;
    }
    r.finish(s);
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

// Where the reference's link starts: at its first "nzblnk:" that no tag read in the whole text
// holds (in "(pw x nzblnk:?t=a)" the word is part of the password, not a link).
size_t reference_link(std::string_view text) {
    size_t link = ifind(text, "nzblnk:", 0);
    if (link == std::string_view::npos) return link;
    const auto tags = pwtags::merged(pwtags::tag_spans(text));
    for (size_t t = 0; t < tags.size() && link != std::string_view::npos; ++t) {
        if (tags[t].second <= link) continue;
        if (tags[t].first >= link) break;
        link = ifind(text, "nzblnk:", tags[t].second);
    }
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
    // Tags of every form, and known passwords, read in the same text: a password a tag shows is
    // hidden wherever else it stands, and a known one whole, also where a tag holds part of it.
    // Both before links: a link in a line runs only to its first blank, a password known from
    // its whole link is hidden whole.
    std::vector<std::pair<size_t, size_t>> spans = pwtags::password_spans(s, {}, &learned, false, true);
    learn_all(learned);
    const auto known_spans = remembered_spans(s);
    spans.insert(spans.end(), known_spans.begin(), known_spans.end());
    if (!spans.empty()) s = pwtags::replace_spans(s, pwtags::merged(std::move(spans)));
    if (ifind(s, "nzblnk:", 0) != std::string_view::npos) {
        learned.clear();
        mask_nzblnk_in_text(s, learned);
        learn_all(learned);
    }
    if (s.find("://") != std::string::npos) mask_userinfo(s);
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
    // A link runs to the end of the reference, blanks and quotes included.
    const size_t link = reference_link(text);
    std::string out = mask_names(text.substr(0, link), learned);
    if (link != std::string_view::npos) out += mask_link(text.substr(link), learned);
    learn_all(learned);
    return out;
}

std::string mask_nzblnk(std::string_view link) {
    std::vector<std::string> learned;
    std::string out = mask_link(link, learned);
    learn_all(learned);
    return out;
}

}  // namespace nimbex::secrets
