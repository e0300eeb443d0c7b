// Every text fits: each page and sub-page of the window at its default size, and each dialog, in
// all seven languages, with no label, button, check box, group title, field hint or column header
// cut. German and Russian pictures of every page are saved beside the English ones. The same
// checks run on screens smaller than the default size (NIMBEX_TEST_SCREEN, set by the test list),
// where the window takes the screen's free area and its pages scroll; each language speaks its own
// words, not the English ones. Every field, list, table and button tells a screen reader what it is,
// in the user's language, by a name no other control of its page or dialog carries; a drop-down list
// by its label, and its current value besides.
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFocusFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/app/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/update_checker.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/dialogs/speedtest_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/dialogs/update_dialog.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/file_dialog.h"
#include "src/gui/gui_worker.h"
#include "src/gui/main_window.h"
#include "src/gui/qt_translations.h"
#include "src/gui/widgets/action_card.h"
#include "src/gui/widgets/size_words.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/fit_check.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/gui/screen_reader.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::CutText;
using testing::describe;
using testing::find_cut_texts;

const char* const LANGUAGES[] = {"de", "en", "es", "fr", "it", "nl", "ru"};

// The screen the test list chose, for picture names ("" for the default desktop screen).
QString screen_suffix() {
    const char* screen = std::getenv("NIMBEX_TEST_SCREEN");
    return screen && *screen ? QStringLiteral("-") + QString::fromUtf8(screen) : QString();
}

// Texts that read the same in English and another language on purpose: names of languages,
// services, formats and tags, log levels, units and abbreviations.
const std::set<QString> SAME_ON_PURPOSE = {
    "B", "I", "U", "URL", "IMG", "BBCode", "HTML", "NZB", "PAR2", "NNTP", "SSL", "VPN", "FTP / SFTP", "Newznab", "OpenVPN",
    "WireGuard", "Qt", "Mbit/s", "LZMA2", "LZMA", "PPMd", "BZip2", "equal", "pow2", "uniform", "OP", "WI", "CUS", "DIS",
    "English", "Deutsch", "Español", "Français", "Italiano", "Nederlands", "Русский", "DEBUG", "INFO", "WARNING",
    "ERROR", "CRITICAL", "Mullvad", "ProtonVPN", "AirVPN", "NordVPN", "Surfshark", "PIA", "Windscribe", "IVPN",
    "Privado", "XenForo", "WoltLab Suite", "MyBB", "E-Mail", "Telegram", "ntfy",
    "Incoming", "Watch",  // the sample watch folders' names
};
// A language's own word that is spelled as the English one.
const std::map<std::string, std::set<QString>> SAME_IN_LANGUAGE = {
    {"de", {"Auto", "Auto-Post", "Admin", "Cache: 0 B", "Code", "Download", "Download & Upload", "Downloads", "Downloads: 0",
            "DOWNLOADS", "Format:", "Host:", "Japan", "Link", "Name", "Name:", "Newsgroups", "Normal", "OK", "Port:",
            "Port", "Provider", "Provider:", "Server", "Server:", "Status", "Support", "Test:", "Threads", "Upload", "Uploads",
            "UPLOADS", "USA", "Webhooks"}},
    {"es", {"Auto", "Australia", "Austria", "Color", "General", "Manual", "Normal", "Webhooks"}},
    {"fr", {"Actions", "Archive (7-Zip)", "Auto", "Canada", "Code", "Date", "Format", "France", "Image", "Max", "Mode", "OK",
            "Pages", "Port", "Test", "Threads", "Usage", "Volume", "Volumes", "Webhooks"}},
    {"it", {"Auto", "Australia", "Austria", "Cache: 0 B", "Canada", "Download", "Host:", "Max:", "OK", "Password",
            "Password:", "Provider:", "Romania", "Server", "Server:", "Singapore", "Test:", "USA", "Volume"}},
    {"nl", {"Auto", "Cache: 0 B", "Canada", "Code", "Dashboard", "Download", "Downloads", "Downloads: 0",
            "DOWNLOADS", "Finland", "Host:", "Interval / items:", "Japan", "Letters", "Link", "OK", "Processors", "Protocol:",
            "Provider:", "Providers", "Server", "Server:", "Singapore", "Status", "Test:", "Threads", "Upload",
            "Uploads", "UPLOADS", "Volume", "Volumes", "Webhooks"}},
    {"ru", {"OK"}},  // Qt's own Russian button
};

// The names of the English pictures the page tests save, per page (sub-pages by tab index).
const std::map<PageId, std::vector<const char*>> PICTURE_NAMES = {
    {PageId::Dashboard, {"dashboard_tab"}},
    {PageId::Queue, {"queue_tab"}},
    {PageId::Download, {"download"}},
    {PageId::CloudBackup, {"cloud_backup"}},
    {PageId::Stats, {"stats"}},
    {PageId::Vpn, {"vpn"}},
    {PageId::RemoteInput, {"remote_rss", "remote_newznab", "remote_ftp"}},
    {PageId::Settings, {"provider_tab", "settings", "download_settings", "watchfolder_tab"}},
    {PageId::AutoPost, {"poster_page", "template_editor"}},
    {PageId::Webhooks, {"webhook_page"}},
    {PageId::Support, {"support_tab"}},
};

