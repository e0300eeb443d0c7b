/*
 * Turns provider records into the values a table row needs and back into JSON. Small parsers
 * reduce usage labels and numeric cell text to plain values, and rebuild joins one row with the
 * record stored before it, which supplies what the row does not show. from_form builds a record
 * that has no predecessor. Nothing here reads or writes the settings itself.
 */
#include "src/gui/tabs/provider_records.h"

#include <cctype>
#include <charconv>

#include "src/utils/text_format.h"

namespace nimbex::provider_records {

namespace {

// The keys rebuild treats as its own. A key it starts to write must be added here too, or the copy
// of the remaining keys would put the old value back over the new one.
const char* const NINE_KEYS[] = {"name", "host", "port", "ssl", "connections",
                                  "speed_limit_kbps", "usage", "username", "password"};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

long long stored_int(const Json* stored, const char* key, long long def) {
    if (!stored || !stored->is_object()) return def;
    return json_int(*stored, key, def);
}

}  // namespace

const char* usage_i18n(std::string_view usage) {
    if (usage == "upload") return "prov.usage_upload";
    if (usage == "download") return "prov.usage_download";
    return "prov.usage_both";
}

std::string usage_from_label(std::string_view label) {
    // Labels of earlier versions first, then the values themselves.
    static const std::pair<const char*, const char*> LEGACY[] = {
        {"Beides", "both"}, {"Upload", "upload"}, {"Download", "download"}, {"Both", "both"},
        {"both", "both"},   {"upload", "upload"}, {"download", "download"},
    };
    // The match is exact and case-sensitive: "Beides" gives "both", while "UPLOAD" finds no entry
    // and falls through to "both".
    for (const auto& [from, to] : LEGACY)
        if (label == from) return to;
    return "both";
}

// "Download" becomes "download" and so position 2; an unknown label becomes "both" and so position
// 0.
int usage_index(std::string_view label) {
    const std::string value = usage_from_label(label);
    for (size_t i = 0; i < USAGE_KEYS.size(); ++i)
        if (value == USAGE_KEYS[i]) return static_cast<int>(i);
    return 0;
}

std::optional<long long> parse_whole(std::string_view text) {
    std::string t = text::trim(text);
    if (t.empty()) return std::nullopt;
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over.
    size_t start = (t[0] == '+') ? 1 : 0;
    long long value = 0;
    const char* first = t.data() + start;
    const char* last = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The number must fill the whole text: "563x" stops at the x and is refused, and so is a value
    // too large for long long.
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return value;
}

long long parse_speed(std::string_view cell_text) {
    const std::string low = lower_ascii(cell_text);
    if (cell_text.empty() || low == "unlimited" || cell_text == "0") return 0;
    std::string rest(cell_text);
    for (size_t at; (at = rest.find(" KB/s")) != std::string::npos;) rest.erase(at, 5);
    // "500 KB/s" arrives here as "500"; a translated word for unlimited does not parse and ends as
    // 0 too.
    return parse_whole(rest).value_or(0);
}

Json rebuild(const RowValues& row, const Json* stored) {
    const bool has_stored = stored && stored->is_object();
    auto whole = [&](const std::optional<std::string>& cell, const char* key, long long def) -> long long {
        // A missing cell takes the default at once, while unreadable text asks the stored record
        // first: "abc" over a stored 119 keeps 119.
        if (!cell) return def;
        if (auto v = parse_whole(*cell)) return *v;
        return stored_int(stored, key, def);
    };
    Json rec = Json::object();
    rec["name"] = row.name;
    rec["host"] = row.host;
    rec["port"] = whole(row.port_text, "port", DEFAULT_PORT);
    rec["ssl"] = row.ssl;
    rec["connections"] = whole(row.connections_text, "connections", DEFAULT_CONNECTIONS);
    rec["speed_limit_kbps"] = parse_speed(row.speed_text);
    rec["usage"] = row.usage;
    if (has_stored) {
        rec["username"] = json_str(*stored, "username", "");
        rec["password"] = json_str(*stored, "password", "");
        for (auto it = stored->begin(); it != stored->end(); ++it) {
            bool ours = false;
            for (const char* k : NINE_KEYS) ours = ours || it.key() == k;
            if (!ours) rec[it.key()] = it.value();
        }
    }
    return rec;
}

Json from_form(const std::string& name, const std::string& host, int port, bool ssl, int connections,
               const std::string& username, const std::string& password, int speed_kbps, const std::string& usage) {
    Json rec = Json::object();
    rec["name"] = name;
    rec["host"] = host;
    rec["port"] = port;
    rec["ssl"] = ssl;
    rec["connections"] = connections;
    rec["username"] = username;
    rec["password"] = password;
    rec["speed_limit_kbps"] = speed_kbps;
    rec["usage"] = usage;
    return rec;
}

}  // namespace nimbex::provider_records
