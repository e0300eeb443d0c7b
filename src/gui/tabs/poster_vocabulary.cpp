/*
 * Finds the icon, label key or colour for a mode id or engine name by searching two small constant
 * tables. The finders return null for an unknown word, and the public functions turn that into a
 * fallback, so callers never handle null. The returned views point at string literals and stay
 * valid for the whole run.
 */
#include "src/gui/tabs/poster_vocabulary.h"

namespace nimbex::poster_ui {

namespace {

struct EngineLook {
    std::string_view name;
    std::string_view icon;
    std::string_view color;
};

constexpr std::array<EngineLook, 5> ENGINES = {{
    {"vBulletin", "\U0001F535", "#4A90D9"},
    {"XenForo", "\U0001F7E3", "#8E44AD"},
    {"MyBB", "\U0001F7E0", "#E67E22"},
    {"WoltLab Suite", "\U0001F534", "#C0392B"},
    {"IP.Board", "\U0001F7E2", "#27AE60"},
}};

const PostMode* find_mode(std::string_view mode) {
    for (const auto& m : POST_MODES)
        if (m.id == mode) return &m;
    return nullptr;
}

// The match is exact, case included: "XenForo" is found, "xenforo" is not.
const EngineLook* find_engine(std::string_view engine) {
    for (const auto& e : ENGINES)
        if (e.name == engine) return &e;
    return nullptr;
}

}  // namespace

std::string_view mode_icon(std::string_view mode) {
    const PostMode* m = find_mode(mode);
    return m ? m->icon : "\u23F8";
}

std::string_view mode_label_key(std::string_view mode) {
    const PostMode* m = find_mode(mode);
    return m ? m->label_key : "";
}

std::string_view engine_icon(std::string_view engine) {
    const EngineLook* e = find_engine(engine);
    return e ? e->icon : "";
}

std::string_view engine_color(std::string_view engine) {
    const EngineLook* e = find_engine(engine);
    return e ? e->color : "";
}

}  // namespace nimbex::poster_ui