// An English unit of a size or speed: after a number ("4.2 GB", "0 B/s"), or standing alone as a
// column's or field's unit ("KB/s"); not inside a name ("10GB.bin", "vultr.com.1000MB.bin").
const QRegularExpression SIZE_UNIT(
    QStringLiteral("(\\d (B|KB|MB|GB|TB)|(?<![\\p{L}\\d.])(KB|MB|GB|TB))(/s)?(?![\\p{L}\\d/])"));

// A program's worth of stored records, so that tables, cards and rows with their buttons show.
Json sample_settings() {
    return Json{
        {"expert_mode", true},
        {"providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}, {"ssl", true},
                                        {"username", "anna"}, {"password", "x"}, {"connections", 40},
                                        {"enabled", true}, {"use_for_upload", true}, {"use_for_download", true}},
                                   Json{{"name", "Newshosting"}, {"host", "news.newshosting.com"}, {"port", 119},
                                        {"ssl", false}, {"username", "anna"}, {"password", "x"},
                                        {"connections", 20}, {"enabled", false}}})},
        {"watch_folders", Json::array({"/home/anna/Uploads/Incoming", "/mnt/media/Series/Watch"})},
        {"webhooks", Json::array({Json{{"id", "w1"}, {"name", "Discord #uploads"}, {"provider", "Discord"},
                                       {"url", "https://discord.example/api/webhooks/1"}, {"enabled", true},
                                       {"events", Json::array({"upload_done", "upload_failed"})}}})},
        {"vpn_profiles", Json::array({Json{{"id", "v1"}, {"name", "Mullvad NL"}, {"provider", "Mullvad"},
                                           {"country", "Netherlands"}, {"protocol", "wireguard"},
                                           {"config_path", "/home/anna/vpn/nl.conf"}},
                                      Json{{"id", "v2"}, {"name", "Mullvad home"}, {"provider", "Custom"},
                                           {"country", "Germany"}, {"protocol", "openvpn"},
                                           {"config_path", "/home/anna/vpn/home.ovpn"}}})},
        {"forum_profiles", Json::array({Json{{"id", "f1"}, {"name", "Board"}, {"engine", "vBulletin"},
                                             {"forum_url", "https://forum.example/forumdisplay.php?f=2"},
                                             {"username", "anna"}, {"mode", "manual"}, {"enabled", true}}})},
        // The page's timers fetch an enabled feed: it lies on this machine, where nothing answers, so
        // no test asks a name server or the network.
        {"remote_rss_feeds", Json::array({Json{{"name", "Series feed"}, {"url", "http://127.0.0.1:9/series/rss"},
                                               {"enabled", true}}})},
        {"remote_nzn_feeds", Json::array({Json{{"name", "NZBgeek"}, {"url", "https://api.nzbgeek.example"},
                                               {"api_key", "k"}, {"enabled", true}}})},
        {"backup_sources", Json::array({Json{{"path", "/home/anna/Documents"}, {"schedule", "weekly"}},
                                        Json{{"path", "/home/anna/Pictures"}}})},
    };
}

// What a screen reader announces `w` as: a drop-down list by its label, other controls by their name.
QString spoken_name(QWidget* w) { return testing::spoken_label(w); }

// A control a user reaches and a screen reader names: a field, list, table or button, but not the
// parts Qt builds into one (a spin box's editor, a list's popup, scroll bars, header sections,
// a tab bar's arrows, a table's corner button).
bool is_control(QWidget* w) {
    if (qobject_cast<QScrollBar*>(w) || qobject_cast<QHeaderView*>(w) || w->inherits("QTableCornerButton")) return false;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QComboBox*>(p) || qobject_cast<QTabBar*>(p)) return false;
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
           qobject_cast<QComboBox*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
           qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractItemView*>(w);
}

// The control's object name (its class where it has none) after the names of its ancestors.
QString control_path(const QWidget* w) {
    QStringList names{w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName()};
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
        if (!p->objectName().isEmpty() && !p->objectName().startsWith(QLatin1String("qt_"))) names.prepend(p->objectName());
    return names.join('/');
}

// The visible controls under `root` (a page, a dialog) by the name a screen reader gives them.
std::multimap<QString, QWidget*> spoken_controls(QWidget* root) {
    std::multimap<QString, QWidget*> out;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisible() && is_control(w)) out.emplace(spoken_name(w), w);
    return out;
}

// Why a screen reader's name for `w` says nothing of what it is for: none, a glyph ("✕", "👁",
// "x"), or the title of the group around it (a button without text gets that too); or why a
// drop-down list is not heard with its current value.
QString name_fault(QWidget* w, const QString& name) {
    if (name.isEmpty()) return QStringLiteral("has no name");
    if (name.count(QRegularExpression(QStringLiteral("\\p{L}"))) < 2) return "is named by a glyph \"" + name + "\"";
    auto* combo = qobject_cast<QComboBox*>(w);
    const QString value = combo ? testing::spoken_value(w) : QString();
    if (combo && (value.isEmpty() || !combo->currentText().endsWith(value)))
        return "is not heard with its value \"" + combo->currentText() + "\"";
    // Qt's last resort for a control that was given no name: the group box around it.
    if (!w->accessibleName().isEmpty()) return {};
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        auto* group = qobject_cast<QGroupBox*>(p);
        if (group && group->title() == name) return "is named by its group \"" + name + "\"";
    }
    return {};
}

