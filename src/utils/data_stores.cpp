#include "src/utils/data_stores.h"

#include <sys/stat.h>
#include <unistd.h>

#include "src/utils/paths.h"
#include "src/utils/store_file.h"

namespace nimbex::stores {

namespace fs = std::filesystem;

namespace {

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
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
    return root;
}

bool in_reach(const Store& store, const Places& places) {
    return !(store.base == Base::Ram ? places.ram_root : places.data_dir).empty();
}

fs::path own_place(const Store& store, const Places& places) {
    const fs::path& base = store.base == Base::Ram ? places.ram_root : places.data_dir;
    return inside(inside(base, store.name), store.within);
}

std::optional<fs::path> chosen_place(const Store& store, const Places& places) {
    if (!*store.setting || !places.setting) return std::nullopt;
    const std::string text = places.setting(store.setting);
    if (text.empty()) return std::nullopt;
    const fs::path chosen = inside(fs::path(text), store.within);
    if (paths::normal(chosen) == paths::normal(own_place(store, places))) return std::nullopt;
    return chosen;
}

namespace {

// The own place and the chosen one; none when the entry is not in reach.
std::vector<fs::path> places_of(const Store& store, const Places& places) {
    if (!in_reach(store, places)) return {};
    std::vector<fs::path> here{own_place(store, places)};
    if (auto chosen = chosen_place(store, places)) here.push_back(*chosen);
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
        const std::vector<fs::path> here =
            store->saves == Saves::In ? places_of(*store, places) : folders_inside(*store, places);
        out.insert(out.end(), here.begin(), here.end());
    }
    return out;
}

int sweep_interrupted_saves(const Places& places, bool any_writer) {
    int removed = 0;
    for (const fs::path& folder : save_folders(places)) removed += nimbex::sweep_interrupted_saves(folder, any_writer);
    return removed;
}

}  // namespace nimbex::stores
