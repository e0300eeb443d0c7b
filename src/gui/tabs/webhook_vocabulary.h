#pragma once
// The webhook page's fixed words: providers with their glyph and colour, the events and data
// fields a webhook can take with their label keys, and the page's palette. Provider names and
// event and field keys are the exact values stored in a webhook record and matched by the
// notification dispatcher; they are never translated.
#include <array>
#include <string>
#include <string_view>

#include "src/gui/style_color.h"

namespace nimbex::webhook_ui {

// Order of the editor's provider box and of its field sets.
inline constexpr std::array<std::string_view, 5> PROVIDERS = {"Discord", "Telegram", "E-Mail", "ntfy", "Custom"};

struct KeyLabel {
    std::string_view key;
    std::string_view label_key;  // translation key of the check box's label
};

// The subscribable events and the passable data fields, in the editor's order, with their label keys
// (the `_EVENT_I18N` and `_DF_I18N` tables).
inline constexpr std::array<KeyLabel, 8> EVENT_KEYS = {{
    {"upload_done", "wh.ev_upload_done"},
    {"upload_failed", "wh.ev_upload_failed"},
    {"download_done", "wh.ev_download_done"},
    {"download_failed", "wh.ev_download_failed"},
    {"queue_empty", "wh.ev_queue_empty"},
    {"vpn_lost", "wh.ev_vpn_lost"},
    {"watchdog_new", "wh.ev_watchdog_new"},
    {"disk_critical", "wh.ev_disk_critical"},
}};
inline constexpr std::array<KeyLabel, 8> DATA_FIELD_KEYS = {{
    {"filename", "wh.df_filename"},
    {"filesize", "wh.df_filesize"},
    {"duration", "wh.df_duration"},
    {"status", "wh.df_status"},
    {"error_details", "wh.df_error"},
    {"timestamp", "wh.df_timestamp"},
    {"speed", "wh.df_speed"},
    {"nzb_name", "wh.df_nzb"},
}};

// Palette of the page, its cards and the editor.
using namespace palette;

// Glyph and colour shown for a provider (`PROVIDER_ICONS`, `PROVIDER_COLORS`); a name outside the
// tables gets "🔗" and `_ACCENT`.
std::string provider_icon(std::string_view provider);
std::string provider_color(std::string_view provider);
// Position of a provider name in PROVIDERS (exact match), or -1.
int provider_index(std::string_view provider);

}  // namespace nimbex::webhook_ui
