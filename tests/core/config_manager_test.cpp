/*
 * Covers the settings store: a JSON document kept as a Fernet token in config.json, with its key
 * in .config_key beside it. Constructing a ConfigManager on a folder loads or creates both files,
 * and set, update, modify and save write the document back. The tests prepare a temporary folder,
 * construct the store, and then read the result through its getters, by decrypting the file
 * directly, or through a second store on the same folder. Log capture has to start before the
 * construction, because loading is what writes the messages.
 */
#include "src/core/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/utils/process_runner.h"
#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

namespace fs = std::filesystem;
using nimbex::ConfigManager;
using nimbex::Json;
namespace fernet = nimbex::fernet;

namespace {

using nimbex::testing::ToolsTempDir;
using nimbex::testing::mode_of;
using nimbex::testing::slurp;

// Binary mode keeps the bytes as given and trunc drops older content. The stream closes on return,
// so the file is complete before a store opens it.
void spit(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Plaintext of the settings file, decrypted with the store's key.
std::string plaintext_of(const fs::path& dir) {
    // decrypt throws when key and token do not fit, so a caller also learns that the file was
    // written with the key lying beside it.
    return fernet::decrypt(slurp(dir / ".config_key"), slurp(dir / "config.json"));
}

// Every entry under `dir` with its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    // A sorted map makes two snapshots comparable whatever order the file system lists its entries
    // in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : slurp(e.path());
    return out;
}

// Finds the copies set aside by their name prefix; rfind with position 0 matches at the start of
// the name and nowhere else.
std::vector<fs::path> bad_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) out.push_back(e.path());
    return out;
}

const char* kSpecKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// The published Fernet vector: "hello" at 1985-10-26T01:20:00-07:00 with the IV 00 01 .. 0f.
const char* kSpecToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Built byte by byte because the first byte is zero, which would end a string made from a C
// literal.
std::string iv_0_to_15() {
    std::string iv;
    for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
    return iv;
}

}  // namespace

TEST(Fernet, KnownAnswerVector) {
    // With time and IV fixed the token is reproducible, so it can be compared as text. 499162800
    // is the vector's date in Unix seconds.
    EXPECT_EQ(fernet::encrypt_with(kSpecKey, "hello", 499162800, iv_0_to_15()), kSpecToken);
    // A token dated 1985 still decrypts: its age is not a reason to refuse it.
    EXPECT_EQ(fernet::decrypt(kSpecKey, kSpecToken), "hello");
}

TEST(Fernet, RoundTripAndFreshTokens) {
    std::string key = fernet::generate_key();
    // 32 bytes make ten groups of three and two bytes over, so 40 characters plus a last group of
    // four that ends in one '='.
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(fernet::decode_key(key).size(), 32u);
    // The lengths sit around the 16-byte cipher block: nothing, one byte, exactly one block (which
    // gets a whole block of padding) and many blocks. The 0xff bytes are not valid UTF-8, so the
    // text must pass through as plain bytes.
    for (std::string plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(1000, '\xff'),
                              std::string("Größe → Русский")}) {
        std::string a = fernet::encrypt(key, plain), b = fernet::encrypt(key, plain);
        EXPECT_NE(a, b);  // fresh IV each time
        EXPECT_EQ(fernet::decrypt(key, a), plain);
        EXPECT_EQ(fernet::decrypt(key, b), plain);
    }
}

