#pragma once
// The one list of what the program keeps: every store and folder in the data folder (and in the
// RAM working folder), with the setting that may put a folder elsewhere and the secrets it holds.
// The stores' loaders take their names from it, the start-up sweep and the factory reset walk it:
// a store added here is swept and forgotten like every other.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::stores {

enum class Base { Data, Ram };

// What the factory reset does with an entry in its own place.
enum class OnReset {
    Keep,
    Delete,
    // The working folders directly inside whose instance has ended (InstanceFolder's "run-"
    // folders whose lock nobody holds), with their lock files: a live instance of another data
    // folder keeps its own.
    DeleteEnded,
};

// Where temporary files of saves (atomic_write_file's and the feed's) may be left.
enum class Saves {
    None,
    In,      // directly in the folder
    InEach,  // in each folder directly inside it (kept/<task>/)
};

// How the reset takes a secret out of a place where the rest of its entry stays.
enum class Scrub {
    Delete,  // the file goes
    // A delivery record: one the version before wrote loses the password and the NZB path it
    // holds and stays, so that a later start still finishes its delivery; one of this version
    // holds neither and stays as it is (UsenetDownloader::forget_record_secrets). Where the whole
    // entry goes, it goes too.
    DeliveryRecord,
};

// A file that holds a password, in each folder directly inside an entry's places.
struct Secret {
    const char* file = nullptr;  // "password.txt"; null: none
    // Only in the folders whose name matches (one "*" stands for any text: "nimbex_dl_*.delivery");
    // "": in each.
    const char* folders = "";
    Scrub scrub = Scrub::Delete;
};

struct Store {
    const char* name;          // file or folder in its base ("dl_queue.json", "nzb"); "" is the base itself
    const char* what;          // its name in log lines ("download queue")
    bool folder = false;
    OnReset reset = OnReset::Keep;
    Saves saves = Saves::None;
    const char* setting = "";  // a folder setting that puts it elsewhere ("nzb_output_dir")
    const char* within = "";   // the folder inside that place the entry means ("kept")
    // Every secret it holds. The reset takes them out (with the temporary files of their saves)
    // in every place, also where the user chose the folder and whatever else stays there.
    std::array<Secret, 2> secrets{};
    Base base = Base::Data;
    // Files that belong to it and go where it goes: its name plus each of these ("-wal").
    std::array<const char*, 3> companions{};
};

// clang-format off
inline constexpr Store DATA_FOLDER{"", "data folder", true, OnReset::Keep, Saves::In};
inline constexpr Store SETTINGS{"config.json", "settings file", false, OnReset::Delete};
inline constexpr Store OLD_SETTINGS{"config.enc", "older settings file", false, OnReset::Delete};
// A copy of the old settings elsewhere opens with it: it goes with them (the next start makes a new one).
inline constexpr Store SETTINGS_KEY{".config_key", "settings key", false, OnReset::Delete};
// Held (flock) by the instance that runs on this data folder, for as long as it runs.
inline constexpr Store INSTANCE_LOCK{"instance.lock", "instance lock"};
// The folders the folder settings below have named (chosen_folders_record): the reset reaches a
// folder the settings no longer name.
inline constexpr Store CHOSEN_FOLDERS{"chosen_folders.json", "record of chosen folders", false, OnReset::Delete};
// SQLite keeps uncommitted pages in the journal files: a new database must never meet an old one's.
inline constexpr Store DATABASE{"nimbex.db", "database", false, OnReset::Delete, Saves::None, "", "", {},
                                Base::Data, {"-wal", "-shm", "-journal"}};
inline constexpr Store DOWNLOAD_QUEUE{"dl_queue.json", "download queue", false, OnReset::Delete};
inline constexpr Store RSS_DISMISSED{"rss_dismissed.json", "RSS dismissed list", false, OnReset::Delete};
inline constexpr Store RSS_PREVIEW{"rss_preview.json", "RSS preview", false, OnReset::Delete};
inline constexpr Store RSS_HISTORY{"rss_history.json", "feed history", false, OnReset::Delete};
inline constexpr Store NEWZNAB_HISTORY{"newznab_history.json", "feed history", false, OnReset::Delete};
inline constexpr Store POLL_TIMES{"poll_timestamps.json", "feed poll times", false, OnReset::Delete};
inline constexpr Store KNOWN_HOSTS{"known_hosts", "known hosts", false, OnReset::Delete};
// What an update check and an install leave: no secret, nothing a later start reads (an empty
// cache only makes the next start check at once, as a first start does). The reset starts fresh.
inline constexpr Store UPDATE_CACHE{"update_cache.json", "update cache", false, OnReset::Delete};
inline constexpr Store UPDATE_DOWNLOADS{"updates", "downloaded updates", true, OnReset::Delete};
inline constexpr Store UPDATE_EXTRACT{"update_extract", "unpacked update", true, OnReset::Delete};
inline constexpr Store UPDATE_BACKUP{"update_backup", "copy of the program before an update", true,
                                     OnReset::Delete};
