#pragma once
// The support page's palette, its level colours and its logger, shared by the page's source files.
#include <QString>

namespace nimbex {

class Logger;

namespace support_style {

inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_CARD_HOVER = "#16162a";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GRADIENT_START = "#0f3460";
inline constexpr const char* _GRADIENT_END = "#00d4ff";
inline constexpr const char* _RED = "#ff1744";
inline constexpr const char* _YELLOW = "#ffab00";
inline constexpr const char* _GREEN = "#00e676";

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
