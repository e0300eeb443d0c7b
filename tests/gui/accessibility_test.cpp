// What the keyboard and a screen reader meet: each field is announced by its own label (not the
// title of the group around it), each drop-down list by its label and its value, each glyph button
// has a name and no name a decoration glyph; the "?" info buttons and the page scroll areas are no
// stops between the fields, Tab leaves every table and text field, and Return on a focused dialog
// button presses that button.
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QPlainTextEdit>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolTip>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/dialogs/speedtest_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/accessible_names.h"
#include "src/gui/file_dialog.h"
#include "src/gui/gui_worker.h"
#include "src/gui/main_window.h"
#include "src/gui/page_hooks.h"
#include "src/gui/qt_translations.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/toggle_switch.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/gui/screen_reader.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

using testing::spoken_label;
using testing::spoken_value;

bool is_field(QWidget* w) {
    if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget())) return false;
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w);
}

// The titles of the group boxes around `w`.
QStringList group_titles(QWidget* w) {
    QStringList out;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* box = qobject_cast<QGroupBox*>(p)) out << box->title();
    return out;
}

class AccessibilityTest : public ::testing::Test {
protected:
    AccessibilityTest() {
        testing::gui_app();
        GuiWorkers::reopen();
        testing::apply_app_style();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    }
    ~AccessibilityTest() override {
        testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
        install_qt_translations("en");
    }

    // The program's texts and Qt's own in `lang`, for the windows and dialogs made after.
    void speak(const char* lang) {
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", lang);
        install_qt_translations(lang, tr.get());
    }

    std::unique_ptr<MainWindow> window() {
        auto win = testing::test_window(config, db, tr.get(), tmp.path(), dialogs, &ctrl);
        win->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(win.get()));
        return win;
    }

    PageContext context() { return testing::window_test_context(config, db, tr.get(), tmp.path(), dialogs); }

    // The window with stored records and queues that fill its tables: providers, feeds, the feed
    // preview, the download and upload queues.
    std::unique_ptr<MainWindow> sample_window() {
        config.set("providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}},
                                             Json{{"name", "Newshosting"}, {"host", "news.newshosting.com"}}}));
        config.set("remote_rss_feeds", Json::array({Json{{"name", "Series feed"}, {"url", "https://feed.example/rss"}},
                                                    Json{{"name", "Films"}, {"url", "https://feed.example/films"}}}));
        config.set("remote_nzn_feeds", Json::array({Json{{"name", "NZBgeek"}, {"url", "https://api.nzbgeek.example"}},
                                                    Json{{"name", "Other"}, {"url", "https://api.other.example"}}}));
        config.set("backup_history", Json{{"Documents", Json{{"date", "2026-05-02T10:00:00"}}},
                                          {"Pictures", Json{{"date", "2026-05-01T10:00:00"}, {"muted", true}}}});
        tmp.write("data/rss_preview.json", R"([{"guid": "g1", "title": "Nature.S01E01", "size_str": "4.2 GB"},)"
                                           R"( {"guid": "g2", "title": "Nature.S01E02", "size_str": "4.1 GB"}])");
        fs::permissions(tmp / "data" / "rss_preview.json", fs::perms::owner_read | fs::perms::owner_write);
        Json jobs = Json::array();
        for (const char* name : {"Nature.S01", "Nature.S02"}) {
            const fs::path nzb = tmp.write(std::string("nzb/") + name + ".nzb",
                                           "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">"
                                           "<file poster=\"a@b\" date=\"1\" subject=\"x\"><groups><group>alt.test</group>"
                                           "</groups><segments><segment bytes=\"100\" number=\"1\">m@x</segment>"
                                           "</segments></file></nzb>\n");
            jobs.push_back(Json{{"nzb", nzb.string()}, {"name", name}});
        }
        tmp.write("data/dl_queue.json", json_dump(jobs));
        if (ctrl.snapshots.empty())
            for (int i = 0; i < 2; ++i) ctrl.add_task(TaskStatus::PENDING);
        auto win = window();
        for (const UploadTaskSnapshot& t : ctrl.snapshots)
            Q_EMIT ctrl.task_added(t.id, QString::fromStdString(t.original_name), QStringLiteral("18.42 GB"));
        return win;
    }

    // The dialogs with fields or boxes, and Qt's file picker, each shown in turn.
    void each_dialog(const std::function<void(QWidget*, const QString&)>& at) {
        const PageContext ctx = context();
        auto shown = [&](QDialog& d, const QString& name) {
            d.show();
            QCoreApplication::processEvents();
            at(&d, name);
            d.hide();
        };
        AdminLock lock(&config);
        {
            UnlockDialog d(lock, tmp / "data", ctx);
            d._quit = [] {};
            shown(d, "unlock");
        }
        { AdminDialog d(lock, ctx); shown(d, "admin"); }
        { SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx); shown(d, "speedtest"); }
        { ProfileDialog d(nullptr, Json::object(), Json::array(), ctx); shown(d, "forum profile"); }
        { AddVpnProfileDialog d(nullptr, ctx); shown(d, "vpn profile"); }
        { AddWebhookDialog d(nullptr, Json::object(), ctx); shown(d, "webhook"); }
        {
            auto d = make_file_dialog(nullptr, ctx, FilePick::OpenFile, "Open", QString::fromStdString(tmp.path().string()),
                                      "NZB files (*.nzb)");
            shown(*d, "file dialog");
        }
    }

    // Each tab of each page of `win` in turn, the page shown.
    static void each_page(MainWindow& win, const std::function<void(QWidget*, const QString&)>& at) {
        for (int i = 0; i < PAGE_COUNT; ++i) {
            win.pages()->setCurrentIndex(i);
            QWidget* page = win.page(static_cast<PageId>(i));
            each_tab(page, [&](QWidget* tab) { at(tab, page->objectName()); });
        }
    }

    // Each tab of each tab widget under `scope` in turn (nested ones inside their tab).
    static void each_tab(QWidget* scope, const std::function<void(QWidget*)>& at) {
        QTabWidget* outer = nullptr;
        for (QTabWidget* t : scope->findChildren<QTabWidget*>()) {
            bool nested = false;
            for (QWidget* p = t->parentWidget(); p && p != scope; p = p->parentWidget())
                if (qobject_cast<QTabWidget*>(p)) nested = true;
            if (!nested) {
                outer = t;
                break;
            }
        }
        if (!outer) {
            QCoreApplication::processEvents();
            at(scope);
            return;
        }
        for (int i = 0; i < outer->count(); ++i) {
            outer->setCurrentIndex(i);
            each_tab(outer->widget(i), at);
        }
        outer->setCurrentIndex(0);
    }

    // Every visible field and button under `scope` that a screen reader would not name, or would
    // name by the group around it.
    static QStringList unnamed(QWidget* scope) {
        QStringList out;
        for (QWidget* w : scope->findChildren<QWidget*>()) {
            if (!w->isVisible() || !(is_field(w) || qobject_cast<QAbstractButton*>(w))) continue;
            // A table's corner button is the table's own, not a control of the page.
            if (w->inherits("QTableCornerButton")) continue;
            const QString name = spoken_label(w).trimmed();
            const QString what = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                           : w->objectName();
            if (name.isEmpty()) out << what + " has no name";
            else if (is_field(w) && group_titles(w).contains(name)) out << what + " is named by its group \"" + name + "\"";
        }
        return out;
    }

    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    testing::FakeAppController ctrl;
};