// Controls under `root` whose names say nothing of what they are for, or that a screen reader
// could not tell apart from another control by its name.
QStringList unnamed_or_shared(QWidget* root, const QString& where) {
    QStringList out;
    const std::multimap<QString, QWidget*> controls = spoken_controls(root);
    for (const auto& [name, w] : controls)
        if (const QString fault = name_fault(w, name); !fault.isEmpty()) out << where + ": " + control_path(w) + " " + fault;
    for (auto it = controls.begin(); it != controls.end(); it = controls.upper_bound(it->first)) {
        const auto [first, last] = controls.equal_range(it->first);
        if (it->first.isEmpty() || std::distance(first, last) < 2) continue;
        QStringList paths;
        for (auto c = first; c != last; ++c) paths << control_path(c->second);
        out << where + ": \"" + it->first + "\" names " + paths.join(", ");
    }
    return out;
}

class FitTest : public ::testing::TestWithParam<const char*> {
protected:
    FitTest() {
        testing::gui_app();
        GuiWorkers::reopen();
        testing::apply_app_style();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", GetParam());
        // As the program starts: Qt's texts in the language, its file dialog's folder words the program's.
        install_qt_translations(GetParam(), tr.get());
        config.update(sample_settings());
        config.set("language", GetParam());
        // New items of the RSS feed waiting in its preview, each with its tick box.
        tmp.write("data/rss_preview.json",
                  R"([{"guid": "g1", "title": "Nature.Documentary.S01E01.2160p.WEB-DL", "size_str": "4.2 GB"},)"
                  R"( {"guid": "g2", "title": "Nature.Documentary.S01E02.2160p.WEB-DL", "size_str": "4.1 GB"}])");
        fs::permissions(tmp / "data" / "rss_preview.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    ~FitTest() override {
        testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
        install_qt_translations("en");
    }

    PageContext context() { return testing::window_test_context(config, db, tr.get(), tmp.path(), dialogs); }

    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    // Cut texts of what `window` shows now, each reported once per test.
    void collect(QWidget* window, const QString& where) {
        settle();
        for (const CutText& cut : find_cut_texts(window)) {
            const QString key = cut.where + "|" + cut.text;
            if (seen.insert(key).second) cuts.push_back({where + ": " + cut.where, cut.text, cut.need, cut.have});
        }
    }

    // Calls `at` for every tab of every tab widget under `scope`, nested ones inside each of their
    // tabs, with the tab shown; once for `scope` itself when it has none.
    static void visit_tabs(QWidget* scope, const QString& where, const std::function<void(QWidget*, const QString&)>& at) {
        QList<QTabWidget*> tabs;
        for (QTabWidget* t : scope->findChildren<QTabWidget*>()) {
            // Only the outermost ones here; the inner ones are reached through their tab.
            bool nested = false;
            for (QWidget* p = t->parentWidget(); p && p != scope; p = p->parentWidget())
                if (qobject_cast<QTabWidget*>(p)) nested = true;
            if (!nested) tabs << t;
        }
        if (tabs.isEmpty()) {
            settle();
            at(scope, where);
            return;
        }
        for (QTabWidget* t : tabs) {
            for (int i = 0; i < t->count(); ++i) {
                t->setCurrentIndex(i);
                settle();
                visit_tabs(t->widget(i), where + " / " + t->tabText(i), at);
            }
            t->setCurrentIndex(0);
        }
    }

    // Every tab of every tab widget under `scope`, nested ones inside each of their tabs.
    void collect_tabs(QWidget* window, QWidget* scope, const QString& where, std::vector<QWidget*>* shown = nullptr) {
        visit_tabs(scope, where, [&](QWidget* tab, const QString& name) {
            collect(window, name);
            if (shown) shown->push_back(tab);
        });
    }

    // The window with a queue of sample tasks and each page refreshed once, as its timers would.
    struct SampleWindow {
        testing::FakeAppController ctrl;
        std::unique_ptr<MainWindow> win;
    };
    std::unique_ptr<SampleWindow> make_window(Translator* translator) {
        auto out = std::make_unique<SampleWindow>();
        testing::FakeAppController& ctrl = out->ctrl;
        const TaskStatus statuses[] = {TaskStatus::UPLOADING, TaskStatus::PACKING, TaskStatus::GENERATING_PAR2,
                                       TaskStatus::COMPLETED, TaskStatus::FAILED,  TaskStatus::PENDING,
                                       TaskStatus::PAUSED,    TaskStatus::DUPLICATE};
        for (TaskStatus st : statuses) {
            UploadTaskSnapshot& t = ctrl.add_task(st);
            t.original_name = "Nature.Documentary.S01.2160p.WEB-DL";
            t.file_size = 19778597437LL;
            t.progress = 42;
        }
        out->win = testing::test_window(config, db, translator, tmp.path(), dialogs, &ctrl);
        // The queue table's rows, with the status words the controller reports.
        const char* const words[] = {"Uploading", "Packing",  "Generating PAR2", "Completed",
                                     "Failed: Kein Upload-Provider konfiguriert", "Pending", "Paused", "Duplicate"};
        for (size_t i = 0; i < ctrl.snapshots.size(); ++i) {
            const UploadTaskSnapshot& t = ctrl.snapshots[i];
            Q_EMIT ctrl.task_added(t.id, QString::fromStdString(t.original_name), QStringLiteral("18.42 GB"));
            Q_EMIT ctrl.task_updated(t.id, QString::fromUtf8(words[i]), 42.0, QStringLiteral("42.7 MB/s"));
        }
        Q_EMIT ctrl.queue_stats_updated({{"total", 8}, {"pending", 3}, {"active", 2}, {"completed", 41}, {"duplicates", 1},
                                         {"total_speed_bps", 48.7 * 1048576}, {"remaining_gb", 12.34},
                                         {"eta_seconds", 4210}});
        return out;
    }

    // Shows page `i` of the window with one refresh, as the page's timers would bring it.
    static void show_page(MainWindow& win, int i) {
        win.pages()->setCurrentIndex(i);
        // The sidebar marks the page shown, as a click on it would (the pictures show it).
        for (int row = 0; row < win.nav_list()->count(); ++row)
            if (win.page_for_row(row) == i) {
                const QSignalBlocker quiet(win.nav_list());
                win.nav_list()->setCurrentRow(row);
            }
        for (QTimer* timer : win.page(static_cast<PageId>(i))->pageTimers()) QMetaObject::invokeMethod(timer, "timeout");
    }

    // The sample window shown with `translator`: `at` runs on every tab of every page, with the
    // page shown; `then` once the pages are done, before the window goes.
    void visit_pages(Translator* translator, const std::function<void(MainWindow&, int, const QString&)>& at,
                     const std::function<void(MainWindow&)>& then = {}) {
        auto sample = make_window(translator);
        MainWindow& win = *sample->win;
        win.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
        for (int i = 0; i < PAGE_COUNT; ++i) {
            show_page(win, i);
            visit_tabs(win.pages()->widget(i), page_name(win, i),
                       [&](QWidget*, const QString& where) { at(win, i, where); });
        }
        if (then) then(win);
        win.hide();
    }

    static QString page_name(MainWindow& win, int i) {
        const QString name = win.page(static_cast<PageId>(i))->objectName();
        return name.isEmpty() ? QString::number(i) : name;
    }

    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    std::set<QString> seen;
    std::vector<CutText> cuts;
};

TEST_P(FitTest, EveryPageFitsTheDefaultWindow) {
    auto sample = make_window(tr.get());
    MainWindow& win = *sample->win;
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    // The default size where the screen holds it, else the screen's free area.
    ASSERT_EQ(win.size(), MainWindow::DEFAULT_SIZE.boundedTo(win.screen()->availableGeometry().size()));
    // The sidebar keeps its width: every navigation row holds its text (padding 14 on each side,
    // a 3 pixel bar at the left, as its style gives them).
    QListWidget* nav = win.nav_list();
    for (int row = 0; row < nav->count(); ++row) {
        const QString text = nav->item(row)->text();
        if (text.isEmpty()) continue;
        const int need = nav->fontMetrics().horizontalAdvance(text) + 2 * 14 + 3;
        if (need > nav->viewport()->width()) cuts.push_back({"navList row", text, need, nav->viewport()->width()});
    }
    const bool pictures = std::string(GetParam()) == "de" || std::string(GetParam()) == "ru";
    for (int i = 0; i < PAGE_COUNT; ++i) {
        const auto id = static_cast<PageId>(i);
        show_page(win, i);
        std::vector<QWidget*> shown;
        collect_tabs(&win, win.pages()->widget(i), page_name(win, i), &shown);
        if (!pictures) continue;
        // One picture per sub-page, in the order of its tabs.
        const auto& names = PICTURE_NAMES.at(id);
        QList<QTabWidget*> tabs = win.pages()->widget(i)->findChildren<QTabWidget*>();
        QTabWidget* outer = tabs.isEmpty() ? nullptr : tabs.front();
        for (size_t n = 0; n < names.size(); ++n) {
            if (outer) outer->setCurrentIndex(static_cast<int>(n));
            settle();
            testing::save_screenshot(screen_suffix().isEmpty() ? static_cast<QWidget*>(win.pages()) : &win,
                                     QString::fromUtf8(names[n]) + "-" + GetParam() + screen_suffix());
        }
        if (outer) outer->setCurrentIndex(0);
    }
    // The providers' speed column holds its word for "unlimited" on one line.
    QTableWidget* providers = win.findChild<QTableWidget*>("providerTable");
    ASSERT_NE(providers, nullptr);
    const int speed_col = 5;
    for (int row = 0; row < providers->rowCount(); ++row) {
        const QString text = providers->item(row, speed_col)->text();
        const int need = providers->fontMetrics().horizontalAdvance(text) + 8;
        if (need > providers->columnWidth(speed_col))
            cuts.push_back({"providerTable speed cell", text, need, providers->columnWidth(speed_col)});
    }
    EXPECT_TRUE(cuts.empty()) << cuts.size() << " cut texts in " << GetParam() << ":\n" << describe(cuts).toStdString();
    win.hide();
}

// A window larger than its screen puts its title-bar buttons, the admin button and the status bar
// out of reach: on a screen smaller than the default size the window takes the free area.
TEST_P(FitTest, WindowLiesInsideTheScreen) {
    if (std::string(GetParam()) != "en") GTEST_SKIP() << "the window's size does not depend on the language";
    auto sample = make_window(tr.get());
    MainWindow& win = *sample->win;
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    settle();
    const QRect area = win.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(win.frameGeometry())) << "frame " << win.frameGeometry().x() << ","
                                                    << win.frameGeometry().y() << " " << win.frameGeometry().width()
                                                    << "x" << win.frameGeometry().height() << " on " << area.width()
                                                    << "x" << area.height();
    EXPECT_LE(win.minimumWidth(), area.width());
    EXPECT_LE(win.minimumHeight(), area.height());
    for (const char* name : {"titleCloseBtn", "titleMaxBtn", "titleMinBtn", "adminLockBtn"}) {
        auto* button = win.findChild<QWidget*>(name);
        ASSERT_NE(button, nullptr) << name;
        const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(area.contains(on_screen)) << name;
    }
    const QRect status(win.statusBar()->mapToGlobal(QPoint(0, 0)), win.statusBar()->size());
    EXPECT_TRUE(area.contains(status)) << "status bar";
    // Where the screen holds them, the default size and its minimum stand.
    if (area.width() >= MainWindow::DEFAULT_SIZE.width() && area.height() >= MainWindow::DEFAULT_SIZE.height()) {
        EXPECT_EQ(win.size(), MainWindow::DEFAULT_SIZE);
        EXPECT_EQ(win.minimumSize(), MainWindow::MINIMUM_SIZE);
    } else {
        EXPECT_EQ(win.size(), MainWindow::DEFAULT_SIZE.boundedTo(area.size()));
    }
    win.hide();
}

