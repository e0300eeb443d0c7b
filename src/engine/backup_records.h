#pragma once
// The stored records of the cloud backup (settings `backup_sources` and `backup_history`), their
// readers that tolerate hand-edited or older forms, and the rules that depend on them alone:
// compression levels, provider choice, schedules and retention.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/backup_snapshot.h"
#include "src/utils/json_util.h"

namespace nimbex::backup {

// Stored words, whatever the display language.
inline constexpr const char* SCHED_MANUAL = "Manuell";
inline constexpr const char* SCHED_24H = "Alle 24h";
inline constexpr const char* SCHED_WEEKLY = "Wöchentlich";
inline constexpr const char* SCHED_MONTHLY = "Monatlich";
inline constexpr const char* MODE_INDIVIDUAL = "Ordner einzeln";
inline constexpr const char* MODE_TOGETHER = "Alle zusammen";
inline constexpr const char* TYPE_FULL = "Vollbackup";
inline constexpr const char* TYPE_INCREMENTAL = "Inkrementell";
inline constexpr const char* COMP_NONE = "Keine";
inline constexpr const char* COMP_NORMAL = "Normal";
inline constexpr const char* COMP_ULTRA = "Ultra";
inline constexpr const char* BACKUP_GROUP = "alt.binaries.boneless";

// One source folder with its per-folder settings and change state.
struct Source {
    std::string path;
    std::string schedule = SCHED_MANUAL;
    std::string last_backup;  // naive local ISO text; "" = never
    std::string mode = MODE_INDIVIDUAL;
    std::string type = TYPE_FULL;
    std::string compression = COMP_NORMAL;
    long long volume_mb = 100;
    SnapshotPtr snapshot;  // null or empty: no baseline
    bool has_changes = false;
    std::vector<std::string> changed_subs;
    long long change_count = 0;

    bool has_snapshot() const { return snapshot && !snapshot->empty(); }
};

// One finished backup unit. Fields of hand-edited entries may be missing.
struct HistoryEntry {
    std::optional<std::string> date;
    std::optional<std::string> nzb;
    bool muted = false;
};

// Unit name -> entry, in insertion order; a replaced entry keeps its place.
class History {
public:
    using Item = std::pair<std::string, HistoryEntry>;
    const std::vector<Item>& items() const { return _items; }
    bool empty() const { return _items.empty(); }
    size_t size() const { return _items.size(); }
    HistoryEntry* find(const std::string& name);
    const HistoryEntry* find(const std::string& name) const;
    void put(const std::string& name, HistoryEntry entry);
    bool erase(const std::string& name);

private:
    std::vector<Item> _items;
};

// Reads `backup_sources`: a list of path strings (the oldest form) or of records; strings and
// records may be mixed. Anything unusable is left out and described in `warnings`.
std::vector<Source> sources_from_json(const Json& stored, std::vector<std::string>* warnings = nullptr);
// All eleven fields per record, in their order.
Json sources_to_json(const std::vector<Source>& sources);
Json source_to_json(const Source& source);

History history_from_json(const Json& stored, std::vector<std::string>* warnings = nullptr);
Json history_to_json(const History& history);

// 7-Zip level of a compression word: "Keine" 0, "Ultra" 9, anything else 5.
int compression_level(const std::string& compression);

// The first provider whose `usage` (missing: "both") serves uploads ("Upload", "Beides", "upload",
// "both") or downloads ("Download", "Beides", "download", "both"); case-sensitive.
std::optional<Json> upload_provider(const Json& providers);
std::optional<Json> download_provider(const Json& providers);

// Minimum time between two scheduled backups, in seconds; nullopt for "Manuell" and unknown words.
std::optional<double> schedule_interval(const std::string& schedule);

// Whether a scheduled source is due at the naive time `now`: an empty or unreadable `last_backup`
// is due at once, else when at least the interval has passed.
bool schedule_due(const Source& source, double now);

// A retention line for one history entry, or nothing when the entry is safe, muted or undated.
struct RetentionNotice {
    bool expired = false;
    std::string name;
    long long days = 0;        // whole days left, or whole days since expiry
    std::string backup_date;   // "%d.%m.%Y" of the backup (days-left notices)
    std::string nzb;           // the entry's NZB path, "?" when missing (expired notices)
};
std::vector<RetentionNotice> retention_notices(const History& history, long long retention_days, double now);

// Days left of the history table: retention minus the whole days since the backup (rounded down).
long long days_left(double backup_naive, double now, long long retention_days);

// The unit name of a folder: its last component (trailing separators ignored) made a single safe
// component; nullopt for the root folder or a name that cannot be made safe.
std::optional<std::string> unit_name(const std::string& folder);

// The alphabet of generated backup passwords: a-z, A-Z, 0-9 and "!@#$%&*_+-=".
inline constexpr const char* PASSWORD_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*_+-=";
inline constexpr size_t PASSWORD_LENGTH = 24;
std::string generate_password();

}  // namespace nimbex::backup
