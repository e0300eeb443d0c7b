#include "src/gui/style_color.h"

#include <QColor>

namespace nimbex {

QString rgba(std::string_view hex, int alpha) {
    const QString code = QString::fromUtf8(hex.data(), static_cast<qsizetype>(hex.size()));
    const QColor c = QColor::fromString(code);
    if (code.size() != 7 || !c.isValid()) return code;
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace nimbex
