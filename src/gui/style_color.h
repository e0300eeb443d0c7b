#pragma once
// Colours for style sheets. Qt reads an 8-digit "#aarrggbb" code with the alpha first, so a
// palette colour drawn at an alpha is written as rgba() instead.
#include <string_view>

#include <QString>

class QWidget;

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
// A control that cannot be used now (the dark style's `:disabled` look).
inline constexpr const char* _DISABLED_BG = "#111122";
inline constexpr const char* _DISABLED_TEXT = "#555566";
inline constexpr const char* _DISABLED_BORDER = "#1f1f36";
}  // namespace palette

// "#rrggbb" at `alpha` (0..255) as "rgba(r,g,b,alpha)"; a text that is no such code is returned as it is.
QString rgba(std::string_view hex, int alpha);

// The disabled look for a push button whose own style sheet sets its colours: a widget's own rules
// outrank the application's `:disabled` rule, so such a sheet must carry it. `selector` is the
// button's selector in that sheet ("QPushButton#name").
QString disabled_button_rule(const QString& selector);

// A see-through background for `widget` alone. A rule without a selector cascades to every child,
// dialogs opened on the widget included; this one names the widget (`object_name` when it has no
// name yet) and reaches nothing else.
void set_transparent_background(QWidget* widget, const char* object_name);

}  // namespace nimbex
