#include "src/utils/secret_mask.h"

#include "src/utils/password_tags.h"
#include "src/utils/text_codec.h"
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

using Spans = std::vector<std::pair<size_t, size_t>>;

// pwtags::clip() for stretches that come left to right (the fields of a link, the parts of a
// path): each fence is passed once.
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
        take(name.substr(0, dot), pwtags::clip(fences, 0, dot));
}

// Where the link parser ends a link: spaces that end it are trimmed.
size_t parsed_link_end(std::string_view link) {
    size_t e = link.size();
    for (bool cut = true; cut && e > 0;) {
        cut = false;
        for (size_t w = 1; w <= 3 && w <= e; ++w) {
            if (text::space_at(link.substr(0, e), e - w) == w) {
                e -= w;
                cut = true;
                break;
            }
        }
    }
    return e;
}

// Whether the name the parser makes of a raw value may differ from the value in a byte a tag or
// fence needs: an escape, a control ("_"), any byte above ASCII, or one of those bytes itself.
bool parsed_may_hold_tag(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c >= 0x7F || std::string_view("{](._-%:").find(ch) != std::string_view::npos;
    });
}

// The title or header whose raw value stands at `at`: the passwords detection reads in the name the
// parser makes of it (decoded once, then read as written and decoded once, between its own
// fences), where they stand in the value.
void add_parsed_name_spans(std::string_view value, size_t at, Spans& out, std::vector<std::string>* learned) {
    if (!parsed_may_hold_tag(value)) return;
    const pwtags::LinkName name = pwtags::link_name(value);
    for (const auto& [b, e] : pwtags::password_spans(name.text, {}, learned, false, false,
                                                     pwtags::fences(name.text, false)))
        if (e > b) out.emplace_back(at + name.from[b].first, at + name.from[e - 1].second);
}

// The first title and first header of one link (from its "nzblnk:" on, standing at `at` in its
// text): the parser gives detection each as a name, which it decodes once more. The passwords read
// in them are added to `out` sorted.
void add_link_names(std::string_view link, size_t at, Spans& out, std::vector<std::string>* learned) {
    if (link.size() < 7) return;
    bool title = false, header = false;  // read yet
    const size_t parsed_end = parsed_link_end(link);
    for (size_t i = pwtags::link_query(link); i <= link.size() && !(title && header);) {
        size_t amp = link.find('&', i);
        if (amp == std::string_view::npos) amp = link.size();
        const std::string_view field = link.substr(i, amp - i);
        if (const size_t eq = field.find('='); eq != std::string_view::npos) {
            const std::string_view key = field.substr(0, eq);
            bool* seen = key == "t" || key == "%74" ? &title : key == "h" || key == "%68" ? &header : nullptr;
            if (seen && !*seen) {
                *seen = true;
                const size_t vb = i + eq + 1, ve = std::min(amp, parsed_end);
                const size_t mark = out.size();
                if (ve > vb) add_parsed_name_spans(link.substr(vb, ve - vb), at + vb, out, learned);
                pwtags::sort_spans(out, mark);
            }
        }
        if (amp == link.size()) break;
        i = amp + 1;
    }
}

// One link that stands at `at` in its text, from its query on: the value of every field that is
// the link's password (see pwtags::add_link_password), and the passwords of tags in every other
// field, none reaching across a field or into `fences` (offsets into the text); with `names` also
// those of its title and header as parsed (add_link_names()). They are added to `out` sorted (by
// where they start). Each password found is added to `learned` when given.
void add_link_spans(std::string_view link, size_t at, const Spans& fences, Spans& out,
                    std::vector<std::string>* learned, bool names = true) {
    if (link.size() < 7) return;
    const auto first = static_cast<std::ptrdiff_t>(out.size());
    FenceCursor cursor(fences);
    for (size_t i = pwtags::link_query(link); i <= link.size();) {
        size_t amp = link.find('&', i);
        if (amp == std::string_view::npos) amp = link.size();
        const std::string_view field = link.substr(i, amp - i);
        if (!pwtags::add_link_password(field, at + i, out, learned)) {
            // A title or header may carry a tag, and so may a field that is no "key=value" (a name
            // that only holds the word "nzblnk:"); tags never reach across fields.
            const size_t mark = out.size();
            add_name_spans(field, at + i, true, cursor.clip(at + i, at + amp), out, learned);
            pwtags::sort_spans(out, mark);  // the fields come in order
        }
        if (amp == link.size()) break;
        i = amp + 1;
    }
    if (!names) return;
    const auto mid = static_cast<std::ptrdiff_t>(out.size());
    add_link_names(link, at, out, learned);
    std::inplace_merge(out.begin() + first, out.begin() + mid, out.end());
}

