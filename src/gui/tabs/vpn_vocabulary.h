#pragma once
// The VPN page's fixed words: its palette, the exit countries with their flags, and the VPN
// services a profile can name. Country and provider names are stored in the profile records as
// they stand here and only label a profile; the list positions are the add dialog's item indices.
#include <array>
#include <string_view>

#include "src/gui/style_color.h"

namespace nimbex::vpn_ui {

using namespace palette;

struct CountryFlag {
    std::string_view country;
    std::string_view flag;  // the regional-indicator pair of the country's code; a globe for "Other"
};

inline constexpr std::string_view GLOBE = "\U0001F30D";

// `FLAGS`, in the add dialog's order; `COUNTRIES` are its names in the same order.
inline constexpr std::array<CountryFlag, 21> FLAGS = {{
    {"Netherlands", "\U0001F1F3\U0001F1F1"},
    {"Germany", "\U0001F1E9\U0001F1EA"},
    {"USA", "\U0001F1FA\U0001F1F8"},
    {"UK", "\U0001F1EC\U0001F1E7"},
    {"Switzerland", "\U0001F1E8\U0001F1ED"},
    {"Sweden", "\U0001F1F8\U0001F1EA"},
    {"France", "\U0001F1EB\U0001F1F7"},
    {"Canada", "\U0001F1E8\U0001F1E6"},
    {"Japan", "\U0001F1EF\U0001F1F5"},
    {"Australia", "\U0001F1E6\U0001F1FA"},
    {"Romania", "\U0001F1F7\U0001F1F4"},
    {"Singapore", "\U0001F1F8\U0001F1EC"},
    {"Spain", "\U0001F1EA\U0001F1F8"},
    {"Italy", "\U0001F1EE\U0001F1F9"},
    {"Norway", "\U0001F1F3\U0001F1F4"},
    {"Finland", "\U0001F1EB\U0001F1EE"},
    {"Austria", "\U0001F1E6\U0001F1F9"},
    {"Belgium", "\U0001F1E7\U0001F1EA"},
    {"Poland", "\U0001F1F5\U0001F1F1"},
    {"Czech Republic", "\U0001F1E8\U0001F1FF"},
    {"Other", GLOBE},
}};

inline constexpr std::array<std::string_view, FLAGS.size()> COUNTRIES = [] {
    std::array<std::string_view, FLAGS.size()> names{};
    for (std::size_t i = 0; i < FLAGS.size(); ++i) names[i] = FLAGS[i].country;
    return names;
}();

inline constexpr std::array<std::string_view, 10> PROVIDERS = {
    "Mullvad", "ProtonVPN", "AirVPN", "NordVPN", "Surfshark", "PIA", "Windscribe", "IVPN", "Privado", "Custom"};

// The flag of a country name (exact match); the globe for any other name, the empty one included.
constexpr std::string_view flag_for(std::string_view country) {
    for (const CountryFlag& f : FLAGS)
        if (f.country == country) return f.flag;
    return GLOBE;
}

}  // namespace nimbex::vpn_ui
