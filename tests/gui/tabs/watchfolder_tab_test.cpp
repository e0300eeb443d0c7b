// The watch-folder page with a fake controller: adding, refusing, removing with its three keys,
// rows removed from inside their own handlers, and the per-folder newsgroups.
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "src/gui/tabs/watchfolder_tab.h"
#include "tests/gui/tabs/settings_fixture.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/qt_wait.h"

namespace nimbex {
namespace {

using testing::FakeAppController;
using testing::SettingsFixture;

// Each test gets a recording controller here and real folders under the fixture's temporary path.
// Folder picks are scripted by pushing a path onto dialogs.files. A test then calls the page's
// handlers or clicks its widgets, and compares the stored keys, the number of saves and the rows.
// Rows are looked up anew after each change, because the page rebuilds them and an old pointer may
// dangle.
class WatchfolderTabTest : public SettingsFixture {
protected:
    // The directory really exists afterwards, so a row for it can show as active; a test that
    // wants a missing folder has to remove it again. Asking twice for one name gives the same
    // path.
    QString folder(const std::string& name) {
        const auto p = tmp.path() / "watch" / name;
        std::filesystem::create_directories(p);
        return QString::fromStdString(p.string());
    }
    // The rows now in the list (rows scheduled for deletion are gone from it already).
    static std::vector<QFrame*> rows(WatchfolderTab& page) {
        std::vector<QFrame*> out;
        // Walks the layout and not the object tree, where a row waiting for its deferred deletion
        // could still be found. Spacers have no widget and drop out at the cast; a QLabel passes
        // it, since QLabel derives from QFrame, so the object name has to decide.
        for (int i = 0; i < page.folder_container()->count(); ++i)
            if (auto* f = qobject_cast<QFrame*>(page.folder_container()->itemAt(i)->widget()))
                if (f->objectName() == "wfRow") out.push_back(f);
        return out;
    }
    // Gives null when no row carries the path, so calls that chain findChild onto the result need
    // the folder to be listed.
    static QFrame* row_of(WatchfolderTab& page, const QString& path) {
        for (QFrame* r : rows(page))
            if (r->property("folderPath").toString() == path) return r;
        return nullptr;
    }
    // Belongs to the fixture, so it outlives the pages, which are locals of the test bodies and
    // are given its address.
    FakeAppController ctrl;
};

TEST_F(WatchfolderTabTest, AddingDuplicatesTheTenthFolderAndTheDataFolder) {
    WatchfolderTab page(ctx);
    page.set_controller(&ctrl);
    EXPECT_EQ(page.count_label()->text(), "0 / 10");
    EXPECT_NE(page.findChild<QLabel*>("wfEmpty"), nullptr);

    const QString a = folder("a");
    dialogs.files.push_back(a);
    page._add_folder();
    EXPECT_EQ(stored("watch_folders"), Json::array({a.toStdString()}));
    // Comparing the whole list shows that adding asked for one reload and that set_controller
    // itself asked for none.
    EXPECT_EQ(ctrl.calls, std::vector<std::string>{"reload_watchdog"});
    ASSERT_EQ(rows(page).size(), 1u);

    reset_saves();
    dialogs.files.push_back(a);
    page._add_folder();
    // The duplicate is refused after the pick but before any write; the single controller call is
    // still the one from the first add.
    EXPECT_EQ(dialogs.calls.back().title, "Folder already watched");
    EXPECT_EQ(saves(), 0);
    EXPECT_EQ(ctrl.calls.size(), 1u);

    for (const QString& inside : {QString::fromStdString(ctx.data_dir.string()),
                                  QString::fromStdString((ctx.data_dir / "nzb").string())}) {
        dialogs.files.push_back(inside);
        page._add_folder();
        EXPECT_EQ(dialogs.calls.back().title, "Folder not allowed");
    }
    EXPECT_EQ(saves(), 0);

    // Folder "a" is already listed, so the eight passes from 1 to 8 bring the count to 9, one
    // below the limit, where the button must still work.
    for (int i = 1; i < 9; ++i) {
        dialogs.files.push_back(folder("f" + std::to_string(i)));
        page._add_folder();
    }
    EXPECT_EQ(page.count_label()->text(), "9 / 10");
    EXPECT_TRUE(page.add_button()->isEnabled());
    dialogs.files.push_back(folder("tenth"));
    page._add_folder();
    EXPECT_EQ(page.count_label()->text(), "10 / 10");
    EXPECT_FALSE(page.add_button()->isEnabled());
    // The handler is called directly because a disabled button would swallow a click; the limit
    // must therefore hold in the handler as well.
    const size_t asked = dialogs.calls.size();
    page._add_folder();  // at the maximum: not even the picker opens
    EXPECT_EQ(dialogs.calls.size(), asked);
}

TEST_F(WatchfolderTabTest, RemovingCleansItsThreeKeysFromInsideItsOwnRow) {
    const QString a = folder("a"), b = folder("b");
    // Written before the page is built, so its rows come from these values. Folder a stands in all
    // three keys and b only in the list, which makes the number of writes differ between the two
    // removals.
    config->update({{"watch_folders", Json::array({a.toStdString(), b.toStdString()})},
                    {"watch_folders_disabled", Json::array({a.toStdString()})},
                    {"watch_folder_newsgroups", {{a.toStdString(), Json::array({"x.y"})}}}});
    WatchfolderTab page(ctx);  // no controller yet
    reset_saves();
    QFrame* row = row_of(page, a);
    ASSERT_NE(row, nullptr);
    // QPointer turns null when its object is destroyed, so it can tell a row that has merely left
    // the layout from one that is gone.
    QPointer<QFrame> guard(row);
    // A real click runs the removal while the row's own button is still emitting its signal;
    // deleting the row at once would destroy the sender under its handler.
    QTest::mouseClick(row->findChild<QPushButton*>("wfRemove"), Qt::LeftButton);
    EXPECT_EQ(saves(), 3);
    EXPECT_EQ(stored("watch_folders"), Json::array({b.toStdString()}));
    EXPECT_EQ(stored("watch_folders_disabled"), Json::array());
    EXPECT_EQ(stored("watch_folder_newsgroups"), Json::object());
    EXPECT_TRUE(ctrl.calls.empty());
    ASSERT_EQ(rows(page).size(), 1u);
    EXPECT_TRUE(guard);  // deleted later, after its click handler
    // Delivers just the pending deferred deletions, for all objects, since no receiver is named.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard);

    page.set_controller(&ctrl);
    page._remove_folder(b);  // no other key to clean: one write
    // One, although three writes were counted before: saves() has to count from its previous call
    // for this to hold.
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(ctrl.calls, std::vector<std::string>{"reload_watchdog"});
    EXPECT_EQ(page.count_label()->text(), "0 / 10");
    page._remove_folder(b);  // not stored: nothing happens
    EXPECT_EQ(saves(), 0);
    EXPECT_EQ(ctrl.calls.size(), 1u);
}

TEST_F(WatchfolderTabTest, PerFolderNewsgroups) {
    const QString a = folder("a");
    const std::string p = a.toStdString();
    config->update({{"watch_folders", Json::array({p})},
                    {"newsgroups_list", Json::array({"alt.binaries.x", "alt.binaries.y"})}});
    WatchfolderTab page(ctx);
    // Fetched anew for each use, since a choice that changes the list rebuilds the row and its
    // combo.
    auto combo = [&] { return row_of(page, a)->findChild<QComboBox*>("wfAssign"); };
    // setCurrentIndex emits the change signals but not activated, so the page has to listen for a
    // change. Picking the index already shown would emit nothing, which is why the combo must
    // return to 0 after each choice.
    auto choose = [&](const char* text) {
        QComboBox* c = combo();
        c->setCurrentIndex(c->findText(text));
    };
    auto groups = [&] { return stored("watch_folder_newsgroups"); };
    EXPECT_NE(row_of(page, a)->findChild<QLabel*>("wfDefaultNg"), nullptr);
    // The resting entry, "No newsgroup" and the two names from newsgroups_list make four.
    EXPECT_EQ(combo()->count(), 4);

    choose("alt.binaries.x");
    choose("alt.binaries.y");
    EXPECT_EQ(groups()[p], Json::array({"alt.binaries.x", "alt.binaries.y"}));
    EXPECT_EQ(combo()->currentIndex(), 0);  // back at rest in the rebuilt row

    reset_saves();
    choose("alt.binaries.x");  // already assigned: nothing stored
    EXPECT_EQ(saves(), 0);

    choose("No newsgroup");  // the marker replaces the whole list
    EXPECT_EQ(groups()[p], Json::array({"__none__"}));
    EXPECT_NE(row_of(page, a)->findChild<QFrame*>("wfMarkerChip"), nullptr);
    choose("alt.binaries.y");  // a name replaces the marker
    EXPECT_EQ(groups()[p], Json::array({"alt.binaries.y"}));

    // Removing the last chip deletes the entry: no empty list is ever stored.
    QTest::mouseClick(row_of(page, a)->findChild<QPushButton*>("wfChipRemove"), Qt::LeftButton);
    EXPECT_FALSE(groups().contains(p));
    reset_saves();
    page._remove_folder_newsgroup(a, "gone");
    EXPECT_EQ(saves(), 0);
}

TEST_F(WatchfolderTabTest, StateShownDisabledBeforeActiveBeforeMissing) {
    const QString active = folder("active"), disabled_missing = folder("gone");
    // This folder is now both disabled and missing, so the "disabled" expected below proves which
    // check comes first.
    std::filesystem::remove(disabled_missing.toStdString());
    // A path that exists but is a regular file has to count as missing too.
    const std::string file = (tmp.path() / "a-file").string();
    tmp.write("a-file", "x");
    config->update({{"watch_folders", Json::array({active.toStdString(), disabled_missing.toStdString(), file, "/"})},
                    {"watch_folders_disabled", Json::array({disabled_missing.toStdString()})}});
    WatchfolderTab page(ctx);
    auto state = [&](const QString& p) {
        return row_of(page, p)->findChild<QLabel*>("wfState")->property("state").toString();
    };
    EXPECT_EQ(state(active), "active");
    EXPECT_EQ(state(disabled_missing), "disabled");
    EXPECT_EQ(state(QString::fromStdString(file)), "missing");
    // The root has no last path component to show, so its name falls back to the whole path.
    EXPECT_EQ(row_of(page, "/")->findChild<QLabel*>("wfName")->text(), "/");
    EXPECT_EQ(row_of(page, active)->findChild<QLabel*>("wfName")->text(), "active");
}

TEST_F(WatchfolderTabTest, Screenshot) {
    const QString movies = folder("Movies"), series = folder("Series");
    const std::string missing = "/media/usb-disk/Uploads";
    // One active, one disabled and one unmounted folder, with two groups, none and the marker, put
    // the different row looks into one picture.
    config->update({{"watch_folders", Json::array({movies.toStdString(), series.toStdString(), missing})},
                    {"watch_folders_disabled", Json::array({series.toStdString()})},
                    {"newsgroups_list", Json::array({"alt.binaries.boneless", "alt.binaries.movies"})},
                    {"watch_folder_newsgroups",
                     {{movies.toStdString(), Json::array({"alt.binaries.movies", "alt.binaries.boneless"})},
                      {missing, Json::array({"__none__"})}}}});
    auto page = std::make_unique<WatchfolderTab>(ctx);
    shot(page.get(), "watchfolder_tab", {1000, 560});
}

}  // namespace
}  // namespace nimbex
