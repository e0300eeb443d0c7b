#pragma once
// Colours for style sheets. Qt reads an 8-digit "#aarrggbb" code with the alpha first, so a
// palette colour drawn at an alpha is written as rgba() instead.
#include <string_view>

#include <QString>

namespace nimbex {

// "#rrggbb" at `alpha` (0..255) as "rgba(r,g,b,alpha)"; a text that is no such code is returned as it is.
QString rgba(std::string_view hex, int alpha);

}  // namespace nimbex
