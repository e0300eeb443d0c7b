/*
 * Turns the entries of the store table into paths for one run, described by a Places. own_place
 * gives an entry's default path and chosen_places the folders its setting names now or named
 * before; places_of joins the two, and folders_inside and save_folders build on it the lists that
 * the sweep walks. note_chosen_folders writes the record of named folders and
 * chosen_folders_record reads it back, in the form of Places::former, through which earlier
 * folders reach chosen_places. Apart from that record, nothing is kept here between calls.
 */
#include "src/utils/data_stores.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "src/utils/json_util.h"
#include "src/utils/paths.h"
#include "src/utils/store_file.h"

namespace nimbex::stores {

namespace fs = std::filesystem;

namespace {

// Appending an empty name would leave a trailing slash ("/data/"), so the folder is returned as it
// is.
fs::path inside(const fs::path& folder, const char* name) { return *name ? folder / name : folder; }

// A real folder (not a link), so that nothing found through a link is swept or deleted.
bool real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path ram_root(const fs::path& shm) { return shm / ("nimbex-" + std::to_string(::getuid())); }

fs::path if_own_folder(const fs::path& root) {
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder of ours fails the S_ISDIR test. The
    // empty path, used as ram_root, puts the RAM entries out of reach (in_reach).
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
    return root;
}

bool name_matches(std::string_view name, std::string_view pattern) {
    if (pattern.empty()) return true;
    const size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    // The length test keeps head and tail from sharing characters: "ab*ba" needs at least four, so
    // "aba" fails although it starts with "ab" and ends with "ba". A second "*" would sit in the
    // tail and be compared as a plain character.
    return name.size() >= head.size() + tail.size() && name.substr(0, head.size()) == head &&
           name.substr(name.size() - tail.size()) == tail;
}

bool in_reach(const Store& store, const Places& places) {
    return !(store.base == Base::Ram ? places.ram_root : places.data_dir).empty();
}

// With an empty base the result is a relative path such as "temp/kept", so in_reach has to be
// asked first, as places_of does.
fs::path own_place(const Store& store, const Places& places) {
    const fs::path& base = store.base == Base::Ram ? places.ram_root : places.data_dir;
    return inside(inside(base, store.name), store.within);
}

std::optional<fs::path> chosen_place(const Store& store, const Places& places) {
    if (!*store.setting || !places.setting) return std::nullopt;
    const std::string text = places.setting(store.setting);
    if (text.empty()) return std::nullopt;
    const fs::path chosen = inside(fs::path(text), store.within);
    // Normal paths serve the comparison alone; the result keeps the spelling of the setting.
    if (paths::normal(chosen) == paths::normal(own_place(store, places))) return std::nullopt;
    return chosen;
}

std::vector<fs::path> chosen_places(const Store& store, const Places& places) {
    std::vector<fs::path> out;
    if (!*store.setting) return out;
    const fs::path own = paths::normal(own_place(store, places));
    auto add = [&](const std::string& text) {
        if (text.empty()) return;
        const fs::path chosen = inside(fs::path(text), store.within);
        const fs::path key = paths::normal(chosen);
        if (key == own) return;
        for (const fs::path& seen : out)
            if (paths::normal(seen) == key) return;
        out.push_back(chosen);
    };
    // The current setting goes first, so its spelling is the one kept when a former text leads to
    // the same folder.
    if (places.setting) add(places.setting(store.setting));
    if (const auto it = places.former.find(store.setting); it != places.former.end())
        for (const std::string& text : it->second) add(text);
    return out;
}

namespace {

// The own place and the chosen ones; none when the entry is not in reach.
std::vector<fs::path> places_of(const Store& store, const Places& places) {
    // Without its base an entry yields nothing, its chosen folders included.
    if (!in_reach(store, places)) return {};
    std::vector<fs::path> here{own_place(store, places)};
    for (fs::path& chosen : chosen_places(store, places)) here.push_back(std::move(chosen));
    return here;
}

}  // namespace

std::vector<fs::path> folders_inside(const Store& store, const Places& places) {
    std::vector<fs::path> out;
    for (const fs::path& place : places_of(store, places))
        for (const fs::path& sub : paths::list_dir(place))
            if (real_folder(sub)) out.push_back(sub);
    return out;
}

std::vector<fs::path> save_folders(const Places& places) {
    std::vector<fs::path> out;
    for (const Store* store : ALL) {
        if (store->saves == Saves::None) continue;
        // In gives the places themselves, whether or not they exist; InEach gives the folders
        // found inside them at this moment. Two entries that share a folder list it twice.
        const std::vector<fs::path> here =
            store->saves == Saves::In ? places_of(*store, places) : folders_inside(*store, places);
        out.insert(out.end(), here.begin(), here.end());
    }
    return out;
}

int sweep_interrupted_saves(const Places& places, bool any_writer) {
    int removed = 0;
    // The qualified name is needed: this function hides the one in nimbex that sweeps a single
    // folder.
    for (const fs::path& folder : save_folders(places)) removed += nimbex::sweep_interrupted_saves(folder, any_writer);
    return removed;
}

std::map<std::string, std::vector<std::string>> chosen_folders_record(const fs::path& data_dir) {
    std::map<std::string, std::vector<std::string>> record;
    load_store_file(data_dir / CHOSEN_FOLDERS.name, CHOSEN_FOLDERS.what, [&](const std::string& content) {
        const Json j = json_parse(content);
        if (!j.is_object()) throw std::runtime_error("not a JSON object");
        // Filled apart from `record`: a wrong element halfway throws before the move, so `record`
        // stays empty rather than half filled.
        std::map<std::string, std::vector<std::string>> read;
        for (const auto& [key, list] : j.items()) {
            if (!list.is_array()) throw std::runtime_error("a setting's folders are not a list");
            for (const Json& folder : list) {
                if (!folder.is_string()) throw std::runtime_error("a folder is not a text");
                read[key].push_back(folder.get<std::string>());
            }
        }
        record = std::move(read);
    });
    return record;
}

void note_chosen_folders(const Places& places) {
    if (!places.setting || places.data_dir.empty()) return;
    try {
        // Starting from the stored record keeps the folders that the settings no longer name.
        auto record = chosen_folders_record(places.data_dir);
        bool added = false;
        for (const Store* store : ALL) {
            if (!*store->setting) continue;
            const std::string text = places.setting(store->setting);
            if (text.empty() || paths::normal(inside(fs::path(text), store->within)) ==
                                    paths::normal(own_place(*store, places)))
                continue;
            std::vector<std::string>& seen = record[store->setting];
            // The text is compared and stored as typed, without `within`. Two spellings of one
            // folder therefore become two items; chosen_places appends `within` and compares
            // normal paths when it reads them.
            if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            seen.push_back(text);
            added = true;
        }
        if (!added) return;
        Json j = Json::object();
        for (const auto& [key, list] : record) j[key] = list;
        JsonDumpOptions opts;
        opts.indent = 2;
        write_store_file(places.data_dir / CHOSEN_FOLDERS.name, json_dump(j, opts));
    } catch (const std::exception&) {
        // Only a later reset misses the folder; the setting itself works as before.
    }
}

}  // namespace nimbex::stores