TEST_F(AccessibilityTest, ControlsCarryTheirOwnNames) {
    auto win = window();
    for (PageId id : {PageId::Settings, PageId::RemoteInput, PageId::Download}) {
        win->pages()->setCurrentIndex(static_cast<int>(id));
        each_tab(win->page(id), [&](QWidget* tab) {
            const QStringList missing = unnamed(tab);
            EXPECT_TRUE(missing.isEmpty()) << win->page(id)->objectName().toStdString() << ":\n  "
                                           << missing.join("\n  ").toStdString();
        });
    }
    // Labels as the form shows them, without their colon; a drop-down list by its label, not its
    // value; a field by its own label, not the drop zone, card title or tick box before it; a glyph
    // button by what it does for which field.
    const std::pair<const char*, const char*> expected[] = {
        {"ftpHost", "Host"},
        {"ftpPort", "Port"},
        {"ftpUser", "User name"},
        {"ftpPath", "Start folder"},
        {"langCombo", "Language"},
        {"nicenessCombo", "Priority"},
        {"provUsage", "Usage"},
        {"dlNzbPath", "NZB file or web address"},
        {"rsNzb", "NZB file"},
        {"bkPassword", "Backup password"},
        {"emailInput", "Sender"},
        {"nzbDirInputBrowse", "Choose folder: NZB folder"},
        {"mappingDirInputBrowse", "Choose folder: Mapping folder"},
        {"dlTempDirInputBrowse", "Choose folder: Temporary folder"},
        {"navList", "Pages"},
        {"junk.txt", "Delete .txt files"},
        {"junk.nfo", "Delete .nfo files"},
    };
    for (const auto& [name, spoken] : expected) {
        QWidget* control = win->findChild<QWidget*>(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(spoken_label(control), spoken) << name;
    }
    // A text before a field that names itself is no label of it: a drop hint, a caption over two
    // fields, a dash between them would be read in place of the field's name.
    for (const char* name : {"dlNzbPath", "rssMinSize", "rssMaxSize"}) {
        QWidget* field = win->findChild<QWidget*>(name);
        ASSERT_NE(field, nullptr) << name;
        QStringList labels;
        const auto relations = QAccessible::queryAccessibleInterface(field)->relations(QAccessible::Label);
        for (const auto& [label, relation] : relations)
            if (!qobject_cast<QGroupBox*>(label->object())) labels << label->text(QAccessible::Name);
        EXPECT_TRUE(labels.isEmpty()) << name << " is labelled by " << labels.join(", ").toStdString();
    }
    // The "?" beside a field names the field, also where the field is named by its buddy label.
    // A button's sign is no part of the name ("+ Add files").
    const std::pair<const char*, const char*> helps[] = {
        {"ftpHost", "Help: Host"}, {"emailInput", "Help: Sender"}, {"includeFileBtn", "Help: Add files"}};
    for (const auto& [name, help] : helps) {
        QWidget* field = win->findChild<QWidget*>(name);
        ASSERT_NE(field, nullptr) << name;
        const auto infos = field->parentWidget()->findChildren<InfoTooltip*>();
        EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](QWidget* w) { return spoken_label(w) == help; })) << name;
    }
    for (const char* name : {"titleMinBtn", "titleMaxBtn", "titleCloseBtn"})
        EXPECT_FALSE(spoken_label(win->findChild<QWidget*>(name)).isEmpty()) << name;
}

