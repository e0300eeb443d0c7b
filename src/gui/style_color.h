#pragma once
// Colours for style sheets. Qt reads an 8-digit "#aarrggbb" code with the alpha first, so a
// palette colour drawn at an alpha is written as rgba() instead.
#include <string_view>

#include <QString>

namespace nimbex {

// The program's shared palette. Pages take the names they draw with (`using palette::_ACCENT;`)
// and keep only their own extra colours.
namespace palette {
inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_CARD_ALT = "#13132a";
inline constexpr const char* _BG_CARD_HOVER = "#16162a";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GRADIENT_START = "#0f3460";
inline constexpr const char* _GRADIENT_END = "#00d4ff";
inline constexpr const char* _RED = "#ff1744";
inline constexpr const char* _YELLOW = "#ffab00";
inline constexpr const char* _GREEN = "#00e676";
inline constexpr const char* _PURPLE = "#bb86fc";
}  // namespace palette

// "#rrggbb" at `alpha` (0..255) as "rgba(r,g,b,alpha)"; a text that is no such code is returned as it is.
QString rgba(std::string_view hex, int alpha);

}  // namespace nimbex
