#pragma once
// Texts made from the controller's queue statistics that more than one widget shows.

#include <string>

#include <QVariantMap>

namespace nimbex {

// `remaining_gb` as sent: a float keeps its shortest form ("0.0", "1.25"), a whole number or a
// missing key reads as an integer.
std::string remaining_gb_text(const QVariantMap& stats);

}  // namespace nimbex
