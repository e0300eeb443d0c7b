// The settings vocabulary: every key from its stored form to the widget value and back, the
// part-size and newsgroup rules, and the expert snapshot.
#include "src/gui/tabs/settings_codec.h"

#include <set>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/utils/paths.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace sc = settings_codec;

// Checks how settings travel between a ConfigManager store and the map of widget values, in both
// directions. The main test is driven by a table: each row is stored, decoded on top of
// initial_values() and encoded again, so one row pins all three forms of a value. The other tests
// follow the same path for the order of the keys, the part-size pair and the password classes, and
// then cover the newsgroup list and the snapshot, which restore() turns back into widget values.
struct KeyCase {
    const char* key;
    Json stored;   // null: missing
    // For a combo box this is the index of the item, so "fr" becomes 3; spin boxes give numbers
    // and check boxes give booleans.
    Json widget;   // the widget value decode gives
    // Differs from stored wherever the codec normalises: a concurrency of 50 is shown as 20 and
    // written back as 20.
    Json written;  // what encode stores
};

class SettingsCodecTest : public ::testing::Test {
protected:
    // Declared before store because members are initialised in this order and destroyed in
    // reverse: the folder must exist first and outlive the store.
    testing::ToolsTempDir tmp;
    ConfigManager store{tmp.path()};
};

