#pragma once
// The lists of records that pages keep in the settings (webhooks, forum profiles, posting
// templates), read and changed so that a hand-edited settings file never crashes a page.
#include <functional>
#include <string>
#include <string_view>

#include <QString>

#include "src/utils/json_util.h"

namespace nimbex {

class ConfigManager;
class Logger;

// The records of the list setting `key`, in stored order: elements that are not records are left
// out, and a value that is not a list reads as empty (logged once per `warned` flag). No store: empty.
Json stored_records(const ConfigManager* config, std::string_view key, const Logger& log, bool& warned);

// Changes the list setting `key` under the store's lock and saves it; a value that is not a list
// becomes an empty list first. Elements `change` does not touch stay as they are. No store: nothing.
void modify_records(ConfigManager* config, std::string_view key, const std::function<void(Json& list)>& change);

// A record's field as text: `def` when the record is no object or the field is missing or null;
// text as stored; anything else as it reads (a hand-edited number, say).
QString record_text(const Json& record, std::string_view key, const QString& def = {});

// True when the record is an object whose `id` is present and reads as `id`.
bool record_id_is(const Json& record, const QString& id);
bool record_has_id(const Json& record);

}  // namespace nimbex
