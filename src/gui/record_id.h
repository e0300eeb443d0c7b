#pragma once
// Ids of the records the pages keep in the settings (webhooks, forum profiles, posting templates).
#include <QString>

namespace nimbex {

// The first 8 characters of a new random (version 4) UUID: 8 lowercase hexadecimal digits.
QString new_record_id();

}  // namespace nimbex
