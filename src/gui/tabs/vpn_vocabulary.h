#pragma once
// The VPN page's fixed words: its palette, the exit countries with their flags, and the VPN
// services a profile can name. Country and provider names are stored in the profile records as
// they stand here and only label a profile; the list positions are the add dialog's item indices.
#include <array>
#include <string_view>

namespace nimbex::vpn_ui {

inline constexpr const char* _ACCENT = "#00d4ff";
inline constexpr const char* _BG_DARK = "#0d0d14";
inline constexpr const char* _BG_CARD = "#12121e";
inline constexpr const char* _BG_CARD_ALT = "#13132a";
inline constexpr const char* _BG_CARD_HOVER = "#16162a";
inline constexpr const char* _BORDER = "#2a2a44";
inline constexpr const char* _TEXT = "#e8e8f0";
inline constexpr const char* _TEXT_DIM = "#8888aa";
inline constexpr const char* _GRADIENT_START = "#0f3460";
inline constexpr const char* _GRADIENT_END = "#00d4ff";
inline constexpr const char* _RED = "#ff1744";
inline constexpr const char* _YELLOW = "#ffab00";
inline constexpr const char* _GREEN = "#00e676";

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