inline constexpr Store LOGS{"logs", "log folder", true};
// The user's own files, moved out of a watch folder: never ours to delete.
inline constexpr Store QUARANTINE{"_Quarantine_", "quarantine folder", true};
// A run's delivery record (nimbex_dl_<id>.delivery/record.json): one the version before wrote
// names the NZB and the job, its password included.
inline constexpr Store DOWNLOAD_TEMP{"dl_temp", "download temporary folder", true, OnReset::Delete, Saves::None,
                                     "dl_temp_dir", "",
                                     {{{"record.json", "nimbex_dl_*.delivery", Scrub::DeliveryRecord}}}};
inline constexpr Store NZB_CACHE{"nzb_cache", "NZB cache", true, OnReset::Delete, Saves::In};
// What a later start could not hand over to the running instance (copies of its NZB files, its
// links), one folder per start, until that instance picks it up.
inline constexpr Store HANDOVERS{"handover", "kept hand-overs", true, OnReset::Delete, Saves::InEach};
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
                                    "temp_dir", "kept", {{{"password.txt"}}}};
// The upload working folder itself: the kept volumes and the working folders of uploads.
inline constexpr Store UPLOAD_TEMP{"temp", "upload working folder", true, OnReset::Delete};
inline constexpr Store RAM_KEPT_VOLUMES{"", "kept upload volumes in RAM", true, OnReset::Delete, Saves::InEach,
                                        "", "kept", {{{"password.txt"}}}, Base::Ram};
// The RAM folder is this user's, shared by the instances of every data folder.
inline constexpr Store RAM_WORK{"", "RAM working folders", true, OnReset::DeleteEnded, Saves::None, "", "", {},
                                Base::Ram};
// clang-format on

inline constexpr const Store* ALL[] = {
    &DATA_FOLDER,    &SETTINGS,        &OLD_SETTINGS,     &SETTINGS_KEY,  &INSTANCE_LOCK,   &CHOSEN_FOLDERS,
    &DATABASE,       &DOWNLOAD_QUEUE,  &RSS_DISMISSED,    &RSS_PREVIEW,   &RSS_HISTORY,     &NEWZNAB_HISTORY,
    &POLL_TIMES,     &KNOWN_HOSTS,     &UPDATE_CACHE,     &UPDATE_DOWNLOADS, &UPDATE_EXTRACT, &UPDATE_BACKUP,
    &LOGS,           &QUARANTINE,      &DOWNLOAD_TEMP,    &NZB_CACHE,     &HANDOVERS,       &FETCHED_NZBS,
    &UPLOAD_NZBS,
    &MAPPINGS,       &BACKUP_TEMP,     &BACKUP_NZBS,      &KEPT_VOLUMES,  &UPLOAD_TEMP,     &RAM_KEPT_VOLUMES,
    &RAM_WORK,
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
    // The folders each setting named before (chosen_folders_record); they count as chosen too.
    std::map<std::string, std::vector<std::string>> former = {};
};

// Whether a folder's name matches a Secret's `folders` pattern.
bool name_matches(std::string_view name, std::string_view pattern);
// Whether the entry's base is there to look at: an entry of the RAM folder is not without one.
bool in_reach(const Store& store, const Places& places);
// The entry's own place: in the data folder (or the RAM folder), `within` included.
std::filesystem::path own_place(const Store& store, const Places& places);
// The folder its setting names instead, when that is set and is not the own place.
std::optional<std::filesystem::path> chosen_place(const Store& store, const Places& places);
// Every folder the user chose for it: the one its setting names now, then those it named before,
// each once and none that is the own place.
std::vector<std::filesystem::path> chosen_places(const Store& store, const Places& places);
// Each real folder (not a link) directly inside the entry's own and chosen places: the task
// folders of kept volumes. None when the entry is not in reach.
std::vector<std::filesystem::path> folders_inside(const Store& store, const Places& places);

// The folders where temporary files of saves may lie: each listed folder that saves, in its own
// and its chosen place, and for InEach entries each real folder (not a link) directly inside.
std::vector<std::filesystem::path> save_folders(const Places& places);

// sweep_interrupted_saves over save_folders; `any_writer` also takes the files of live writers.
int sweep_interrupted_saves(const Places& places, bool any_writer = false);

// The record of CHOSEN_FOLDERS in `data_dir`: setting -> the folders it has named, in the order
// they were first seen. Empty when there is none; a record that cannot be read is kept aside.
std::map<std::string, std::vector<std::string>> chosen_folders_record(const std::filesystem::path& data_dir);
// Adds to the record the folder each setting of the list names now, when it is not there yet
// and is not the entry's own place; writes only then (never after a factory reset). Never throws.
void note_chosen_folders(const Places& places);

}  // namespace nimbex::stores
