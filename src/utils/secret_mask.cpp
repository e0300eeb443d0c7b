#include "src/utils/secret_mask.h"

#include "src/utils/password_tags.h"
#include "src/utils/text_codec.h"
#include "src/utils/value_matcher.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// added since it was built wait in `pending` and are searched one by one until those searches
// have cost as much as building the matcher anew would.
struct Store {
    std::shared_mutex m;
    std::unordered_set<std::string> named;
    std::unordered_set<std::string> learned_set;
    std::deque<std::string> learned;  // oldest first
    std::shared_ptr<const ValueMatcher> matcher = std::make_shared<ValueMatcher>();
    std::vector<std::string> pending;
    size_t pending_bytes = 0;
    std::atomic<size_t> searched{0};  // what the one-by-one searches cost since the last build
    bool stale = false;               // the matcher must be built anew before its next use
};

Store& store() {
    static Store* s = new Store;  // never destroyed: loggers may run during static destruction
    return *s;
}

// Tags of feed titles arrive by the hundred: the oldest learned passwords give way, so the set
// stays small.
constexpr size_t kMaxLearned = 1024;
// At most this many values wait outside the matcher.
constexpr size_t kMaxPending = 128;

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
    st.searched.store(0, std::memory_order_relaxed);
    st.stale = false;
}

// Costs in about machine instructions, as measured: a search of one value costs some 100 and one
// in ten bytes of the text; a state of the matcher some 140 to build (a value adds about a state
// per byte).
size_t search_cost(const Store& st, size_t text_size) { return st.pending.size() * (100 + text_size / 10); }

// Whether the pending values have cost, searched one by one, as much as building the matcher with
// them would: then it is built anew. Many short texts thus share one build, and a long one builds
// at once.
bool worth_rebuilding(const Store& st, size_t text_size) {
    if (st.stale) return true;
    if (st.pending.empty()) return false;
    const size_t spent = st.searched.load(std::memory_order_relaxed) + search_cost(st, text_size);
    return spent > 140 * (st.matcher->size() + st.pending_bytes);
}

// Where remembered values stand in `s`, sorted and merged.
std::vector<std::pair<size_t, size_t>> remembered_spans(std::string_view s) {
    auto& st = store();
    auto find_all = [&] {
        std::vector<std::pair<size_t, size_t>> spans = st.matcher->find(s);
        if (st.pending.empty()) return spans;
        st.searched.fetch_add(search_cost(st, s.size()), std::memory_order_relaxed);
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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Characters that end a URL part inside free text.
bool ends_url_part(char c) {
    return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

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

// Each link's whole text masked anew: in free text a link ends where pwtags::link_end_in_text() says.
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
    // The readings of a long text find most passwords more than once, and of those it shows only
    // the last kMaxLearned new ones could stay: they are taken from the end, each once, and
    // learned in the order found, the lock held for them only.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> newest;
    {
        std::shared_lock lk(st.m);
        for (auto it = learned.rbegin(); it != learned.rend() && newest.size() < kMaxLearned; ++it)
            if (const std::string_view t = trimmed(*it); t.size() >= 4 && seen.insert(t).second && !known(st, std::string(t)))
                newest.push_back(t);
    }
    std::unique_lock lk(st.m);
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) learn(st, *it);
}

// A secret known by its form: where its marker (a query key, "/bot", "Authorization:", ...)
// starts, and its value.
struct FormSecret {
    size_t marker, begin, end;
};

// `word` (lower case) ends right before `i`, in any letter case.
bool word_before(std::string_view s, size_t i, std::string_view word) {
    return i >= word.size() && iequals(s.substr(i - word.size(), word.size()), word);
}

// Calls `f(i)` for each place of byte `c` in `s`, found by search.
template <class F>
void for_each_of(std::string_view s, char c, F&& f) {
    for (size_t i = s.find(c); i != std::string_view::npos; i = s.find(c, i + 1)) f(i);
}

// Whether `key` is one of the secret query keys, in any letter case ("r" is the key of RSS feed
// addresses).
bool secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 11> NAMES = {"apikey", "api_key", "key",  "token", "t",   "r",
                                                               "password", "pass",  "pw",   "secret", "auth"};
    if (key.empty() || key.size() > 8) return false;
    return std::any_of(NAMES.begin(), NAMES.end(), [&](std::string_view k) { return iequals(k, key); });
}

