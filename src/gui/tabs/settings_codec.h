#pragma once
// The upload settings page's vocabulary without widgets: every key with its stored form, the
// value its widget shows (a check state, a number, a text or a combo index), the page defaults,
// the expert-off values and the expert snapshot record. The page's loading and saving go
// through here, so stored forms live in one place.
//
// Widget values are kept in a JSON object keyed by setting name (`FormValues`): booleans for check
// boxes, integers for spin boxes and combo indexes, a double for the minimum free space, texts for
// line edits. "part_size_mode" is the part-size combo's index, which has no key of its own.
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {
class ConfigManager;
}

namespace nimbex::settings_codec {

using FormValues = Json;

// Fixed combo items: their texts are stored values and are never translated.
extern const std::vector<std::string> COMP_METHODS;
extern const std::vector<std::string> DICT_SIZES;
extern const std::vector<std::string> PAR_BLOCK_SIZES;
extern const std::vector<std::string> PAR_DISTRIBUTIONS;
inline constexpr int NICENESS[] = {10, 0, -5, -10};
inline constexpr int DICT_DEFAULT_INDEX = 6;  // "32 MB"
inline constexpr int LANGUAGE_DEFAULT_INDEX = 1;  // English
inline constexpr const char* DEFAULT_NEWSGROUP = "alt.binaries.boneless";

// Widget kinds and ranges of the bound settings.
enum class Kind { Bool, Int, Double, Text, Index };
struct Field {
    const char* key;
    Kind kind;
    double lo = 0, hi = 0;  // Int and Double ranges; Index: 0 .. item count - 1
};
// Every widget value of the page, in the page's loading order.
const std::vector<Field>& fields();
const Field* field(const std::string& key);

// The widgets as the form builds them, before anything is loaded.
FormValues initial_values();

// The stored settings as widget values, starting from `current`: a combo whose stored text
// matches no item keeps its current index, a value of the wrong type shows the page default,
// numbers are held in their ranges. The newsgroup and include-file lists are not part of it.
FormValues decode(const ConfigManager& store, FormValues current);

// The update the page's save writes, in its order; `newsgroups_list` is the stored list.
Json encode(const FormValues& values, const Json& newsgroups_list);

// The index of the dictionary item of the stored size: "32mb", "32 MB", "64m", "1g" (digits, then
// k, m or g with or without a b; blanks and case ignored), or nullopt.
std::optional<int> dictionary_index(const std::string& stored);
// The item's stored form ("32mb") and its snapshot form ("32 mb").
std::string dictionary_stored(int index);
std::string dictionary_snapshot(int index);

// The stored newsgroup list, and whether it had to be taken over from `newsgroups` (then the
// caller stores the result at once).
struct Newsgroups {
    Json list = Json::array();
    bool taken_over = false;
};
Newsgroups load_newsgroups(const ConfigManager& store);
// `newsgroups` as the take-over reads it: an array unchanged, a text split at "," with blank
// parts dropped.
Json take_over(const Json& old);

// A stored folder text: trimmed, a leading "~" or "~/" replaced by the home folder.
std::string folder_text(const std::string& typed);

// Expert mode.
Json snapshot(const FormValues& values, const Json& newsgroups_list);
// What switching expert mode off puts into the expert widgets (a patch of widget values).
FormValues expert_off_values();
// The snapshot's values over `current` (nothing when it is not a non-empty mapping), and the
// newsgroup list to restore (nullopt: nothing to restore).
struct Restore {
    FormValues values;
    std::optional<Json> newsgroups;
};
Restore restore(const Json& snapshot, const FormValues& current);

// At least one password character class stays ticked: with none, letters are ticked again.
void keep_a_password_class(FormValues& values);

}  // namespace nimbex::settings_codec