// Each language speaks its own words: no text the window or a dialog shows reads as it does in
// English, apart from names, tags and units that are the same on purpose, and the sample data.
TEST_P(FitTest, NoTextStaysEnglish) {
    const std::string lang = GetParam();
    if (lang == "en") GTEST_SKIP() << "English is the reference";
    if (!screen_suffix().isEmpty()) GTEST_SKIP() << "the words do not depend on the screen";
    // The sample records' own texts, which no translation touches.
    const QStringList data_words = {"Eweka", "eweka", "Newshosting", "newshosting", "anna", "Nature.Documentary",
                                    "Discord", "Mullvad", "Board", "forum.example", "Series feed", "NZBgeek",
                                    "nzbgeek", "feed.example", "vBulletin", "vbulletin", "/home/", "/mnt/", "Hetzner", "Vultr", "OVH", "Tele2", "ThinkBroadband", "Debian",
                                    "Nimbex Durudovo", "alt.binaries", "OPENVPN", "Documents", "Pictures"};
    auto shown = [&](Translator* translator) {
        std::map<QString, QString> texts;  // text -> where
        auto sample = make_window(translator);
        MainWindow& win = *sample->win;
        win.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&win));
        // What the widgets show, and what a screen reader says of each control.
        auto take = [&](QWidget* root) {
            for (const testing::ShownText& t : testing::shown_texts(root)) texts.emplace(t.text, t.where);
            for (const auto& [name, w] : spoken_controls(root)) texts.emplace(name, control_path(w) + " (spoken)");
        };
        for (int i = 0; i < PAGE_COUNT; ++i) {
            show_page(win, i);
            visit_tabs(win.pages()->widget(i), page_name(win, i), [&](QWidget*, const QString&) { take(&win); });
        }
        win.hide();
        const PageContext ctx = [&] {
            PageContext c = context();
            c.translator = translator;
            return c;
        }();
        AdminLock lock(&config);
        auto dialog = [&](QDialog& d) {
            d.show();
            settle();
            take(&d);
            d.hide();
        };
        { UnlockDialog d(lock, tmp / "data", ctx); dialog(d); }
        { AdminDialog d(lock, ctx); dialog(d); }
        { SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx); dialog(d); }
        { ProfileDialog d(nullptr, Json::object(), Json::array(), ctx); dialog(d); }
        { AddVpnProfileDialog d(nullptr, ctx); dialog(d); }
        { AddWebhookDialog d(nullptr, Json::object(), ctx); dialog(d); }
        return texts;
    };
    Translator english(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    install_qt_translations("en", &english);
    const std::map<QString, QString> in_english = shown(&english);
    install_qt_translations(lang, tr.get());
    const std::map<QString, QString> in_language = shown(tr.get());
    QStringList same;
    const std::set<QString>& own_words = SAME_IN_LANGUAGE.at(lang);
    for (const auto& [text, where] : in_language) {
        if (!in_english.count(text)) continue;
        // Sizes and speeds ("0 GB", "1.5 KB/s") where this language writes its units as English does.
        const QString text_words = size_words(tr.get(), text) == text ? QString(text).remove(SIZE_UNIT) : text;
        if (!text_words.contains(QRegularExpression(QStringLiteral("\\p{L}{2,}")))) continue;  // no word: numbers, signs
        // The words themselves, without the sign or flag in front and the blanks around them.
        QString words = text.trimmed();
        while (!words.isEmpty() && !words.front().isLetterOrNumber() && words.front() != QLatin1Char('{')) words.remove(0, 1);
        words = words.trimmed();
        // A label's word is the same without its colon where a screen reader speaks it as a name.
        if (SAME_ON_PURPOSE.count(words) || own_words.count(words) || own_words.count(words + ":")) continue;
        if (std::any_of(data_words.begin(), data_words.end(), [&](const QString& w) { return text.contains(w); }))
            continue;
        // Addresses, paths, patterns and template placeholders are the same everywhere.
        if (text.contains(QRegularExpression(QStringLiteral("^[~/.(]|://|\\.(com|example|org|net)\\b|^\\{[a-z_]+\\}$"))))
            continue;
        same << QStringLiteral("  %1: \"%2\"").arg(where, text);
    }
    EXPECT_TRUE(same.isEmpty()) << same.size() << " English texts in " << lang << ":\n"
                                << same.join("\n").toStdString();
}

