/*
 * Turns text keys into user texts from two in-memory tables, one for the chosen language and one
 * for English, each read from a JSON file in the locales folder. Lookups hold the shared lock only
 * while they read, and fill placeholders on their own copy; construction and a language switch
 * hold it exclusively while files load. Plural lookups choose a suffixed key, then take the same
 * path as plain ones. A locale that cannot be loaded is logged and becomes an empty table, so its
 * lookups fall through.
 */
#include "src/i18n/translator.h"

#include <mutex>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"

namespace nimbex {

namespace {

const Logger& logger() {
    static const Logger log("src.i18n.translator");
    return log;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> fill_placeholders(std::string_view text, const Json& values) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return std::nullopt;  // unpaired closing brace
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        // The name runs to the first closing brace, so "{a{b}" gives "a{b", which the character
        // check below refuses.
        std::string_view name = text.substr(i + 1, close - i - 1);
        // Named placeholders only: positional ("{}", "{0}") and anything with a format part fail.
        if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return std::nullopt;
        for (char n : name)
            if (!is_name_char(n)) return std::nullopt;
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        out += json_value_text(*it);
        // The loop's own increment then steps past the brace: in "Hi {name}!" i goes from 3 to 8
        // and the next character read is the "!" at 9. Inserted values are not scanned, so braces
        // inside them stay.
        i = close;
    }
    return out;
}

Translator::Translator(std::filesystem::path locales_dir, std::string language)
    : _locales_dir(std::move(locales_dir)), _language(std::move(language)) {
    std::unique_lock lk(_lock);
    _load(_language);
}

std::string Translator::t(std::string_view key, const Json& values) const {
    std::string text;
    {
        std::shared_lock lk(_lock);
        std::string k(key);
        auto it = _translations.find(k);
        // An empty entry counts as missing, here and in the English table.
        if (it != _translations.end() && !it->second.empty()) {
            text = it->second;
        } else if (auto fb = _fallback.find(k); fb != _fallback.end() && !fb->second.empty()) {
            text = fb->second;
        } else {
            text = k;
        }
    }
    // Without values the text skips the filler altogether, so a doubled brace stays doubled.
    if (!values.is_object() || values.empty()) return text;
    auto filled = fill_placeholders(text, values);
    return filled ? *filled : text;
}

const char* plural_form(std::string_view language, long long count) {
    const long long n = count < 0 ? -count : count;
    if (language == "ru") {
        // 21 is "one" but 11 is not; 22 is "few", while 112 leaves 12 after % 100 and becomes
        // "many".
        if (n % 10 == 1 && n % 100 != 11) return "one";
        if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return "few";
        return "many";
    }
    if (language == "fr") return n <= 1 ? "one" : "other";
    return n == 1 ? "one" : "other";
}

std::string Translator::tn(std::string_view key, long long count, const Json& values) const {
    Json filled = values.is_object() ? values : Json::object();
    // Replaces any "count" the caller passed, so the number shown matches the form chosen.
    filled["count"] = count;
    const std::string base(key);
    const std::string form = base + "." + plural_form(language(), count);
    {
        std::shared_lock lk(_lock);
        // A form the chosen language lacks falls back to its ".other", not to English.
        auto found = [&](const std::string& k) {
            auto it = _translations.find(k);
            return it != _translations.end() && !it->second.empty();
        };
        if (!found(form) && found(base + ".other")) {
            // t() takes the same lock, and a thread must not lock a std::shared_mutex it already
            // holds.
            lk.unlock();
            return t(base + ".other", filled);
        }
    }
    return t(form, filled);
}

std::string Translator::engine_text(std::string_view text) const {
    if (text.substr(0, 2) != "@@") return std::string(text);
    return t(text.substr(2));
}

void Translator::set_language(const std::string& language) {
    if (!language_name(language)) return;
    // Held until both tables are loaded, so no reader sees the new language code with the old
    // texts.
    std::unique_lock lk(_lock);
    _language = language;
    _load(language);
}

std::string Translator::language() const {
    std::shared_lock lk(_lock);
    return _language;
}

// Takes no lock itself: the caller must hold _lock exclusively.
void Translator::_load(const std::string& language) {
    _translations = _load_file(language);
    // For English the main table already holds these texts, so a second read would add nothing.
    if (language != "en") _fallback = _load_file("en");
    logger().info("Language loaded: {}", language_name(language).value_or(language));
}

Translator::Table Translator::_load_file(const std::string& lang) const {
    std::filesystem::path path = _locales_dir / (lang + ".json");
    if (!paths::is_file(path)) {
        logger().warning("Locale file not found: {}", path.string());
        return {};
    }
    Table table;
    try {
        std::string text = read_file(path);
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
        Json doc = json_parse(text);
        if (!doc.is_object()) throw std::runtime_error("locale file is not a JSON object");
        // Entries that are not strings are skipped, so nested objects are not flattened into
        // dotted keys.
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it.value().is_string()) table.emplace(it.key(), it.value().get<std::string>());
    } catch (const std::exception& e) {
        logger().error("Failed to load locale {}: {}", lang, e.what());
        return {};
    }
    return table;
}

}  // namespace nimbex