TEST(Fernet, RejectsDamagedOrForeignTokens) {
    std::string other = fernet::generate_key();
    std::string flipped = kSpecToken;
    // The choice between A and B makes sure the character really changes. Character 30 starts at
    // bit 180, in byte 22, which lies in the IV (bytes 9 to 24). The signature covers that part,
    // so decrypt has to throw and not return altered text.
    flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
    struct Case { std::string key, token; };
    for (const auto& c : std::vector<Case>{{kSpecKey, ""},
                                           {kSpecKey, std::string(kSpecToken).substr(0, 60)},
                                           {kSpecKey, flipped},
                                           {other, kSpecToken},
                                           {kSpecKey, "not a token at all!"},
                                           {kSpecKey, "{\"language\": \"en\"}"}}) {
        EXPECT_THROW(fernet::decrypt(c.key, c.token), std::runtime_error) << c.token;
    }
    // Besides the short ones, one key lacks its closing '=' and one uses + and / from the ordinary
    // base64 alphabet; the store takes the URL-safe form with padding.
    for (const char* bad : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4", "cw_0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="})
        EXPECT_THROW(fernet::decode_key(bad), std::runtime_error) << bad;
}

TEST(ConfigManager, FirstStartWritesPrivateKeyAndDefaultsInOrder) {
    ToolsTempDir tmp;
    // Neither "a" nor "data" exists yet, so the store has to create the parent folder as well.
    fs::path dir = tmp.path() / "a" / "data";
    nimbex::log_capture_start();
    ConfigManager cfg(dir);
    std::string log = nimbex::log_capture_take();

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / ".config_key"), 0600u);
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(slurp(dir / ".config_key").size(), 44u);
    // The key is made first, because the defaults cannot be stored without one.
    auto k = log.find("New encryption key generated."), n = log.find("No config file found, using defaults.");
    ASSERT_NE(k, std::string::npos);
    ASSERT_NE(n, std::string::npos);
    EXPECT_LT(k, n);

    Json stored = Json::parse(plaintext_of(dir));
    // The count and the positions below are fixed on purpose: a setting added, removed or moved in
    // the defaults needs these numbers changed.
    ASSERT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored, ConfigManager::DEFAULTS());
    std::vector<std::string> first;
    for (auto it = stored.begin(); it != stored.end(); ++it) first.push_back(it.key());
    EXPECT_EQ(first.front(), "version");
    EXPECT_EQ(first[10], "part_size_mb");
    EXPECT_EQ(first[54], "qbittorrent");
    EXPECT_EQ(first.back(), "admin_mode_password");
    EXPECT_TRUE(stored["article_size"].is_number_integer());
    EXPECT_TRUE(stored["part_size_divider"].is_null());
    EXPECT_EQ(stored["nzbget"].dump(), R"({"enabled":false,"host":"","port":6789,"username":"","password":""})");
    // Plaintext layout: 2-space indent, ": ", empty containers inline, no trailing line end.
    std::string text = plaintext_of(dir);
    // The version is written out here, so a new program version changes this line too.
    EXPECT_EQ(text.rfind("{\n  \"version\": \"1.1.0\",\n  \"language\": \"en\",", 0), 0u);
    EXPECT_NE(text.find("\"providers\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"newsgroups\": [\n    \"alt.binaries.boneless\",\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// A data folder that is a link of the user's to a folder of the user's is followed; the settings
// and the database live in the folder it names, which is made private.
TEST(ConfigManager, DataFolderLinkOfOursIsFollowed) {
    ToolsTempDir tmp;
    const fs::path real = tmp.path() / "elsewhere" / "nimbex";
    fs::create_directories(real);
    // The folder starts as 0744, so the 0700 expected below shows that the store tightened the
    // folder behind the link.
    fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const fs::path link = tmp.path() / ".nimbex-durudovo";
    fs::create_directory_symlink(real, link);
    ConfigManager cfg(link);
    cfg.set("language", "de");
    nimbex::Database db(link);
    // The link must survive; a store that put a real folder in its place would split the user's
    // data.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(real), 0700u);
    EXPECT_EQ(mode_of(real / "config.json"), 0600u);
    EXPECT_EQ(mode_of(real / "nimbex.db"), 0600u);
    EXPECT_EQ(ConfigManager(link).get("language"), "de");
}

TEST(ConfigManager, LoadMergesStoredOverDefaultsKeepingOrderAndTypes) {
    ToolsTempDir tmp;
    std::string key = fernet::generate_key();
    spit(tmp.path() / ".config_key", key + "\n");  // a line end added by hand does no harm
    // Each member stands for one merge rule: a name the defaults lack, a partial mapping, an empty
    // list, a changed number, a float with a whole value, a null, a changed text and text outside
    // ASCII.
    Json stored = Json::object();
    stored["zz_extra"] = "kept";
    stored["sabnzbd"] = {{"host", "nas"}};
    stored["newsgroups"] = Json::array();
    stored["part_size_mb"] = 250;
    stored["ratio"] = 1.0;
    stored["vpn_config_path"] = nullptr;
    stored["language"] = "ru";
    stored["note"] = "Größe ✓";
    spit(tmp.path() / "config.json", fernet::encrypt(key, stored.dump()));

    ConfigManager cfg(tmp.path());
    EXPECT_EQ(mode_of(tmp.path() / ".config_key"), 0600u);  // tightened on read
    Json all = cfg.get_all();
    std::vector<std::string> keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
    // Of the eight stored members five exist in the defaults and overwrite in place; zz_extra,
    // ratio and note are the three that add to the 64.
    ASSERT_EQ(keys.size(), 64u + 3u);
    EXPECT_EQ(keys[64], "zz_extra");  // stored members the defaults lack follow, in stored order
    EXPECT_EQ(keys[65], "ratio");
    EXPECT_EQ(keys[66], "note");
    // Mappings merge member by member: the host comes from the file, the other three and the order
    // from the defaults.
    EXPECT_EQ(all["sabnzbd"].dump(), R"({"enabled":false,"host":"nas","port":8080,"api_key":""})");
    EXPECT_EQ(all["newsgroups"], Json::array());  // lists are replaced, never merged
    EXPECT_EQ(cfg.get("language"), "ru");
    EXPECT_EQ(cfg.get("process_niceness"), 0);
    EXPECT_TRUE(all["vpn_config_path"].is_null());
    // A stored null counts as no value for get, so the caller's default comes back, while get_all
    // still shows the null.
    EXPECT_EQ(cfg.get("vpn_config_path", "dflt"), "dflt");

    // Writes the merged document, so the text read next holds defaults and stored values together.
    cfg.save();
    std::string text = plaintext_of(tmp.path());
    EXPECT_NE(text.find("\"ratio\": 1.0"), std::string::npos);   // float stays float
    EXPECT_NE(text.find("\"part_size_mb\": 250,"), std::string::npos);
    EXPECT_NE(text.find("\"note\": \"Größe ✓\""), std::string::npos);  // not escaped
    EXPECT_EQ(Json::parse(text), all);
    // A file that loads leaves no copy set aside.
    EXPECT_TRUE(bad_files(tmp.path()).empty());
}

TEST(ConfigManager, GetSetSemantics) {
    ToolsTempDir tmp;
    ConfigManager cfg(tmp.path());
    // false, 0 and an empty text are values of their own. A getter that tested for truth would
    // lose them and return the default.
    cfg.update({{"flag", false}, {"zero", 0}, {"empty", ""}, {"nested", {{"a", {{"b", 1}}}}}});
    EXPECT_EQ(cfg.get("flag", true), false);
    EXPECT_EQ(cfg.get("zero", 5), 0);
    EXPECT_EQ(cfg.get("empty", "d"), "");
    EXPECT_EQ(cfg.get("providers.0", "d"), "d");  // a list is not a mapping
    EXPECT_EQ(cfg.get("nested.a.b"), 1);
    // "b" holds a number, so the path cannot go deeper and the default is returned.
    EXPECT_EQ(cfg.get("nested.a.b.c", "d"), "d");
    EXPECT_EQ(cfg.get("missing.path", 7), 7);
    EXPECT_EQ(cfg.get_int("part_size_divider", 3), 3);  // null default reads as absent
    EXPECT_EQ(cfg.get_int("concurrency", 9), 1);
    EXPECT_EQ(cfg.get_int("language", 9), 9);  // wrong type
    // Hand-edited numbers out of range read as the default, never as a wrapped or undefined value.
    cfg.update({{"whole", 100.0}, {"huge", 1e300}, {"big", 18446744073709551615ULL}, {"frac", 1.5}});
    // A float reads as an integer when it is whole and fits: 100.0 gives 100. 1e300 and
    // 18446744073709551615 are too large and 1.5 has a fraction, so those three give 9.
    EXPECT_EQ(cfg.get_int("whole", 9), 100);
    EXPECT_EQ(cfg.get_int("huge", 9), 9);
    EXPECT_EQ(cfg.get_int("big", 9), 9);
    EXPECT_EQ(cfg.get_int("frac", 9), 9);
    EXPECT_EQ(cfg.get_str("language"), "en");
    EXPECT_TRUE(cfg.get_bool("solid_blocks"));
    // The default is stored as an integer; get_double converts it.
    EXPECT_DOUBLE_EQ(cfg.get_double("article_size"), 768000.0);

    // get hands out a copy: changing it does not change the store.
    Json groups = cfg.get("newsgroups");
    groups.push_back("alt.binaries.x");
    EXPECT_EQ(cfg.get("newsgroups").size(), 2u);

    // set knows no list positions: the providers list on the way is replaced by a mapping with the
    // key "0", and its former content is gone.
    cfg.set("providers.0", "p");
    EXPECT_EQ(cfg.get("providers").dump(), R"({"0":"p"})");
    cfg.set("deep.new.path", 1.5);
    EXPECT_EQ(cfg.get("deep").dump(), R"({"new":{"path":1.5}})");
    cfg.set("flag.sub", true);  // a plain value on the way is replaced by a mapping
    EXPECT_EQ(cfg.get("flag").dump(), R"({"sub":true})");

    // Everything reached the file.
    ConfigManager again(tmp.path());
    // No save was called: set and update store the document themselves.
    EXPECT_EQ(again.get_all(), cfg.get_all());

    std::string key_before = slurp(tmp.path() / ".config_key");
    cfg.factory_reset();
    EXPECT_EQ(cfg.get_all(), ConfigManager::DEFAULTS());
    // A reset replaces the settings but keeps the key, so the new file is written with the same
    // one.
    EXPECT_EQ(slurp(tmp.path() / ".config_key"), key_before);
    EXPECT_EQ(Json::parse(plaintext_of(tmp.path())), ConfigManager::DEFAULTS());
}

TEST(ConfigManager, UnreadableFileIsKeptAsideBeforeDefaultsAreWritten) {
    std::string foreign_key = fernet::generate_key();
    // Each case gets the key of its own folder, as most contents must be encrypted with the right
    // key to reach the later checks. The log line is matched as a part of the log, so a case may
    // give just its start.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& key)> content;
        const char* log_line;
    };
    const char* mismatch = "Config decryption failed (key mismatch). Resetting to defaults.";
    const std::string cut = "Config file is damaged (it is cut short). Resetting to defaults.";
    const std::string foreign = "Config file is damaged (it is not an encrypted settings text). Resetting to defaults.";
    // The cases fail at successive stages: token shape, signature, JSON, then the type of the
    // document. For the cut at 120, 40 letters are padded to 48 bytes and the token is 105 bytes
    // or 140 characters. The 90 bytes left still decode as base64, but leave 33 for the cipher
    // text, which is no multiple of 16. Setting the first character to A turns the version byte
    // 0x80 into 0. The nesting error at byte 257 means that 256 open brackets are accepted.
    std::vector<Case> cases = {
        {"empty", [](const std::string&) { return std::string(); },
         "Config file is damaged (the file is empty). Resetting to defaults."},
        {"garbage", [](const std::string&) { return std::string("{\"language\": \"de\"}"); }, foreign.c_str()},
        {"truncated", [](const std::string& k) { return fernet::encrypt(k, "{}").substr(0, 50); }, cut.c_str()},
        {"truncated at a block", [](const std::string& k) { return fernet::encrypt(k, std::string(40, 'a')).substr(0, 120); },
         cut.c_str()},
        {"not a token's version", [](const std::string& k) { std::string t = fernet::encrypt(k, "{}"); t[0] = 'A'; return t; },
         foreign.c_str()},
        {"other key", [&](const std::string&) { return fernet::encrypt(foreign_key, "{}"); }, mismatch},
        {"not json", [](const std::string& k) { return fernet::encrypt(k, "{\"a\": "); }, "Config load error: "},
        {"not an object", [](const std::string& k) { return fernet::encrypt(k, "[1, 2]"); }, "Config load error: "},
        {"cut short inside a password",
         [](const std::string& k) { return fernet::encrypt(k, R"({"providers": [{"password": "Cfg-secret)"); },
         "Config load error: "},
        {"nested too deep", [](const std::string& k) { return fernet::encrypt(k, std::string(80000, '[') + std::string(80000, ']')); },
         "Config load error: [json.exception.parse_error.101] parse error at byte 257: syntax error: nesting deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolsTempDir tmp;
        std::string key = fernet::generate_key();
        // The key is in place before the store starts, so what fails is the settings file and not
        // a missing key.
        spit(tmp.path() / ".config_key", key);
        std::string original = c.content(key);
        spit(tmp.path() / "config.json", original);

        nimbex::log_capture_start();
        ConfigManager cfg(tmp.path());
        std::string log = nimbex::log_capture_take();
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_EQ(log.find("Cfg-sec"), std::string::npos) << log;  // the error quotes nothing of the file

        auto bad = bad_files(tmp.path());
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(slurp(bad[0]), original);  // the old file is kept byte for byte
        // The time in the name differs from run to run, so its length is compared with a sample.
        EXPECT_EQ(bad[0].filename().string().size(), std::string("config.json.bad-20260101-120000").size());
        EXPECT_EQ(cfg.get_all(), ConfigManager::DEFAULTS());
        // The defaults were written with the key already there: plaintext_of reads both files
        // afresh.
        EXPECT_EQ(Json::parse(plaintext_of(tmp.path())), ConfigManager::DEFAULTS());
        // The window tells it, naming the kept copy.
        ASSERT_TRUE(cfg.start_problem());
        EXPECT_EQ(cfg.start_problem()->kind, nimbex::SettingsProblem::Kind::KeptAside);
        EXPECT_EQ(cfg.start_problem()->file, bad[0]);
        EXPECT_FALSE(cfg.start_problem()->reason.empty());
        // The window shows this reason, so it must be as free of file content as the log.
        EXPECT_EQ(cfg.start_problem()->reason.find("Cfg-sec"), std::string::npos);
    }
}

// A settings file the start can neither read nor store is on record for the window, and left as
// it is: a folder in its place, a damaged file that cannot be set aside, a data folder the
// defaults cannot be stored in. A file that loads, or none that can be made, leaves nothing to tell.
TEST(ConfigManager, ASettingsFileThatCannotBeReadOrWrittenIsOnRecordAndLeftAsItIs) {
    // Sets or clears the immutable flag. The result is false where the file system or the rights
    // do not allow it, and the caller then skips.
    const auto chattr = [](const char* flag, const fs::path& p) {
        return nimbex::ProcessRunner::run({"/usr/bin/chattr", flag, p.string()}, {}, std::chrono::seconds(60)).exit_code == 0;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;
        const char* immutable;  // made immutable after spoil ("" none): a place nothing can change
        std::optional<std::string> reason;  // nullopt: nothing on record
    };
    // The rows that need an immutable file come last: a file system without them skips only those.
    const Case cases[] = {
        {"a folder in its place", [](const fs::path& d) { fs::create_directories(d / "config.json" / "mine"); }, "",
         "it is a folder"},
        {"one that loads", [](const fs::path& d) { ConfigManager(d).set("language", "de"); }, "", std::nullopt},
        {"none", [](const fs::path&) {}, "", std::nullopt},
        {"damaged, and it cannot be set aside", [](const fs::path& d) { spit(d / "config.json", "{\"language\": 1}"); },
         "config.json", "it is not an encrypted settings text; it could not be set aside"},
        {"none, and none can be stored", [](const fs::path&) {}, ".", "Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolsTempDir tmp;
        ::chmod(tmp.path().c_str(), 0700);  // as the store makes it: it is not changed again
        spit(tmp.path() / ".config_key", fernet::generate_key());
        c.spoil(tmp.path());
        // For "." this is the data folder itself: nothing can be created or renamed in it while
        // the flag is set.
        const fs::path fixed = tmp.path() / c.immutable;
        if (*c.immutable && !chattr("+i", fixed)) GTEST_SKIP() << "no immutable files here";
        // Clears the flag on every way out of the round, also when an ASSERT returns early. It is
        // declared after tmp and therefore destroyed before it; otherwise the temporary folder
        // could not be deleted. An empty function means that no flag was set.
        struct Mutable {
            std::function<void()> undo;
            ~Mutable() { if (undo) undo(); }
        } restore{*c.immutable ? std::function<void()>([&] { chattr("-i", fixed); }) : nullptr};
        // Taken after the spoiling and before the store starts, so the comparison at the end
        // covers the construction and the later set.
        const auto before = tree_of(tmp.path());

        ConfigManager cfg(tmp.path());
        if (!c.reason) {
            EXPECT_FALSE(cfg.start_problem());
            continue;
        }
        ASSERT_TRUE(cfg.start_problem());
        // NotKept names the settings file itself, where KeptAside names the copy.
        EXPECT_EQ(cfg.start_problem()->kind, nimbex::SettingsProblem::Kind::NotKept);
        EXPECT_EQ(cfg.start_problem()->file, tmp.path() / "config.json");
        EXPECT_NE(cfg.start_problem()->reason.find(*c.reason), std::string::npos) << cfg.start_problem()->reason;
        EXPECT_EQ(cfg.get_all(), ConfigManager::DEFAULTS());
        EXPECT_NO_THROW(cfg.set("language", "fr"));  // kept in memory for this run
        EXPECT_EQ(cfg.get("language"), "fr");
        // The same names and the same bytes: no copy, no temporary file and no half-written
        // settings were left.
        EXPECT_EQ(tree_of(tmp.path()), before);
    }
}

TEST(ConfigManager, LostKeyFileKeepsOldSettingsAside) {
    ToolsTempDir tmp;
    {
        // The inner block ends the first store before its key is removed, so it cannot write again
        // later.
        ConfigManager cfg(tmp.path());
        cfg.set("language", "de");
    }
    std::string old = slurp(tmp.path() / "config.json");
    // Without its key the old file cannot be decrypted. The next start makes a new key and treats
    // the settings like those of a key mismatch: set aside, then defaults, hence "en".
    fs::remove(tmp.path() / ".config_key");
    ConfigManager cfg(tmp.path());
    EXPECT_EQ(cfg.get("language"), "en");
    auto bad = bad_files(tmp.path());
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(slurp(bad[0]), old);
}

TEST(ConfigManager, FailedSaveKeepsMemoryAndDoesNotThrow) {
    ToolsTempDir tmp;
    ConfigManager cfg(tmp.path());
    // A folder in the file's place makes the rename fail.
    fs::remove(tmp.path() / "config.json");
    // The subfolder makes the folder non-empty, so it could not be removed to make room either.
    fs::create_directories(tmp.path() / "config.json" / "occupied");
    nimbex::log_capture_start();
    EXPECT_NO_THROW(cfg.set("language", "fr"));
    EXPECT_NE(nimbex::log_capture_take().find("Failed to save config: "), std::string::npos);
    EXPECT_EQ(cfg.get("language"), "fr");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "config.json" / "occupied"));
    // The new content goes to a temporary file before the rename; after a failed rename that file
    // has to be gone.
    for (auto& e : fs::directory_iterator(tmp.path()))  // no temporary file left behind
        EXPECT_TRUE(e.path().filename() == "config.json" || e.path().filename() == ".config_key") << e.path();
}

TEST(ConfigManager, ConcurrentSetAndGetStayConsistent) {
    ToolsTempDir tmp;
    ConfigManager cfg(tmp.path());
    constexpr int kThreads = 4, kRounds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> bad_reads{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The threads write different members of one shared mapping. A set that worked on
                // an old copy of "workers" would drop another thread's member.
                cfg.set("workers.w" + std::to_string(t), Json::array({t, i}));
                cfg.update({{"counter_" + std::to_string(t), i}});
                Json all = cfg.get_all();
                Json mine = cfg.get("workers.w" + std::to_string(t));
                // No other thread writes this member, so it must read back with the value just
                // set. The array check comes first because mine[1] needs one. Fewer than 64
                // members would mean that get_all saw a document half built.
                if (!mine.is_array() || mine[1] != i || all.size() < 64) ++bad_reads;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad_reads.load(), 0);
    ConfigManager reread(tmp.path());
    for (int t = 0; t < kThreads; ++t) {
        // The last round is 14, so that value must stand in the file for each of the four threads.
        EXPECT_EQ(reread.get("workers.w" + std::to_string(t)), Json::array({t, kRounds - 1}));
        EXPECT_EQ(reread.get("counter_" + std::to_string(t)), kRounds - 1);
    }
}

TEST(ConfigManager, ModifyIsOneReadModifyWrite) {
    ToolsTempDir tmp;
    ConfigManager cfg(tmp.path());
    constexpr int kThreads = 4, kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // modify hands the callback the stored value to change in place and writes it back
            // before another thread gets its turn. A get followed by a set would let two threads
            // append to the same old list. With 4 threads and 10 rounds, 40 entries must remain.
            for (int i = 0; i < kRounds; ++i)
                cfg.modify("profiles", [&](Json& v) {
                    if (!v.is_array()) v = Json::array();
                    v.push_back(t * 100 + i);
                });
        });
    }
    for (auto& th : threads) th.join();
    // Every append survives: no thread wrote back a list read before another's change.
    EXPECT_EQ(ConfigManager(tmp.path()).get("profiles").size(), size_t(kThreads * kRounds));
}
