/*
 * Runs the translator against locale files written to temporary folders, then checks the shipped
 * locale files against each other and against the source tree. The lookup tests write small JSON
 * files first, build a translator on that folder and compare its answers, because the constructor
 * reads the files. Text is sought in the chosen language, then in English, and at last the key
 * itself is returned. The loading test also reads a shared log capture, which each take empties,
 * so its steps depend on their order. The last two tests build no translator: they parse the real
 * JSON files and scan the code for keys.
 */
#include "src/i18n/translator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "src/core/logging_manager.h"
#include "tests/support/tools_temp_dir.h"

namespace fs = std::filesystem;
using nimbex::Json;
using nimbex::Translator;

namespace {

// Members are initialised in declaration order, so tmp has to stay above dir, which reads its
// path.
struct Locales {
    nimbex::testing::ToolsTempDir tmp;
    fs::path dir = tmp.path();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a translator opens it. Binary mode keeps the bytes exactly as given.
    void write(const std::string& lang, const std::string& text) const {
        std::ofstream(dir / (lang + ".json"), std::ios::binary) << text;
    }
};

}  // namespace

TEST(Translator, LookupFallsBackToEnglishThenKey) {
    Locales loc;
    // An empty text counts as missing at both levels: empty_de is empty in German and yields the
    // English "E2", while both_empty is empty in both and yields its own key.
    loc.write("en", R"({"a": "A-en", "only_en": "E", "empty_de": "E2", "both_empty": "", "nav.dashboard": "Dash"})");
    loc.write("de", R"({"a": "A-de", "empty_de": "", "both_empty": "", "nav": {"x": "y"}, "num": 5})");
    Translator tr(loc.dir, "de");
    EXPECT_EQ(tr.language(), "de");
    struct Case { const char* key; const char* want; };
    for (const auto& c : std::vector<Case>{{"a", "A-de"},
                                           {"only_en", "E"},
                                           {"empty_de", "E2"},
                                           {"both_empty", "both_empty"},
                                           {"missing.key", "missing.key"},
                                           {"nav.dashboard", "Dash"},
                                           {"nav.x", "nav.x"},  // keys are flat: nested objects answer nothing
                                           {"num", "num"}})
        EXPECT_EQ(tr.t(c.key), c.want) << c.key;

    Locales none;
    // With neither the German nor the English file present, construction still succeeds and
    // lookups return the key.
    Translator empty(none.dir, "de");
    EXPECT_EQ(empty.t("nav.dashboard"), "nav.dashboard");
}

// Filling either succeeds for the whole text or returns the template untouched. With only done
// given, "{done} of {total}" stays as it is and does not become "1 of {total}". Empty values skip
// filling altogether, so "{{x}}" keeps its doubled braces; one value, even an unused one, starts
// it and gives "{x}".
TEST(Translator, PlaceholdersAreAllOrNothing) {
    Locales loc;
    loc.write("en", R"({
      "one": "Found {count} files",
      "two": "{done} of {total}",
      "braces": "{{literal}} {n}",
      "only_braces": "{{x}}",
      "positional": "{} and {0}",
      "spec": "{n:.1f}",
      "unpaired": "a } b {n}",
      "open": "a {n"
    })");
    Translator tr(loc.dir, "en");
    struct Case { const char* key; Json values; const char* want; };
    for (const auto& c : std::vector<Case>{
             {"one", {{"count", 3}}, "Found 3 files"},
             {"one", Json::object(), "Found {count} files"},
             {"one", {{"other", 3}}, "Found {count} files"},
             {"two", {{"done", 1}}, "{done} of {total}"},
             {"two", {{"done", 1}, {"total", 2.5}, {"extra", "x"}}, "1 of 2.5"},
             {"two", {{"done", true}, {"total", "ä"}}, "True of ä"},
             {"braces", {{"n", "v"}}, "{literal} v"},
             {"only_braces", Json::object(), "{{x}}"},
             {"only_braces", {{"unused", 1}}, "{x}"},
             {"positional", {{"n", 1}}, "{} and {0}"},
             {"spec", {{"n", 1.25}}, "{n:.1f}"},
             {"unpaired", {{"n", 1}}, "a } b {n}"},
             {"open", {{"n", 1}}, "a {n"},
             {"no.such.key", {{"n", 1}}, "no.such.key"},
         })
        EXPECT_EQ(tr.t(c.key, c.values), c.want) << c.key << " " << c.values.dump();
}

