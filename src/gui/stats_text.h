#pragma once
// Texts made from the controller's queue statistics that more than one widget shows.

#include <string>

#include <QVariantMap>

namespace nimbex {

// `remaining_gb` as sent: a float keeps its shortest form ("0.0", "1.25"), a whole number or a
// missing key reads as an integer.
std::string remaining_gb_text(const QVariantMap& stats);

// Whether two sets of figures read the same: the same keys, each value of the same type and equal
// (1 and 1.0 are told apart: their texts differ).
bool same_figures(const QVariantMap& a, const QVariantMap& b);

}  // namespace nimbex
