/*
 * Reads and edits lists of JSON records while tolerating values of the wrong shape. Reading
 * filters a copy and leaves the setting alone; editing works on the stored value inside the
 * store's modify callback. The field helpers check for an object before they look anything up.
 */
#include "src/gui/stored_records.h"

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"

namespace nimbex {

Json stored_records(const ConfigManager* config, std::string_view key, const Logger& log, bool& warned) {
    Json out = Json::array();
    if (!config) return out;
    const Json stored = config->get(key, Json::array());
    // A value that is no list counts as one skipped item, so it reaches the warning below too.
    size_t skipped = stored.is_array() ? 0 : 1;
    if (stored.is_array()) {
        for (const auto& rec : stored) {
            if (rec.is_object()) out.push_back(rec);
            else ++skipped;
        }
    }
    if (skipped && !warned) {
        // The caller keeps this flag, so repeated reloads do not repeat the message.
        warned = true;
        if (stored.is_array())
            log.warning("Setting '{}' holds {} entries that are not records; they are left out.", key, skipped);
        else
            log.warning("Setting '{}' is not a list; it reads as empty.", key);
    }
    return out;
}

void modify_records(ConfigManager* config, std::string_view key, const std::function<void(Json& list)>& change) {
    if (!config) return;
    config->modify(key, [&](Json& value) {
        if (!value.is_array()) value = Json::array();
        change(value);
    });
}

QString record_text(const Json& record, std::string_view key, const QString& def) {
    if (!record.is_object()) return def;
    const auto it = record.find(key);
    return it == record.end() || it->is_null() ? def : QString::fromStdString(json_value_text(*it));
}

bool record_has_id(const Json& record) {
    if (!record.is_object()) return false;
    const auto it = record.find("id");
    return it != record.end() && !it->is_null();
}

bool record_id_is(const Json& record, const QString& id) {
    // The id check comes first because indexing a const object requires the key to exist.
    return record_has_id(record) && QString::fromStdString(json_value_text(record["id"])) == id;
}

}  // namespace nimbex