// A drop-down list is heard by its label and its value, as Orca reads them: on Linux its name is its
// value (Qt's own way), the label beside it labels it, and its text is its value, which Orca reads
// after the label ("Language: combo box. Deutsch"), also before it was ever opened and after each
// change; a change by key is heard as the entry of the new value taking the focus. A list with no
// label beside it (one in a table row) is named by its own name. Otherwise it is Qt's own: its list
// and editor as children, a press that opens and closes the list.
TEST_F(AccessibilityTest, DropDownListsSayTheirLabelAndValue) {
    QWidget window;
    auto* form = new QFormLayout(&window);
    auto* box = new QComboBox();
    box->addItems({"English", "Deutsch"});
    box->setCurrentIndex(1);
    form->addRow("Language:", box);
    auto* row_list = new QComboBox();
    row_list->addItems({"Download", "Upload"});
    row_list->setAccessibleName("Usage: Eweka");
    form->addRow(row_list);
    name_fields(&window, context());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::ComboBox);
    EXPECT_EQ(face->text(QAccessible::Name), "Deutsch");
    EXPECT_EQ(spoken_label(box), "Language");
    EXPECT_EQ(spoken_value(box), "Deutsch");
    box->setCurrentIndex(0);
    EXPECT_EQ(spoken_value(box), "English");
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Down);
    EXPECT_EQ(spoken_value(box), "Deutsch");
    // The entry of the value is the one that takes the reader's focus (the event that moves it
    // there is heard in the reader tests: Qt sends none under the offscreen platform).
    auto focused_entries = [](QComboBox* list) {
        QAccessibleInterface* f = QAccessible::queryAccessibleInterface(list);
        QStringList out;
        for (int i = 1; i < f->childCount(); ++i)
            if (f->child(i)->state().focused) out << f->child(i)->text(QAccessible::Name);
        return out;
    };
    EXPECT_EQ(focused_entries(box), QStringList{"Deutsch"});
    // The focus stays on the list box: no entry of its closed list takes it (a screen reader
    // would follow the focus into a list that is not shown).
    QAccessibleInterface* entries = face->child(0);
    ASSERT_NE(entries, nullptr);
    for (int i = 0; i < entries->childCount(); ++i)
        EXPECT_FALSE(entries->child(i)->state().focused) << entries->child(i)->text(QAccessible::Name).toStdString();
    // A flag before an entry's words is shown, not spoken, also on an entry added later.
    box->addItem(QString::fromUtf8("\U0001F1F3\U0001F1F1  Nederlands"));
    box->setCurrentIndex(2);
    EXPECT_EQ(spoken_value(box), "Nederlands");
    // A value a page sets while the list's signals are blocked (as it loads its settings).
    {
        const QSignalBlocker quiet(box);
        box->setCurrentIndex(1);
    }
    EXPECT_EQ(spoken_value(box), "Deutsch");

    EXPECT_EQ(spoken_label(row_list), "Usage: Eweka");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row_list)->text(QAccessible::Name), "Usage: Eweka");
    EXPECT_EQ(spoken_value(row_list), "Download");
    row_list->setFocus();
    QTest::keyClick(row_list, Qt::Key_Down);
    EXPECT_EQ(focused_entries(row_list), QStringList{"Upload"});
    EXPECT_TRUE(focused_entries(box).isEmpty());
    // Its help stays its description.
    row_list->setAccessibleDescription("Which jobs use it");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row_list)->text(QAccessible::Description), "Which jobs use it");
    EXPECT_EQ(spoken_label(row_list), "Usage: Eweka");

    // The popup list, then one entry for each value, by its words.
    ASSERT_EQ(face->childCount(), 1 + box->count());
    EXPECT_EQ(face->child(0)->object(), box->view());
    EXPECT_EQ(face->indexOfChild(face->child(0)), 0);
    for (int i = 0; i < box->count(); ++i) {
        EXPECT_EQ(face->child(1 + i)->text(QAccessible::Name), spoken_words(box->itemText(i)));
        EXPECT_EQ(face->indexOfChild(face->child(1 + i)), 1 + i);
    }
    QAccessibleActionInterface* actions = face->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 10000));
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !box->view()->isVisible(); }, 10000));
    // No number value: a reader would speak its index.
    EXPECT_EQ(face->valueInterface(), nullptr);
    // A list that is off offers no way to open it and opens for none.
    box->setEnabled(false);
    EXPECT_TRUE(actions->actionNames().isEmpty());
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->view()->isVisible());
    box->setEnabled(true);

    // An editable list: its editor is its second child and holds the focus; its value is what the
    // editor holds.
    auto* edit = new QComboBox(&window);
    edit->setEditable(true);
    edit->setEditText("typed");
    edit->setAccessibleName("Group");
    QAccessibleInterface* edit_face = QAccessible::queryAccessibleInterface(edit);
    ASSERT_EQ(edit_face->childCount(), 2);
    EXPECT_EQ(edit_face->child(1)->object(), edit->lineEdit());
    EXPECT_EQ(edit_face->focusChild(), edit_face->child(1));
    EXPECT_EQ(spoken_value(edit), "typed");
}

// A dash between two fields, or a sign, labels no field: the field after it is not named by it.
TEST_F(AccessibilityTest, ASignLabelsNoField) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* dash = new QLabel(QString::fromUtf8("\u2013"));
    auto* field = new QSpinBox();
    row->addWidget(dash);
    row->addWidget(field);
    name_fields(&window, context());
    EXPECT_EQ(dash->buddy(), nullptr);
    EXPECT_TRUE(field->accessibleName().isEmpty());
}

// A control that acts on one row or card says what a press does to which item, and follows when
// either changes: a renamed provider, a shown password, a profile switched off or on.
TEST_F(AccessibilityTest, RowControlsFollowWhatTheyActOn) {
    config.set("providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}}}));
    config.set("forum_profiles", Json::array({Json{{"id", "f1"}, {"name", "Board"}, {"enabled", true}},
                                              Json{{"id", "f2"}, {"name", "Forum"}, {"enabled", false}}}));
    auto win = window();
    auto* providers = win->findChild<QTableWidget*>("providerTable");
    ASSERT_NE(providers, nullptr);
    ASSERT_EQ(providers->rowCount(), 1);
    providers->item(0, 0)->setText("Newshosting");
    auto* usage = providers->findChild<QComboBox*>("usageCombo");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(spoken_label(usage).toStdString(), "Usage: Newshosting");

    auto* eye = win->findChild<QPushButton*>("bkEyeBtn");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(spoken_label(eye).toStdString(), "Show password");
    eye->click();
    EXPECT_EQ(spoken_label(eye).toStdString(), "Hide password");

    QStringList dots;
    for (QPushButton* dot : win->findChildren<QPushButton*>("profileDot")) dots << spoken_label(dot);
    dots.sort();
    EXPECT_EQ(dots.join(" | ").toStdString(), "On/off: Board | On/off: Forum");
}

// A screen reader walking the provider table's rows with the arrows reads its cells: the cells
// under a row's tick box, list and button say what these show, and follow them; a row's controls
// keep their provider's name once another row is gone.
TEST_F(AccessibilityTest, ProviderCellsSayWhatTheirControlsShow) {
    config.set("providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"ssl", true}},
                                         Json{{"name", "Newshosting"}, {"host", "news.newshosting.com"}, {"ssl", false},
                                              {"usage", "download"}}}));
    auto win = window();
    auto* table = win->findChild<QTableWidget*>("providerTable");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 2);
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
    ASSERT_NE(cells, nullptr);
    auto cell = [&](int row, int col) { return cells->cellAt(row, col)->text(QAccessible::Name).toStdString(); };
    const int ssl = 3, usage = 6, actions = 7;
    EXPECT_EQ(cell(0, ssl), "On");
    EXPECT_EQ(cell(1, ssl), "Off");
    EXPECT_EQ(cell(1, usage), "Download");
    EXPECT_EQ(cell(0, actions), qobject_cast<QPushButton*>(table->cellWidget(0, actions))->text().toStdString());
    table->cellWidget(1, ssl)->findChild<QCheckBox*>()->click();
    EXPECT_EQ(cell(1, ssl), "On");
    qobject_cast<QComboBox*>(table->cellWidget(0, usage))->setCurrentIndex(1);
    EXPECT_EQ(cell(0, usage), qobject_cast<QComboBox*>(table->cellWidget(0, usage))->currentText().toStdString());
    // The cells are no fields: nothing to type into under a control, nothing stored from them.
    EXPECT_FALSE(table->item(0, ssl)->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(config.get("providers", Json::array())[1].value("ssl", false), true);
    EXPECT_FALSE(config.get("providers", Json::array())[0].contains("On"));

    qobject_cast<QPushButton*>(table->cellWidget(0, actions))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 1; }, 10000));
    auto* remove = qobject_cast<QPushButton*>(table->cellWidget(0, actions));
    EXPECT_EQ(spoken_label(remove).toStdString(), name_for(context(), remove->text(), "Newshosting").toStdString());
    // (Read from the cell itself: without a screen reader attached Qt does not renew its cells'
    // descriptions when rows go.)
    EXPECT_EQ(table->item(0, ssl)->data(Qt::AccessibleTextRole).toString().toStdString(), "On");
}

