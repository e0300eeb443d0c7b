#pragma once
// Event-driven reading of XML answers from feeds and indexers (expat). Hostile documents cannot
// reach outside the answer or blow up: no external entity or DTD is ever loaded, any entity
// declaration ends the parse with an error, and nesting is bounded. Nothing of the document is
// kept beyond what the handler keeps.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbex::xml {

// An element or attribute name split into its namespace URI (empty: none) and local name.
struct Name {
    std::string ns;
    std::string local;
    bool is(std::string_view plain_local) const { return ns.empty() && local == plain_local; }
};

struct Attribute {
    Name name;
    std::string value;
};

class Handler {
public:
    virtual ~Handler() = default;
    // `depth` is 1 for the root element.
    virtual void start_element(const Name& name, const std::vector<Attribute>& attributes, int depth) = 0;
    virtual void end_element(const Name& name, int depth) = 0;
    // Character data of the element at `depth` (may come in several pieces).
    virtual void text(std::string_view data, int depth) = 0;
};

// Value of the attribute without namespace named `local`, or nullptr.
const std::string* find_attribute(const std::vector<Attribute>& attributes, std::string_view local);

// Parses the whole document. Returns "" when it is well-formed and allowed, else the reason
// ("not well-formed (invalid token): line 1, column 0", "entity declarations are not allowed").
// The encoding comes from the XML declaration (UTF-8 when none); single-byte encodings the C
// library knows (windows-1252, ISO-8859-15, ...) are understood besides expat's own.
std::string parse(std::string_view data, Handler& handler);

inline constexpr int MAX_DEPTH = 256;

}  // namespace nimbex::xml
