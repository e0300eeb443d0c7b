// The settings container: its four sub-tabs, the forwarding of save, controller and reloads, and
// the reload of its sub-pages after a factory reset.
#include <QLabel>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

#include "src/gui/tabs/download_settings_tab.h"
#include "src/gui/tabs/provider_tab.h"
#include "src/gui/tabs/settings_container.h"
#include "tests/gui/tabs/settings_fixture.h"

namespace nimbex {
namespace {

using testing::SettingsFixture;

// Builds the settings container on a real store and checks it from outside, through its tabs and
// sub-pages. One test covers the texts and the order of the tabs, the other resets the store under
// an open page and checks that reload_after_reset() brings the sub-pages in line with it without
// writing.
class SettingsContainerTest : public SettingsFixture {};

TEST_F(SettingsContainerTest, WithoutTranslatorTheHeaderAndTabsShowTheirKeysAndTheProviderTabIsFirst) {
    ctx.translator = nullptr;
    SettingsContainer page(ctx);
    EXPECT_EQ(page.findChild<QLabel*>("settingsTitle")->text(), "sc.title");
    EXPECT_EQ(page.findChild<QLabel*>("settingsSubtitle")->text(), "sc.subtitle");
    QTabWidget* tabs = page.tabs();
    ASSERT_EQ(tabs->count(), 4);
    const char* keys[] = {"sc.tab_provider", "sc.tab_upload", "sc.tab_download", "sc.tab_watch"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tabs->tabText(i), keys[i]);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(tabs->widget(0), page.provider_tab());
    EXPECT_EQ(tabs->widget(2), page.download_settings());
}

TEST_F(SettingsContainerTest, AfterAFactoryResetTheSubPagesShowTheResetStoreAndWriteNoOldValuesBack) {
    // Stored before the page is built, because the sub-pages read the store on construction. The 7
    // differs from the default 3, so a stale value is visible later.
    config->update({{"providers", Json::array({{{"name", "P"}, {"host", "h"}, {"username", "u"}, {"password", "p"}}})},
                    {"dl_retry_count", 7}});
    SettingsContainer page(ctx);
    ASSERT_EQ(page.provider_tab()->table()->rowCount(), 1);
    ASSERT_EQ(page.download_settings()->_dl_retry_count->value(), 7);
    config->factory_reset();
    // Drops the writes made by the factory reset, so that only those of the reload are counted.
    reset_saves();
    page.reload_after_reset();
    EXPECT_EQ(saves(), 0);  // the reload stores nothing
    EXPECT_EQ(page.provider_tab()->table()->rowCount(), 0);
    EXPECT_EQ(page.download_settings()->_dl_retry_count->value(), 3);
    // An edit to another field must not carry old values along: the retry count stays 3 and the
    // providers stay empty.
    page.download_settings()->_dl_speed_limit->setValue(9);
    EXPECT_EQ(stored("dl_retry_count"), 3);
    EXPECT_EQ(stored("providers"), Json::array());
}

}  // namespace
}  // namespace nimbex
