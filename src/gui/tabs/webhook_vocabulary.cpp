/*
 * Finds a provider's glyph and colour in one small table and its position in another. Nothing ties
 * LOOKS to PROVIDERS, so a provider added or renamed in one must be changed in the other as well.
 */
#include "src/gui/tabs/webhook_vocabulary.h"

namespace nimbex::webhook_ui {

namespace {

struct ProviderLook {
    std::string_view name;
    std::string_view icon;
    std::string_view color;
};

// The e-mail glyph carries no variation selector.
constexpr std::array<ProviderLook, 5> LOOKS = {{
    {"Discord", "\U0001F4AC", "#5865F2"},
    {"Telegram", "\U0001F4E8", "#26A5E4"},
    {"E-Mail", "\u2709", "#ff9800"},
    {"ntfy", "\U0001F514", "#4CAF50"},
    {"Custom", "\U0001F517", _ACCENT},
}};

// Compares exactly, so "discord" finds nothing and gives nullptr. The result points into the
// constant table and stays valid.
const ProviderLook* look_of(std::string_view provider) {
    for (const auto& l : LOOKS)
        if (l.name == provider) return &l;
    return nullptr;
}

}  // namespace

std::string provider_icon(std::string_view provider) {
    const ProviderLook* l = look_of(provider);
    return std::string(l ? l->icon : "\U0001F517");
}

std::string provider_color(std::string_view provider) {
    const ProviderLook* l = look_of(provider);
    return std::string(l ? l->color : _ACCENT);
}

int provider_index(std::string_view provider) {
    for (size_t i = 0; i < PROVIDERS.size(); ++i)
        if (PROVIDERS[i] == provider) return static_cast<int>(i);
    return -1;
}

}  // namespace nimbex::webhook_ui