// Every secret known by its form, found in the text as given, sorted by where the value starts:
// the query values of the secret keys (?apikey=...&token=... to the next "&", "#", ";", blank or
// quote), Telegram's "/bot<digits>:<token>", Discord's "/api/webhooks/<id>/<token>" and the values
// of "Authorization:" and "AUTHINFO PASS" (to the line's end). A value already "***" is none. A
// marker inside `fences` (sorted) is part of the password found there first; query keys count only
// before `query_end`. Each marker is found by a search for a byte it needs ("=", "/", ":", "f"),
// so a text without them costs a few searches.
std::vector<FormSecret> form_secrets(std::string_view s, const Spans& fences,
                                     size_t query_end = std::string_view::npos) {
    static constexpr std::string_view HOOKS = "/api/webhooks/";
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    size_t fence = 0;  // the first fence that may hold a marker; markers come in order within a run
    auto fenced = [&](size_t i) {
        if (fence > 0 && fences[fence - 1].second > i) fence = 0;  // a new run starts over
        while (fence < fences.size() && fences[fence].second <= i) ++fence;
        return fence < fences.size() && fences[fence].first <= i;
    };
    std::vector<FormSecret> out;
    std::vector<size_t> runs;  // where each search's secrets start in `out`: each run is sorted
    auto add = [&](size_t marker, size_t v, size_t e) {
        if (e > v && s.substr(v, e - v) != STARS && !fenced(marker)) out.push_back({marker, v, e});
    };
    auto line_value = [&](size_t marker, size_t v) {
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
        size_t e = v;
        while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
        add(marker, v, e);
    };
    runs.push_back(out.size());
    for_each_of(s.substr(0, std::min(query_end, s.size())), '=', [&](size_t n) {
        size_t i = n;
        while (i > 0 && word_char(s[i - 1])) --i;
        if (i == 0 || (s[i - 1] != '?' && s[i - 1] != '&' && s[i - 1] != ';') || !secret_key(s.substr(i, n - i))) return;
        size_t e = n + 1;
        while (e < s.size() && s[e] != '&' && s[e] != '#' && s[e] != ';' && !ends_url_part(s[e])) ++e;
        add(i - 1, n + 1, e);
    });
    runs.push_back(out.size());
    for_each_of(s, '/', [&](size_t i) {
        if (s.compare(i, 4, "/bot") == 0) {
            size_t d = i + 4;
            while (d < s.size() && digit(s[d])) ++d;
            if (d == i + 4 || d >= s.size() || s[d] != ':') return;
            size_t e = d + 1;
            while (e < s.size() && (word_char(s[e]) || s[e] == '-')) ++e;
            if (e > d + 1) add(i, i + 4, e);
        } else if (s.compare(i, HOOKS.size(), HOOKS) == 0) {
            size_t d = i + HOOKS.size();
            while (d < s.size() && digit(s[d])) ++d;
            if (d == i + HOOKS.size() || d >= s.size() || s[d] != '/') return;
            size_t e = d + 1;
            while (e < s.size() && s[e] != '/' && s[e] != '?' && s[e] != '#' && !ends_url_part(s[e])) ++e;
            add(i, d + 1, e);
        }
    });
    runs.push_back(out.size());
    for_each_of(s, ':', [&](size_t i) {
        if (word_before(s, i, "authorization")) line_value(i - 13, i + 1);
    });
    runs.push_back(out.size());
    for (const char f : {'f', 'F'}) {  // the "f" of "authinfo", rare in names and log lines
        for_each_of(s, f, [&](size_t i) {
            if (i >= 6 && iequals(s.substr(i - 6, 13), "authinfo pass")) line_value(i - 6, i + 7);
        });
        runs.push_back(out.size());
    }
    // The runs merged: a value inside a line's value, or a query inside a token, comes in another run.
    auto by_begin = [](const FormSecret& a, const FormSecret& b) { return a.begin < b.begin; };
    auto at = [&](size_t k) { return out.begin() + static_cast<std::ptrdiff_t>(k); };
    for (size_t r = 2; r < runs.size(); ++r) std::inplace_merge(at(0), at(runs[r - 1]), at(runs[r]), by_begin);
    return out;
}

