#pragma once
// The statistics page's colours, shared by its source files.

namespace nimbex::stats_palette {

inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GREEN = "#00e676";
inline constexpr const char* _RED = "#ff1744";
inline constexpr const char* _YELLOW = "#ffab00";
inline constexpr const char* _PURPLE = "#bb86fc";

}  // namespace nimbex::stats_palette
