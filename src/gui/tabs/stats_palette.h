#pragma once
// The statistics page's colours, shared by its source files.

#include "src/gui/style_color.h"

namespace nimbex::stats_palette {

using namespace palette;

}  // namespace nimbex::stats_palette