// An update source that never runs: the dialog only needs to be shown.
class IdleChecker : public IUpdateChecker {
public:
    std::optional<fs::path> download_update(const UpdateInfo&, ProgressFn, AbortFn) override { return std::nullopt; }
    bool apply_update(const fs::path&) override { return false; }
    bool restart_app() override { return false; }
};

// A language with unit words of its own ("ГБ", "Go") shows no English one: no number of the
// window or a dialog is followed by an English unit, and no column, field or spoken name shows one
// on its own. A forum post's size is the post's own text and is explained as the post writes it.
TEST_P(FitTest, SizesTakeTheLanguagesUnitWords) {
    Translator english(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    if (unit_word(tr.get(), SizeUnit::MB) == unit_word(&english, SizeUnit::MB))
        GTEST_SKIP() << "this language writes its units as English does";
    if (!screen_suffix().isEmpty()) GTEST_SKIP() << "the words do not depend on the screen";
    const QString post_size = QString::fromStdString(tr->t("tpl.ph_filesize"));
    QStringList faults;
    auto check = [&](QWidget* root, const QString& where) {
        std::vector<testing::ShownText> texts = testing::shown_texts(root);
        for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>()) {
            if (!box->isVisible()) continue;
            texts.push_back({control_path(box), box->text()});
            // The unit shows with any value but the special one ("Unlimited"), which the page may show.
            if (auto* whole = qobject_cast<QSpinBox*>(box)) texts.push_back({control_path(box) + " (unit)", whole->suffix()});
            if (auto* real = qobject_cast<QDoubleSpinBox*>(box)) texts.push_back({control_path(box) + " (unit)", real->suffix()});
        }
        for (const auto& [name, w] : spoken_controls(root)) texts.push_back({control_path(w) + " (spoken)", name});
        for (const testing::ShownText& t : texts)
            if (t.text.contains(SIZE_UNIT) && !t.text.contains(post_size))
                faults << QStringLiteral("%1: %2: \"%3\"").arg(where, t.where, t.text);
    };
    visit_pages(tr.get(), [&](MainWindow& win, int, const QString& where) { check(&win, where); });
    const PageContext ctx = context();
    auto dialog = [&](QDialog& d, const QString& name) {
        d.show();
        settle();
        check(&d, name);
        d.hide();
    };
    { SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx); dialog(d, "speedtest_dialog"); }
    {
        IdleChecker checker;
        UpdateInfo info;
        info.version = "1.2.0";
        info.size_bytes = 48234496;
        UpdateDialog d(checker, info, ctx);
        dialog(d, "update_dialog");
    }
    faults.removeDuplicates();
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " English units in " << GetParam() << ":\n  "
                                  << faults.join("\n  ").toStdString();
}

