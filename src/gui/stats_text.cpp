/*
 * Formats and compares queue figures with regard to their stored type.
 */
#include "src/gui/stats_text.h"

#include "src/utils/text_format.h"

namespace nimbex {

std::string remaining_gb_text(const QVariantMap& stats) {
    const QVariant v = stats.value("remaining_gb");
    if (!v.isValid()) return "0";
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) return text::py_float(v.toDouble());
    return std::to_string(v.toLongLong());
}

bool same_figures(const QVariantMap& a, const QVariantMap& b) {
    if (a.size() != b.size()) return false;
    // QVariantMap iterates in key order, so two maps of equal size can be walked in step.
    for (auto x = a.cbegin(), y = b.cbegin(); x != a.cend(); ++x, ++y) {
        // The type is compared too, since QVariant's equality converts numbers.
        if (x.key() != y.key() || x.value().typeId() != y.value().typeId() || x.value() != y.value()) return false;
    }
    return true;
}

}  // namespace nimbex
