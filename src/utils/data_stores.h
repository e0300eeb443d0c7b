#pragma once
// The one list of what the program keeps: every store and folder in the data folder (and in the
// RAM working folder), with the setting that may put a folder elsewhere. The stores' loaders take
// their names from it, the start-up sweep and the factory reset walk it: a store added here is
// swept and forgotten like every other.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbex::stores {

enum class Base { Data, Ram };

// What the factory reset does with an entry in its own place.
enum class OnReset { Keep, Delete };

// Where temporary files of saves (atomic_write_file's and the feed's) may be left.
enum class Saves {
    None,
    In,      // directly in the folder
    InEach,  // in each folder directly inside it (kept/<task>/)
};

struct Store {
    const char* name;          // file or folder in its base ("dl_queue.json", "nzb"); "" is the base itself
    const char* what;          // its name in log lines ("download queue")
    bool folder = false;
    OnReset reset = OnReset::Keep;
    Saves saves = Saves::None;
    const char* setting = "";  // a folder setting that puts it elsewhere ("nzb_output_dir")
    const char* within = "";   // the folder inside that place the entry means ("kept")
    const char* secret = "";   // a file in each folder inside that holds a password ("password.txt")
    Base base = Base::Data;
    // Files that belong to it and go where it goes: its name plus each of these ("-wal").
    std::array<const char*, 3> companions{};
};

// clang-format off
inline constexpr Store DATA_FOLDER{"", "data folder", true, OnReset::Keep, Saves::In};
inline constexpr Store SETTINGS{"config.json", "settings file", false, OnReset::Delete};
inline constexpr Store OLD_SETTINGS{"config.enc", "older settings file", false, OnReset::Delete};
inline constexpr Store SETTINGS_KEY{".config_key", "settings key"};
// SQLite keeps uncommitted pages in the journal files: a new database must never meet an old one's.
inline constexpr Store DATABASE{"nimbex.db", "database", false, OnReset::Delete, Saves::None, "", "", "",
                                Base::Data, {"-wal", "-shm", "-journal"}};
inline constexpr Store DOWNLOAD_QUEUE{"dl_queue.json", "download queue", false, OnReset::Delete};
inline constexpr Store RSS_DISMISSED{"rss_dismissed.json", "RSS dismissed list", false, OnReset::Delete};
inline constexpr Store RSS_PREVIEW{"rss_preview.json", "RSS preview", false, OnReset::Delete};
inline constexpr Store RSS_HISTORY{"rss_history.json", "feed history", false, OnReset::Delete};
inline constexpr Store NEWZNAB_HISTORY{"newznab_history.json", "feed history", false, OnReset::Delete};
inline constexpr Store POLL_TIMES{"poll_timestamps.json", "feed poll times", false, OnReset::Delete};
inline constexpr Store KNOWN_HOSTS{"known_hosts", "known hosts", false, OnReset::Delete};
inline constexpr Store UPDATE_CACHE{"update_cache.json", "update cache"};
inline constexpr Store LOGS{"logs", "log folder", true};
// The user's own files, moved out of a watch folder: never ours to delete.
inline constexpr Store QUARANTINE{"_Quarantine_", "quarantine folder", true};
inline constexpr Store DOWNLOAD_TEMP{"dl_temp", "download temporary folder", true, OnReset::Delete, Saves::None,
                                     "dl_temp_dir"};
inline constexpr Store NZB_CACHE{"nzb_cache", "NZB cache", true, OnReset::Delete, Saves::In};
inline constexpr Store FETCHED_NZBS{"dl_tmp", "fetched NZB folder", true, OnReset::Delete, Saves::In};
// Upload NZBs are named with their password; mappings hold the archive passwords.
inline constexpr Store UPLOAD_NZBS{"nzb", "upload NZB folder", true, OnReset::Delete, Saves::In, "nzb_output_dir"};
inline constexpr Store MAPPINGS{"mappings", "mapping folder", true, OnReset::Delete, Saves::In,
                                "mapping_output_dir"};
// A backup run's volumes while they are posted, and what a killed run left of them.
inline constexpr Store BACKUP_TEMP{"backup_temp", "backup working folder", true, OnReset::Delete};
inline constexpr Store BACKUP_NZBS{"backup_nzb", "backup NZB folder", true, OnReset::Delete, Saves::In,
                                   "backup_nzb_dir"};
// Volumes of uploads that did not finish, each task's folder with the archive password beside them.
inline constexpr Store KEPT_VOLUMES{"temp", "kept upload volumes", true, OnReset::Delete, Saves::InEach,
                                    "temp_dir", "kept", "password.txt"};
inline constexpr Store RAM_KEPT_VOLUMES{"", "kept upload volumes in RAM", true, OnReset::Delete, Saves::InEach,
                                        "", "kept", "password.txt", Base::Ram};
// clang-format on

inline constexpr const Store* ALL[] = {
    &DATA_FOLDER,    &SETTINGS,        &OLD_SETTINGS, &SETTINGS_KEY, &DATABASE,      &DOWNLOAD_QUEUE,
    &RSS_DISMISSED,  &RSS_PREVIEW,     &RSS_HISTORY,  &NEWZNAB_HISTORY, &POLL_TIMES, &KNOWN_HOSTS,
    &UPDATE_CACHE,   &LOGS,            &QUARANTINE,   &DOWNLOAD_TEMP, &NZB_CACHE,    &FETCHED_NZBS,
    &UPLOAD_NZBS,    &MAPPINGS,        &BACKUP_TEMP,  &BACKUP_NZBS,  &KEPT_VOLUMES, &RAM_KEPT_VOLUMES,
};

// The RAM working folder of this user under the memory-backed file system's mount point.
std::filesystem::path ram_root(const std::filesystem::path& shm = "/dev/shm");

// `root` when it is a real folder of ours, else empty: nothing is swept or deleted through a link
// or in someone else's folder in our place.
std::filesystem::path if_own_folder(const std::filesystem::path& root);

// Where the entries lie in this run.
struct Places {
    std::filesystem::path data_dir;
    std::filesystem::path ram_root = stores::ram_root();  // empty: none to look at
    // A folder setting's text ("" when unset); empty: no settings.
    std::function<std::string(const char* key)> setting;
};

// Whether the entry's base is there to look at: an entry of the RAM folder is not without one.
bool in_reach(const Store& store, const Places& places);
// The entry's own place: in the data folder (or the RAM folder), `within` included.
std::filesystem::path own_place(const Store& store, const Places& places);
// The folder its setting names instead, when that is set and is not the own place.
std::optional<std::filesystem::path> chosen_place(const Store& store, const Places& places);
// Each real folder (not a link) directly inside the entry's own and chosen place: the task
// folders of kept volumes. None when the entry is not in reach.
std::vector<std::filesystem::path> folders_inside(const Store& store, const Places& places);

// The folders where temporary files of saves may lie: each listed folder that saves, in its own
// and its chosen place, and for InEach entries each real folder (not a link) directly inside.
std::vector<std::filesystem::path> save_folders(const Places& places);

// sweep_interrupted_saves over save_folders; `any_writer` also takes the files of live writers.
int sweep_interrupted_saves(const Places& places, bool any_writer = false);

}  // namespace nimbex::stores