// The "?" buttons stay clickable but are no Tab stops: Tab goes from field to field, and each
// field carries its help text.
TEST_F(AccessibilityTest, InfoButtonsAreNoTabStops) {
    auto win = window();
    win->pages()->setCurrentIndex(static_cast<int>(PageId::Settings));
    bool any = false;
    each_tab(win->page(PageId::Settings), [&](QWidget* tab) {
        const QList<InfoTooltip*> infos = tab->findChildren<InfoTooltip*>();
        if (infos.isEmpty()) return;
        QWidget* first = nullptr;
        for (QWidget* w : tab->findChildren<QWidget*>())
            if (w->isVisible() && is_field(w) && w->isEnabled()) {
                first = w;
                break;
            }
        ASSERT_NE(first, nullptr);
        first->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        for (int i = 0; i < 60; ++i) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            EXPECT_EQ(qobject_cast<InfoTooltip*>(focus), nullptr) << "Tab stops at a \"?\" button";
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        for (InfoTooltip* info : infos) {
            if (!info->isVisible()) continue;
            any = true;
            EXPECT_FALSE(spoken_label(info).isEmpty());
            QTest::mouseClick(info, Qt::LeftButton);
            EXPECT_EQ(QToolTip::text(), info->toolTip());
        }
    });
    EXPECT_TRUE(any);
    // The FTP host field carries the help of its "?" button.
    QWidget* host = win->findChild<QWidget*>("ftpHost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->toolTip(), QString::fromStdString(tr->t("remote.tip_ftp_host")));
    EXPECT_EQ(host->accessibleDescription(), host->toolTip());
}

// Return on a focused dialog button presses that button, as in Qt's own dialogs.
TEST_F(AccessibilityTest, ReturnPressesTheFocusedDialogButton) {
    const PageContext ctx = context();
    AdminLock lock(&config);
    auto check = [](QDialog& d, const char* dialog_name) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        for (QPushButton* b : d.findChildren<QPushButton*>()) {
            if (!b->isVisible() || !b->isEnabled() || b->focusPolicy() == Qt::NoFocus) continue;
            QSignalSpy clicked(b, &QPushButton::clicked);
            b->setFocus(Qt::TabFocusReason);
            // The click may open a scripted question or close the dialog: the press is what counts.
            QTest::keyClick(b, Qt::Key_Return);
            EXPECT_EQ(clicked.count(), 1) << dialog_name << " " << b->objectName().toStdString() << " \""
                                          << b->text().toStdString() << "\"";
            if (!d.isVisible()) d.show();
        }
    };
    {
        UnlockDialog d(lock, tmp / "data", ctx);
        d._quit = [] {};
        check(d, "unlock");
    }
    {
        AdminDialog d(lock, ctx);
        check(d, "admin");
    }
    {
        AddVpnProfileDialog d(nullptr, ctx);
        check(d, "vpn profile");
    }
    {
        AddWebhookDialog d(nullptr, Json::object(), ctx);
        check(d, "webhook");
    }
    {
        ProfileDialog d(nullptr, Json::object(), Json::array(), ctx);
        check(d, "forum profile");
    }
}

// The words of a decorated text, as a screen reader should speak them; punctuation that belongs to
// the words stays.
TEST(SpokenWords, DropTheGlyphsAroundTheWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"\U0001F4CA  \u00DCbersicht", "\u00DCbersicht"},
        {"\u2699\uFE0F Settings", "Settings"},
        {"Settings  \U0001F512", "Settings"},
        {"+ Add files", "Add files"},
        {"\U0001F1F3\U0001F1F1 Netherlands", "Netherlands"},
        {"\U0001F468\u200D\U0001F4BB Admin", "Admin"},
        {"(optional)", "(optional)"},
        {".txt", ".txt"},
        {"NZB files (*.nzb)", "NZB files (*.nzb)"},
        {"4.2 GB", "4.2 GB"},
        {"\u21BB", ""},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(spoken_words(QString::fromUtf8(text)).toStdString(), words) << text;
}

