#pragma once
// Finds many values in a text in one pass (the remembered secrets of the masker).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbex {

// A value counts where it stands as a value, not as a piece of a longer word: when it begins with
// a letter or digit (or a byte of a multi-byte character), the byte before it is none; when it ends
// with one, the byte after it is none. Built once for a set of values, `find` reads a text once,
// whatever the number of values.
class ValueMatcher {
public:
    ValueMatcher();
    explicit ValueMatcher(const std::vector<std::string_view>& values);

    // Every stretch of `text` covered by places where a value stands, as sorted [begin, end)
    // offsets; overlapping and touching stretches are joined.
    std::vector<std::pair<size_t, size_t>> find(std::string_view text) const;

    // The places where one value stands, added to `spans` (unsorted): the same rule, by a plain
    // search, for a value not (yet) in a matcher.
    static void find_one(std::string_view text, std::string_view value, std::vector<std::pair<size_t, size_t>>& spans);

    // The states of the automaton: what building it cost.
    size_t size() const { return _fail.size(); }
    bool empty() const { return _fail.size() <= 1; }

private:
    using Symbol = uint16_t;
    uint32_t _child(uint32_t node, Symbol sym) const;
    uint32_t _add_child(uint32_t node, Symbol sym);
    void _insert(std::string_view value);
    void _link();

    // Edges in one open-addressing table: key (node << 16 | symbol), value the child.
    std::vector<uint64_t> _keys;
    std::vector<uint32_t> _children;
    std::vector<uint32_t> _root;       // the root's child for every symbol (0: none)
    std::vector<uint32_t> _fail;       // per state: the longest proper suffix that is a state
    std::vector<uint32_t> _match;      // per state: bytes of the longest value ending here (0: none)
    std::vector<uint32_t> _bytes;      // per state: bytes on the path from the root
    std::vector<uint32_t> _first;      // per state: first child (building only)
    std::vector<uint32_t> _next;       // per state: next sibling (building only)
    std::vector<Symbol> _symbol;       // per state: the symbol that leads to it (building only)
};

}  // namespace nimbex