// What detection reads of `text` as a name, and as a path (its file name without its last
// extension, between its own fences and those the whole gives it): a tag may run across a link's
// fields, and a file name starts at the last "/". `fences`: those of `text` in both readings.
void add_detected_spans(std::string_view text, const Spans& fences, Spans& out, std::vector<std::string>* learned) {
    for (const auto& sp : pwtags::password_spans(text, {}, learned, false, false, fences)) out.push_back(sp);
    const size_t slash = text.rfind('/');
    const size_t at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view stem = text.substr(at);
    if (const size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != stem.size())
        stem = stem.substr(0, dot);
    if (stem.empty()) return;
    Spans own = pwtags::fences(stem, false);
    if (at > 0) own = pwtags::union_of(own, pwtags::clip(fences, at, at + stem.size()));
    for (const auto& [b, e] : pwtags::password_spans(stem, {}, learned, false, false, own))
        out.emplace_back(at + b, at + e);
}

// One whole link with its passwords and the passwords of tags in its fields replaced by "***"; its
// title and header as parsed were read in the text before.
std::string mask_link(std::string_view link, std::vector<std::string>& learned) {
    Spans spans;
    add_link_spans(link, 0, {}, spans, &learned, false);
    // The spans come sorted by where they start; the union joins those that overlap.
    return spans.empty() ? std::string(link) : pwtags::replace_spans(link, pwtags::union_of(spans, {}));
}