// A text from outside or a hint loses the emoji or sign that decorates it, not an ASCII sign of its own.
TEST(SpokenWords, OutsideTextsKeepTheirOwnSigns) {
    const std::pair<const char*, const char*> cases[] = {
        {"\u2713 Safe", "Safe"},
        {"\U0001F50D Search the log\u2026", "Search the log\u2026"},
        {"\u26A0 Extraction", "Extraction"},
        {"~/.nimbex-durudovo/nzb/", "~/.nimbex-durudovo/nzb/"},
        {"notes~", "notes~"},
        {"+1 copy", "+1 copy"},
        {"\u2713 ~/Backups", "\u2713 ~/Backups"},  // not every sign around it is a decoration
        {"\u2713", "\u2713"},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(spoken_text(QString::fromUtf8(text)).toStdString(), words) << text;
}

// Buttons and labels are described as Qt describes them, their glyphs aside: a button's role, state
// and actions follow what it is (plain, toggling, with a menu, the default one), a mnemonic is no part
// of a name, a label names the field it labels and a label of a glyph alone says nothing.
TEST_F(AccessibilityTest, ButtonsAndLabelsKeepTheirDescription) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* plain = new QPushButton(QString::fromUtf8("\U0001F4E5 &Import"));
    auto* toggling = new QPushButton(QString::fromUtf8("\u2757 Errors only"));
    toggling->setCheckable(true);
    auto* with_menu = new QPushButton(QString::fromUtf8("\u2795 Add upload"));
    with_menu->setMenu(new QMenu(with_menu));
    auto* label = new QLabel(QString::fromUtf8("\U0001F4CB Activity:"));
    auto* field = new QLineEdit();
    label->setBuddy(field);
    auto* glyph = new QLabel(QString::fromUtf8("\U0001F4E6"));
    auto* rich = new QLabel("<b>Bold</b> words");
    for (QWidget* w : std::initializer_list<QWidget*>{plain, toggling, with_menu, label, field, glyph, rich})
        layout->addWidget(w);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto face = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w); };

    struct Case { QWidget* w; QAccessible::Role role; const char* name; QString action; };
    const Case cases[] = {
        {plain, QAccessible::Button, "Import", QAccessibleActionInterface::pressAction()},
        {toggling, QAccessible::CheckBox, "Errors only", QAccessibleActionInterface::toggleAction()},
        {with_menu, QAccessible::ButtonMenu, "Add upload", QAccessibleActionInterface::showMenuAction()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(face(c.w)->role(), c.role) << c.name;
        EXPECT_EQ(face(c.w)->text(QAccessible::Name).toStdString(), c.name);
        ASSERT_NE(face(c.w)->actionInterface(), nullptr) << c.name;
        EXPECT_EQ(face(c.w)->actionInterface()->actionNames().value(0), c.action) << c.name;
    }
    EXPECT_FALSE(face(plain)->text(QAccessible::Accelerator).isEmpty());
    QSignalSpy pressed(plain, &QPushButton::clicked);
    face(plain)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return pressed.count() == 1; }, 10000));
    EXPECT_FALSE(face(toggling)->state().checked);
    face(toggling)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(toggling->isChecked());
    EXPECT_TRUE(face(toggling)->state().checkable);
    EXPECT_TRUE(face(toggling)->state().checked);
    EXPECT_TRUE(face(with_menu)->state().hasPopup);
    plain->setDefault(true);
    EXPECT_TRUE(face(plain)->state().defaultButton);
    // A name set on purpose stands as it is.
    plain->setAccessibleName("Import NZB files");
    EXPECT_EQ(face(plain)->text(QAccessible::Name), "Import NZB files");

    EXPECT_EQ(face(label)->role(), QAccessible::StaticText);
    EXPECT_EQ(face(label)->text(QAccessible::Name), "Activity:");
    const auto labelled = face(label)->relations(QAccessible::Labelled);
    ASSERT_EQ(labelled.size(), 1);
    EXPECT_EQ(labelled.front().first->object(), field);
    EXPECT_EQ(face(glyph)->text(QAccessible::Name), "");
    EXPECT_EQ(face(rich)->text(QAccessible::Name), "Bold words");
    // A rich tooltip describes a label or button by the words it shows, not by its markup.
    for (QWidget* w : std::initializer_list<QWidget*>{label, plain}) {
        w->setToolTip("<span style=\"white-space: pre-wrap\">/home/anna/Uploads</span>");
        EXPECT_EQ(face(w)->text(QAccessible::Description), "/home/anna/Uploads") << w->metaObject()->className();
        w->setToolTip("Imports a file");
        EXPECT_EQ(face(w)->text(QAccessible::Description), "Imports a file");
        w->setToolTip({});
    }
    // A label shows the text it is given later and is heard by it.
    label->setText(QString::fromUtf8("\u2705 Done"));
    EXPECT_EQ(face(label)->text(QAccessible::Name), "Done");
}

