#pragma once
// The forum poster page's shared words: the posting modes with their icons and label keys, the
// icon and colour of each forum engine name, and the page's palette. Older stored profiles may
// carry German mode labels; `forum_profile_mode` (forum_poster.h) maps them for every reader.
#include <array>
#include <string>
#include <string_view>

#include "src/gui/style_color.h"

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

using palette::_ACCENT;
using palette::_BG_CARD;
inline constexpr const char* _BG_CARD_ALT = "#0f0f1a";
using palette::_BG_DARK;
using palette::_BORDER;
using palette::_TEXT;
using palette::_TEXT_DIM;
using palette::_GREEN;
using palette::_RED;
using palette::_YELLOW;
using palette::_GRADIENT_START;
using palette::_GRADIENT_END;

}  // namespace nimbex::poster_ui