// A screen reader tells every field, list, table and button apart by its name: each page (every
// tab of it) and each dialog, in every language, with rows, cards and tables filled.
TEST_P(FitTest, EveryControlHasANameOfItsOwn) {
    if (!screen_suffix().isEmpty()) GTEST_SKIP() << "the names do not depend on the screen";
    // What a screen reader walks of each sub-page, saved beside the German and Russian pictures.
    const bool save = std::string(GetParam()) == "de" || std::string(GetParam()) == "ru";
    std::map<int, int> sub_pages;
    QStringList faults;
    visit_pages(
        tr.get(),
        [&](MainWindow& win, int i, const QString& where) {
            faults << unnamed_or_shared(win.pages()->widget(i), where);
            if (!save) return;
            const int sub = sub_pages[i]++;
            testing::save_tree(win.pages()->widget(i), page_name(win, i) + (sub ? QStringLiteral("-%1").arg(sub) : QString()) +
                                                           "-" + GetParam());
        },
        [&](MainWindow& win) {
            // The window around the pages: title bar, page list, admin button.
            win.pages()->hide();
            faults << unnamed_or_shared(&win, "window");
            win.pages()->show();
            // The junk-file boxes show a bare extension and are heard in words: what ticking does.
            for (const char* ext : {".txt", ".html", ".url", ".nfo", ".info"}) {
                auto* box = win.findChild<QCheckBox*>(QStringLiteral("junk") + ext);
                if (!box) {
                    faults << QStringLiteral("no junk box for ") + ext;
                    continue;
                }
                const QString name = spoken_name(box);
                const QString words = QString(name).remove(QLatin1String(ext));
                if (!name.contains(QLatin1String(ext)) || !words.contains(QRegularExpression(QStringLiteral("\\p{L}{3,}"))))
                    faults << QStringLiteral("junk box %1 is heard as \"%2\"").arg(ext, name);
            }
        });
    const PageContext ctx = context();
    AdminLock lock(&config);
    auto dialog = [&](QDialog& d, const QString& name) {
        d.show();
        settle();
        faults << unnamed_or_shared(&d, name);
        d.hide();
    };
    { UnlockDialog d(lock, tmp / "data", ctx); dialog(d, "unlock_dialog"); }
    { AdminDialog d(lock, ctx); dialog(d, "admin_dialog"); }
    { SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx); dialog(d, "speedtest_dialog"); }
    { ProfileDialog d(nullptr, Json::object(), Json::array(), ctx); dialog(d, "profile_dialog"); }
    { AddVpnProfileDialog d(nullptr, ctx); dialog(d, "vpn_add_profile"); }
    { AddWebhookDialog d(nullptr, Json::object(), ctx); dialog(d, "webhook_dialog"); }
    {
        IdleChecker checker;
        UpdateInfo info;
        info.version = "1.2.0";
        info.changelog = "## What's new\n\n- Faster PAR2";
        UpdateDialog d(checker, info, ctx);
        dialog(d, "update_dialog");
    }
    faults.removeDuplicates();
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " controls in " << GetParam() << ":\n  "
                                  << faults.join("\n  ").toStdString();
}

