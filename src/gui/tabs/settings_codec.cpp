/*
 * Converts the settings between the stored configuration, the form's values and a snapshot that
 * can be put back later. The form holds list choices as positions, while the store and the
 * snapshot mostly hold their words, so the order of the lists here matters. `decode` lays the
 * store over values such as those from `initial_values`, and `encode` builds the stored form
 * again. `snapshot` and `restore` do the same for a smaller group of fields, with
 * `expert_off_values` filling gaps. The table in `fields` supplies the ranges that `decode` and
 * `restore` clamp to. The newsgroup list travels beside the form values, not inside them.
 */
#include "src/gui/tabs/settings_codec.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "src/constants.h"
#include "src/core/config_manager.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex::settings_codec {

// The form stores a position in this list, and the store keeps the word. The last position of this
// list and of the three below is also written as the upper bound in `fields`, so a new entry needs
// both places changed.
const std::vector<std::string> COMP_METHODS = {"LZMA2", "LZMA", "PPMd", "BZip2"};
// Each entry must be readable by `size_kib`, because `dictionary_index` finds a stored size by
// comparing amounts and not spellings.
const std::vector<std::string> DICT_SIZES = {"64 KB",  "256 KB", "1 MB",   "4 MB",   "8 MB",    "16 MB",  "32 MB",
                                             "64 MB",  "128 MB", "256 MB", "512 MB", "1024 MB", "1536 MB"};
// "Auto" is a word for the form and the snapshot only; `encode` writes it to the store as null.
const std::vector<std::string> PAR_BLOCK_SIZES = {"Auto", "128 KB", "256 KB", "512 KB", "1 MB", "2 MB", "4 MB"};
const std::vector<std::string> PAR_DISTRIBUTIONS = {"pow2", "uniform", "equal"};