TEST(Translator, LoadingAndSwitchingLanguages) {
    Locales loc;
    loc.write("en", R"({"k": "english"})");
    loc.write("fr", R"({"k": "français"})");
    // These three files fail in different ways: a leading byte-order mark, JSON that breaks off,
    // and valid JSON whose root is an array instead of an object.
    loc.write("de", "\xEF\xBB\xBF{\"k\": \"deutsch\"}");  // a byte-order mark is not JSON
    loc.write("it", R"({"k": )");
    loc.write("nl", R"(["k"])");

    nimbex::log_capture_start();
    Translator tr(loc.dir, "en");
    // Taking the log also empties it while capturing goes on, so each later check sees only what
    // was logged since the previous take.
    std::string log = nimbex::log_capture_take();
    EXPECT_NE(log.find("Language loaded: English"), std::string::npos);
    EXPECT_EQ(log.find("Locale file not found"), std::string::npos);
    EXPECT_EQ(log.find("Failed to load locale"), std::string::npos);

    tr.set_language("zz");  // not offered: ignored
    EXPECT_EQ(tr.language(), "en");
    EXPECT_EQ(nimbex::log_capture_take(), "");

    tr.set_language("fr");
    EXPECT_EQ(tr.t("k"), "français");
    EXPECT_NE(nimbex::log_capture_take().find("Language loaded: Français"), std::string::npos);

    // French is active before the first failing switch, so "english" here proves that a failed
    // load drops the previous language's texts and leaves the English fallback.
    for (const char* lang : {"de", "it", "nl"}) {
        tr.set_language(lang);
        EXPECT_EQ(tr.t("k"), "english") << lang;
        EXPECT_NE(nimbex::log_capture_take().find(std::string("Failed to load locale ") + lang + ": "), std::string::npos)
            << lang;
    }

    Translator odd(loc.dir, "xx");  // any code is accepted by the constructor
    log = nimbex::log_capture_take();
    EXPECT_NE(log.find("Locale file not found: " + (loc.dir / "xx.json").string()), std::string::npos);
    // The load message still appears after the missing-file message, and it shows the bare code as
    // the name.
    EXPECT_NE(log.find("Language loaded: xx"), std::string::npos);
    EXPECT_EQ(odd.t("k"), "english");
}

// A count picks the language's plural form: Russian has three for whole numbers, French counts 0
// as singular; a form a file lacks falls back to that language's ".other".
TEST(Translator, CountsPickThePluralForm) {
    Locales loc;
    loc.write("en", R"({"n.one": "{count} line", "n.other": "{count} lines"})");
    // Russian chooses by the last digit unless the last two are 11 to 14: 21 ends in 1 and takes
    // "one", 104 ends in 4 and takes "few", but 11, 12 and 111 take "many".
    loc.write("ru", R"({"n.one": "{count} строка", "n.few": "{count} строки", "n.many": "{count} строк",
                        "n.other": "строк: {count}"})");
    loc.write("fr", R"({"n.one": "{count} ligne", "n.other": "{count} lignes", "x.other": "{count} {what}"})");
    struct Case { const char* lang; long long count; const char* want; };
    const Case cases[] = {
        {"en", 1, "1 line"},      {"en", 0, "0 lines"},      {"en", 2, "2 lines"},
        {"ru", 1, "1 строка"},    {"ru", 21, "21 строка"},   {"ru", 11, "11 строк"},
        {"ru", 3, "3 строки"},    {"ru", 104, "104 строки"}, {"ru", 12, "12 строк"},
        {"ru", 5, "5 строк"},     {"ru", 0, "0 строк"},      {"ru", 111, "111 строк"},
        {"fr", 0, "0 ligne"},     {"fr", 1, "1 ligne"},      {"fr", 2, "2 lignes"},
    };
    for (const Case& c : cases) {
        Translator tr(loc.dir, c.lang);
        // The count fills {count} by itself; the caller passes no value for it.
        EXPECT_EQ(tr.tn("n", c.count), c.want) << c.lang << " " << c.count;
    }
    Translator fr(loc.dir, "fr");
    // A count of 1 asks for x.one, which French lacks, so x.other is used. The caller's values are
    // joined with the count, since the text needs both.
    EXPECT_EQ(fr.tn("x", 1, {{"what", "entrée"}}), "1 entrée");
    // When no form exists, the answer is the key with ".other" added, not the bare key.
    EXPECT_EQ(fr.tn("missing", 2), "missing.other");
}

