#pragma once
// The Usenet provider records kept under the setting `providers`: their usage vocabulary, the
// older usage labels still read, the speed cell's text, and the rebuild of one record from its
// table row over the record stored before.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "src/utils/json_util.h"

namespace nimbex::provider_records {

inline constexpr int DEFAULT_PORT = 563;
inline constexpr int DEFAULT_CONNECTIONS = 10;
inline constexpr int PORT_MIN = 1, PORT_MAX = 65535;
inline constexpr int CONNECTIONS_MIN = 1, CONNECTIONS_MAX = 100;
inline constexpr int SPEED_MIN = 0, SPEED_MAX = 1000000;

// Usage values in combo order (index 0 is "both").
inline constexpr std::array<const char*, 3> USAGE_KEYS = {"both", "upload", "download"};
// Translation key of a usage value's combo text ("prov.usage_both", ...).
const char* usage_i18n(std::string_view usage);
// A stored usage label (older labels included) as a usage value; an unknown label gives "both".
std::string usage_from_label(std::string_view label);
// Position of a stored label's usage value in USAGE_KEYS.
int usage_index(std::string_view label);

// The speed cell's text as KB/s: empty, "unlimited" in any case, "0" or anything that does not
// parse as a whole number give 0; " KB/s" is dropped before parsing.
long long parse_speed(std::string_view cell_text);
// A port or connections cell: the whole number it holds, or nullopt.
std::optional<long long> parse_whole(std::string_view cell_text);

// What one table row shows.
struct RowValues {
    std::string name;
    std::string host;
    std::optional<std::string> port_text;         // nullopt: the cell has no item
    std::optional<std::string> connections_text;  // likewise
    bool ssl = true;
    std::string speed_text = "0";
    std::string usage = "both";
};

// The record of one row, built over `stored` (the record the row had before, or null when the
// stored list has none at that index). The nine keys come first in their fixed order; keys the
// page does not edit (`enabled` and others) follow as stored. The user name and password are the
// stored ones; without a stored record they are left out. A port or connections cell that holds
// no whole number keeps the stored value, else the default.
Json rebuild(const RowValues& row, const Json* stored);

// A record from the add form, in the order an add writes it.
Json from_form(const std::string& name, const std::string& host, int port, bool ssl, int connections,
               const std::string& username, const std::string& password, int speed_kbps, const std::string& usage);

}  // namespace nimbex::provider_records
