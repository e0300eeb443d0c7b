#pragma once
// User texts by flat dotted key: the chosen language, then English, then the key itself.
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/constants.h"
#include "src/utils/json_util.h"

namespace nimbex {

class Translator {
public:
    explicit Translator(std::filesystem::path locales_dir, std::string language = DEFAULT_LANGUAGE);

    // Translates one key. With at least one value, "{name}" placeholders are filled ("{{" and "}}"
    // become single braces); a placeholder without a value leaves the whole text unfilled.
    // `values` is a JSON object: {{"count", 3}, {"name", "x"}}.
    std::string t(std::string_view key, const Json& values = Json::object()) const;

    // A text that depends on a number: the key's plural form for `count` in the chosen language
    // ("<key>.one", ".few", ".many" or ".other"), filled with `values` and "count". Every locale file
    // holds all four forms of such a key; a language without a form repeats its ".other" text there.
    std::string tn(std::string_view key, long long count, const Json& values = Json::object()) const;

    // Engine texts that begin with "@@" carry a key: they come back translated; any other text
    // comes back unchanged.
    std::string engine_text(std::string_view text) const;

    // Switches to a supported language (the files are read again); other codes are ignored.
    void set_language(const std::string& language);
    std::string language() const;

private:
    using Table = std::unordered_map<std::string, std::string>;
    void _load(const std::string& language);
    Table _load_file(const std::string& lang) const;

    std::filesystem::path _locales_dir;
    std::string _language;
    Table _translations;
    Table _fallback;
    // Pages read from the GUI thread, the controller may read elsewhere; a switch replaces both tables.
    mutable std::shared_mutex _lock;
};

// The plural form of `count` in `language`: "one", "few", "many" or "other" (Russian uses all four
// as "1, 21", "2-4, 22-24", "5-20, 25-30" and fractions; French counts 0 as "one").
const char* plural_form(std::string_view language, long long count);

// Fills "{name}" placeholders; nullopt when a name has no value, a placeholder is positional or
// malformed, or a brace is unpaired.
std::optional<std::string> fill_placeholders(std::string_view text, const Json& values);

}  // namespace nimbex