TEST(Translator, EngineTextsCarryKeys) {
    Locales loc;
    loc.write("en", R"({"engine.waiting_memory": "Waiting for free memory…"})");
    Translator tr(loc.dir, "en");
    // The "@@" prefix marks the rest as a key to look up; text without it passes through
    // unchanged, and an unknown key comes back without the prefix.
    EXPECT_EQ(tr.engine_text("@@engine.waiting_memory"), "Waiting for free memory…");
    EXPECT_EQ(tr.engine_text("Packing"), "Packing");
    EXPECT_EQ(tr.engine_text("@@"), "");
    EXPECT_EQ(tr.engine_text("@@engine.unknown"), "engine.unknown");
}

TEST(Translator, ShippedLocalesHaveTheSameKeysWithRealTexts) {
    fs::path dir = fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales";
    auto keys_of = [&](const std::string& code) {
        std::set<std::string> keys;
        std::ifstream in(dir / (code + ".json"));
        EXPECT_TRUE(in) << code;
        // The failed expectation above does not stop the test, so an unreadable file returns an
        // empty set here instead of reaching the parser.
        if (!in) return keys;
        Json doc = Json::parse(in);
        EXPECT_TRUE(doc.is_object()) << code;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            keys.insert(it.key());
            EXPECT_TRUE(it.value().is_string() && !it.value().get<std::string>().empty()) << code << " " << it.key();
        }
        return keys;
    };
    std::set<std::string> english = keys_of("en");
    // Comparing whole sets catches keys a language lacks as well as keys English lacks.
    for (const auto& [code, name] : nimbex::SUPPORTED_LANGUAGES) EXPECT_EQ(keys_of(code), english) << code;
    // Set equality would still hold if a key vanished from every file, so these two are checked by
    // name.
    EXPECT_TRUE(english.count("engine.waiting_disk"));
    EXPECT_TRUE(english.count("engine.waiting_memory"));
}

// Every key the code passes to `_t("...")`, and every navigation key, has an English text, and
// every key passed to `_tn(ctx, "...")` its four plural forms; each language names the same
// placeholders as English.
TEST(Translator, CodeKeysExistAndPlaceholdersMatch) {
    const fs::path root = fs::path(NIMBEX_SOURCE_DIR);
    auto load = [&](const std::string& code) {
        std::ifstream in(root / "src" / "i18n" / "locales" / (code + ".json"));
        return in ? Json::parse(in) : Json::object();
    };
    const Json english = load("en");
    const std::regex used(R"re(_t\("([a-z0-9_]+\.[a-z0-9_.]+)")re");
    // Navigation keys are matched as quoted literals wherever they stand, not just inside a call.
    const std::regex nav(R"re("(nav\.[a-z]+)")re");
    // The context argument may hold only lowercase letters and parentheses, such as ctx or ctx(),
    // followed by a comma and one space; a call written otherwise is not collected.
    const std::regex plural(R"re(_tn\([a-z()]*, "([a-z0-9_]+\.[a-z0-9_.]+)")re");
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& re : {used, nav}) {
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
                keys.insert((*it)[1]);
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), plural); it != std::sregex_iterator(); ++it)
            for (const char* form : {".one", ".few", ".many", ".other"}) keys.insert((*it)[1].str() + form);
    }
    // If the patterns matched nothing, the loop over the keys would pass without checking
    // anything; these two known keys show that the scan works.
    EXPECT_TRUE(keys.count("nav.dashboard"));
    EXPECT_TRUE(keys.count("sup.lines.few"));
    for (const auto& key : keys) EXPECT_TRUE(english.contains(key)) << key;

    auto placeholders = [](const std::string& text) {
        // A multiset ignores order but counts repeats, so a translation may move {done} behind
        // {total} but may not use either one twice.
        std::multiset<std::string> names;
        static const std::regex name(R"(\{([a-z_]+)\})");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1]);
        return names;
    };
    for (const auto& [code, lang_name] : nimbex::SUPPORTED_LANGUAGES) {
        const Json lang = load(code);
        for (auto it = english.begin(); it != english.end(); ++it) {
            // Missing or non-string entries are skipped because the test of the shipped files
            // already reports them.
            if (!lang.contains(it.key()) || !lang[it.key()].is_string()) continue;
            EXPECT_EQ(placeholders(lang[it.key()].get<std::string>()), placeholders(it.value().get<std::string>()))
                << code << " " << it.key();
        }
    }
}