// Tab shows where it is on every page: each control it stops at (but a table, which frames its
// row, and a card, which frames itself) has the accent frame just outside it, among its siblings,
// and keeps its size; the first framed button of every sub-page is pictured in German and Russian.
TEST_P(FitTest, TheKeyboardFocusIsFramedOnEveryPage) {
    const std::string lang = GetParam();
    if (lang != "de" && lang != "ru") GTEST_SKIP() << "the frame looks the same in every language";
    std::map<int, int> sub_pages;
    QStringList faults;
    int framed = 0;
    visit_pages(tr.get(), [&](MainWindow& win, int i, const QString& where) {
        QWidget* page = win.pages()->widget(i);
        const int sub = sub_pages[i]++;
        std::map<QWidget*, QSize> hints;
        for (QWidget* w : page->findChildren<QWidget*>())
            if (w->isVisible()) hints[w] = w->sizeHint();
        auto frame = [&win]() -> QWidget* {
            for (QFocusFrame* f : win.findChildren<QFocusFrame*>())
                if (f->isVisible()) return f;
            return nullptr;
        };
        bool pictured = false;
        std::set<QWidget*> seen;
        win.nav_list()->setFocus(Qt::TabFocusReason);
        for (QWidget* w = QApplication::focusWidget(); w && seen.insert(w).second && seen.size() < 400;
             w = QApplication::focusWidget()) {
            QTest::keyClick(w->window()->windowHandle(), Qt::Key_Tab);
            QWidget* control = QApplication::focusWidget();
            if (!control || !page->isAncestorOf(control)) continue;
            while (qobject_cast<QAbstractSpinBox*>(control->parentWidget()) || qobject_cast<QComboBox*>(control->parentWidget()))
                control = control->parentWidget();
            const QString what = where + ": " + control_path(control);
            QWidget* ring = frame();
            if (qobject_cast<QAbstractItemView*>(control) || qobject_cast<ActionCard*>(control)) {
                if (ring) faults << what + " draws its own focus and is framed as well";
                continue;
            }
            if (!ring || ring->parentWidget() != control->parentWidget() ||
                ring->geometry() != control->geometry().adjusted(-2, -2, 2, 2)) {
                faults << what + " is not framed";
                continue;
            }
            ++framed;
            if (const auto it = hints.find(control); it != hints.end() && it->second != control->sizeHint())
                faults << what + " changes its size with the focus";
            if (!pictured && qobject_cast<QPushButton*>(control)) {
                pictured = true;
                settle();
                testing::save_screenshot(screen_suffix().isEmpty() ? static_cast<QWidget*>(win.pages()) : &win,
                                         "focus-" + page_name(win, i) + (sub ? QStringLiteral("-%1").arg(sub) : QString()) +
                                             "-" + GetParam() + screen_suffix());
            }
        }
    });
    EXPECT_GT(framed, 0);
    faults.removeDuplicates();
    EXPECT_TRUE(faults.isEmpty()) << faults.size() << " controls in " << GetParam() << ":\n  "
                                  << faults.join("\n  ").toStdString();
}


