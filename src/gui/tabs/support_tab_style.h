#pragma once
// The support page's palette, its level colours and its logger, shared by the page's source files.
#include <QString>

#include "src/gui/style_color.h"

namespace nimbex {

class Logger;

namespace support_style {

using namespace palette;

// Colour of a log line by the first level mark ("[" + name) it holds, in this order.
struct LogColor {
    const char* level;
    const char* color;
};
inline constexpr LogColor _LOG_COLORS[] = {
    {"ERROR", _RED}, {"WARNING", _YELLOW}, {"INFO", _ACCENT}, {"DEBUG", _TEXT_DIM}, {"CRITICAL", "#ff5252"},
};

// A style sheet with its %1, %2, ... filled by colours.
template <class... A>
QString css(const char* pattern, const A&... colours) {
    return QString::fromUtf8(pattern).arg(QString::fromUtf8(colours)...);
}

}  // namespace support_style

// The page's logger, "src.gui.tabs.support_tab".
const Logger& support_logger();

}  // namespace nimbex
