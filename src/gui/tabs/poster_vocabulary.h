#pragma once
// The forum poster page's shared words: the posting modes with their icons and label keys, the
// icon and colour of each forum engine name, and the page's palette. Older stored profiles may
// carry German mode labels; `forum_profile_mode` (forum_poster.h) maps them for every reader.
#include <array>
#include <string>
#include <string_view>

namespace nimbex::poster_ui {

struct PostMode {
    std::string_view id;
    std::string_view icon;       // `POST_MODE_ICONS`
    std::string_view label_key;  // `_MODE_I18N`
};

// `POST_MODES`, in the order of the profile dialog's mode list. The pause glyph carries no
// variation selector.
inline constexpr std::array<PostMode, 3> POST_MODES = {{
    {"auto", "\U0001F916", "poster.mode_auto"},
    {"manual", "\U0001F4CB", "poster.mode_manual"},
    {"disabled", "\u23F8", "poster.mode_disabled"},
}};

// The mode's icon, "⏸" for any other mode.
std::string_view mode_icon(std::string_view mode);
// The mode's label key, "" for any other mode.
std::string_view mode_label_key(std::string_view mode);

// `ENGINE_ICONS` and `ENGINE_COLORS`: "" for a name outside the five.
std::string_view engine_icon(std::string_view engine);
std::string_view engine_color(std::string_view engine);

inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_CARD_ALT = "#0f0f1a";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GREEN = "#00e676";
inline constexpr const char* _RED = "#ff1744";
inline constexpr const char* _YELLOW = "#ffab00";
inline constexpr const char* _GRADIENT_START = "#0f3460";
inline constexpr const char* _GRADIENT_END = "#00d4ff";

}  // namespace nimbex::poster_ui
