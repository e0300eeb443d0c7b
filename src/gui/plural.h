#pragma once
// Texts that depend on a number, through a page's translator.
#include <string_view>

#include <QString>

#include "src/utils/json_util.h"

namespace nimbex {

struct PageContext;

// The plural form of a key for `count` (filled in as "{count}"); the key itself without a translator.
QString _tn(const PageContext& ctx, std::string_view key, long long count, const Json& values = Json::object());

}  // namespace nimbex