// Where the value of `f` ends as it is hidden beside the hidden stretches [it, end) (sorted, none
// overlapping, `it` the first that ends after the value's start): a value that starts in a hidden
// stretch and runs on past it only by closing brackets ends with that stretch, the brackets being
// the close of the tag that holds its marker ("(pw=x ?t=A)"); one that runs on further
// ("{x ?apikey=pa}ss12345") is hidden whole.
size_t hidden_end(std::string_view s, const FormSecret& f, Spans::const_iterator it, Spans::const_iterator end) {
    if (it == end || it->first > f.begin || it->second >= f.end) return f.end;
    const std::string_view rest = s.substr(it->second, f.end - it->second);
    return rest.find_first_not_of(")]}") == std::string_view::npos ? it->second : f.end;
}

// The values of `secrets` as hidden beside `hidden`, sorted, overlapping ones joined.
Spans value_spans(std::string_view s, const std::vector<FormSecret>& secrets, const Spans& hidden) {
    Spans out;
    out.reserve(secrets.size());
    auto h = hidden.begin();  // the secrets come by where their values start: each stretch is passed once
    for (const auto& f : secrets) {
        while (h != hidden.end() && h->second <= f.begin) ++h;
        const size_t e = hidden_end(s, f, h, hidden.end());
        if (!out.empty() && f.begin <= out.back().second) out.back().second = std::max(out.back().second, e);
        else out.emplace_back(f.begin, e);
    }
    return out;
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
    // "-pass" inside one cuts nothing short. Then the secrets known by their form (query values,
    // tokens, Authorization and AUTHINFO values), found in the text as given, so a tag that holds
    // their marker leaves no part of their value. Then tags of every form, and known passwords,
    // read in the same text: a password a tag shows is hidden wherever else it stands, and a known
    // one whole, also where a tag holds part of it. A link in a line runs to its first blank
    // unless a field of it follows; a password known from its whole link is hidden whole.
    std::vector<std::string> link_passwords;
    size_t first_link = std::string::npos;
    const Spans fences = pwtags::fences(s, true, &link_passwords, &first_link);
    const std::vector<FormSecret> by_form = form_secrets(s, fences);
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
    if (!by_form.empty()) spans = pwtags::union_of(spans, value_spans(s, by_form, spans));
    if (!spans.empty()) s = pwtags::replace_spans(s, spans);
    // The tags in the links' fields, and what is left of a password a known value cut short.
    if (first_link != std::string::npos) {
        mask_nzblnk_in_text(s, link_passwords);
        learn_all(link_passwords);
    }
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
    size_t link = std::string_view::npos;
    if (first == std::string_view::npos) {
        spans = pwtags::union_of(fences, pwtags::merged(name_spans(text, fences, &learned, nullptr)));
    } else {
        link = reference_link(text, first, fences);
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
    // A secret mask() knows by its form whose marker or value a tag meets is hidden whole: once
    // its marker is gone, what stands of it would be no secret to mask() either. A fence holds a
    // marker whole or not at all, and mask() reads a marker in a fence as part of that password.
    // A link's fields are the link's own, no query.
    if (spans != fences) {
        Spans cut;
        for (const FormSecret& f : form_secrets(text, fences, link)) {
            const auto it =
                std::partition_point(spans.begin(), spans.end(), [&](const auto& h) { return h.second <= f.marker; });
            if (it == spans.end() || it->first >= f.end) continue;
            const auto holding =
                std::partition_point(it, spans.end(), [&](const auto& h) { return h.second <= f.begin; });
            cut.emplace_back(f.begin, hidden_end(text, f, holding, spans.end()));
        }
        if (!cut.empty()) spans = pwtags::union_of(spans, pwtags::merged(std::move(cut)));
    }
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
