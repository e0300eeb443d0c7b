#include "src/gui/stats_text.h"

#include "src/utils/text_format.h"

namespace nimbex {

std::string remaining_gb_text(const QVariantMap& stats) {
    const QVariant v = stats.value("remaining_gb");
    if (!v.isValid()) return "0";
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) return text::py_float(v.toDouble());
    return std::to_string(v.toLongLong());
}

}  // namespace nimbex