// Each link's whole text masked anew: in free text a link runs to its first blank or quote.
void mask_nzblnk_in_text(std::string& s, std::vector<std::string>& learned) {
    std::string out;
    size_t from = 0;
    for (size_t pos = 0; (pos = pwtags::find_link(s, pos)) != std::string::npos;) {
        const std::string_view link = std::string_view(s).substr(pos);
        const size_t end = pos + pwtags::link_end_in_text(link);
        out.append(s, from, pos - from);
        out += mask_link(link.substr(0, end - pos), learned);
        from = pos = end;
    }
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
    // Blanks around a password are no part of it.
    auto trimmed = [](std::string_view pw) {
        size_t b = 0, e = pw.size();
        while (b < e && is_blank(pw[b])) ++b;
        while (e > b && is_blank(pw[e - 1])) --e;
        return pw.substr(b, e - b);
    };
    auto& st = store();
    if (learned.size() <= 16) {  // a few: learned as they come
        std::unique_lock lk(st.m);
        for (const auto& pw : learned) learn(st, trimmed(pw));
        return;
    }
    // The readings of a long text find most passwords more than once: each is learned once, in
    // the order found, and the lock is held for those only.
    std::unordered_set<std::string_view> seen(learned.size());
    std::vector<std::string_view> once;
    once.reserve(learned.size());
    for (const auto& pw : learned)
        if (const std::string_view t = trimmed(pw); t.size() >= 4 && seen.insert(t).second) once.push_back(t);
    std::unique_lock lk(st.m);
    for (const auto& pw : once) learn(st, pw);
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

// Where the reference's link starts: at its first "nzblnk:" that no tag holds. Tags are read
// between the fences (the passwords of user info and of links): in "(pw x nzblnk:?t=a)" the word
// is part of the password, in "{x nzblnk:?p=a}b" the link's password runs on past the "}".
size_t reference_link(std::string_view text, size_t first, const Spans& fences) {
    // A tag that holds the first one ends before the next fence: the text up to it is read first,
    // and the whole text only when a tag does hold it.
    auto next = std::partition_point(fences.begin(), fences.end(), [&](const auto& f) { return f.first <= first; });
    const size_t stop = next == fences.end() ? text.size() : next->first;
    Spans tags;
    name_spans(text.substr(0, stop), pwtags::clip(fences, 0, stop), nullptr, &tags);
    tags = pwtags::merged(std::move(tags));
    size_t e = end_of_span_holding(tags, first);
    if (e == std::string_view::npos) return first;
    if (stop < text.size()) {
        tags.clear();
        name_spans(text, fences, nullptr, &tags);
        tags = pwtags::merged(std::move(tags));
    }
    size_t link = first;
    while ((e = end_of_span_holding(tags, link)) != std::string_view::npos) link = pwtags::find_link(text, e);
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
    std::vector<std::string> link_passwords;
    size_t first_link = std::string::npos;
    const Spans fences = pwtags::fences(s, true, &link_passwords, &first_link);
    Spans spans = pwtags::password_spans(s, {}, &learned, false, true, fences, nullptr, true);
    if (first_link != std::string::npos) {
        // Each link's title and header as the parser makes them names, read in the text as it stands.
        Spans names;
        for (size_t pos = first_link; pos != std::string::npos; pos = pwtags::find_link(s, pos)) {
            const size_t end = pos + pwtags::link_end_in_text(std::string_view(s).substr(pos));
            add_link_names(std::string_view(s).substr(pos, end - pos), pos, names, &learned);
            pos = end;
        }
        spans = pwtags::union_of(spans, names);
    }
    learn_all(learned);
    spans = pwtags::union_of(pwtags::union_of(spans, remembered_spans(s)), fences);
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
    // In both readings: the parts of a path are read with the fences the whole gives them.
    size_t first = std::string_view::npos;
    const Spans fences = pwtags::fences_in_both(text, false, &first);
    Spans spans;
    if (first == std::string_view::npos) {
        spans = pwtags::union_of(fences, pwtags::merged(name_spans(text, fences, &learned, nullptr)));
    } else {
        const size_t link = reference_link(text, first, fences);
        const size_t names_end = link == std::string_view::npos ? text.size() : link;
        spans = pwtags::union_of(fences, pwtags::merged(name_spans(text.substr(0, names_end),
                                                                    pwtags::clip(fences, 0, names_end), &learned,
                                                                    nullptr)));
        if (link != std::string_view::npos) {
            Spans in_link;
            add_link_spans(text.substr(link), link, fences, in_link, &learned);
            spans = pwtags::union_of(spans, in_link);
        }
        // Detection reads the whole: across the link's fields and from the names into it.
        Spans detected;
        add_detected_spans(text, fences, detected, &learned);
        spans = pwtags::union_of(spans, pwtags::merged(std::move(detected)));
    }
    learn_all(learned);
    if (spans.empty()) return std::string(text);
    return pwtags::replace_spans(text, spans);
}

std::string mask_nzblnk(std::string_view link) {
    std::vector<std::string> learned;
    // The fences of the link read as a name: its own passwords, those of links its fields hold
    // and of user info.
    const Spans fences = pwtags::fences(link, false);
    Spans spans;
    add_link_spans(link, 0, fences, spans, &learned);
    spans = pwtags::union_of(fences, spans);
    if (pwtags::find_link(link.substr(0, 7), 0) == 0) {
        // A link read as a name and as a path, as detection would read it.
        Spans detected;
        add_detected_spans(link, pwtags::fences_in_both(link, false), detected, &learned);
        spans = pwtags::union_of(spans, pwtags::merged(std::move(detected)));
    }
    learn_all(learned);
    if (spans.empty()) return std::string(link);
    return pwtags::replace_spans(link, spans);
}

}  // namespace nimbex::secrets