TEST_F(SettingsCodecTest, EveryKeyThereAndBack) {
    // The expected path depends on who runs the test: "~/maps" stays as typed in the widget and is
    // expanded to the home folder only when it is written.
    const std::string home = paths::home_dir().string();
    // Several rows for one key probe different inputs. Numbers are clamped to the widget's range
    // (article_size 900000 gives 800000), unknown words fall back to a default, and spellings are
    // unified: "64m" and "64 MB" both give index 7 and are written as "64mb". Directories lose
    // their outer blanks on writing, while manual_password keeps them, since blanks can be part of
    // a password.
    const std::vector<KeyCase> cases = {
        {"language", "fr", 3, "fr"},
        {"language", "xx", 1, "en"},  // no item: English stays
        {"language", 5, 1, "en"},     // wrong type: the default
        {"autostart", true, true, true},
        {"autostart", "yes", false, false},
        {"minimize_to_tray", true, true, true},
        {"start_minimized", nullptr, false, false},
        {"processing_mode", "pipelined", 1, "pipelined"},
        {"processing_mode", "Sequential", 1, "pipelined"},
        {"processing_mode", "sequential", 0, "sequential"},
        {"upload_order_mode", "first_ready", 1, "first_ready"},
        {"upload_order_mode", nullptr, 0, "fifo"},
        {"concurrency", 50, 20, 20},
        {"concurrency", 0, 1, 1},
        {"force_reupload", true, true, true},
        {"expert_mode", true, true, true},
        {"disk_guard_enabled", nullptr, true, true},
        {"disk_guard_min_free_gb", 20, 20.0, 20.0},
        {"disk_guard_min_free_gb", 0.5, 1.0, 1.0},
        {"disk_emergency_percent", 30, 50, 50},
        {"ram_mode_enabled", false, false, false},
        {"ram_only_mode", true, true, true},
        {"io_protection_enabled", nullptr, true, true},
        {"cleanup_archives", false, false, false},
        {"cleanup_originals", true, true, true},
        {"auto_remove_completed_uploads", true, true, true},
        {"cleanup_logs_days", 400, 365, 365},
        {"process_niceness", 10, 0, 10},
        {"process_niceness", 10.0, 0, 10},
        {"process_niceness", 5, 1, 0},
        {"process_niceness", -5, 2, -5},
        {"process_niceness", -10, 3, -10},
        {"nzb_output_dir", "  /srv/nzb  ", "  /srv/nzb  ", "/srv/nzb"},
        {"mapping_output_dir", "~/maps", "~/maps", home + "/maps"},
        {"temp_dir", nullptr, "", ""},
        {"password_mode", "custom", 0, "auto"},
        {"password_mode", "manual", 1, "manual"},
        {"password_mode", "bogus", 0, "auto"},
        {"pw_auto_length", 2, 4, 4},
        {"pw_auto_letters", false, false, false},
        {"pw_auto_digits", false, false, false},
        {"pw_auto_special", true, true, true},
        {"manual_password", " p w ", " p w ", " p w "},
        {"compression_method", "PPMd", 2, "PPMd"},
        {"compression_method", "zstd", 0, "LZMA2"},  // no item: the combo keeps its item
        {"compression_level", 12, 9, 9},
        {"dictionary_size", "64m", 7, "64mb"},
        {"dictionary_size", "32mb", 6, "32mb"},
        {"dictionary_size", "32 mb", 6, "32mb"},
        {"dictionary_size", "64 MB", 7, "64mb"},
        {"dictionary_size", "1024 mb", 11, "1024mb"},
        {"dictionary_size", "1g", 11, "1024mb"},
        {"dictionary_size", "64k", 0, "64kb"},
        {"dictionary_size", "junk", 6, "32mb"},
        {"dictionary_size", nullptr, 6, "32mb"},
        {"word_size", 64, 64, 64},
        {"word_size", 300, 273, 273},
        {"solid_archive", false, false, false},
        {"par_redundancy", 0, 1, 1},
        {"par_block_size", "Auto", 0, nullptr},
        {"par_block_size", nullptr, 0, nullptr},
        {"par_block_size", "1 MB", 4, "1 MB"},
        {"par_block_size", "3 MB", 0, nullptr},
        {"par_distribution", "balanced", 0, "pow2"},
        {"par_distribution", "equal", 2, "equal"},
        {"par_threads", 40, 32, 32},
        {"article_size", 900000, 800000, 800000},
        {"article_size", nullptr, 768000, 768000},
        {"header_obfuscation", false, false, false},
        {"durudovo_check_connections", 3, 3, 3},
        {"durudovo_random_email", false, false, false},
        {"durudovo_from_email", " me@example.com ", " me@example.com ", "me@example.com"},
        {"durudovo_poster_name", " Anna ", " Anna ", "Anna"},
    };
    // Collects the keys that had a row, for the completeness check after the loop.
    std::set<std::string> covered;
    for (const KeyCase& c : cases) {
        // All rows share the same assertions, so the trace is what tells which key and stored
        // value failed.
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        store.set(c.key, c.stored);
        // Decoding starts from the initial values, which matters for "zstd": the combo has no such
        // item and stays at index 0, so LZMA2 is written.
        const sc::FormValues v = sc::decode(store, sc::initial_values());
        EXPECT_EQ(v[c.key], c.widget);
        // Json compares 20 and 20.0 as equal, so the type needs a check of its own to tell an
        // integer from a floating-point number.
        EXPECT_EQ(v[c.key].type(), c.widget.type());
        // The newsgroups are not part of the form values and are handed over separately; no row
        // here looks at them.
        const Json u = sc::encode(v, Json::array({"a.b"}));
        EXPECT_EQ(u[c.key], c.written);
        EXPECT_EQ(u[c.key].type(), c.written.type());  // 20 is written as 20.0
        // Back to missing, so that the next row again tests one key against defaults. Otherwise
        // pw_auto_letters would still be off when the row for pw_auto_digits runs.
        store.set(c.key, nullptr);
        covered.insert(c.key);
    }
    // The opposite direction: a field added to the codec without a row in the table fails here.
    for (const sc::Field& f : sc::fields()) {
        const std::string key = f.key;
        // These three depend on each other and cannot be tested one key at a time;
        // PartSizeModeFollowsTheTwoNullableKeys covers them together.
        if (key == "part_size_mode" || key == "custom_part_size_mb" || key == "part_count_divider") continue;
        EXPECT_TRUE(covered.count(key)) << key;
    }
}

// Encodes an empty store's defaults and compares the full list of keys, so a key that is added,
// dropped or moved fails the test.
TEST_F(SettingsCodecTest, TheSaveWritesEveryKeyInItsOrder) {
    const Json u = sc::encode(sc::decode(store, sc::initial_values()), Json::array({"a.b", "c.d"}));
    std::vector<std::string> keys;
    // Iteration gives the keys in the order encode inserted them. A sorted object would put
    // "article_size" first, not "language".
    for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
    // part_size_mode is absent because it is never stored: decode derives it from
    // custom_part_size_mb and part_count_divider.
    const std::vector<std::string> expected = {
        "language", "autostart", "minimize_to_tray", "start_minimized", "processing_mode", "upload_order_mode",
        "concurrency", "force_reupload", "expert_mode", "disk_guard_enabled", "disk_guard_min_free_gb",
        "disk_emergency_percent", "ram_mode_enabled", "ram_only_mode", "io_protection_enabled", "cleanup_archives",
        "cleanup_originals", "auto_remove_completed_uploads", "cleanup_logs_days", "process_niceness",
        "nzb_output_dir", "mapping_output_dir", "temp_dir", "password_mode", "manual_password", "pw_auto_length",
        "pw_auto_letters", "pw_auto_digits", "pw_auto_special", "compression_method", "compression_level",
        "dictionary_size", "word_size", "solid_archive", "custom_part_size_mb", "part_count_divider",
        "par_redundancy", "par_block_size", "par_distribution", "par_threads", "article_size", "newsgroups",
        "newsgroups_list", "header_obfuscation", "durudovo_check_connections", "durudovo_random_email",
        "durudovo_from_email", "durudovo_poster_name"};
    EXPECT_EQ(keys, expected);
    // The list is written twice, as an array under newsgroups_list and here as one string joined
    // by commas without blanks.
    EXPECT_EQ(u["newsgroups"], "a.b,c.d");
    // Null and an empty array are different inputs: null means no list and yields the default
    // group, while an empty array is kept as the user's choice of no groups.
    EXPECT_EQ(sc::encode(sc::initial_values(), nullptr)["newsgroups_list"], Json::array({"alt.binaries.boneless"}));
    EXPECT_EQ(sc::encode(sc::initial_values(), Json::array())["newsgroups"], "");
}

