// The download settings sub-page: defaults, one write per edit with all 21 settings, the enabling
// rules, folder texts, and the folder pickers.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include "src/gui/tabs/download_settings_tab.h"
#include "src/utils/paths.h"
#include "tests/gui/tabs/settings_fixture.h"

namespace nimbex {
namespace {

using testing::SettingsFixture;

// The order counts: the first test walks the store in its own order and compares the result with
// this list. Only keys named here are looked for, so a setting the page writes but this list lacks
// goes unnoticed.
const char* const DL_KEYS[] = {
    "download_dir",        "dl_temp_dir",          "dl_nzb_dir",         "dl_auto_extract",
    "dl_par_repair",       "dl_cleanup_archives",  "dl_delete_nzb",      "dl_rename_nzb",
    "dl_nzb_password",     "dl_clipboard_monitor", "dl_crc_check",       "auto_remove_completed_downloads",
    "dl_delete_junk",      "dl_junk_extensions",   "dl_max_connections", "dl_speed_limit",
    "dl_retry_count",      "dl_disk_guard_enabled", "dl_disk_emergency_percent", "dl_min_free_gb",
    "dl_mirror_mode",
};

class DownloadSettingsTest : public SettingsFixture {};

// Covers the step from nothing stored to everything stored: the page shows defaults it does not
// write, and the first edit of one field then stores the whole set.
TEST_F(DownloadSettingsTest, AnEmptyStoreShowsTheDefaultsAndOneEditWritesAll21KeysInOneWrite) {
    // Counting starts before the page is built, so a write made while loading would show up in the
    // next check.
    reset_saves();
    DownloadSettingsTab page(ctx);
    EXPECT_EQ(saves(), 0);  // loading writes nothing
    for (const char* key : DL_KEYS) EXPECT_TRUE(stored(key).is_null()) << key;
    EXPECT_EQ(page._dl_dir_input->text().toStdString(), (paths::home_dir() / "Downloads").string());
    EXPECT_TRUE(page._dl_rename_nzb_cb->isChecked());
    EXPECT_EQ(page._dl_retry_count->value(), 3);
    EXPECT_EQ(page._dl_max_conns->text(), "Auto (Provider)");
    EXPECT_EQ(page._dl_speed_limit->text(), "Unlimited");
    EXPECT_FALSE(page._junk_ext_cbs.at(".txt")->isEnabled());  // delete-junk is off

    // The value must differ from the 3 already shown, because a spin box emits no change signal
    // when it is set to its current value.
    page._dl_retry_count->setValue(5);
    EXPECT_EQ(saves(), 1);
    const Json all = config->get_all();
    std::vector<std::string> written;
    // The store is the outer loop, so the collected keys keep the store's order and its other keys
    // are skipped.
    for (auto it = all.begin(); it != all.end(); ++it)
        for (const char* key : DL_KEYS)
            if (it.key() == key) written.push_back(key);
    EXPECT_EQ(written, std::vector<std::string>(std::begin(DL_KEYS), std::end(DL_KEYS)));  // all, in order
    EXPECT_EQ(stored("dl_retry_count"), 5);
    // The checks on type make sure the settings are stored as real JSON booleans, integers and
    // strings.
    EXPECT_TRUE(stored("dl_rename_nzb").is_boolean());
    EXPECT_TRUE(stored("dl_min_free_gb").is_number_integer());
    EXPECT_TRUE(stored("download_dir").is_string());
    EXPECT_EQ(stored("dl_junk_extensions"), Json::array({".txt", ".html", ".url", ".nfo", ".info"}));
}

TEST_F(DownloadSettingsTest, EnablingRulesKeepValuesAndDisabledFieldsAreStillSaved) {
    // The stored values are awkward on purpose: an unknown extension, known ones out of page
    // order, and a free-space figure above the spin box's range.
    config->update({{"dl_delete_junk", true}, {"dl_junk_extensions", Json::array({".nfo", ".bogus", ".txt"})},
                    {"dl_disk_guard_enabled", false}, {"dl_min_free_gb", 900}});
    reset_saves();
    DownloadSettingsTab page(ctx);
    // The page already shows 500 for the stored 900, yet the corrected value is not written back
    // until an edit.
    EXPECT_EQ(saves(), 0);
    EXPECT_TRUE(page._junk_ext_cbs.at(".nfo")->isEnabled());
    EXPECT_FALSE(page._junk_ext_cbs.at(".html")->isChecked());
    EXPECT_FALSE(page._dl_min_free_spin->isEnabled());
    EXPECT_EQ(page._dl_min_free_spin->value(), 500);  // clamped into the range

    // This one edit saves every field, so the list [.nfo, .bogus, .txt] becomes [.txt, .nfo] and
    // 900 becomes 500, although both controls are disabled by then.
    page._dl_delete_junk_cb->setChecked(false);
    EXPECT_FALSE(page._junk_ext_cbs.at(".nfo")->isEnabled());
    EXPECT_TRUE(page._junk_ext_cbs.at(".nfo")->isChecked());
    EXPECT_EQ(stored("dl_junk_extensions"), Json::array({".txt", ".nfo"}));  // unknown ones gone, order fixed
    EXPECT_EQ(stored("dl_min_free_gb"), 500);
    page._dl_delete_junk_cb->setChecked(true);
    EXPECT_TRUE(page._junk_ext_cbs.at(".txt")->isEnabled());
    // With no box checked the stored value must be an empty array, which stays distinct from a
    // missing key that would bring the defaults back.
    for (const char* ext : JUNK_EXTENSIONS) page._junk_ext_cbs.at(ext)->setChecked(false);
    EXPECT_EQ(stored("dl_junk_extensions"), Json::array());
    page._dl_disk_guard_cb->setChecked(true);
    EXPECT_TRUE(page._dl_disk_emergency_spin->isEnabled());
    EXPECT_TRUE(page._dl_min_free_spin->isEnabled());
}

TEST_F(DownloadSettingsTest, FolderFieldsSaveOnEditingFinishedTrimmedWithTheHomeFolderExpanded) {
    DownloadSettingsTab page(ctx);
    page.show();
    const std::string home = paths::home_dir().string();
    // Each pair is the typed text and the stored text. A tilde is expanded alone or before a
    // slash, so "~other/x" stays as typed, and blanks alone are stored as an empty string.
    const std::pair<const char*, std::string> cases[] = {
        {"  /srv/dl  ", "/srv/dl"}, {"~", home}, {" ~/Videos ", home + "/Videos"}, {"~other/x", "~other/x"},
        {"   ", ""},
    };
    for (const auto& [typed, saved] : cases) {
        reset_saves();
        page._dl_temp_dir_input->setText(typed);
        EXPECT_EQ(saves(), 0);  // typing alone saves nothing
        // Setting the text from code never emits this signal, so the test emits it in place of the
        // user leaving the field.
        Q_EMIT page._dl_temp_dir_input->editingFinished();
        EXPECT_EQ(saves(), 1);
        EXPECT_EQ(stored("dl_temp_dir"), saved) << typed;
        EXPECT_EQ(page._dl_temp_dir_input->text(), typed);  // the field keeps its text
    }
}

TEST_F(DownloadSettingsTest, APickedFolderIsStoredAtOnceAndACancelledPickerStoresNothing) {
    DownloadSettingsTab page(ctx);
    reset_saves();
    page._browse_dl_nzb_dir();  // unscripted: cancelled
    EXPECT_EQ(saves(), 0);
    // Queues the answer for the next picker; with the queue empty, the call above counted as
    // cancelled.
    dialogs.files.push_back("/data/nzb");
    page._browse_dl_nzb_dir();
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(stored("dl_nzb_dir"), "/data/nzb");
    EXPECT_EQ(dialogs.calls.back().title, "Choose the NZB folder");
}

// The speed limit's unit and the free-space suffix read in the user's own unit words.
TEST_F(DownloadSettingsTest, UnitsSpeakTheLanguage) {
    struct Units {
        const char* lang;
        const char* speed;
        const char* gb;
    };
    const Units cases[] = {{"en", "MB/s", " GB"}, {"de", "MB/s", " GB"}, {"ru", "МБ/с", " ГБ"}, {"fr", "Mo/s", " Go"}};
    for (const Units& u : cases) {
        // Declared before the page so that it outlives it: locals are destroyed in reverse order,
        // and the context holds only a pointer to this translator.
        Translator lang(std::filesystem::path(NIMBEX_TEST_SOURCE_DIR) / ".." / "src" / "i18n" / "locales", u.lang);
        ctx.translator = &lang;
        DownloadSettingsTab page(ctx);
        // The unit stands beside the speed box.
        QStringList beside;
        // Only labels sharing the speed box's direct parent are collected, so the same unit word
        // elsewhere on the page cannot satisfy the check.
        for (QLabel* label : page._dl_speed_limit->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            beside << label->text();
        EXPECT_TRUE(beside.contains(QString::fromUtf8(u.speed))) << u.lang << ": " << beside.join(" | ").toStdString();
        EXPECT_EQ(page._dl_min_free_spin->suffix(), QString::fromUtf8(u.gb)) << u.lang;
    }
    // The last translator of the loop is gone by now, so the context must point back to the
    // fixture's own.
    ctx.translator = translator.get();
}

TEST_F(DownloadSettingsTest, Screenshot) {
    // Turning delete-junk on enables the extension boxes, so the picture shows them in use along
    // with filled folder and limit fields.
    config->update({{"download_dir", "/home/anna/Downloads/Usenet"}, {"dl_delete_junk", true},
                    {"dl_max_connections", 20}, {"dl_speed_limit", 50}, {"dl_nzb_dir", "/home/anna/nzb"}});
    auto page = std::make_unique<DownloadSettingsTab>(ctx);
    shot(page.get(), "download_settings", {1000, 680});
}

}  // namespace
}  // namespace nimbex
