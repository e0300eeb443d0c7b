#pragma once
// The statistics page's colours, shared by its source files.

#include "src/gui/style_color.h"

namespace nimbex::stats_palette {

using palette::_ACCENT;
using palette::_BG_CARD;
using palette::_BG_DARK;
using palette::_BORDER;
using palette::_TEXT;
using palette::_TEXT_DIM;
using palette::_GREEN;
using palette::_RED;
using palette::_YELLOW;
using palette::_PURPLE;

}  // namespace nimbex::stats_palette