// The mode is 2 when the divider is set, otherwise 1 when the custom size is set, otherwise 0.
TEST_F(SettingsCodecTest, PartSizeModeFollowsTheTwoNullableKeys) {
    struct Case {
        Json custom, divider;
        int mode;
        // What the two spin boxes show, including the one the mode does not use.
        int custom_shown, divider_shown;
    };
    // In the first row the divider 40 selects mode 2, and the stored 200 is ignored, so the custom
    // box keeps its initial 100. In the fourth row 0 is not null and still selects mode 2, but is
    // raised to the smallest divider, 2. The text "x" is no number and counts as unset.
    const Case cases[] = {
        {200, 40, 2, 100, 40},   // both set: the divider wins
        {250, nullptr, 1, 250, 40},
        {nullptr, nullptr, 0, 100, 40},
        {nullptr, 0, 2, 100, 2},  // 0 counts as set
        {"x", nullptr, 0, 100, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom.dump() + " " + c.divider.dump());
        // Both keys are written in each round, null included, so nothing is left over from the row
        // before.
        store.set("custom_part_size_mb", c.custom);
        store.set("part_count_divider", c.divider);
        const sc::FormValues v = sc::decode(store, sc::initial_values());
        EXPECT_EQ(v["part_size_mode"], c.mode);
        EXPECT_EQ(v["custom_part_size_mb"], c.custom_shown);
        EXPECT_EQ(v["part_count_divider"], c.divider_shown);
        const Json u = sc::encode(v, Json::array());
        // Only the key of the active mode keeps a value and the other becomes null. That is what
        // lets the next decode find the same mode: the first row is saved as null and 40, which
        // gives mode 2 again.
        EXPECT_EQ(u["custom_part_size_mb"], c.mode == 1 ? Json(c.custom_shown) : Json(nullptr));
        EXPECT_EQ(u["part_count_divider"], c.mode == 2 ? Json(c.divider_shown) : Json(nullptr));
    }
}

