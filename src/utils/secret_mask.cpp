#include "src/utils/secret_mask.h"

#include "src/utils/password_tags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace nimbex::secrets {

namespace {

constexpr std::string_view STARS = "***";

struct Store {
    std::shared_mutex m;
    std::vector<std::string> values;  // longest first, so a secret that contains another is hidden whole
    std::deque<std::string> learned;  // passwords taken from tags, oldest first (a bounded part of values)
    std::unordered_set<std::string> named;  // values remember() was given: never dropped
};

Store& store() {
    static Store* s = new Store;  // never destroyed: loggers may run during static destruction
    return *s;
}

// Tags of feed titles arrive by the hundred: the oldest learned passwords give way, so masking a
// line stays cheap.
constexpr size_t kMaxLearned = 1024;

void add_value(Store& st, std::string_view secret) {
    st.values.emplace_back(secret);
    std::stable_sort(st.values.begin(), st.values.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Remembers a password a tag showed.
void learn(std::string_view secret) {
    if (secret.size() < 4) return;
    auto& st = store();
    std::unique_lock lk(st.m);
    if (std::find(st.values.begin(), st.values.end(), secret) != st.values.end()) return;
    if (st.learned.size() >= kMaxLearned) {
        const std::string oldest = std::move(st.learned.front());
        st.learned.pop_front();
        if (!st.named.count(oldest)) std::erase(st.values, oldest);
    }
    st.learned.emplace_back(secret);
    add_value(st, secret);
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Characters that end a URL part inside free text.
bool ends_url_part(char c) {
    return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Letters and digits, and every byte of a multi-byte UTF-8 character.
bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

void replace_remembered(std::string& s) {
    auto& st = store();
    std::shared_lock lk(st.m);
    for (const auto& v : st.values) {
        size_t pos = s.find(v);
        if (pos == std::string::npos) continue;
        // Built anew rather than replaced in place: many hits in a long line stay cheap.
        std::string out;
        out.reserve(s.size());
        size_t from = 0;
        for (; pos != std::string::npos; pos = s.find(v, pos)) {
            // A value, not a piece of a longer word: "word" stays in "password error".
            const size_t end = pos + v.size();
            const bool glued = (pos > 0 && word_byte(s[pos - 1]) && word_byte(v.front())) ||
                               (end < s.size() && word_byte(s[end]) && word_byte(v.back()));
            if (glued) {
                ++pos;
                continue;
            }
            out.append(s, from, pos - from);
            out += STARS;
            from = pos = end;
        }
        out.append(s, from, std::string::npos);
        s = std::move(out);
    }
}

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
// value, up to the next "&" or the end; in every other value the passwords of tags become "***".
// Each password found is added to `learned`.
std::string mask_link_fields(std::string_view link, size_t from, std::vector<std::string>& learned) {
    std::string out(link.substr(0, from));
    size_t i = from;
    while (i <= link.size()) {
        size_t amp = link.find('&', i);
        if (amp == std::string_view::npos) amp = link.size();
        const std::string_view field = link.substr(i, amp - i);
        const size_t eq = field.find('=');
        if (eq == std::string_view::npos) {
            out += field;
        } else if (is_password_key(field.substr(0, eq))) {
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
            // A title or header may carry a tag; tags never reach across fields.
            const std::string_view value = field.substr(eq + 1);
            out += field.substr(0, eq + 1);
            std::vector<std::pair<size_t, size_t>> spans;
            add_name_spans(value, 0, true, spans, learned);
            out += pwtags::replace_spans(value, pwtags::merged(std::move(spans)));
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
// between slashes, each also without its last extension (a "[pw]" ends the name before ".nzb").
std::string mask_names(std::string_view text, std::vector<std::string>& learned) {
    std::vector<std::pair<size_t, size_t>> spans;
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
    for (const auto& pw : learned) {
        // Blanks around a password are no part of it.
        size_t b = 0, e = pw.size();
        while (b < e && is_blank(pw[b])) ++b;
        while (e > b && is_blank(pw[e - 1])) --e;
        learn(std::string_view(pw).substr(b, e - b));
    }
}

// scheme://user:pass@host -> scheme://user:***@host
void mask_userinfo(std::string& s) {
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
                s.replace(start + colon + 1, at - colon - 1, STARS);
                end = start + colon + 1 + STARS.size() + 1;
            }
        }
        pos = end;
    }
}

// ?apikey=... / &token=... -> =***
void mask_query(std::string& s) {
    // "r" is the key parameter of RSS feed addresses.
    static constexpr std::array<std::string_view, 11> NAMES = {"apikey", "api_key", "key",  "token", "t",   "r",
                                                               "password", "pass",  "pw",   "secret", "auth"};
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '?' && s[i] != '&' && s[i] != ';') continue;
        size_t n = i + 1;
        while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
        if (n >= s.size() || s[n] != '=') continue;
        const std::string_view name(s.data() + i + 1, n - i - 1);
        if (std::none_of(NAMES.begin(), NAMES.end(), [&](std::string_view k) { return iequals(k, name); })) continue;
        size_t v = n + 1, e = v;
        while (e < s.size() && s[e] != '&' && s[e] != '#' && s[e] != ';' && !ends_url_part(s[e])) ++e;
        if (e > v && std::string_view(s.data() + v, e - v) != STARS) s.replace(v, e - v, STARS);
        i = v;
    }
}

// /bot<digits>:<token> -> /bot***
void mask_telegram(std::string& s) {
    size_t pos = 0;
    while ((pos = s.find("/bot", pos)) != std::string::npos) {
        size_t p = pos + 4, d = p;
        while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
        if (d > p && d < s.size() && s[d] == ':') {
            size_t e = d + 1;
            while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_' || s[e] == '-')) ++e;
            if (e > d + 1) s.replace(p, e - p, STARS);
        }
        pos = p;
    }
}

// /api/webhooks/<id>/<token> -> /api/webhooks/<id>/***
void mask_discord(std::string& s) {
    static constexpr std::string_view MARK = "/api/webhooks/";
    size_t pos = 0;
    while ((pos = s.find(MARK, pos)) != std::string::npos) {
        size_t p = pos + MARK.size(), d = p;
        while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
        if (d > p && d < s.size() && s[d] == '/') {
            size_t v = d + 1, e = v;
            while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#' && !ends_url_part(s[e])) ++e;
            if (e > v && std::string_view(s.data() + v, e - v) != STARS) s.replace(v, e - v, STARS);
        }
        pos = p;
    }
}

// "<marker> value" up to the end of the line -> "<marker> ***"
void mask_after(std::string& s, std::string_view marker) {
    size_t pos = 0;
    while ((pos = ifind(s, marker, pos)) != std::string::npos) {
        size_t v = pos + marker.size();
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
        size_t e = v;
        while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
        if (e > v && std::string_view(s.data() + v, e - v) != STARS) s.replace(v, e - v, STARS);
        pos = v;
    }
}

}  // namespace

void remember(std::string_view secret) {
    if (secret.size() < 4) return;
    auto& st = store();
    std::unique_lock lk(st.m);
    st.named.emplace(secret);
    if (std::find(st.values.begin(), st.values.end(), secret) != st.values.end()) return;
    add_value(st, secret);
}

void forget_all() {
    auto& st = store();
    std::unique_lock lk(st.m);
    st.values.clear();
    st.learned.clear();
    st.named.clear();
}

std::string mask(std::string_view text) {
    std::string s(text);
    std::vector<std::string> learned;
    // Tags first: a password they show is hidden wherever else it stands in the same text.
    if (s.find("{{") != std::string::npos || s.find('%') != std::string::npos)
        s = pwtags::replace_spans(s, pwtags::password_spans(s, {pwtags::Form::DoubleBrace}, &learned));
    learn_all(learned);
    // Known passwords before links: a link in a line runs only to its first blank, a password
    // known from its whole link is hidden whole.
    replace_remembered(s);
    if (ifind(s, "nzblnk:", 0) != std::string_view::npos) {
        learned.clear();
        mask_nzblnk_in_text(s, learned);
        learn_all(learned);
    }
    if (s.find("://") != std::string::npos) mask_userinfo(s);
    if (s.find('=') != std::string::npos) mask_query(s);
    if (s.find("/bot") != std::string::npos) mask_telegram(s);
    if (s.find("/api/webhooks/") != std::string::npos) mask_discord(s);
    mask_after(s, "Authorization:");
    mask_after(s, "AUTHINFO PASS");
    return s;
}

std::string mask_url(std::string_view url) { return mask(url); }

std::string mask_nzb_reference(std::string_view text) {
    std::vector<std::string> learned;
    // A link runs to the end of the reference, blanks and quotes included.
    const size_t link = ifind(text, "nzblnk:", 0);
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