// What `w` is, for a failure message: its object name, else its class, after its page's.
QString where_is(QWidget* w, const QString& page) {
    return page + "/" + (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
}

// Every drop-down list of every page and dialog, and those of Qt's file picker, is heard with a
// label of its own (not its group's title) and its current value's words, in German and Russian as
// in English, and follows a change of its value.
TEST_F(AccessibilityTest, EveryDropDownIsHeardWithLabelAndValue) {
    for (const char* lang : {"en", "de", "ru"}) {
        speak(lang);
        auto win = sample_window();
        QStringList faults;
        std::map<QString, std::pair<QString, QString>> heard;  // object name -> label, value
        auto check = [&](QWidget* scope, const QString& where) {
            for (QComboBox* box : scope->findChildren<QComboBox*>()) {
                if (!box->isVisible()) continue;
                const QString label = spoken_label(box);
                const QString value = spoken_value(box);
                heard[box->objectName()] = {label, value};
                const QString what = where_is(box, where);
                if (label.isEmpty()) faults << what + " has no label";
                else if (group_titles(box).contains(label)) faults << what + " is labelled by its group \"" + label + "\"";
                // The value's words: a flag or sign before them is no part of it.
                if (value.isEmpty() || value != spoken_words(box->currentText()))
                    faults << what + " is heard as \"" + value + "\", not with its value \"" + box->currentText() + "\"";
                // Another value is heard as soon as it is chosen.
                if (box->count() > 1 && !box->isEditable()) {
                    const int was = box->currentIndex();
                    const QSignalBlocker quiet(box);  // a page would store or act on the choice
                    box->setCurrentIndex(was == 0 ? 1 : 0);
                    if (spoken_value(box) != spoken_words(box->currentText()))
                        faults << what + " is not heard with its new value \"" + box->currentText() + "\"";
                    box->setCurrentIndex(was);
                }
            }
        };
        each_page(*win, check);
        each_dialog(check);
        EXPECT_TRUE(faults.isEmpty()) << lang << ":\n" << faults.join("\n").toStdString();
        // The labels as the pages show them.
        const std::map<std::string, std::vector<std::pair<const char*, const char*>>> expected = {
            {"en", {{"langCombo", "Language"}, {"nicenessCombo", "Priority"}, {"provUsage", "Usage"},
                    {"usageCombo", "Usage: Newshosting"}, {"lookInCombo", "Look in"}, {"fileTypeCombo", "Files of type"}}},
            {"de", {{"langCombo", "Sprache"}, {"lookInCombo", "Suchen in"}, {"fileTypeCombo", "Dateien des Typs"}}},
            {"ru", {{"langCombo", "\u042F\u0437\u044B\u043A"}}},
        };
        for (const auto& [name, label] : expected.at(lang)) {
            ASSERT_TRUE(heard.count(name)) << lang << " " << name;
            EXPECT_EQ(heard[name].first.toStdString(), label) << lang << " " << name;
        }
        // The language list says the language chosen: "Deutsch", "Русский".
        EXPECT_EQ(heard["langCombo"].second, spoken_words(win->findChild<QComboBox*>("langCombo")->currentText()));
    }
}

// Tab and Shift+Tab leave every table and list with rows (past the controls in its cells, which Tab
// meets right after the table, row by row), Ctrl+Tab
// walks none of its cells, and its arrows move between its rows; Tab leaves every text field without
// typing a tab, the template text to the button that saves it.
TEST_F(AccessibilityTest, TabLeavesEveryTableAndTextField) {
    auto win = sample_window();
    auto focused = [] { return QApplication::focusWidget(); };
    // A key pressed on the keyboard: through the window to whatever has the focus.
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods) {
        QWidget* target = focused();
        if (!target) return;
        if (QWindow* window = target->window()->windowHandle()) QTest::keyClick(window, key, mods);
        else QTest::keyClick(target, key, mods);
    };
    // Whether Tab (or Shift+Tab) takes the focus from `from` to a control outside it, past the
    // controls in its cells, and the opposite key brings it back.
    auto leaves = [&](QWidget* from, Qt::KeyboardModifiers mods) {
        const auto inside = [from](QWidget* w) { return w == from || from->isAncestorOf(w); };
        int stops = 1;
        for (QWidget* w : from->findChildren<QWidget*>())
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) ++stops;
        from->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        for (int i = 0; i < stops; ++i) {
            press(Qt::Key_Tab, mods);
            if (focused() && !inside(focused())) {
                press(Qt::Key_Tab, mods ^ Qt::ShiftModifier);
                return focused() && inside(focused());
            }
        }
        return false;
    };
    // Whether Tab from `view` goes through the controls in its cells first, row by row, before it
    // leaves: the keyboard meets them where they stand, not after the form below.
    auto cells_follow = [&](QAbstractItemView* view) {
        int stops = 0;
        for (QWidget* w : view->findChildren<QWidget*>())
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) ++stops;
        view->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        int last_row = -1;
        for (int i = 0; i < stops; ++i) {
            press(Qt::Key_Tab, Qt::NoModifier);
            QWidget* w = focused();
            if (!w || !view->isAncestorOf(w)) return false;
            // A control on the header (a "tick all" box) stands before the rows.
            const QPoint at = view->viewport()->mapFrom(view, w->mapTo(view, w->rect().center()));
            const int row = view->viewport()->isAncestorOf(w) ? view->indexAt(at).row() : -1;
            if (row < last_row) return false;
            last_row = row;
        }
        return true;
    };
    std::set<QString> met;
    QStringList faults;
    auto check_view = [&](QAbstractItemView* view, const QString& where) {
        QAbstractItemModel* model = view->model();
        if (!model || model->rowCount(view->rootIndex()) == 0) return;
        met.insert(view->objectName());
        const QString what = where_is(view, where);
        if (!cells_follow(view)) faults << what + ": Tab does not go through its cells' controls, row by row, first";
        const QModelIndex first = model->index(0, 0, view->rootIndex());
        view->setCurrentIndex(first);
        if (!leaves(view, Qt::NoModifier)) faults << what + ": Tab stays inside or does not come back";
        if (!leaves(view, Qt::ShiftModifier)) faults << what + ": Shift+Tab stays inside or does not come back";
        // Ctrl+Tab may turn the tab the table lies on, which is put back.
        std::vector<std::pair<QTabWidget*, int>> tabs;
        for (QWidget* p = view->parentWidget(); p; p = p->parentWidget())
            if (auto* t = qobject_cast<QTabWidget*>(p)) tabs.emplace_back(t, t->currentIndex());
        view->setFocus(Qt::TabFocusReason);
        view->setCurrentIndex(first);
        press(Qt::Key_Tab, Qt::ControlModifier);
        if (view->currentIndex() != first) faults << what + ": Ctrl+Tab walks its cells";
        for (const auto& [t, index] : tabs) t->setCurrentIndex(index);
        if (model->rowCount(view->rootIndex()) > 1) {
            view->setFocus(Qt::TabFocusReason);
            view->setCurrentIndex(first);
            press(Qt::Key_Down, Qt::NoModifier);
            if (view->currentIndex().row() == 0) faults << what + ": Down stays on the first row";
        }
    };
    auto check_text = [&](QWidget* text, const QString& where) {
        const auto contents = [text] {
            if (auto* rich = qobject_cast<QTextEdit*>(text)) return rich->toPlainText();
            return qobject_cast<QPlainTextEdit*>(text)->toPlainText();
        };
        const QString before = contents();
        met.insert(text->objectName());
        if (!leaves(text, Qt::NoModifier)) faults << where_is(text, where) + ": Tab stays inside or does not come back";
        if (contents() != before) faults << where_is(text, where) + ": Tab typed into it";
    };
    each_page(*win, [&](QWidget* tab, const QString& where) {
        for (QAbstractItemView* view : tab->findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || view->focusPolicy() == Qt::NoFocus) continue;
            // The tables that only a server or a backup fills get rows of their own here.
            auto* table = qobject_cast<QTableWidget*>(view);
            if (table && table->rowCount() == 0) {
                table->setRowCount(2);
                for (int r = 0; r < 2; ++r) table->setItem(r, 0, new QTableWidgetItem("row"));
            }
            check_view(view, where);
        }
        for (QWidget* w : tab->findChildren<QWidget*>())
            if (w->isVisible() && (qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w))) check_text(w, where);
    });
    win->pages()->setCurrentIndex(static_cast<int>(PageId::Dashboard));
    QCoreApplication::processEvents();
    check_view(win->nav_list(), "window");
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    for (const char* name : {"providerTable", "rssTable", "nznTable", "rssPreview", "ftpFileTable", "ulQueueTable",
                             "dlTable", "bkHistoryTable", "navList", "tplEditor"})
        EXPECT_TRUE(met.count(name)) << name << " was not met with rows";

    // "Save template" comes right after the template text.
    auto* editor = win->findChild<QTextEdit*>("tplEditor");
    ASSERT_NE(editor, nullptr);
    win->pages()->setCurrentIndex(static_cast<int>(PageId::AutoPost));
    for (QWidget* p = editor->parentWidget(); p; p = p->parentWidget())
        if (auto* t = qobject_cast<QTabWidget*>(p))
            for (int i = 0; i < t->count(); ++i)
                if (t->widget(i)->isAncestorOf(editor)) t->setCurrentIndex(i);
    editor->setFocus(Qt::TabFocusReason);
    const QString text = editor->toPlainText();
    press(Qt::Key_Tab, Qt::NoModifier);
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->objectName().toStdString(), "tplSaveBtn");
    EXPECT_EQ(editor->toPlainText(), text);
}

