#pragma once
// The poster page's logger, shared by its two source files.
#include "src/core/logging_manager.h"

namespace nimbex {

inline const Logger& poster_log() {
    static const Logger l("src.gui.tabs.poster_tab");
    return l;
}

}  // namespace nimbex
