#pragma once
// Table behind html::unescape (html_text.h): the HTML 5 named references that end in ";".
#include <cstddef>

namespace nimbex::html::detail {

struct NamedReference {
    const char* name;   // without "&" and ";"
    const char* value;  // UTF-8
};

extern const NamedReference kNamedReferences[];  // sorted by name (bytewise)
extern const size_t kNamedReferenceCount;

}  // namespace nimbex::html::detail
