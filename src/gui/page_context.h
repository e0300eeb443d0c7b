#pragma once
// The shared services every page is built from; each pointer may be null (tests leave out what
// a page does not use).

#include <filesystem>
#include <functional>
#include <string_view>

#include <QString>

#include "src/utils/json_util.h"

namespace nimbex {

class ConfigManager;
class Database;
class SecurityManager;
class Translator;
class DialogService;
class DesktopOpener;

struct PageContext {
    ConfigManager* config = nullptr;
    Database* database = nullptr;
    SecurityManager* security = nullptr;
    Translator* translator = nullptr;
    std::filesystem::path app_root;
    std::filesystem::path data_dir;
    DialogService* dialogs = nullptr;  // null: real Qt dialogs
    DesktopOpener* desktop = nullptr;  // null: the desktop's xdg-open
    // Restarts the program the way a quit stops it (the window's save-and-stop routine, then a
    // fresh start in the same process); false when it keeps running. Empty: no window to ask.
    std::function<bool()> request_restart;
    // Stops every download and upload run and waits for each (bounded), as a quit does; nothing
    // starts again in this run. Empty: no window, nothing runs.
    std::function<void()> stop_work;

    // The text of a dotted key with "{name}" placeholders filled; the key itself without a translator.
    QString _t(std::string_view key, const Json& values = Json::object()) const;
    // A fixed name (a country, "Custom") in the user's language; the name itself where no catalogue
    // has the key, so a stored name the lists don't know still reads as stored.
    QString _shown(std::string_view key, std::string_view name) const;
    // The injected services, or the real ones when none was given.
    DialogService& dialog_service() const;
    DesktopOpener& desktop_opener() const;
};

}  // namespace nimbex