// Every Tab stop of every page, and of the window around it, says what it is in words (a page's
// scroll area, a viewport or a container is none), in English, German and Russian; so does every
// cell of a table that holds a control, which a screen reader meets on its way to the control and
// walking the table's cells; a control in a cell is a Tab stop, or the mouse's way to an action of
// its row that the cell offers.
TEST_F(AccessibilityTest, EveryTabStopAndCellHasAName) {
    for (const char* lang : {"en", "de", "ru"}) {
        speak(lang);
        auto win = sample_window();
        QStringList faults;
        each_page(*win, [&](QWidget* tab, const QString& where) {
            for (QTableWidget* table : tab->findChildren<QTableWidget*>()) {
                if (!table->isVisible()) continue;
                QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(table)->tableInterface();
                for (int r = 0; r < table->rowCount(); ++r)
                    for (int c = 0; c < table->columnCount(); ++c) {
                        QWidget* cell = table->cellWidget(r, c);
                        if (!cell) continue;
                        const QString at = where_is(table, where) + QStringLiteral(" cell %1,%2").arg(r).arg(c);
                        if (spoken_label(cell).isEmpty()) faults << at + " has no name";
                        QAccessibleInterface* face = cells ? cells->cellAt(r, c) : nullptr;
                        if (!face || face->text(QAccessible::Name).isEmpty()) faults << at + " is heard empty";
                        bool stop = cell->focusPolicy() & Qt::TabFocus;
                        for (QWidget* w : cell->findChildren<QWidget*>()) stop = stop || (w->focusPolicy() & Qt::TabFocus);
                        QAccessibleActionInterface* acts = face ? face->actionInterface() : nullptr;
                        if (!stop && (!acts || acts->actionNames().isEmpty()))
                            faults << at + " holds a control that is no Tab stop and no action of its row";
                    }
            }
            // Round the whole window from the page list, with this tab shown.
            win->nav_list()->setFocus(Qt::TabFocusReason);
            std::set<QWidget*> seen;
            for (QWidget* w = QApplication::focusWidget(); w && seen.insert(w).second && seen.size() < 500;
                 w = QApplication::focusWidget()) {
                const QString name = spoken_label(w);
                const bool words = std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); });
                if (!words || name != spoken_words(name))
                    faults << where_is(w, where) + " (" + w->metaObject()->className() + ") is a Tab stop named \"" +
                                  name + "\"";
                QTest::keyClick(w->window()->windowHandle(), Qt::Key_Tab);
            }
            // A page's own stops are on that round.
            if (std::none_of(seen.begin(), seen.end(), [tab](QWidget* w) { return tab->isAncestorOf(w); }))
                faults << where + ": Tab never reaches the page";
        });
        faults.removeDuplicates();
        EXPECT_TRUE(faults.isEmpty()) << lang << ":\n" << faults.join("\n").toStdString();
    }
}

// Every switch on the pages (the VPN card's, the watch folders') reports the box it
// draws, so that a magnifier shows all of it and not a dot at its centre, and says what it switches.
TEST_F(AccessibilityTest, EverySwitchReportsTheBoxItDraws) {
    auto win = sample_window();
    QStringList faults;
    std::set<QString> met;
    each_page(*win, [&](QWidget* tab, const QString& where) {
        for (ToggleSwitch* sw : tab->findChildren<ToggleSwitch*>()) {
            if (!sw->isVisible()) continue;
            met.insert(where);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(sw);
            const QRect drawn(sw->mapToGlobal(QPoint(0, 0)), sw->size());
            const auto text = [](const QRect& r) {
                return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
            };
            if (face->rect() != drawn)
                faults << where_is(sw, where) + " reports " + text(face->rect()) + ", draws " + text(drawn);
            if (face->role() != QAccessible::CheckBox || spoken_label(sw).isEmpty())
                faults << where_is(sw, where) + " is no named check box";
        }
    });
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    EXPECT_TRUE(met.count("dashboardTab")) << "the dashboard's switches were not met";
}