namespace {

// Position 0 or 1 of the form's `password_mode` gives the stored word; `password_index` is the way
// back.
const char* const PW_MODES[] = {"auto", "manual"};

// Returns a signed count, so `count(items) - 1` can serve as an upper bound for signed positions.
int count(const std::vector<std::string>& items) { return static_cast<int>(items.size()); }

// The match is exact, including case and blanks: "lzma2" does not find "LZMA2".
std::optional<int> find(const std::vector<std::string>& items, const std::string& text) {
    auto it = std::find(items.begin(), items.end(), text);
    if (it == items.end()) return std::nullopt;
    return static_cast<int>(it - items.begin());
}

// `key` must name an entry of `fields` that has a range, since the looked-up pointer is used at
// once. For `concurrency`, 50 becomes 20 and 0 becomes 1.
long long clamp_int(long long v, const char* key) {
    const Field* f = field(key);
    return std::clamp<long long>(v, static_cast<long long>(f->lo), static_cast<long long>(f->hi));
}

double clamp_double(double v, const char* key) {
    const Field* f = field(key);
    // NaN would pass through `std::clamp` unchanged because its comparisons are false. Infinities
    // are caught here as well, so even positive infinity gives the lower bound.
    if (!std::isfinite(v)) return f->lo;
    return std::clamp(v, f->lo, f->hi);
}

int password_index(std::string word) {
    // "custom" is read as "auto". Any other word apart from "manual" also ends at position 0.
    if (word == "custom") word = "auto";
    return word == "manual" ? 1 : 0;
}

int niceness_index(long long niceness) {
    for (int i = 0; i < 4; ++i)
        if (NICENESS[i] == niceness) return i;
    // A niceness that is not in the list falls back to position 1, the same one `initial_values`
    // sets.
    return 1;
}

// "32 MB" becomes "32mb", or "32 mb" with `keep_blanks`. The casts to `unsigned char` are needed
// because the `<cctype>` functions are undefined for negative values, which a plain `char` can
// hold.
std::string lower_no_blanks(const std::string& s, bool keep_blanks = false) {
    std::string out;
    for (char c : s) {
        if (!keep_blanks && std::isspace(static_cast<unsigned char>(c))) continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Size in KiB of "64m", "64 MB", "1g", "256kb"; nullopt for anything else.
std::optional<long long> size_kib(const std::string& text) {
    const std::string s = lower_no_blanks(text);
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // Nine digits at most keep `stoll` and the multiplications below inside `long long`: 999999999
    // times 1048576 is about 10 to the 15th. Text without a leading digit is refused. "1.5g" fails
    // further down, because its unit reads as ".5g", and so does a bare "64" with its empty unit.
    if (i == 0 || i > 9) return std::nullopt;
    const long long n = std::stoll(s.substr(0, i));
    const std::string unit = s.substr(i);
    if (unit == "k" || unit == "kb") return n;
    if (unit == "m" || unit == "mb") return n * 1024;
    if (unit == "g" || unit == "gb") return n * 1024 * 1024;
    return std::nullopt;
}

// A nullable whole number: null, missing or not a whole number give nullopt.
std::optional<long long> nullable_int(const ConfigManager& store, const char* key) {
    const Json v = store.get(key);
    if (v.is_null()) return std::nullopt;
    return json_as_int(v);
}

}  // namespace

const std::vector<Field>& fields() {
    // Built once on first use and not changed afterwards, so the pointers that `field` returns
    // stay valid. The two numbers are the lowest and highest value; entries without them have no
    // range to clamp to.
    static const std::vector<Field> table = {
        {"language", Kind::Index, 0, 6},
        {"autostart", Kind::Bool},
        {"minimize_to_tray", Kind::Bool},
        {"start_minimized", Kind::Bool},
        {"processing_mode", Kind::Index, 0, 1},
        {"upload_order_mode", Kind::Index, 0, 1},
        {"concurrency", Kind::Int, 1, 20},
        {"force_reupload", Kind::Bool},
        {"expert_mode", Kind::Bool},
        {"disk_guard_enabled", Kind::Bool},
        {"disk_guard_min_free_gb", Kind::Double, 1, 500},
        {"disk_emergency_percent", Kind::Int, 50, 99},
        {"ram_mode_enabled", Kind::Bool},
        {"ram_only_mode", Kind::Bool},
        {"io_protection_enabled", Kind::Bool},
        {"cleanup_archives", Kind::Bool},
        {"cleanup_originals", Kind::Bool},
        {"auto_remove_completed_uploads", Kind::Bool},
        {"cleanup_logs_days", Kind::Int, 1, 365},
        {"process_niceness", Kind::Index, 0, 3},
        {"nzb_output_dir", Kind::Text},
        {"mapping_output_dir", Kind::Text},
        {"temp_dir", Kind::Text},
        {"password_mode", Kind::Index, 0, 1},
        {"pw_auto_length", Kind::Int, 4, 16},
        {"pw_auto_letters", Kind::Bool},
        {"pw_auto_digits", Kind::Bool},
        {"pw_auto_special", Kind::Bool},
        {"manual_password", Kind::Text},
        {"compression_method", Kind::Index, 0, 3},
        {"compression_level", Kind::Int, 0, 9},
        {"dictionary_size", Kind::Index, 0, 12},
        {"word_size", Kind::Int, 8, 273},
        {"solid_archive", Kind::Bool},
        {"part_size_mode", Kind::Index, 0, 2},
        {"custom_part_size_mb", Kind::Int, 10, 4096},
        {"part_count_divider", Kind::Int, 2, 999},
        {"par_redundancy", Kind::Int, 1, 100},
        {"par_block_size", Kind::Index, 0, 6},
        {"par_distribution", Kind::Index, 0, 2},
        {"par_threads", Kind::Int, 0, 32},
        {"article_size", Kind::Int, 100000, 800000},
        {"header_obfuscation", Kind::Bool},
        {"durudovo_check_connections", Kind::Int, 0, 10},
        {"durudovo_random_email", Kind::Bool},
        {"durudovo_from_email", Kind::Text},
        {"durudovo_poster_name", Kind::Text},
    };
    return table;
}

// Searches from the front and returns null for an unknown key. The pointer refers to the shared
// table and must not be freed.
const Field* field(const std::string& key) {
    for (const Field& f : fields())
        if (key == f.key) return &f;
    return nullptr;
}

// First gives each field a value of its kind, so no key is missing from the form, then replaces
// those whose starting value differs. Without an override, a number starts at its lower bound:
// `cleanup_logs_days` at 1 and `disk_emergency_percent` at 50.
FormValues initial_values() {
    FormValues v = Json::object();
    for (const Field& f : fields()) {
        switch (f.kind) {
            case Kind::Bool: v[f.key] = false; break;
            case Kind::Int: v[f.key] = static_cast<long long>(f.lo); break;
            case Kind::Double: v[f.key] = f.lo; break;
            case Kind::Text: v[f.key] = ""; break;
            case Kind::Index: v[f.key] = 0; break;
        }
    }
    // These overrides must follow the loop, which would otherwise reset them to the plain values
    // of their kind.
    v["language"] = LANGUAGE_DEFAULT_INDEX;
    v["process_niceness"] = 1;
    v["io_protection_enabled"] = true;
    v["pw_auto_length"] = 16;
    v["pw_auto_letters"] = true;
    v["pw_auto_digits"] = true;
    v["dictionary_size"] = DICT_DEFAULT_INDEX;
    v["word_size"] = 32;
    v["solid_archive"] = true;
    v["custom_part_size_mb"] = 100;
    v["part_count_divider"] = 40;
    v["par_redundancy"] = 10;
    v["article_size"] = 768000;
    v["header_obfuscation"] = true;
    v["durudovo_random_email"] = true;
    return v;
}

// Works on its own copy of `v` and returns it. Where a stored word is not recognised, the value
// already in `v` stays, so the caller should pass a complete form, such as one from
// `initial_values`. The defaults given below apply to the store lookup and can differ from the
// starting values: `cleanup_logs_days` is looked up with 7 but starts at 1.
FormValues decode(const ConfigManager& s, FormValues v) {
    auto boolean = [&](const char* key, bool def) { v[key] = s.get_bool(key, def); };
    auto whole = [&](const char* key, long long def) { v[key] = clamp_int(s.get_int(key, def), key); };
    auto text = [&](const char* key) { v[key] = s.get_str(key, ""); };
    // The default word is looked up when the store has no value. A stored word outside the list
    // changes nothing, so the position already in `v` remains.
    auto pick = [&](const char* key, const std::vector<std::string>& items, const std::string& def) {
        if (auto i = find(items, s.get_str(key, def))) v[key] = *i;
    };

    const std::string lang = s.get_str("language", "en");
    // A language code that is not in the list leaves the position that came in with `v`.
    for (size_t i = 0; i < SUPPORTED_LANGUAGES.size(); ++i)
        if (SUPPORTED_LANGUAGES[i].first == lang) v["language"] = static_cast<int>(i);
    boolean("autostart", false);
    boolean("minimize_to_tray", false);
    boolean("start_minimized", false);
    // Only the exact word "sequential" gives position 0. Any other text, not just the "pipelined"
    // that `encode` writes, gives 1; the line below treats "fifo" the same way.
    v["processing_mode"] = s.get_str("processing_mode", "sequential") == "sequential" ? 0 : 1;
    v["upload_order_mode"] = s.get_str("upload_order_mode", "fifo") == "fifo" ? 0 : 1;
    whole("concurrency", 1);
    boolean("force_reupload", false);
    boolean("expert_mode", false);
    boolean("disk_guard_enabled", true);
    v["disk_guard_min_free_gb"] = clamp_double(s.get_double("disk_guard_min_free_gb", 20.0), "disk_guard_min_free_gb");
    whole("disk_emergency_percent", 90);
    boolean("ram_mode_enabled", true);
    boolean("ram_only_mode", false);
    boolean("io_protection_enabled", true);
    boolean("cleanup_archives", true);
    boolean("cleanup_originals", false);
    boolean("auto_remove_completed_uploads", false);
    whole("cleanup_logs_days", 7);
    v["process_niceness"] = niceness_index(s.get_int("process_niceness", 0));
    text("nzb_output_dir");
    text("mapping_output_dir");
    text("temp_dir");
    v["password_mode"] = password_index(s.get_str("password_mode", "auto"));
    whole("pw_auto_length", 16);
    boolean("pw_auto_letters", true);
    boolean("pw_auto_digits", true);
    boolean("pw_auto_special", false);
    text("manual_password");
    pick("compression_method", COMP_METHODS, "LZMA2");
    whole("compression_level", 0);
    // The fallback "32 mb" is 32768 KiB and matches "32 MB" at position 6. A size that is not
    // offered keeps the position from `v`.
    if (auto i = dictionary_index(s.get_str("dictionary_size", "32 mb"))) v["dictionary_size"] = *i;
    whole("word_size", 32);
    boolean("solid_archive", true);
    // Only null counts as unset (0 is a value); with both set the divider wins.
    const auto custom = nullable_int(s, "custom_part_size_mb");
    const auto divider = nullable_int(s, "part_count_divider");
    // The store has no key for the mode, so it is derived from which number is set. Only the
    // winning number is written to the form; the other keeps the value from `v`. A stored divider
    // of 1 selects mode 2 and is raised to 2, the lower bound.
    if (divider) {
        v["part_size_mode"] = 2;
        v["part_count_divider"] = clamp_int(*divider, "part_count_divider");
    } else if (custom) {
        v["part_size_mode"] = 1;
        v["custom_part_size_mb"] = clamp_int(*custom, "custom_part_size_mb");
    } else {
        v["part_size_mode"] = 0;
    }
    whole("par_redundancy", 10);
    // An empty text leaves the position in `v` untouched instead of choosing "Auto" itself, so
    // that position should already be 0 for an unset block size.
    if (const std::string block = s.get_str("par_block_size", ""); !block.empty()) {
        if (auto i = find(PAR_BLOCK_SIZES, block)) v["par_block_size"] = *i;
    }
    pick("par_distribution", PAR_DISTRIBUTIONS, "pow2");
    whole("par_threads", 0);
    whole("article_size", 768000);
    boolean("header_obfuscation", true);
    whole("durudovo_check_connections", 0);
    boolean("durudovo_random_email", true);
    text("durudovo_from_email");
    text("durudovo_poster_name");
    // Runs after the three `pw_auto_` switches have been read, because it judges them together.
    keep_a_password_class(v);
    return v;
}

// Trims first, so that a blank typed in front of the path does not hide the part that
// `expand_home` has to recognise.
std::string folder_text(const std::string& typed) { return paths::expand_home(text::trim(typed)); }

// Turns positions back into stored words and writes the newsgroups in two shapes. Positions are
// limited to their lists, but plain numbers such as `concurrency` are passed on as the form holds
// them, without the clamping that `decode` applies.
Json encode(const FormValues& v, const Json& newsgroups_list) {
    auto idx = [&](const char* key) { return json_int(v, key, 0); };
    auto item = [&](const std::vector<std::string>& items, const char* key) {
        // A position outside the list takes the nearest end: 9 in `COMP_METHODS` gives "BZip2" and
        // -1 gives "LZMA2". The list must not be empty, or the bounds would cross.
        return items.at(static_cast<size_t>(std::clamp<long long>(idx(key), 0, count(items) - 1)));
    };
    Json u = Json::object();
    // The size is made signed before 1 is subtracted, so the bound has the same type as the
    // position it limits.
    const auto lang = std::clamp<long long>(idx("language"), 0, static_cast<long long>(SUPPORTED_LANGUAGES.size()) - 1);
    u["language"] = SUPPORTED_LANGUAGES[static_cast<size_t>(lang)].first;
    for (const char* key : {"autostart", "minimize_to_tray", "start_minimized"}) u[key] = json_bool(v, key);
    u["processing_mode"] = idx("processing_mode") == 0 ? "sequential" : "pipelined";
    u["upload_order_mode"] = idx("upload_order_mode") == 0 ? "fifo" : "first_ready";
    u["concurrency"] = idx("concurrency");
    u["force_reupload"] = json_bool(v, "force_reupload");
    u["expert_mode"] = json_bool(v, "expert_mode");
    u["disk_guard_enabled"] = json_bool(v, "disk_guard_enabled");
    u["disk_guard_min_free_gb"] = static_cast<double>(json_num(v, "disk_guard_min_free_gb", 20.0));
    u["disk_emergency_percent"] = idx("disk_emergency_percent");
    for (const char* key : {"ram_mode_enabled", "ram_only_mode", "io_protection_enabled", "cleanup_archives",
                            "cleanup_originals", "auto_remove_completed_uploads"})
        u[key] = json_bool(v, key);
    u["cleanup_logs_days"] = idx("cleanup_logs_days");
    // The store holds the niceness value itself, not its position; `niceness_index` finds the
    // position again when the settings are read.
    u["process_niceness"] = NICENESS[std::clamp<long long>(idx("process_niceness"), 0, 3)];
    for (const char* key : {"nzb_output_dir", "mapping_output_dir", "temp_dir"}) u[key] = folder_text(json_str(v, key));
    u["password_mode"] = PW_MODES[idx("password_mode") == 1 ? 1 : 0];
    u["manual_password"] = json_str(v, "manual_password");  // exactly as typed
    u["pw_auto_length"] = idx("pw_auto_length");
    for (const char* key : {"pw_auto_letters", "pw_auto_digits", "pw_auto_special"}) u[key] = json_bool(v, key);
    u["compression_method"] = item(COMP_METHODS, "compression_method");
    u["compression_level"] = idx("compression_level");
    u["dictionary_size"] = dictionary_stored(static_cast<int>(idx("dictionary_size")));
    u["word_size"] = idx("word_size");
    u["solid_archive"] = json_bool(v, "solid_archive");
    const long long mode = idx("part_size_mode");
    // The mode is not stored; it survives through which of the two numbers is not null. Mode 1
    // with 700 stores 700 and a null divider, and `decode` reads that as mode 1. Mode 0 stores
    // null twice. Both keys must be written each time, because a divider left over from before
    // would win over the custom size.
    u["custom_part_size_mb"] = mode == 1 ? Json(idx("custom_part_size_mb")) : Json(nullptr);
    u["part_count_divider"] = mode == 2 ? Json(idx("part_count_divider")) : Json(nullptr);
    u["par_redundancy"] = idx("par_redundancy");
    const std::string block = item(PAR_BLOCK_SIZES, "par_block_size");
    // "Auto" has no stored word of its own: null stands for it.
    u["par_block_size"] = block == "Auto" ? Json(nullptr) : Json(block);
    u["par_distribution"] = item(PAR_DISTRIBUTIONS, "par_distribution");
    u["par_threads"] = idx("par_threads");
    u["article_size"] = idx("article_size");
    // Anything but an array is replaced by the default group. An empty array is kept, and the
    // joined text is then empty as well.
    const Json list = newsgroups_list.is_array() ? newsgroups_list : Json::array({DEFAULT_NEWSGROUP});
    std::string joined;
    // Builds the comma-separated twin of the list: ["a.b", "c.d"] becomes "a.b,c.d". Entries that
    // are not strings are turned into text here only; `newsgroups_list` below keeps them as they
    // are.
    for (const Json& g : list) {
        if (!joined.empty()) joined += ",";
        joined += g.is_string() ? g.get<std::string>() : json_value_text(g);
    }
    u["newsgroups"] = joined;
    u["newsgroups_list"] = list;
    u["header_obfuscation"] = json_bool(v, "header_obfuscation");
    u["durudovo_check_connections"] = idx("durudovo_check_connections");
    u["durudovo_random_email"] = json_bool(v, "durudovo_random_email");
    // Blanks around the address and the name are dropped, unlike those in `manual_password` above.
    u["durudovo_from_email"] = text::trim(json_str(v, "durudovo_from_email"));
    u["durudovo_poster_name"] = text::trim(json_str(v, "durudovo_poster_name"));
    return u;
}

// Compares amounts, so different spellings find the same entry: "1g" and "1024 MB" are both
// 1048576 KiB and give position 11. A size that is not offered, such as "48 MB", gives no
// position.
std::optional<int> dictionary_index(const std::string& stored) {
    const auto want = size_kib(stored);
    if (!want) return std::nullopt;
    for (int i = 0; i < count(DICT_SIZES); ++i)
        if (size_kib(DICT_SIZES[static_cast<size_t>(i)]) == want) return i;
    return std::nullopt;
}

// Gives the store's spelling, "32mb" for position 6. A position outside the list is moved to the
// nearest end.
std::string dictionary_stored(int index) {
    return lower_no_blanks(DICT_SIZES.at(static_cast<size_t>(std::clamp(index, 0, count(DICT_SIZES) - 1))));
}

// Differs from `dictionary_stored` in keeping the blank: position 6 gives "32 mb".
// `dictionary_index` reads either spelling, because `size_kib` drops blanks.
std::string dictionary_snapshot(int index) {
    return lower_no_blanks(DICT_SIZES.at(static_cast<size_t>(std::clamp(index, 0, count(DICT_SIZES) - 1))), true);
}

// Turns an older newsgroup value into a list. An array is returned as it is, text is split at
// commas, and any other type is replaced by the default group. " a.b, ,c.d" gives ["a.b", "c.d"];
// empty text gives an empty list, not the default.
Json take_over(const Json& old) {
    if (old.is_array()) return old;
    const std::string text = old.is_string() ? old.get<std::string>() : std::string(DEFAULT_NEWSGROUP);
    Json list = Json::array();
    size_t start = 0;
    // With no comma left, the end of the text serves as one, and the step past it ends the loop.
    // For "a,b" the start moves from 0 to 2 and then to 4, which is beyond the size of 3.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string part = text::trim(std::string_view(text).substr(start, comma - start));
        if (!part.empty()) list.push_back(part);
        start = comma + 1;
    }
    return list;
}

Newsgroups load_newsgroups(const ConfigManager& store) {
    Newsgroups out;
    const Json stored = store.get("newsgroups_list", Json::array());
    // An empty stored list counts as not set, so the comma-separated `newsgroups` value is
    // consulted next.
    if (stored.is_array() && !stored.empty()) {
        out.list = stored;
        return out;
    }
    out.list = take_over(store.get("newsgroups", DEFAULT_NEWSGROUP));
    // Tells the caller that the list was derived from the `newsgroups` value or its default and
    // did not come from `newsgroups_list`.
    out.taken_over = true;
    return out;
}

// Unlike `encode`, this keeps `part_size_mode` and both part numbers, so the number that is not in
// use survives as well. Numbers are saved as the form holds them; `restore` does the clamping.
Json snapshot(const FormValues& v, const Json& newsgroups_list) {
    auto idx = [&](const char* key) { return static_cast<int>(json_int(v, key, 0)); };
    auto item = [&](const std::vector<std::string>& items, const char* key) {
        return items.at(static_cast<size_t>(std::clamp(idx(key), 0, count(items) - 1)));
    };
    Json s = Json::object();
    s["password_mode"] = PW_MODES[idx("password_mode") == 1 ? 1 : 0];
    s["manual_password"] = json_str(v, "manual_password");
    s["pw_auto_length"] = idx("pw_auto_length");
    for (const char* key : {"pw_auto_letters", "pw_auto_digits", "pw_auto_special"}) s[key] = json_bool(v, key);
    s["compression_method"] = item(COMP_METHODS, "compression_method");
    s["compression_level"] = idx("compression_level");
    s["dictionary_size"] = dictionary_snapshot(idx("dictionary_size"));
    s["word_size"] = idx("word_size");
    s["solid_archive"] = json_bool(v, "solid_archive");
    s["part_size_mode"] = idx("part_size_mode");
    s["custom_part_size_mb"] = idx("custom_part_size_mb");
    s["part_count_divider"] = idx("part_count_divider");
    s["par_redundancy"] = idx("par_redundancy");
    // Saved as a word even for "Auto", which `restore` finds again in the same list.
    s["par_block_size"] = item(PAR_BLOCK_SIZES, "par_block_size");
    s["par_distribution"] = item(PAR_DISTRIBUTIONS, "par_distribution");
    s["par_threads"] = idx("par_threads");
    s["article_size"] = idx("article_size");
    s["header_obfuscation"] = json_bool(v, "header_obfuscation");
    s["durudovo_check_connections"] = idx("durudovo_check_connections");
    // Without an array, an empty list is saved here, whereas `encode` would put in the default
    // group. `restore` gives that empty list back unchanged.
    s["newsgroups_list"] = newsgroups_list.is_array() ? newsgroups_list : Json::array();
    return s;
}

// Covers the same keys that `snapshot` saves, except the newsgroup list. `restore` takes the
// fallbacks of its numbers and switches from here, so a key added to its `whole` or `boolean`
// calls needs an entry in this table too.
FormValues expert_off_values() {
    return {{"password_mode", 0},
            {"pw_auto_length", 16},
            {"pw_auto_letters", true},
            {"pw_auto_digits", true},
            {"pw_auto_special", false},
            {"manual_password", ""},
            {"compression_method", 0},
            {"compression_level", 0},
            {"dictionary_size", DICT_DEFAULT_INDEX},
            {"word_size", 32},
            {"solid_archive", true},
            {"part_size_mode", 0},
            {"custom_part_size_mb", 100},
            {"part_count_divider", 40},
            {"par_redundancy", 10},
            {"par_block_size", 0},
            {"par_distribution", 0},
            {"par_threads", 0},
            {"article_size", 768000},
            {"header_obfuscation", true},
            {"durudovo_check_connections", 0}};
}

// Starts from `current` and overwrites only what a snapshot contains, so fields outside it, such
// as the folders and the language, keep their present values.
Restore restore(const Json& snap, const FormValues& current) {
    Restore out;
    out.values = current;
    // Without a usable snapshot the current values go back unchanged, and `newsgroups` is left as
    // `Restore` initialises it.
    if (!snap.is_object() || snap.empty()) return out;
    FormValues& v = out.values;
    const FormValues std_values = expert_off_values();
    auto whole = [&](const char* key) {
        // A missing number takes its standard value, and a saved one is still limited to its
        // range: a `word_size` of 300 becomes 273.
        v[key] = clamp_int(json_int(snap, key, json_int(std_values, key)), key);
    };
    auto boolean = [&](const char* key) { v[key] = json_bool(snap, key, json_bool(std_values, key)); };
    auto pick = [&](const char* key, const std::vector<std::string>& items, const char* def) {
        // `def` applies when the key is missing. A saved word that is no longer in the list leaves
        // the choice from `current`.
        if (auto i = find(items, json_str(snap, key, def))) v[key] = *i;
    };
    v["password_mode"] = password_index(json_str(snap, "password_mode", "auto"));
    whole("pw_auto_length");
    boolean("pw_auto_letters");
    boolean("pw_auto_digits");
    boolean("pw_auto_special");
    v["manual_password"] = json_str(snap, "manual_password", "");
    pick("compression_method", COMP_METHODS, "LZMA2");
    whole("compression_level");
    if (auto i = dictionary_index(json_str(snap, "dictionary_size", "32 mb"))) v["dictionary_size"] = *i;
    whole("word_size");
    boolean("solid_archive");
    // The mode is read directly and limited to 0 to 2, so it need not be derived from the two
    // numbers as `decode` does.
    whole("part_size_mode");
    whole("custom_part_size_mb");
    whole("part_count_divider");
    whole("par_redundancy");
    pick("par_block_size", PAR_BLOCK_SIZES, "Auto");
    pick("par_distribution", PAR_DISTRIBUTIONS, "pow2");
    whole("par_threads");
    whole("article_size");
    boolean("header_obfuscation");
    whole("durudovo_check_connections");
    // Must follow the three switches above: a snapshot saved with all of them off would otherwise
    // be restored that way.
    keep_a_password_class(v);
    const auto it = snap.find("newsgroups_list");
    // A missing or malformed list becomes the default group alone, while a saved empty array stays
    // empty.
    out.newsgroups = (it != snap.end() && it->is_array()) ? *it : Json::array({DEFAULT_NEWSGROUP});
    return out;
}

// Keeps the rule that at least one of the three `pw_auto_` switches is on. It changes the form in
// place, and only when all three are off; then letters are switched on. `decode` and `restore`
// both call it near their end.
void keep_a_password_class(FormValues& v) {
    if (!json_bool(v, "pw_auto_letters") && !json_bool(v, "pw_auto_digits") && !json_bool(v, "pw_auto_special"))
        v["pw_auto_letters"] = true;
}

}  // namespace nimbex::settings_codec
