#include "src/utils/value_matcher.h"

#include <algorithm>
#include <array>

namespace nimbex {

namespace {

// Symbols: the 256 bytes, and two marks that take no room in the text: where a word begins and
// where it ends. A value that begins with a word byte begins with the mark, so it is found only
// where a word begins; likewise at its end. The rule of a value standing alone is thus part of
// the values themselves, and one pass over the text finds every place.
constexpr uint16_t kWordBegin = 256;
constexpr uint16_t kWordEnd = 257;
constexpr size_t kSymbols = 258;
constexpr uint64_t kNoKey = ~uint64_t{0};

// Letters and digits, and every byte of a multi-byte UTF-8 character.
constexpr auto kWordBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
    return t;
}();

bool word_byte(char c) { return kWordBytes[static_cast<unsigned char>(c)]; }

// Calls `f(symbol, end)` for every symbol of `s`, `end` being the offset after the last byte so far.
template <class F>
void for_each_symbol(std::string_view s, F&& f) {
    for (size_t i = 0; i < s.size(); ++i) {
        const bool word = word_byte(s[i]);
        if (word && (i == 0 || !word_byte(s[i - 1]))) f(kWordBegin, i);
        f(static_cast<unsigned char>(s[i]), i + 1);
        if (word && (i + 1 == s.size() || !word_byte(s[i + 1]))) f(kWordEnd, i + 1);
    }
}

size_t slot_of(uint64_t key, size_t mask) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask; }

// Adds [b, e) to spans sorted by their ends, joining what overlaps or touches.
void push_span(std::vector<std::pair<size_t, size_t>>& spans, size_t b, size_t e) {
    while (!spans.empty() && b <= spans.back().second) {
        b = std::min(b, spans.back().first);
        spans.pop_back();
    }
    spans.emplace_back(b, e);
}

}  // namespace

ValueMatcher::ValueMatcher() : _root(kSymbols, 0), _fail{0}, _match{0}, _bytes{0} {}

ValueMatcher::ValueMatcher(const std::vector<std::string_view>& values) : ValueMatcher() {
    size_t symbols = 0;
    for (std::string_view v : values) for_each_symbol(v, [&](Symbol, size_t) { ++symbols; });
    size_t capacity = 16;
    while (capacity < symbols + symbols / 2) capacity *= 2;
    _keys.assign(capacity, kNoKey);
    _children.assign(capacity, 0);
    _first = {0};
    _next = {0};
    _symbol = {0};
    for (auto* v : {&_fail, &_match, &_bytes, &_first, &_next}) v->reserve(symbols + 1);
    _symbol.reserve(symbols + 1);
    for (std::string_view v : values)
        if (!v.empty()) _insert(v);
    _link();
    // Only the search's tables are kept.
    _first = {};
    _next = {};
    _symbol = {};
}

uint32_t ValueMatcher::_child(uint32_t node, Symbol sym) const {
    if (node == 0) return _root[sym];
    const uint64_t key = (uint64_t{node} << 16) | sym;
    const size_t mask = _keys.size() - 1;
    for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
        if (_keys[i] == key) return _children[i];
        if (_keys[i] == kNoKey) return 0;
    }
}

uint32_t ValueMatcher::_add_child(uint32_t node, Symbol sym) {
    const auto id = static_cast<uint32_t>(_fail.size());
    _fail.push_back(0);
    _match.push_back(0);
    _bytes.push_back(_bytes[node] + (sym < 256 ? 1 : 0));
    _symbol.push_back(sym);
    _first.push_back(0);
    _next.push_back(_first[node]);
    _first[node] = id;
    if (node == 0) {
        _root[sym] = id;
        return id;
    }
    const uint64_t key = (uint64_t{node} << 16) | sym;
    const size_t mask = _keys.size() - 1;
    size_t i = slot_of(key, mask);
    while (_keys[i] != kNoKey) i = (i + 1) & mask;
    _keys[i] = key;
    _children[i] = id;
    return id;
}

void ValueMatcher::_insert(std::string_view value) {
    uint32_t node = 0;
    for_each_symbol(value, [&](Symbol sym, size_t) {
        const uint32_t c = _child(node, sym);
        node = c ? c : _add_child(node, sym);
    });
    _match[node] = _bytes[node];
}

// Breadth first: each state's fallback is the longest proper suffix of its path that is a state,
// and its match the longest value ending there (its own, else its fallback's).
void ValueMatcher::_link() {
    std::vector<uint32_t> queue;
    queue.reserve(_fail.size());
    for (uint32_t c = _first[0]; c; c = _next[c]) queue.push_back(c);
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        const uint32_t u = queue[qi];
        if (!_match[u]) _match[u] = _match[_fail[u]];
        for (uint32_t v = _first[u]; v; v = _next[v]) {
            uint32_t f = _fail[u], t = 0;
            while (!(t = _child(f, _symbol[v])) && f != 0) f = _fail[f];
            _fail[v] = t;
            queue.push_back(v);
        }
    }
}

std::vector<std::pair<size_t, size_t>> ValueMatcher::find(std::string_view text) const {
    std::vector<std::pair<size_t, size_t>> spans;
    if (empty()) return spans;
    uint32_t state = 0;
    for_each_symbol(text, [&](Symbol sym, size_t end) {
        for (;;) {
            if (const uint32_t t = _child(state, sym)) {
                state = t;
                break;
            }
            if (state == 0) break;
            state = _fail[state];
        }
        if (const uint32_t m = _match[state]) push_span(spans, end - m, end);
    });
    return spans;
}

void ValueMatcher::find_one(std::string_view text, std::string_view value,
                            std::vector<std::pair<size_t, size_t>>& spans) {
    if (value.empty()) return;
    for (size_t pos = text.find(value); pos != std::string_view::npos; pos = text.find(value, pos + 1)) {
        const size_t end = pos + value.size();
        const bool glued = (pos > 0 && word_byte(text[pos - 1]) && word_byte(value.front())) ||
                           (end < text.size() && word_byte(text[end]) && word_byte(value.back()));
        if (!glued) spans.emplace_back(pos, end);
    }
}

}  // namespace nimbex
