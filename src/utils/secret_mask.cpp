#include "src/utils/secret_mask.h"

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
        size_t pos = 0;
        while ((pos = s.find(v, pos)) != std::string::npos) {
            // A value, not a piece of a longer word: "word" stays in "password error".
            const size_t end = pos + v.size();
            const bool glued = (pos > 0 && word_byte(s[pos - 1]) && word_byte(v.front())) ||
                               (end < s.size() && word_byte(s[end]) && word_byte(v.back()));
            if (glued) {
                ++pos;
                continue;
            }
            s.replace(pos, v.size(), STARS);
            pos += STARS.size();
        }
    }
}

// In one link: every field whose key is "p" (also written "%70") gets "***" as its value.
void mask_nzblnk_fields(std::string& link, size_t from) {
    size_t i = from;
    while (i < link.size()) {
        size_t amp = link.find('&', i);
        if (amp == std::string::npos) amp = link.size();
        const size_t eq = link.find('=', i);
        if (eq != std::string::npos && eq < amp) {
            const std::string_view key(link.data() + i, eq - i);
            if ((key == "p" || iequals(key, "%70")) && amp > eq + 1 &&
                std::string_view(link.data() + eq + 1, amp - eq - 1) != STARS) {
                link.replace(eq + 1, amp - eq - 1, STARS);
                amp = eq + 1 + STARS.size();
            }
        }
        i = amp + 1;
    }
}

// Where the query of a link starts: after "nzblnk:", an optional "//" and any "?".
size_t nzblnk_query(std::string_view link) {
    size_t q = 7;
    if (link.substr(q, 2) == "//") q += 2;
    while (q < link.size() && link[q] == '?') ++q;
    return q;
}

// "nzblnk:" links inside free text run to the next blank or quote.
void mask_nzblnk_in_text(std::string& s) {
    size_t pos = 0;
    while ((pos = ifind(s, "nzblnk:", pos)) != std::string::npos) {
        size_t end = pos;
        while (end < s.size() && !ends_url_part(s[end])) ++end;
        std::string link = s.substr(pos, end - pos);
        mask_nzblnk_fields(link, nzblnk_query(link));
        s.replace(pos, end - pos, link);
        pos += link.size();
    }
}

// The value of "%XX" escapes ("+" stays "+": in a path it is no blank).
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

// The part of [b, e) of `s` without blanks (plain, or "%20" and "+" when `encoded`) at its ends.
std::pair<size_t, size_t> trim_tag(std::string_view s, size_t b, size_t e, bool encoded) {
    auto blank_at_start = [&](size_t i) -> size_t {
        if (is_blank(s[i]) || (encoded && s[i] == '+')) return 1;
        return encoded && e - i >= 3 && s.substr(i, 3) == "%20" ? 3 : 0;
    };
    auto blank_at_end = [&](size_t i) -> size_t {
        if (is_blank(s[i - 1]) || (encoded && s[i - 1] == '+')) return 1;
        return encoded && i - b >= 3 && s.substr(i - 3, 3) == "%20" ? 3 : 0;
    };
    while (b < e) {
        const size_t n = blank_at_start(b);
        if (!n) break;
        b += n;
    }
    while (e > b) {
        const size_t n = blank_at_end(e);
        if (!n) break;
        e -= n;
    }
    return {b, e};
}

// Password tags "{{ pw }}" and "%7B%7B pw %7D%7D" (one line, one URL part): the password becomes
// "***" and goes into `learned` (decoded, and as written when that differs).
void mask_tags(std::string& s, std::vector<std::string>& learned) {
    struct Form {
        std::string_view open, close;
        bool encoded;
    };
    for (const Form& f : {Form{"{{", "}}", false}, Form{"%7B%7B", "%7D%7D", true}}) {
        if (f.encoded && s.find('%') == std::string::npos) continue;
        size_t pos = 0;
        while ((pos = f.encoded ? ifind(s, f.open, pos) : s.find(f.open, pos)) != std::string::npos) {
            const size_t from = pos + f.open.size();
            const size_t close = f.encoded ? ifind(s, f.close, from) : s.find(f.close, from);
            if (close == std::string::npos) break;
            // A tag never spans lines, nor (encoded) the end of an address.
            size_t stop = from;
            while (stop < close && s[stop] != '\r' && s[stop] != '\n' && !(f.encoded && ends_url_part(s[stop]))) ++stop;
            if (stop < close) {
                pos = stop;
                continue;
            }
            const auto [b, e] = trim_tag(s, from, close, f.encoded);
            size_t end = close;
            if (e > b && std::string_view(s.data() + b, e - b) != STARS) {
                const std::string raw = s.substr(b, e - b);
                if (f.encoded) {
                    const std::string plain = percent_decode(raw);
                    const auto [pb, pe] = trim_tag(plain, 0, plain.size(), false);
                    learned.push_back(plain.substr(pb, pe - pb));
                }
                learned.push_back(raw);
                s.replace(b, e - b, STARS);
                end = close - (e - b) + STARS.size();
            }
            pos = end + f.close.size();
        }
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
    // Tags first: a password they show is hidden wherever else it stands in the same text.
    if (s.find("{{") != std::string::npos || s.find('%') != std::string::npos) {
        std::vector<std::string> learned;
        mask_tags(s, learned);
        for (const auto& pw : learned) learn(pw);
    }
    replace_remembered(s);
    if (s.find("://") != std::string::npos) mask_userinfo(s);
    if (s.find('=') != std::string::npos) mask_query(s);
    if (s.find("/bot") != std::string::npos) mask_telegram(s);
    if (s.find("/api/webhooks/") != std::string::npos) mask_discord(s);
    if (ifind(s, "nzblnk:", 0) != std::string_view::npos) mask_nzblnk_in_text(s);
    mask_after(s, "Authorization:");
    mask_after(s, "AUTHINFO PASS");
    return s;
}

std::string mask_url(std::string_view url) { return mask(url); }

std::string mask_nzb_reference(std::string_view text) {
    std::string s(text);
    std::vector<std::string> learned;
    mask_tags(s, learned);
    for (const auto& pw : learned) learn(pw);
    if (ifind(s, "nzblnk:", 0) != std::string_view::npos) mask_nzblnk_in_text(s);
    return s;
}

std::string mask_nzblnk(std::string_view link) {
    std::string s(link);
    if (s.size() >= 7) mask_nzblnk_fields(s, nzblnk_query(s));
    return s;
}

}  // namespace nimbex::secrets