// No name or description a screen reader speaks starts or ends with a decoration glyph (an emoji,
// a sign), on any page, in the window around them or in a dialog, in English, German and Russian;
// the texts shown keep theirs.
TEST_F(AccessibilityTest, NamesCarryNoGlyph) {
    const QRegularExpression glyph(QStringLiteral("^[\\p{So}\\p{Sm}\\p{Sk}]|[\\p{So}\\p{Sm}\\p{Sk}]$"));
    // In a description an ASCII sign is part of an example, as the "~" of a path in the home folder.
    const QRegularExpression decoration(
        QStringLiteral("^(?![\\x00-\\x7f])[\\p{So}\\p{Sm}\\p{Sk}]|(?![\\x00-\\x7f])[\\p{So}\\p{Sm}\\p{Sk}]$"));
    for (const char* lang : {"en", "de", "ru"}) {
        speak(lang);
        auto win = sample_window();
        QStringList faults;
        std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* face, int depth) {
            if (!face || depth > 40 || face->state().invisible) return;
            const char* kind = face->object() ? face->object()->metaObject()->className() : "item";
            const QString name = face->text(QAccessible::Name).trimmed();
            if (name.contains(glyph)) faults << "\"" + name + "\" (" + kind + ")";
            // Each line of a description on its own: a tooltip may list items.
            for (const QString& line : face->text(QAccessible::Description).split(QLatin1Char('\n')))
                if (line.trimmed().contains(decoration)) faults << "described as \"" + line.trimmed() + "\" (" + kind + ")";
            for (int i = 0; i < face->childCount(); ++i) walk(face->child(i), depth + 1);
        };
        // Each page with every tab of its tab bars shown once, the tab bars included.
        for (int i = 0; i < PAGE_COUNT; ++i) {
            win->pages()->setCurrentIndex(i);
            QWidget* page = win->page(static_cast<PageId>(i));
            each_tab(page, [&](QWidget*) { walk(QAccessible::queryAccessibleInterface(page), 0); });
        }
        // The window around the pages: title bar, page list, status bar.
        walk(QAccessible::queryAccessibleInterface(win.get()), 0);
        each_dialog([&](QWidget* d, const QString&) { walk(QAccessible::queryAccessibleInterface(d), 0); });
        faults.removeDuplicates();
        EXPECT_TRUE(faults.isEmpty()) << lang << ":\n" << faults.join("\n").toStdString();
        // The page list shows its glyphs and speaks its words.
        QListWidgetItem* first = win->nav_list()->item(0);
        EXPECT_TRUE(first->text().startsWith(QString::fromUtf8("\U0001F4CA")));
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(win->nav_list());
        ASSERT_NE(list, nullptr);
        const QString words = std::string(lang) == "en" ? QStringLiteral("Dashboard") : spoken_words(first->text());
        bool found = false;
        for (int i = 0; i < list->childCount(); ++i)
            if (list->child(i)->text(QAccessible::Name) == words) found = true;
        EXPECT_TRUE(found) << lang;
    }
}

// One name per thing: no table or list is named as a tab of the window's tab bars (a screen reader
// would hear the page tab and the table on it as one), in all seven languages.
TEST_F(AccessibilityTest, NoTableIsNamedAsATab) {
    for (const char* lang : {"en", "de", "es", "fr", "it", "nl", "ru"}) {
        speak(lang);
        auto win = sample_window();
        std::set<QString> tabs;
        for (QTabBar* bar : win->findChildren<QTabBar*>())
            for (int i = 0; i < bar->count(); ++i)
                tabs.insert(spoken_words(bar->accessibleTabName(i).isEmpty() ? bar->tabText(i) : bar->accessibleTabName(i)));
        QStringList faults;
        for (QAbstractItemView* view : win->findChildren<QAbstractItemView*>()) {
            const QString name = QAccessible::queryAccessibleInterface(view)->text(QAccessible::Name);
            if (tabs.count(name)) faults << view->objectName() + " \"" + name + "\"";
        }
        EXPECT_TRUE(faults.isEmpty()) << lang << ": named as a tab: " << faults.join(", ").toStdString();
    }
}

// Every "?" help is reached by the keyboard: its text is the description of the field it explains,
// which a screen reader reads when the field takes the focus (the "?" buttons stay off the Tab
// path), on every page and in every dialog; a field that is off has it ready for when it is on.
TEST_F(AccessibilityTest, EveryHelpIsTheDescriptionOfItsField) {
    auto win = sample_window();
    QStringList faults;
    int met = 0;
    auto check = [&](QWidget* scope, const QString& where) {
        std::vector<QWidget*> stops;
        for (QWidget* w : scope->findChildren<QWidget*>())
            if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && !qobject_cast<InfoTooltip*>(w))
                stops.push_back(w);
        for (InfoTooltip* info : scope->findChildren<InfoTooltip*>()) {
            if (!info->isVisible()) continue;
            ++met;
            const QString help = info->toolTip();
            const bool heard = std::any_of(stops.begin(), stops.end(), [&](QWidget* w) {
                QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
                return face && face->text(QAccessible::Description).contains(help);
            });
            if (!heard) faults << where_is(info, where) + ": \"" + help.left(60) + "\" is no field's description";
        }
    };
    each_page(*win, check);
    each_dialog(check);
    faults.removeDuplicates();
    EXPECT_GT(met, 20);
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

// Tab follows reading order where controls are made after the rest of their page: the VPN page's
// profile cards (each card, then its delete button) come between the add button and the kill
// switch below them; the dashboard's folder switches, made anew each time the page is shown, before
// the speed test below them.
TEST_F(AccessibilityTest, TabFollowsReadingOrderWhereControlsComeLater) {
    config.set("vpn_profiles", Json::array({Json{{"id", "v1"}, {"name", "Stockholm"}, {"country", "Sweden"}},
                                            Json{{"id", "v2"}, {"name", "Oslo"}, {"country", "Norway"}}}));
    config.set("watch_folders", Json::array({(tmp / "a").string(), (tmp / "b").string()}));
    auto win = window();
    auto stops_from = [](QWidget* first, int count) {
        QStringList names;
        first->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < count && QApplication::focusWidget(); ++i) {
            names << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget()->window()->windowHandle(), Qt::Key_Tab);
        }
        return names;
    };
    win->pages()->setCurrentIndex(static_cast<int>(PageId::Vpn));
    QCoreApplication::processEvents();
    auto* add = win->page(PageId::Vpn)->findChild<QPushButton*>("vpnAddBtn");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(stops_from(add, 6), (QStringList{"vpnAddBtn", "vpnProfileCard", "profileDeleteBtn", "vpnProfileCard",
                                               "profileDeleteBtn", "vpnKillSwitch"}));

    // Shown again: the switches are made anew.
    win->pages()->setCurrentIndex(static_cast<int>(PageId::Dashboard));
    if (auto* hooks = dynamic_cast<DashboardHooks*>(win->page(PageId::Dashboard))) hooks->refresh_watch_folders();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old rows go
    QCoreApplication::processEvents();
    auto* clear = win->page(PageId::Dashboard)->findChild<QPushButton*>("dashClearDoneBtn");
    ASSERT_NE(clear, nullptr);
    const QStringList stops = stops_from(clear, 4);
    EXPECT_EQ(stops.mid(1, 2), (QStringList{"dashFolderSwitch", "dashFolderSwitch"})) << stops.join(", ").toStdString();
    EXPECT_EQ(stops.value(3), "dashSpeedtestBtn") << stops.join(", ").toStdString();
}

}  // namespace
}  // namespace nimbex
