/*
 * Builds style sheet fragments from palette codes and widget names.
 */
#include "src/gui/style_color.h"

#include <QColor>
#include <QWidget>

namespace nimbex {

QString rgba(std::string_view hex, int alpha) {
    const QString code = QString::fromUtf8(hex.data(), static_cast<qsizetype>(hex.size()));
    const QColor c = QColor::fromString(code);
    // The length test turns away colours Qt can parse but that are not "#rrggbb", such as "red".
    // "#00d4ff" at 128 gives "rgba(0,212,255,128)".
    if (code.size() != 7 || !c.isValid()) return code;
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QString disabled_button_rule(const QString& selector) {
    return QStringLiteral("%1:disabled { background: %2; color: %3; border-color: %4; }")
        .arg(selector, palette::_DISABLED_BG, palette::_DISABLED_TEXT, palette::_DISABLED_BORDER);
}

void set_transparent_background(QWidget* widget, const char* object_name) {
    // An existing name is kept, as other selectors may rely on it; the rule then uses whichever
    // name the widget has.
    if (widget->objectName().isEmpty()) widget->setObjectName(QString::fromLatin1(object_name));
    widget->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(widget->objectName()));
}

}  // namespace nimbex