TEST_P(FitTest, EveryDialogFitsItsTexts) {
    const PageContext ctx = context();
    auto check = [&](QDialog& d, const QString& name) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d)) << name.toStdString();
        collect(&d, name);
        if (std::string(GetParam()) == "de" || std::string(GetParam()) == "ru") {
            testing::save_screenshot(&d, name + "-" + GetParam() + screen_suffix());
            if (screen_suffix().isEmpty()) testing::save_tree(&d, name + "-" + GetParam());
        }
    };
    AdminLock lock(&config);
    {
        UnlockDialog d(lock, tmp / "data", ctx);
        check(d, "unlock_dialog");
        // A wrong password shows the error line: the dialog grows to it as well.
        lock.set_password("right");
        d._pw_input->setText("wrong");
        d._on_ok();
        collect(&d, "unlock_dialog (error)");
        EXPECT_GE(d.width(), 400);
        EXPECT_GE(d.height(), 220);
    }
    {
        AdminDialog d(lock, ctx);
        check(d, "admin_dialog");
        EXPECT_GE(d.width(), 480);
    }
    {
        SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx);
        check(d, "speedtest_dialog");
    }
    {
        IdleChecker checker;
        UpdateInfo info;
        info.version = "1.2.0";
        info.published = "2026-03-01";
        info.size_bytes = 48234496;
        info.changelog = "## What's new\n\n- Faster PAR2";
        UpdateDialog d(checker, info, ctx);
        check(d, "update_dialog");
    }
    {
        ProfileDialog d(nullptr, Json::object(), Json::array(), ctx);
        check(d, "profile_dialog");
    }
    {
        AddVpnProfileDialog d(nullptr, ctx);
        check(d, "vpn_add_profile");
    }
    {
        AddWebhookDialog d(nullptr, Json::object(), ctx);
        check(d, "webhook_dialog");
    }
    {
        // The longest notices a user meets, as the program's message boxes show them: the factory
        // reset's question and what it tells when done, the database's notices and what start-up
        // tells before the window.
        struct Box {
            QString title, text, name;
            QMessageBox::StandardButtons buttons;
            QMessageBox::Icon icon = QMessageBox::Warning;
        };
        const Box boxes[] = {
            {ctx._t("ulk.reset_title"), ctx._t("ulk.reset_msg"), QStringLiteral("reset_question"),
             QMessageBox::Yes | QMessageBox::No},
            {ctx._t("ulk.reset_done_title"), ctx._t("ulk.reset_done_msg"), QStringLiteral("reset_done"),
             QMessageBox::Ok, QMessageBox::Information},
            {ctx._t("ulk.reset_done_title"), ctx._t("ulk.reset_partial_msg"), QStringLiteral("reset_partial"),
             QMessageBox::Ok},
            {ctx._t("mw.db_kept_aside_title"),
             ctx._t("mw.db_kept_aside_msg", {{"file", "/home/anna/.local/share/nimbex/nimbex.db.bad-20261218-104300"}}),
             QStringLiteral("db_notice"), QMessageBox::Ok},
            {ctx._t("mw.db_unopened_title"),
             ctx._t("mw.db_unopened_msg", {{"file", "/home/anna/.nimbex-durudovo/nimbex.db"},
                                           {"reason", "file is not a database"}}),
             QStringLiteral("db_unopened_notice"), QMessageBox::Ok},
            {QStringLiteral("Nimbex \u2014 ") + ctx._t("start.folder_in_use_title"),
             ctx._t("start.folder_in_use_msg", {{"folder", "/home/anna/.nimbex-durudovo"}}),
             QStringLiteral("start_folder_in_use"), QMessageBox::Ok},
            {ctx._t("mw.settings_kept_aside_title"),
             ctx._t("mw.settings_kept_aside_msg", {{"file", "/home/anna/.nimbex-durudovo/config.json.bad-20261218-104300"},
                                                   {"reason", "it does not open with the settings key"}}),
             QStringLiteral("settings_notice"), QMessageBox::Ok},
            {ctx._t("mw.settings_not_kept_title"),
             ctx._t("mw.settings_not_kept_msg", {{"file", "/home/anna/.nimbex-durudovo/config.json"},
                                                 {"reason", "it is a folder"}}),
             QStringLiteral("settings_not_kept_notice"), QMessageBox::Ok},
            {QStringLiteral("Nimbex \u2014 ") + ctx._t("start.handover_lost_title"),
             ctx._t("start.handover_kept_msg", {{"folder", "/home/anna/.nimbex-durudovo"}, {"seconds", 20}, {"count", 2},
                                                {"kept", "/home/anna/.nimbex-durudovo/handover/20261218-104300-4242"}}) +
                 "\n\n" +
                 ctx._t("start.handover_some_not_kept_msg",
                        {{"reason", "/home/anna/Downloads/Show.nzb ([Errno 28] No space left on device)"}}),
             QStringLiteral("start_handover_lost"), QMessageBox::Ok},
            {QStringLiteral("Nimbex \u2014 ") + ctx._t("start.handover_lost_title"),
             ctx._t("start.handover_not_kept_msg", {{"folder", "/home/anna/.nimbex-durudovo"}, {"seconds", 20},
                                                    {"reason", "[Errno 28] No space left on device"}}),
             QStringLiteral("start_handover_not_kept"), QMessageBox::Ok},
            {QStringLiteral("Nimbex \u2014 ") + ctx._t("start.failed_title"),
             ctx._t("start.failed_file_msg", {{"file", "/home/anna/.nimbex-durudovo/.config_key"},
                                              {"reason", "Fernet key must be 32 url-safe base64-encoded bytes."}}),
             QStringLiteral("start_failed"), QMessageBox::Ok},
        };
        for (const Box& b : boxes) {
            QMessageBox box(b.icon, b.title, b.text, b.buttons);
            box.setTextFormat(Qt::PlainText);
            check(box, b.name);
        }
    }
    {
        // Qt's own file picker as the pages get it, on a folder with a sub-folder and a file.
        // It keeps its column widths in Qt's settings: a store of this test's own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((tmp / "qt").string()));
        fs::create_directories(tmp / "pick" / "Archive 2025");
        tmp.write("pick/Nature.Documentary.S01.nzb", std::string(48213, 'x'));
        auto d = make_file_dialog(nullptr, ctx, FilePick::OpenFile, ctx._t("download.select_nzb"),
                                  QString::fromStdString((tmp / "pick").string()), ctx._t("file_dialog.nzb_files") + " (*.nzb)");
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        auto* tree = d->findChild<QTreeView*>("treeView");
        ASSERT_NE(tree, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) == 2; }, 30000));
        settle();
        const std::vector<CutText> found = find_cut_texts(d.get());
        // Qt's own labels carry mnemonics on purpose.
        std::copy_if(found.begin(), found.end(), std::back_inserter(cuts),
                     [](const CutText& cut) { return !cut.where.contains(QLatin1String("mnemonic")); });
        if (std::string(GetParam()) == "de" || std::string(GetParam()) == "ru") {
            testing::save_screenshot(d.get(), QStringLiteral("file_dialog-") + GetParam() + screen_suffix());
            if (screen_suffix().isEmpty()) testing::save_tree(d.get(), QStringLiteral("file_dialog-") + GetParam());
        }
    }
    EXPECT_TRUE(cuts.empty()) << cuts.size() << " cut texts in " << GetParam() << ":\n" << describe(cuts).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Languages, FitTest, ::testing::ValuesIn(LANGUAGES),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbex
