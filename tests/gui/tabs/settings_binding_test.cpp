// The upload settings page bound to a real store in a temporary data folder and a private HOME:
// loading, the one-write save, the newsgroup take-over, dictionary sizes, expert mode, the chip
// lists, factory reset and restart.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "src/gui/tabs/download_settings_tab.h"
#include "src/gui/tabs/provider_tab.h"
#include "src/gui/tabs/settings_container.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/gui/widgets/flow_layout.h"
#include "src/utils/paths.h"
#include "src/utils/system_utils.h"
#include "tests/gui/tabs/settings_fixture.h"

namespace nimbex {
namespace {

using testing::SettingsFixture;

// Each test drives the page's widgets directly and compares them with what the store then holds,
// so both directions of the binding are checked. The pages share the fixture's one context and
// store: a second page made in the same test starts from whatever the first one wrote.
class SettingsBindingTest : public SettingsFixture {
protected:
    std::unique_ptr<SettingsTab> make() { return std::make_unique<SettingsTab>(ctx); }
    // Reads the chip texts in layout order through the child label named "chipLabel". An item
    // without such a label is skipped, so a size check on the result counts labelled chips and not
    // layout items.
    static QStringList chips(FlowLayout* layout) {
        QStringList out;
        for (int i = 0; i < layout->count(); ++i)
            if (auto* label = layout->itemAt(i)->widget()->findChild<QLabel*>("chipLabel")) out << label->text();
        return out;
    }
};

TEST_F(SettingsBindingTest, BuildingWritesNothingButTheNewsgroupTakeOver) {
    reset_saves();
    auto page = make();
    EXPECT_EQ(saves(), 1);  // the take-over of the built-in newsgroups
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"alt.binaries.boneless", "alt.binaries.test"}));
    EXPECT_EQ(take_log().find("Settings saved."), std::string::npos);
    EXPECT_FALSE(page->loading());
    auto again = make();
    // No reset stands between this count and the 1 expected above, so the check relies on saves()
    // starting again from zero once it is read. The second page finds the list already filled and
    // has nothing to take over.
    EXPECT_EQ(saves(), 0);
    // A fresh store shows the built-in values: word size 64, and "64m" as the item 64 MB.
    EXPECT_EQ(page->_word_size->value(), 64);
    EXPECT_EQ(page->_dict_size->currentText(), "64 MB");
    EXPECT_EQ(chips(page->_ng_tag_layout), QStringList({"alt.binaries.boneless", "alt.binaries.test"}));
}

TEST_F(SettingsBindingTest, NewsgroupTakeOverCases) {
    struct Case {
        Json list, old, expect;
    };
    // In order: a comma string is split, trimmed and stripped of blank parts, giving two groups
    // from five pieces; an empty string gives an empty list; an array is taken as it is when the
    // list is null; a list that already has entries wins over the old value.
    const Case cases[] = {
        {Json::array(), " alt.binaries.boneless , alt.binaries.test,, ,", Json::array({"alt.binaries.boneless", "alt.binaries.test"})},
        {Json::array(), "", Json::array()},
        {nullptr, Json::array({"x.y"}), Json::array({"x.y"})},
        {Json::array({"kept"}), "ignored", Json::array({"kept"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old.dump());
        // Both keys are set in each round because the store lives on through the loop. Without
        // that, the list filled by the first case would keep the later ones from being taken over.
        config->update({{"newsgroups_list", c.list}, {"newsgroups", c.old}});
        auto page = make();
        EXPECT_EQ(stored("newsgroups_list"), c.expect);
        EXPECT_EQ(stored("newsgroups"), c.old.is_null() ? Json(nullptr) : c.old);  // not changed by loading
        // The cast puts both sizes in a signed type, as Qt counts with signed numbers and the JSON
        // size is unsigned.
        EXPECT_EQ(chips(page->_ng_tag_layout).size(), static_cast<qsizetype>(c.expect.size()));
    }
}

TEST_F(SettingsBindingTest, DictionarySizesAtLoad) {
    // Case and spaces do not matter, and a bare "m" counts like "mb". Text that matches no item
    // falls back to 32 MB.
    const std::pair<const char*, const char*> cases[] = {
        {"64m", "64 MB"}, {"32 mb", "32 MB"}, {"64 MB", "64 MB"}, {"1024 mb", "1024 MB"}, {"junk", "32 MB"},
    };
    for (const auto& [stored_text, item] : cases) {
        config->set("dictionary_size", stored_text);
        auto page = make();
        EXPECT_EQ(page->_dict_size->currentText(), item) << stored_text;
        page->save_all();
        // Saving uses one form, the item text in lower case without the space, whatever was
        // loaded: "64m" shows as "64 MB" and is stored as "64mb". For "junk" the fallback is
        // written, so the store then holds "32mb".
        EXPECT_EQ(stored("dictionary_size"), QString(item).toLower().remove(' ').toStdString());
    }
}

TEST_F(SettingsBindingTest, LoadSaveRoundTripInStoredForms) {
    // Several values are deliberately not in the form a save writes: padded texts, the word "Auto"
    // and a whole number for the disk limit. The checks after save_all() show which of them are
    // changed and which are kept.
    config->update({{"language", "de"}, {"process_niceness", -5}, {"processing_mode", "pipelined"},
                    {"custom_part_size_mb", 250}, {"part_count_divider", nullptr}, {"par_block_size", "Auto"},
                    {"nzb_output_dir", "  /srv/nzb  "}, {"manual_password", "  pw  "}, {"durudovo_random_email", false},
                    {"durudovo_from_email", " me@example.com "}, {"newsgroups_list", Json::array({"a.b", "c.d"})},
                    {"disk_guard_min_free_gb", 20}, {"ram_mode_enabled", false}, {"ram_only_mode", true}});
    auto page = make();
    EXPECT_EQ(page->_lang_combo->currentText(), "Deutsch");
    EXPECT_EQ(page->_niceness_combo->currentIndex(), 2);
    // No mode is set above. It follows from which size is present: 250 with a null divider selects
    // entry 1, the custom size, and enables that field while the divider is styled as disabled.
    EXPECT_EQ(page->_part_size_mode->currentIndex(), 1);
    EXPECT_TRUE(page->_custom_part_size->isEnabled());
    EXPECT_EQ(page->_custom_part_size->styleSheet(), SettingsTab::_SPIN_ENABLED);
    EXPECT_EQ(page->_part_count_divider->styleSheet(), SettingsTab::_SPIN_DISABLED);
    EXPECT_TRUE(page->_upload_order_combo->isEnabled());
    EXPECT_EQ(page->_upload_order_combo->styleSheet(), SettingsTab::_COMBO_ENABLED);
    EXPECT_EQ(page->_concurrency_spin->styleSheet(), SettingsTab::_SPIN_DISABLED);
    EXPECT_TRUE(page->_email_input->isEnabled());
    // With RAM mode off the dependent box is disabled but keeps its tick. The save must still
    // write true for it, so that turning RAM mode off does not lose the choice.
    EXPECT_FALSE(page->_ram_only_cb->isEnabled());
    EXPECT_TRUE(page->_ram_only_cb->isChecked());

    reset_saves();
    page->save_all();
    EXPECT_EQ(saves(), 1);  // the whole page in one write
    EXPECT_EQ(stored("language"), "de");
    EXPECT_EQ(stored("process_niceness"), -5);
    EXPECT_EQ(stored("custom_part_size_mb"), 250);
    // Both halves matter: the value is null and the key is still in the store, so an unused size
    // is written as null and not dropped.
    EXPECT_TRUE(stored("part_count_divider").is_null() && config->get_all().contains("part_count_divider"));
    EXPECT_TRUE(config->get_all()["par_block_size"].is_null());
    EXPECT_EQ(stored("nzb_output_dir"), "/srv/nzb");
    // Spaces can be part of a password, so it is stored unchanged, while the path and the email
    // address around it are trimmed.
    EXPECT_EQ(stored("manual_password"), "  pw  ");
    EXPECT_EQ(stored("durudovo_from_email"), "me@example.com");
    // The old key is written along with the list, as the same groups joined by commas.
    EXPECT_EQ(stored("newsgroups"), "a.b,c.d");
    // The type is checked because 20 and 20.0 compare equal as JSON numbers. The whole number
    // given above must come back as a floating-point one.
    EXPECT_TRUE(config->get_all()["disk_guard_min_free_gb"].is_number_float());
    EXPECT_EQ(stored("ram_only_mode"), true);

    // Part-size mode 0 stores both sizes as null; the priority combo's ends store 10 and -10.
    page->_part_size_mode->setCurrentIndex(0);
    EXPECT_TRUE(config->get_all()["custom_part_size_mb"].is_null());
    page->_niceness_combo->setCurrentIndex(3);
    EXPECT_EQ(stored("process_niceness"), -10);
    // A field that is not wired is stored by the next save of any kind.
    page->_upload_order_combo->setCurrentIndex(1);
    EXPECT_EQ(stored("upload_order_mode"), "fifo");
    page->_cleanup_days_spin->setValue(30);
    EXPECT_EQ(stored("upload_order_mode"), "first_ready");
}

TEST_F(SettingsBindingTest, AutostartFollowsEverySave) {
    auto page = make();
    const auto entry = paths::home_dir() / ".config" / "autostart" / "nimbex-durudovo.desktop";
    page->_autostart_cb->setChecked(true);
    EXPECT_TRUE(std::filesystem::exists(entry));
    // Deleting the entry behind the page's back, with the box still ticked, shows that a save acts
    // on the state of the box and not on a change of it.
    std::filesystem::remove(entry);
    // A spin box signals only when its value really changes, so the number must differ from the
    // one shown or no save would run.
    page->_cleanup_days_spin->setValue(12);  // any save brings it back
    EXPECT_TRUE(std::filesystem::exists(entry));
    page->_autostart_cb->setChecked(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// Leaving expert mode first stores the current fields as a snapshot and then puts the simple-mode
// values into both page and store. Entering reads the snapshot back. The redundancy goes 25, 10,
// 25 on this path.
TEST_F(SettingsBindingTest, ExpertLeaveAndEnterWithASnapshot) {
    config->update({{"expert_mode", true}, {"newsgroups_list", Json::array({"a.b", "c.d", "e.f"})},
                    {"manual_password", "Sup3r-Secret!"}});
    auto page = make();
    EXPECT_FALSE(page->_expert_widget->isHidden());
    page->_par_redundancy->setValue(25);
    page->_part_size_mode->setCurrentIndex(2);
    page->_part_count_divider->setValue(60);

    page->_expert_cb->setChecked(false);  // leaving
    EXPECT_TRUE(page->_expert_widget->isHidden());
    // The snapshot must hold the values from before the fields were put back: 25 and not 10, and
    // all three groups. It keeps the size mode as its index beside the divider.
    const Json snap = stored("expert_snapshot");
    EXPECT_EQ(snap["par_redundancy"], 25);
    EXPECT_EQ(snap["part_size_mode"], 2);
    EXPECT_EQ(snap["part_count_divider"], 60);
    EXPECT_EQ(snap["newsgroups_list"], Json::array({"a.b", "c.d", "e.f"}));
    EXPECT_EQ(page->_par_redundancy->value(), 10);
    EXPECT_EQ(stored("par_redundancy"), 10);
    // Leaving expert mode gives a single group here, not the two groups that a fresh store gets
    // from the take-over.
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"alt.binaries.boneless"}));
    EXPECT_EQ(stored("expert_mode"), false);
    EXPECT_TRUE(stored("part_count_divider").is_null());
    EXPECT_EQ(stored("manual_password"), "");

    page->_expert_cb->setChecked(true);  // entering
    EXPECT_EQ(page->_par_redundancy->value(), 25);
    EXPECT_EQ(stored("par_redundancy"), 25);
    EXPECT_EQ(page->_part_size_mode->currentIndex(), 2);
    // Restoring mode 2 must also bring back what depends on it: the divider is enabled and stored
    // as 60, while the custom size is disabled and stored as null.
    EXPECT_TRUE(page->_part_count_divider->isEnabled());
    EXPECT_FALSE(page->_custom_part_size->isEnabled());
    EXPECT_EQ(stored("part_count_divider"), 60);
    EXPECT_TRUE(stored("custom_part_size_mb").is_null());
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"a.b", "c.d", "e.f"}));
    EXPECT_EQ(stored("newsgroups"), "a.b,c.d,e.f");
    EXPECT_EQ(chips(page->_ng_tag_layout).size(), 3);
    EXPECT_EQ(stored("manual_password"), "Sup3r-Secret!");
    EXPECT_EQ(take_log().find("Sup3r-Secret!"), std::string::npos);  // never in a log line

    // A snapshot that is not a mapping counts as none.
    config->set("expert_snapshot", "garbage");
    page->_expert_cb->setChecked(false);
    // Leaving has just written a new snapshot over the first "garbage", so the bad value must be
    // set again before entering. The redundancy then stays at the 10 that leaving had set.
    config->set("expert_snapshot", "garbage");
    page->_expert_cb->setChecked(true);
    EXPECT_EQ(page->_par_redundancy->value(), 10);
    EXPECT_EQ(stored("expert_mode"), true);
}

TEST_F(SettingsBindingTest, NewsgroupChips) {
    config->set("newsgroups_list", Json::array({"a.b"}));
    auto page = make();
    reset_saves();
    // Blank input is ignored altogether: the field keeps its spaces and nothing is saved. A listed
    // group, tried next, is trimmed before it is compared and does clear the field.
    page->_newsgroups_input->setText("   ");
    page->_add_newsgroup_tag();
    EXPECT_EQ(page->_newsgroups_input->text(), "   ");
    EXPECT_EQ(saves(), 0);
    page->_newsgroups_input->setText(" a.b ");
    page->_add_newsgroup_tag();  // listed: only the field is cleared
    EXPECT_TRUE(page->_newsgroups_input->text().isEmpty());
    EXPECT_EQ(saves(), 0);
    // The text is taken as one entry, with its comma and capitals. The add button does not split
    // as the take-over of the old string does.
    page->_newsgroups_input->setText("A.B, c.d");
    page->_add_newsgroup_tag();
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"a.b", "A.B, c.d"}));
    EXPECT_EQ(stored("newsgroups"), "a.b,A.B, c.d");
    EXPECT_EQ(saves(), 2);  // the list, then the page
    page->_remove_newsgroup_tag("a.b");
    EXPECT_EQ(stored("newsgroups_list"), Json::array({"A.B, c.d"}));
}

TEST_F(SettingsBindingTest, IncludeFilesAddedWithoutDuplicatesAndAChipRemovedByItsOwnButton) {
    auto page = make();
    // The page gets a size and is shown because a real mouse click is sent to one of its chips
    // further down.
    page->resize(1200, 900);
    page->show();
    // Both files have the same name in different folders and both must stay, so duplicates are
    // judged by the full path. The second choice repeats one path, and four picks leave three
    // entries.
    dialogs.file_lists.push_back({"/data/a/readme.txt", "/data/b/readme.txt"});
    page->_add_include_file();
    dialogs.file_lists.push_back({"/data/b/readme.txt", "/data/c/<b>bold<b>.nfo"});
    page->_add_include_file();
    EXPECT_EQ(stored("include_files"),
              Json::array({"/data/a/readme.txt", "/data/b/readme.txt", "/data/c/<b>bold<b>.nfo"}));
    ASSERT_EQ(page->_include_tag_layout->count(), 3);
    auto* third = page->_include_tag_layout->itemAt(2)->widget()->findChild<QLabel*>("chipLabel");
    // A file name may look like markup. With the label's automatic format, Qt could render the
    // tags instead of showing them, so plain text is required.
    EXPECT_EQ(third->textFormat(), Qt::PlainText);
    EXPECT_EQ(third->text(), QString::fromUtf8("\xF0\x9F\x93\x84 <b>bold<b>.nfo"));

    // QPointer turns null when the widget is destroyed, which lets the test see the deletion. The
    // middle chip is used so that a button removing the first or last entry would be noticed.
    QPointer<QWidget> chip = page->_include_tag_layout->itemAt(1)->widget();
    QTest::mouseClick(chip->findChild<QPushButton*>("chipRemove"), Qt::LeftButton);
    EXPECT_EQ(stored("include_files"), Json::array({"/data/a/readme.txt", "/data/c/<b>bold<b>.nfo"}));
    EXPECT_EQ(page->_include_tag_layout->count(), 2);
    ASSERT_TRUE(chip);  // still there until the event loop deletes it
    // The clicked button sits inside the chip, so the chip has to outlive the click handler. Its
    // deferred deletion is sent by hand because processEvents() does not carry it out when no
    // event loop is running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_FALSE(chip);
    dialogs.file_lists.clear();
    page->_add_include_file();  // cancelled: nothing changes
    EXPECT_EQ(page->_include_tag_layout->count(), 2);
}

TEST_F(SettingsBindingTest, FactoryResetReloadsThePageAndTheOtherSubPages) {
    config->update({{"expert_mode", true}, {"par_redundancy", 30}, {"language", "fr"},
                    {"providers", Json::array({{{"name", "P"}, {"host", "h"}}})}, {"dl_retry_count", 9}});
    SettingsContainer container(ctx);
    SettingsTab* page = container.settings_tab();
    // Leaving and entering once puts a snapshot into the store, so the reset has that to clear as
    // well as the changed settings.
    page->_expert_cb->setChecked(false);
    page->_expert_cb->setChecked(true);

    dialogs.buttons.push_back(QMessageBox::No);
    page->_factory_reset();
    EXPECT_EQ(stored("language"), "fr");
    // Enter answers No: one keystroke must not clear providers, watch folders and feeds.
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("message")[0].default_button, QMessageBox::No);

    dialogs.buttons.push_back(QMessageBox::Yes);
    reset_saves();
    page->_factory_reset();
    EXPECT_FALSE(page->loading());
    EXPECT_NE(take_log().find("Factory reset completed."), std::string::npos);
    // The whole store is compared, so any left-over key fails the test, the snapshot included. The
    // newsgroup list differs from the defaults because reloading the page runs the take-over
    // again.
    Json expected = ConfigManager::DEFAULTS();
    expected["newsgroups_list"] = Json::array({"alt.binaries.boneless", "alt.binaries.test"});  // the take-over
    EXPECT_EQ(config->get_all(), expected);
    EXPECT_TRUE(page->_expert_widget->isHidden());
    // The other sub-pages must have reloaded too: the provider row is gone and the retry count
    // went from 9 to 3.
    EXPECT_EQ(container.provider_tab()->table()->rowCount(), 0);
    EXPECT_EQ(container.download_settings()->_dl_retry_count->value(), 3);

    // The page shows what a fresh page shows for the reset store.
    auto fresh = make();
    EXPECT_EQ(page->form_values(), fresh->form_values());
    // Later edits write no old value back.
    container.download_settings()->_dl_speed_limit->setValue(5);
    page->_cleanup_days_spin->setValue(8);
    EXPECT_EQ(stored("providers"), Json::array());
    EXPECT_EQ(stored("par_redundancy"), 10);
}

TEST_F(SettingsBindingTest, RestartSavesChecksTheProgramFileAndAsksTheWindow) {
    int restarts = 0;
    // Stands in for the window: it counts the requests and reports success, so the test program
    // itself is not restarted.
    ctx.request_restart = [&] {
        ++restarts;
        return true;
    };
    auto page = make();
    page->_upload_order_combo->setCurrentIndex(1);  // stored only by a save
    page->set_restart_check([](std::string* reason) {
        *reason = "The program file /opt/nimbex is gone.";
        return false;
    });
    page->_reload_app();
    // The save comes before the check, so the edit is kept even when the restart is refused. The
    // window is then not asked, and the reason given by the check appears in an error message.
    EXPECT_EQ(stored("upload_order_mode"), "first_ready");
    EXPECT_EQ(restarts, 0);
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls.back().icon, QMessageBox::Critical);
    EXPECT_NE(dialogs.calls.back().text.indexOf("/opt/nimbex is gone"), -1);

    // An empty function removes the replacement check.
    page->set_restart_check({});  // the real check: this test program can be started again
    page->_reload_app();
    EXPECT_EQ(restarts, 1);
    EXPECT_NE(take_log().find("Reloading app to apply language change..."), std::string::npos);
}

// Fills the page with expert mode on and several chips in both lists, so the picture shows the
// expert section and the chip rows with content.
TEST_F(SettingsBindingTest, Screenshot) {
    config->update({{"expert_mode", true}, {"processing_mode", "pipelined"},
                    {"nzb_output_dir", "/home/anna/Usenet/nzb"},
                    {"newsgroups_list", Json::array({"alt.binaries.boneless", "alt.binaries.test",
                                                     "alt.binaries.multimedia", "alt.binaries.misc"})},
                    {"include_files", Json::array({"/home/anna/Usenet/readme.txt", "/home/anna/Usenet/info.nfo"})}});
    auto page = make();
    shot(page.get(), "settings", {1400, 1000});
}

}  // namespace
}  // namespace nimbex