// take_over() turns the older comma-separated form into an array; load_newsgroups() decides
// whether that is needed.
TEST_F(SettingsCodecTest, NewsgroupTakeOver) {
    // Splitting at the commas gives five pieces; two are names that get trimmed, and three are
    // blank and dropped.
    EXPECT_EQ(sc::take_over(" alt.binaries.boneless , alt.binaries.test,, ,"),
              Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    EXPECT_EQ(sc::take_over(Json::array({"x", "y"})), Json::array({"x", "y"}));
    // An empty string is a valid empty list; only a missing value brings in the default group.
    EXPECT_EQ(sc::take_over(""), Json::array());
    EXPECT_EQ(sc::take_over(nullptr), Json::array({"alt.binaries.boneless"}));

    // A fresh store: the built-in array is taken over.
    auto fresh = sc::load_newsgroups(store);
    EXPECT_TRUE(fresh.taken_over);
    EXPECT_EQ(fresh.list, Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    // Once newsgroups_list is stored it wins over the built-in value, and the flag turns false.
    store.set("newsgroups_list", Json::array({"mine"}));
    auto kept = sc::load_newsgroups(store);
    EXPECT_FALSE(kept.taken_over);
    EXPECT_EQ(kept.list, Json::array({"mine"}));
}

// Walks through one round of expert mode: record the values, switch to the expert-off values, then
// restore the record over them.
TEST_F(SettingsCodecTest, SnapshotRecordExpertOffAndRestore) {
    sc::FormValues v = sc::initial_values();
    v["par_redundancy"] = 25;
    // An index into the list box. The snapshot stores the size as text, and restore has to find
    // index 11 again from it.
    v["dictionary_size"] = 11;
    v["part_size_mode"] = 2;
    v["part_count_divider"] = 60;
    v["password_mode"] = 1;
    v["manual_password"] = "s3cret";
    const Json groups = Json::array({"a.b", "c.d", "e.f"});
    const Json snap = sc::snapshot(v, groups);
    std::vector<std::string> keys;
    for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
    // The count and the two ends stand in for the full list of keys.
    EXPECT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys.front(), "password_mode");
    EXPECT_EQ(keys.back(), "newsgroups_list");
    // The snapshot has its own spelling, with a blank, where encode writes "1024mb". Likewise the
    // block size is "Auto" here and null in the store.
    EXPECT_EQ(snap["dictionary_size"], "1024 mb");
    EXPECT_EQ(snap["par_block_size"], "Auto");
    EXPECT_EQ(snap["part_size_mode"], 2);
    EXPECT_EQ(snap["custom_part_size_mb"], 100);  // kept whatever the mode
    EXPECT_EQ(snap["password_mode"], "manual");
    EXPECT_EQ(snap["manual_password"], "s3cret");

    sc::FormValues off = sc::initial_values();
    const sc::FormValues off_patch = sc::expert_off_values();
    // expert_off_values() is a patch, so it is laid over a complete set of values before encoding.
    for (auto it = off_patch.begin(); it != off_patch.end(); ++it) off[it.key()] = it.value();
    const Json u = sc::encode(off, Json::array({"alt.binaries.boneless"}));
    EXPECT_EQ(u["par_redundancy"], 10);
    EXPECT_EQ(u["dictionary_size"], "32mb");
    // Both part-size keys are null, which reads back as mode 0.
    EXPECT_TRUE(u["custom_part_size_mb"].is_null());
    EXPECT_TRUE(u["part_count_divider"].is_null());
    EXPECT_TRUE(u["par_block_size"].is_null());
    EXPECT_EQ(u["manual_password"], "");

    // The base holds the expert-off values, such as a redundancy of 10, so the 25 expected next
    // can only come from the snapshot.
    const sc::Restore back = sc::restore(snap, off);
    EXPECT_EQ(back.values["par_redundancy"], 25);
    EXPECT_EQ(back.values["dictionary_size"], 11);
    EXPECT_EQ(back.values["part_size_mode"], 2);
    EXPECT_EQ(back.values["part_count_divider"], 60);
    EXPECT_EQ(back.values["password_mode"], 1);
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(back.newsgroups);
    EXPECT_EQ(*back.newsgroups, groups);

    // Missing entries take the standard values; "custom" is automatic; a missing list the default group.
    const sc::Restore partial = sc::restore({{"password_mode", "custom"}, {"par_threads", 4}}, v);
    EXPECT_EQ(partial.values["password_mode"], 0);
    EXPECT_EQ(partial.values["par_threads"], 4);
    // The base v holds 25, so the 10 shows that a missing entry takes the standard value and not
    // the one from the base.
    EXPECT_EQ(partial.values["par_redundancy"], 10);
    EXPECT_EQ(*partial.newsgroups, Json::array({"alt.binaries.boneless"}));
    // An empty list in the snapshot is restored as empty, unlike a missing one.
    EXPECT_EQ(*sc::restore({{"newsgroups_list", Json::array()}}, v).newsgroups, Json::array());
    // No snapshot, or one that is not a mapping: nothing is restored.
    for (const Json& none : {Json::object(), Json("text"), Json::array({1})}) {
        const sc::Restore r = sc::restore(none, v);
        // An unset optional tells the caller to leave the newsgroups alone, which an empty array
        // could not express.
        EXPECT_FALSE(r.newsgroups);
        EXPECT_EQ(r.values, v);
    }
}

TEST_F(SettingsCodecTest, APasswordClassAlwaysStays) {
    // With all three classes off there would be no characters to build a password from, so decode
    // turns the letters back on.
    store.update({{"pw_auto_letters", false}, {"pw_auto_digits", false}, {"pw_auto_special", false}});
    const sc::FormValues v = sc::decode(store, sc::initial_values());
    EXPECT_TRUE(v["pw_auto_letters"]);
}

}  // namespace
}  // namespace nimbex
