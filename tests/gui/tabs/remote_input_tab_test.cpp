// The remote-input page's frame and feed sub-pages with a real settings store, scripted dialogs,
// a fake download queue and feeds served from 127.0.0.1: the editors, the preview and its files,
// polls and what they record as seen, the Newznab test and poll, the timer and quitting.
#include "src/gui/tabs/remote_input_tab.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <map>
#include <mutex>

#include "src/gui/gui_worker.h"
#include "src/gui/tabs/remote_input_tab_ui.h"
#include "src/utils/secure_fs.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/name_controls.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/https_test_server.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::FakeDownloadQueueView;
using testing::wait_until;

// ---------------------------------------------------------------------------------------------
// Feeds and NZB files on 127.0.0.1

struct FeedItem {
    // rss_doc pastes these texts into the XML unescaped, so a title or GUID here must not hold &
    // or <.
    std::string title, guid;
    int64_t size = 0;
    std::string nzb;  // path on the server
};

// Writes the items in one of two shapes. Plain RSS carries address and size in an enclosure; with
// newznab_attrs the address is the link and the size a newznab:attr, so tests can cover both
// places a size can come from. Each nzb path brings the slash that joins it to base.
std::string rss_doc(const std::vector<FeedItem>& items, const std::string& base, bool newznab_attrs) {
    std::string x = "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:newznab=\"" + std::string(NEWZNAB_ATTR_NS) +
                    "\"><channel><title>t</title>";
    for (const auto& i : items) {
        x += "<item><title>" + i.title + "</title><guid>" + i.guid + "</guid>";
        if (newznab_attrs) {
            x += "<link>" + base + i.nzb + "</link><newznab:attr name=\"size\" value=\"" + std::to_string(i.size) + "\"/>";
        } else {
            x += "<enclosure url=\"" + base + i.nzb + "\" length=\"" + std::to_string(i.size) +
                 "\" type=\"application/x-nzb\"/>";
        }
        x += "</item>";
    }
    return x + "</channel></rss>";
}

// A local HTTP server with scripted answers and a log of requests. The handler runs on the
// server's threads while the test changes answers and reads the log, so both sides take _m.
// Answers can be swapped between two polls of the same path, which is how tests let a feed grow or
// a file turn up later.
class FeedServer {
public:
    FeedServer() {
        _http.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        _http.start();
    }
    std::string url(const std::string& path) const { return _http.url(path); }
    std::string base() const { return _http.url(""); }
    void feed(const std::string& path, const std::vector<FeedItem>& items, bool attrs = false) {
        std::lock_guard lk(_m);
        _docs[path] = {200, rss_doc(items, base(), attrs)};
    }
    // A scripted status also overrides the ready-made files under /nzb/, because handle looks here
    // first.
    void answer(const std::string& path, int status, std::string body) {
        std::lock_guard lk(_m);
        _docs[path] = {status, std::move(body)};
    }
    // Answers nothing until the server stops.
    void stall(const std::string& path) {
        std::lock_guard lk(_m);
        _stalled.insert(path);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lk(_m);
        return _paths;
    }
    // _paths and _params grow together under one lock, so one index means one request. The path
    // alone carries no query, which is why the parameters are kept beside it.
    std::vector<httplib::Params> params_of(const std::string& path) const {
        std::lock_guard lk(_m);
        std::vector<httplib::Params> out;
        for (size_t i = 0; i < _paths.size(); ++i)
            if (_paths[i] == path) out.push_back(_params[i]);
        return out;
    }
    size_t count(const std::string& path) const { return params_of(path).size(); }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::pair<int, std::string> doc{404, "not found"};
        bool stall = false;
        {
            std::lock_guard lk(_m);
            // The request is logged before a stall begins, so a test can wait for count() to reach
            // 1 and know that a worker is now hanging.
            _paths.push_back(req.path);
            _params.push_back(req.params);
            stall = _stalled.count(req.path) > 0;
            // A scripted answer wins. Otherwise a path under /nzb/ gets a small NZB document, so
            // tests need not script files that should simply load; what remains is a 404.
            if (auto it = _docs.find(req.path); it != _docs.end()) doc = it->second;
            else if (req.path.rfind("/nzb/", 0) == 0) doc = {200, "<?xml version=\"1.0\"?><nzb>" + req.path + "</nzb>"};
        }
        if (stall) {
            // The lock ended with the block above; waiting while holding it would block other
            // requests and the test's own calls to count(). The wait ends when the server stops,
            // or after 120 seconds.
            _http.stopping().wait_seconds(120);
            return;
        }
        res.status = doc.first;
        res.set_content(doc.second, "application/xml");
    }

    test::HttpTestServer _http;
    mutable std::mutex _m;
    std::map<std::string, std::pair<int, std::string>> _docs;
    std::set<std::string> _stalled;
    std::vector<std::string> _paths;
    std::vector<httplib::Params> _params;
};

// A full RSS record without filters, with the ten keys the page stores itself. Enabled without
// auto_dl, the default here, is the combination that the automatic preview polls.
Json rss_feed(const std::string& name, const std::string& url, bool enabled = true, bool auto_dl = false) {
    return Json{{"enabled", enabled}, {"name", name},     {"url", url},     {"dl_dir", "/dl/" + name},
                {"interval", 30},     {"limit", 25},      {"name_filter", ""}, {"min_size", 0},
                {"max_size", 0},      {"auto_dl", auto_dl}};
}

// A missing file counts as an empty history, so a test can compare sets whether or not something
// was recorded.
std::set<std::string> history(const fs::path& file) {
    std::set<std::string> out;
    if (!fs::exists(file)) return out;
    const Json doc = json_read_file(file);
    for (const auto& g : doc["seen"]) out.insert(g.get<std::string>());
    return out;
}

// The fixture owns the fake queue and builds pages on demand, so one test can destroy a page and
// open another on the same settings and data folder. Data and settings have to be in place before
// page() is called, because the page reads them while it is built.
class RemoteInputTabTest : public testing::PageTest {
protected:
    std::unique_ptr<RemoteInputTab> page() {
        auto p = std::make_unique<RemoteInputTab>(ctx);
        p->set_download_view(&queue);
        return p;
    }
    Json stored(const char* key) const { return config->get(key, Json()); }
    fs::path data() const { return dir.path(); }
    static QString log_of(QLabel* l) { return l->text(); }
    static bool coloured(QLabel* l, const char* colour) { return l->styleSheet().contains(colour); }
    // Until every worker has ended and its result (and any worker that result started) was shown.
    static void settle() {
        // Zero running workers is not enough: a result reaches the page through the event loop,
        // which qWait runs, and handling it may start another worker. Three rounds leave room for
        // such follow-up workers.
        for (int round = 0; round < 3; ++round) {
            wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
            QTest::qWait(30);
        }
    }
    static std::vector<QString> preview_titles(RemoteInputTab& p) {
        std::vector<QString> out;
        for (int r = 0; r < p._rss_preview->rowCount(); ++r) out.push_back(p._rss_preview->item(r, 1)->text());
        return out;
    }
    static void tick(RemoteInputTab& p, std::initializer_list<int> rows) {
        for (int r : rows) remote_ui::set_ticked(p._rss_preview, r, true);
    }

    FakeDownloadQueueView queue;
};

// ---------------------------------------------------------------------------------------------
// Filter

struct FilterCase {
    const char* what;
    const char* pattern;
    // Each of the three switches its check off when it is 0.
    int min_mb, max_mb, limit;
    std::vector<std::pair<std::string, int64_t>> items;  // title, size
    // An item behind the point where the limit is reached is in neither list.
    std::vector<std::string> passed;
    std::vector<std::string> dropped;
};

TEST(RemoteFeedFilter, Table) {
    // 64 bits are needed: 4000 * MB is 4194304000, more than a 32-bit int holds.
    const int64_t MB = 1048576;
    // Both bounds are inclusive: exactly 100 MB passes a minimum and a maximum of 100. A size of 0
    // fails a minimum but passes a maximum. A pattern that does not compile lets everything
    // through. With limit 2, keep1 and keep2 pass and drop1 is dropped; keep3 and drop2 come after
    // the second hit and appear in neither list.
    const std::vector<FilterCase> cases = {
        {"case-blind, anywhere", "1080p", 0, 0, 0, {{"Show.1080P.x", 1}, {"Show.720p", 1}}, {"Show.1080P.x"}, {"Show.720p"}},
        {"look-aheads", "(?=.*1080p)(?=.*2026)", 0, 0, 0, {{"a 2026 1080p", 1}, {"a 1080p", 1}}, {"a 2026 1080p"}, {"a 1080p"}},
        {"caret anchors", "^Show", 0, 0, 0, {{"Show.x", 1}, {"The.Show", 1}}, {"Show.x"}, {"The.Show"}},
        {"invalid regex tests nothing", "(", 0, 0, 0, {{"x", 1}, {"y", 1}}, {"x", "y"}, {}},
        {"min inclusive", "", 100, 0, 0, {{"eq", 100 * MB}, {"less", 100 * MB - 1}, {"none", 0}}, {"eq"}, {"less", "none"}},
        {"max inclusive", "", 0, 100, 0, {{"eq", 100 * MB}, {"more", 100 * MB + 1}, {"none", 0}}, {"eq", "none"}, {"more"}},
        {"min above max drops all", "", 200, 100, 0, {{"a", 150 * MB}}, {}, {"a"}},
        {"limit counts passing items", "keep", 0, 0, 2,
         {{"keep1", 1}, {"drop1", 1}, {"keep2", 1}, {"keep3", 1}, {"drop2", 1}}, {"keep1", "keep2"}, {"drop1"}},
        {"sizes above 2 GiB", "", 3000, 0, 0, {{"big", 4000 * MB}, {"small", 2000 * MB}}, {"big"}, {"small"}},
    };
    for (const auto& c : cases) {
        std::vector<NewznabItem> items;
        for (const auto& [t, s] : c.items) items.emplace_back(t, "http://x/" + t, t, s);
        remote_feeds::FeedFilter f{c.pattern, remote_feeds::mb_bytes(c.min_mb), remote_feeds::mb_bytes(c.max_mb), c.limit};
        const auto out = remote_feeds::filter_items(items, f);
        std::vector<std::string> passed, dropped;
        for (const auto& i : out.passed) passed.push_back(i.title);
        for (const auto& i : out.dropped) dropped.push_back(i.title);
        EXPECT_EQ(passed, c.passed) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Frame

struct TimerCase {
    const char* what;
    Json feeds;
    int expected_ms;
};

class RemoteTimer : public RemoteInputTabTest, public ::testing::WithParamInterface<TimerCase> {};

// The preview timer follows the first feed in the list that is enabled and not automatic, even if
// a later one asks for a shorter interval. The feeds are stored first because the timer gets its
// period when the page is built.
TEST_P(RemoteTimer, PeriodComesFromTheFirstPreviewFeed) {
    config->set("remote_rss_feeds", GetParam().feeds);
    auto p = page();
    ASSERT_NE(p->_rss_auto_timer, nullptr);
    EXPECT_TRUE(p->_rss_auto_timer->isActive());
    EXPECT_EQ(p->_rss_auto_timer->interval(), GetParam().expected_ms);
    EXPECT_EQ(p->pageTimers(), QList<QTimer*>{p->_rss_auto_timer});
}

// A missing interval and an interval of 0 are different cases, so the key is written only when a
// value is given.
Json timed(bool enabled, bool auto_dl, std::optional<int> interval) {
    Json f = Json{{"enabled", enabled}, {"auto_dl", auto_dl}, {"name", "f"}, {"url", ""}};
    if (interval) f["interval"] = *interval;
    return f;
}

// In the first case feed one is off and feed two automatic, so the third decides: 60 minutes are
// 3600000 ms, although the fourth asks for 5. Without a qualifying feed, or without an interval,
// the period is 300000 ms. Cases are named by index because a test name may not contain the blanks
// found in the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteTimer,
    ::testing::Values(
        TimerCase{"first qualifying, not the smallest",
                  Json::array({timed(false, false, 10), timed(true, true, 15), timed(true, false, 60), timed(true, false, 5)}),
                  3600000},
        TimerCase{"no feeds", Json::array(), 300000},
        TimerCase{"none enabled", Json::array({timed(false, false, 10)}), 300000},
        TimerCase{"all automatic", Json::array({timed(true, true, 10)}), 300000},
        TimerCase{"no interval", Json::array({timed(true, false, std::nullopt)}), 300000},
        TimerCase{"a hand-edited 0 still waits a minute", Json::array({timed(true, false, 0)}), 60000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(RemoteInputTabTest, FrameTabsHeaderAndLoadingWritesNothing) {
    config->set("remote_ftp_port", 2121);
    config->set("remote_ftp_sftp", false);
    // The snapshot is taken after the test's own settings are written, so a later difference can
    // come only from the page.
    const std::string before = read_file(dir.path() / CONFIG_FILENAME);
    auto p = page();
    EXPECT_EQ(read_file(dir.path() / CONFIG_FILENAME), before);
    ASSERT_EQ(p->_tabs->count(), 3);
    EXPECT_EQ(p->_tabs->tabText(0), QString::fromUtf8("\U0001F4E1  remote.tab_rss"));
    EXPECT_EQ(p->_tabs->tabText(1), QString::fromUtf8("\U0001F50D  Newznab"));
    EXPECT_EQ(p->_tabs->tabText(2), QString::fromUtf8("\U0001F4C2  FTP / SFTP"));
    EXPECT_EQ(p->_tabs->currentIndex(), 0);
    EXPECT_EQ(p->findChild<QLabel*>("remoteTitle")->text(), "remote.title");
    EXPECT_EQ(p->_ftp_port->value(), 2121);
    EXPECT_FALSE(p->_ftp_sftp->isChecked());
    EXPECT_EQ(p->_rss_log->text(), "remote.select_feed");
    EXPECT_TRUE(coloured(p->_rss_log, "#6688aa"));

    // The FTP form: typing writes nothing, leaving a field writes all values at once.
    p->_ftp_host->setText("  files.example  ");
    p->_ftp_pass->setText(" pw with blanks ");
    EXPECT_EQ(read_file(dir.path() / CONFIG_FILENAME), before);
    // setText does not emit editingFinished, so the signal is sent by hand in place of leaving the
    // field.
    Q_EMIT p->_ftp_host->editingFinished();
    EXPECT_EQ(stored("remote_ftp_host"), "files.example");
    // The host is trimmed but the password is stored as typed, because blanks may be part of it.
    EXPECT_EQ(stored("remote_ftp_pass"), " pw with blanks ");
    EXPECT_EQ(stored("remote_ftp_port"), 2121);
    // Leaving one field stores the page's other values as well, down to the feed lists that are
    // still empty.
    EXPECT_EQ(stored("remote_rss_feeds"), Json::array());
    EXPECT_EQ(stored("remote_nzn_feeds"), Json::array());
    p->_ftp_sftp->setChecked(true);
    EXPECT_EQ(stored("remote_ftp_sftp"), true);
}

TEST_F(RemoteInputTabTest, WithoutSettingsNoTimerAndNothingStored) {
    const fs::path file = dir.path() / CONFIG_FILENAME;
    // The file may not exist yet; an empty text stands for that before and after, so writing a new
    // file would fail the check as surely as changing an old one.
    const std::string before = fs::exists(file) ? read_file(file) : std::string();
    // Set before the page is built: without a store it creates no timer, and an added feed lives
    // in _rss_feeds alone.
    ctx.config = nullptr;
    auto p = page();
    EXPECT_EQ(p->_rss_auto_timer, nullptr);
    EXPECT_TRUE(p->pageTimers().isEmpty());
    p->_add_rss_feed();
    EXPECT_EQ(p->_rss_feeds.size(), 1u);
    Q_EMIT p->_ftp_host->editingFinished();
    EXPECT_EQ(fs::exists(file) ? read_file(file) : std::string(), before);
}

// ---------------------------------------------------------------------------------------------
// Both feed editors

struct EditorKind {
    // Texts and counts in which the two editors differ come first, then ways to reach the same
    // part of either, so a single test body can drive both.
    const char* key;
    const char* name_prefix;
    size_t record_keys;
    const char* required;
    const char* saved;
    const char* added_colour;
    Json& (*feeds)(RemoteInputTab&);
    QLineEdit* (*name)(RemoteInputTab&);
    QLineEdit* (*url)(RemoteInputTab&);
    QLineEdit* (*dir)(RemoteInputTab&);
    QSpinBox* (*interval)(RemoteInputTab&);
    QTableWidget* (*table)(RemoteInputTab&);
    QLabel* (*log)(RemoteInputTab&);
    int (*selected)(RemoteInputTab&);
    void (*add)(RemoteInputTab&);
    void (*save)(RemoteInputTab&);
    void (*del)(RemoteInputTab&, int);
    void (*toggle)(RemoteInputTab&, int, bool);
};

// The return types of feeds and table are spelled out because a lambda converts to a function
// pointer only when the types match exactly; without -> Json& it would return a copy.
const EditorKind RSS_KIND{
    "remote_rss_feeds", "RSS Feed ", 10, "remote.rss_required", "remote.rss_saved", "#ff9800",
    [](RemoteInputTab& p) -> Json& { return p._rss_feeds; },
    [](RemoteInputTab& p) { return p._rss_name; }, [](RemoteInputTab& p) { return p._rss_url; },
    [](RemoteInputTab& p) { return p._rss_dl_dir; }, [](RemoteInputTab& p) { return p._rss_interval; },
    [](RemoteInputTab& p) -> QTableWidget* { return p._rss_table; }, [](RemoteInputTab& p) { return p._rss_log; },
    [](RemoteInputTab& p) { return p._rss_selected; }, [](RemoteInputTab& p) { p._add_rss_feed(); },
    [](RemoteInputTab& p) { p._save_rss_feed(); }, [](RemoteInputTab& p, int i) { p._delete_rss_feed(i); },
    [](RemoteInputTab& p, int i, bool on) { p._toggle_rss_feed(i, on); }};
// The Newznab record has three keys more than the RSS one: api_key, categories and auto_start.
const EditorKind NZN_KIND{
    "remote_nzn_feeds", "Feed ", 13, "remote.nzn_required", "remote.nzn_saved", "#00d4ff",
    [](RemoteInputTab& p) -> Json& { return p._nzn_feeds; },
    [](RemoteInputTab& p) { return p._nzn_name; }, [](RemoteInputTab& p) { return p._nzn_url; },
    [](RemoteInputTab& p) { return p._nzn_dl_dir; }, [](RemoteInputTab& p) { return p._nzn_interval; },
    [](RemoteInputTab& p) -> QTableWidget* { return p._nzn_table; }, [](RemoteInputTab& p) { return p._nzn_log; },
    [](RemoteInputTab& p) { return p._nzn_selected; }, [](RemoteInputTab& p) { p._add_nzn_feed(); },
    [](RemoteInputTab& p) { p._save_nzn_feed(); }, [](RemoteInputTab& p, int i) { p._delete_nzn_feed(i); },
    [](RemoteInputTab& p, int i, bool on) { p._toggle_nzn_feed(i, on); }};

class FeedEditor : public RemoteInputTabTest, public ::testing::WithParamInterface<const EditorKind*> {};

// A save replaces the selected record when name and address are both unchanged and appends a
// record otherwise. The test walks one list through that rule, from 1 record to 2, 3, 2 and again
// 3, so each step depends on the ones before it.
TEST_P(FeedEditor, UpdateOrAppendTrimEnabledDeleteAndTheStoredList) {
    const EditorKind& k = *GetParam();
    auto p = page();
    // Reads the settings store, not the page, so each check also proves that the step was stored.
    auto stored_list = [&] { return stored(k.key); };
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& f : stored_list()) out.push_back(json_str(f, "name"));
        return out;
    };

    // Add: a default record, stored at once, selected and loaded into the editor.
    k.add(*p);
    ASSERT_EQ(stored_list().size(), 1u);
    EXPECT_EQ(stored_list()[0].size(), k.record_keys);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(k.name_prefix) + "1"});
    EXPECT_EQ(k.selected(*p), 0);
    EXPECT_EQ(k.name(*p)->text().toStdString(), std::string(k.name_prefix) + "1");
    EXPECT_EQ(k.log(*p)->text(), "remote.new_feed_added");
    EXPECT_TRUE(coloured(k.log(*p), k.added_colour));

    // Required fields: nothing changes.
    k.name(*p)->setText("   ");
    k.save(*p);
    EXPECT_EQ(k.log(*p)->text(), k.required);
    EXPECT_TRUE(coloured(k.log(*p), "#ff5252"));
    EXPECT_EQ(stored_list().size(), 1u);

    // The added record has an empty address: a save with one appends, trimmed.
    k.name(*p)->setText("  Alpha  ");
    k.url(*p)->setText("  https://idx.example/rss  ");
    k.dir(*p)->setText(" /dl/alpha ");
    k.save(*p);
    ASSERT_EQ(stored_list().size(), 2u);
    EXPECT_EQ(stored_list()[1]["name"], "Alpha");
    EXPECT_EQ(stored_list()[1]["url"], "https://idx.example/rss");
    EXPECT_EQ(stored_list()[1]["dl_dir"], "/dl/alpha");
    EXPECT_EQ(k.selected(*p), 1);
    EXPECT_EQ(k.log(*p)->text(), k.saved);
    EXPECT_TRUE(coloured(k.log(*p), "#00e676"));

    // Switched off, then saved with the same name and address: replaced in place, still off.
    k.toggle(*p, 1, false);
    EXPECT_EQ(stored_list()[1]["enabled"], false);
    // The new interval comes from the editor, but the off switch is carried over from the record
    // being replaced.
    k.interval(*p)->setValue(90);
    k.save(*p);
    ASSERT_EQ(stored_list().size(), 2u);
    EXPECT_EQ(stored_list()[1]["interval"], 90);
    EXPECT_EQ(stored_list()[1]["enabled"], false);
    EXPECT_EQ(stored_list()[1].size(), k.record_keys);

    // A changed name appends a new, active record; the old one keeps its values.
    k.name(*p)->setText("Beta");
    k.save(*p);
    EXPECT_EQ(names(), (std::vector<std::string>{std::string(k.name_prefix) + "1", "Alpha", "Beta"}));
    EXPECT_EQ(stored_list()[2]["enabled"], true);
    EXPECT_EQ(stored_list()[1]["name"], "Alpha");
    EXPECT_EQ(k.selected(*p), 2);

    // Delete: declined changes nothing; confirmed removes, stores and clears the selection.
    dialogs.buttons.push_back(QMessageBox::No);
    k.del(*p, 0);
    EXPECT_EQ(stored_list().size(), 3u);
    EXPECT_EQ(k.selected(*p), 2);
    dialogs.buttons.push_back(QMessageBox::Yes);
    k.del(*p, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    // Deleting row 0 moves the others up by one, and the old selection 2 would point past the two
    // that are left, so it is cleared.
    EXPECT_EQ(k.selected(*p), -1);
    EXPECT_EQ(k.log(*p)->text(), "remote.feed_deleted");
    EXPECT_EQ(k.table(*p)->rowCount(), 2);
    EXPECT_EQ(k.feeds(*p), stored_list());
    // With nothing selected the editor's values are added again.
    k.save(*p);
    // The values equal those of the stored Beta, yet a second Beta appears: a save compares with
    // the selected record, not with the whole list.
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta", "Beta"}));
    EXPECT_FALSE(dialogs.any_unscripted());

    // The interval reads in the user's own minutes.
    EXPECT_EQ(k.interval(*p)->suffix(), "remote.suffix_minutes");
    // The language has to be set before a new page is built, because the suffix is taken from it
    // at that time.
    use_language("ru");
    EXPECT_EQ(k.interval(*page())->suffix(), QStringLiteral(" \u043C\u0438\u043D"));
    use_english();
    EXPECT_EQ(k.interval(*page())->suffix(), " min");
}

TEST_P(FeedEditor, RowsRebuiltFromTheirOwnDeleteButtonAndMaskedAddresses) {
    const EditorKind& k = *GetParam();
    Json feeds = Json::array();
    // These records hold a name and an address and nothing else; the page has to show them without
    // adding the missing keys to the store.
    for (const char* n : {"one", "two", "three"})
        feeds.push_back(Json{{"name", n}, {"url", std::string("https://idx.example/rss?t=2100&r=SECRETKEY&dl=1")}});
    config->set(k.key, feeds);
    auto p = page();
    QTableWidget* table = k.table(*p);
    ASSERT_EQ(table->rowCount(), 3);
    // No "enabled" key: shown active. The address column hides the key; the editor shows it.
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(table->item(0, 2)->text().toStdString().find("SECRETKEY"), std::string::npos);
    EXPECT_FALSE(table->item(0, 1)->flags() & Qt::ItemIsEditable);
    // Selecting a row is what loads its record into the editor, address unmasked.
    table->selectRow(0);
    EXPECT_NE(k.url(*p)->text().toStdString().find("SECRETKEY"), std::string::npos);
    // Pressing a row's own delete button rebuilds the table under it.
    dialogs.buttons.push_back(QMessageBox::Yes);
    // The delete button sits in the last column, looked up by the column count so that it works
    // for both tables.
    auto* del = qobject_cast<QPushButton*>(table->cellWidget(1, table->columnCount() - 1));
    ASSERT_NE(del, nullptr);
    // The clicked button belongs to a row that its own handler removes, so the rebuild must not
    // destroy it while the click is still being handled.
    QTest::mouseClick(del, Qt::LeftButton);
    QTest::qWait(20);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 1)->text(), "three");
    // The rebuilt row's box is bound to its new position.
    table->item(1, 0)->setCheckState(Qt::Unchecked);
    // The record "three" has moved from row 2 to row 1. A box still bound to the old position
    // would point past the list of two. The first record still has no enabled key, so the change
    // touched one record alone.
    EXPECT_EQ(stored(k.key)[1]["enabled"], false);
    EXPECT_FALSE(stored(k.key)[0].contains("enabled"));
}

// The parameters are pointers, which would print as addresses, so the suite names come from
// comparing them.
INSTANTIATE_TEST_SUITE_P(Kinds, FeedEditor, ::testing::Values(&RSS_KIND, &NZN_KIND),
                         [](const auto& info) { return std::string(info.param == &RSS_KIND ? "Rss" : "Newznab"); });

// ---------------------------------------------------------------------------------------------
// RSS preview files

TEST_F(RemoteInputTabTest, PreviewFilesRestoreInOrderWithoutDismissedAndRepeats) {
    // Four stored items give two rows: g2 is dismissed and the second g1 is a repeat, of which the
    // first wins.
    const Json stored_items = Json::array({
        Json{{"title", "Gr\u00fc\u00dfe \U0001F600"}, {"size", 2048}, {"size_str", "2 KB"}, {"guid", "g1"}, {"nzb_url", "http://x/1"}},
        Json{{"title", "dismissed"}, {"size", 0}, {"size_str", "0 B"}, {"guid", "g2"}, {"nzb_url", "http://x/2"}},
        Json{{"title", "repeat"}, {"size", 0}, {"size_str", "0 B"}, {"guid", "g1"}, {"nzb_url", "http://x/3"}},
        Json{{"title", "third"}, {"size", 1}, {"size_str", "1 B"}, {"guid", "g3"}, {"nzb_url", "http://x/4"}},
    });
    JsonDumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = true;
    atomic_write_file(data() / "rss_preview.json", json_dump(stored_items, opts));
    atomic_write_file(data() / "rss_dismissed.json", "[\"g2\"]");
    auto p = page();
    EXPECT_EQ(preview_titles(*p), (std::vector<QString>{QString::fromUtf8("Gr\u00fc\u00dfe \U0001F600"), "third"}));
    EXPECT_EQ(p->_rss_log->text(), "remote.select_feed");
    // The restore writes nothing back.
    EXPECT_NE(read_file(data() / "rss_preview.json").find("dismissed"), std::string::npos);

    tick(*p, {1});
    p->_rss_remove_selected_preview();
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_removed");
    EXPECT_EQ(read_file(data() / "rss_dismissed.json"), "[\"g2\", \"g3\"]");
    // The file is written from the rows on the page, so the dismissed item and the repeat are gone
    // after this first write. Text beyond ASCII is escaped, the emoji as a surrogate pair, and the
    // keys keep their order.
    EXPECT_EQ(read_file(data() / "rss_preview.json"),
              "[\n  {\n    \"title\": \"Gr\\u00fc\\u00dfe \\ud83d\\ude00\",\n    \"size\": 2048,\n    \"size_str\": \"2 KB\",\n"
              "    \"guid\": \"g1\",\n    \"nzb_url\": \"http://x/1\"\n  }\n]");
    // Readable and writable by the owner, with no right for group or others.
    EXPECT_EQ(fs::status(data() / "rss_preview.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    p->_rss_select_all_preview();
    p->_rss_remove_selected_preview();
    EXPECT_EQ(read_file(data() / "rss_preview.json"), "[]");
    // g1 was dismissed last but stands first, so the list is written sorted.
    EXPECT_EQ(read_file(data() / "rss_dismissed.json"), "[\"g1\", \"g2\", \"g3\"]");

    // Nothing ticked: no change. A broken dismissed file is kept aside; the page starts without it.
    p->_rss_remove_selected_preview();
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_none_selected");
    atomic_write_file(data() / "rss_dismissed.json", "{not json");
    auto q = page();
    EXPECT_TRUE(q->_rss_dismissed_guids.empty());
    EXPECT_FALSE(fs::exists(data() / "rss_dismissed.json"));
}

// A feed's title with a control (a line break, a separator, a bidirectional override) is one row
// that reads in its own order.
TEST_F(RemoteInputTabTest, PreviewRowsShowEachTitleOnOneLine) {
    auto p = page();
    Json items = Json::array();
    for (const auto& c : testing::name_controls())
        items.push_back(remote_feeds::preview_item(
            NewznabItem(std::string("Show ") + c.label + c.utf8 + "x", "http://x/" + std::string(c.label), c.label)));
    p->_rss_show_preview(int(items.size()), int(items.size()), items);
    const auto titles = preview_titles(*p);
    ASSERT_EQ(titles.size(), testing::name_controls().size());
    for (size_t i = 0; i < titles.size(); ++i)
        EXPECT_EQ(titles[i].toStdString(), std::string("Show ") + testing::name_controls()[i].label + "_x");
}

TEST_F(RemoteInputTabTest, SelectAllTicksAllUnlessAllAreTicked) {
    auto p = page();
    p->_rss_show_preview(3, 3,
                         Json::array({remote_feeds::preview_item(NewznabItem("a", "http://x/a", "a")),
                                      remote_feeds::preview_item(NewznabItem("b", "http://x/b", "b")),
                                      remote_feeds::preview_item(NewznabItem("c", "http://x/c", "c"))}));
    // Two of three ticked is the mixed state: the first press must complete it rather than invert
    // or clear it, and the second press, with three ticked, clears.
    tick(*p, {0, 2});
    p->_rss_select_all_preview();
    EXPECT_EQ(p->_rss_ticked_rows(), (std::vector<int>{0, 1, 2}));
    p->_rss_select_all_preview();
    EXPECT_TRUE(p->_rss_ticked_rows().empty());
    // Selecting rows ticks nothing.
    p->_rss_preview->selectRow(1);
    EXPECT_TRUE(p->_rss_ticked_rows().empty());
}

// ---------------------------------------------------------------------------------------------
// Preview cycle

TEST_F(RemoteInputTabTest, PreviewCycleTickDedupDismissRebuildDownloadAndRemove) {
    FeedServer srv;
    srv.feed("/a", {{"Alpha 1080p", "ga", 10, "/nzb/a"}, {"Shared", "gs", 20, "/nzb/s"}, {"Beta 720p", "gb", 30, "/nzb/b"}});
    // GUID gs is in both feeds under different titles and files. The feeds are fetched by two
    // workers, so whichever ends first supplies the row; that is why the title is checked by its
    // beginning.
    srv.feed("/b", {{"Shared again", "gs", 20, "/nzb/s2"}, {"Gamma", "gc", 40, "/nzb/missing"}}, true);
    // Gamma's file is missing on purpose, so one of the two ticked rows fails to download.
    srv.answer("/nzb/missing", 404, "gone");
    // Of the five feeds only A and B are polled: one is off, one is automatic and one has blanks
    // for an address.
    Json feeds = Json::array({rss_feed("A", srv.url("/a")), rss_feed("B", srv.url("/b")),
                              rss_feed("off", srv.url("/off"), false), rss_feed("auto", srv.url("/auto"), true, true),
                              rss_feed("blank", "   ")});
    feeds[0]["name_filter"] = "1080p|Shared";
    config->set("remote_rss_feeds", feeds);
    auto p = page();
    p->_auto_poll_rss_preview();
    // A tick while both workers run starts nothing more.
    p->_auto_poll_rss_preview();
    settle();
    std::vector<std::string> asked = srv.paths();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/a", "/b"}));
    // One row per GUID across both feeds; the filter of A left Beta out.
    auto titles = preview_titles(*p);
    std::sort(titles.begin(), titles.end());
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0], "Alpha 1080p");
    EXPECT_EQ(titles[1], "Gamma");
    EXPECT_TRUE(titles[2].startsWith("Shared"));
    EXPECT_TRUE(coloured(p->_rss_log, "#00e676"));
    EXPECT_FALSE(fs::exists(data() / RSS_HISTORY_FILE));  // a preview marks nothing

    // The preview survives a rebuilt page.
    p.reset();
    p = page();
    EXPECT_EQ(preview_titles(*p).size(), 3u);

    // Download ticked rows: only what was handed over is recorded as seen.
    int alpha = -1, gamma = -1;
    // Row numbers depend on which feed arrived first, so the rows are found by title.
    for (int r = 0; r < p->_rss_preview->rowCount(); ++r) {
        if (p->_rss_preview->item(r, 1)->text() == "Alpha 1080p") alpha = r;
        if (p->_rss_preview->item(r, 1)->text() == "Gamma") gamma = r;
    }
    tick(*p, {alpha, gamma});
    p->_rss_dl_dir->setText("  /target/rss  ");
    p->_rss_download_selected();
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_dl_progress");
    settle();
    ASSERT_EQ(queue.added.size(), 1u);
    EXPECT_EQ(queue.added_dirs[0], "/target/rss");
    EXPECT_TRUE(queue.added[0].startsWith(QString::fromStdString((data() / "nzb_cache").string())));
    EXPECT_EQ(p->_rss_log->text(), "remote.nzn_queued");
    // gc was ticked but its file gave a 404, so it stays out of the history and can be tried
    // again.
    EXPECT_EQ(history(data() / RSS_HISTORY_FILE), std::set<std::string>{"ga"});
    EXPECT_EQ(preview_titles(*p).size(), 3u);  // rows stay

    // A later tick does not bring back what was handed over; dismissed rows never come back.
    tick(*p, {gamma});
    // Alpha was ticked for the download; it is unticked here so that the removal takes Gamma
    // alone.
    remote_ui::set_ticked(p->_rss_preview, alpha, false);
    p->_rss_remove_selected_preview();
    EXPECT_EQ(preview_titles(*p).size(), 2u);
    EXPECT_TRUE(p->_rss_dismissed_guids.count("gc"));
    p->_auto_poll_rss_preview();
    settle();
    // The feeds still offer the same items, but Alpha and the shared one already have rows and gc
    // is dismissed, so the count stays 2.
    EXPECT_EQ(preview_titles(*p).size(), 2u);
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_added");
    EXPECT_FALSE(stored("download_dir").is_string());  // the hand-over wrote no settings
}

TEST_F(RemoteInputTabTest, PreviewErrorsAndEmptyResults) {
    FeedServer srv;
    srv.answer("/broken", 500, "boom");
    // A 200 with a body that is no XML counts as an error just like a 500.
    srv.answer("/notxml", 200, "this is no feed");
    srv.feed("/empty", {});
    auto p = page();
    for (const char* path : {"/broken", "/notxml"}) {
        p->_rss_feeds = Json::array({rss_feed("x", srv.url(path))});
        p->_auto_poll_rss_preview();
        settle();
        EXPECT_EQ(p->_rss_log->text(), "remote.rss_auto_error") << path;
        EXPECT_TRUE(coloured(p->_rss_log, "#ff5252")) << path;
    }
    p->_rss_feeds = Json::array({rss_feed("x", srv.url("/empty"))});
    p->_auto_poll_rss_preview();
    settle();
    EXPECT_EQ(p->_rss_log->text(), "remote.nzn_no_results");
    // An empty feed is no error, and with nothing to show no preview file is created.
    EXPECT_FALSE(fs::exists(p->_get_preview_file()));
}

// ---------------------------------------------------------------------------------------------
// Manual RSS poll

TEST_F(RemoteInputTabTest, DownloadingPollRecordsDroppedAndTakenButNotFailedOrRefused) {
    FeedServer srv;
    // The three items end differently: A is handed over, B is dropped by the filter, and C passes
    // but its file gives a 404.
    srv.feed("/rss", {{"Keep.A.1080p", "gA", 5, "/nzb/a"}, {"Drop.B.720p", "gB", 5, "/nzb/b"},
                      {"Keep.C.1080p", "gC", 5, "/nzb/c"}});
    srv.answer("/nzb/c", 404, "not yet");
    config->set("download_dir", "/dl/default");
    auto p = page();
    p->_rss_url->setText(QString::fromStdString("  " + srv.url("/rss") + "  "));
    p->_rss_name_filter->setText("1080P");
    p->_rss_auto_dl->setChecked(true);
    p->_poll_rss_now();
    // Checked before settle(), while the result cannot have reached the page: results are shown
    // through the event loop, which has not run since the call.
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_polling");
    EXPECT_FALSE(p->_rss_poll_btn->isEnabled());
    settle();
    EXPECT_TRUE(p->_rss_poll_btn->isEnabled());
    ASSERT_EQ(queue.added.size(), 1u);
    EXPECT_EQ(queue.added_dirs[0], "/dl/default");  // the editor's folder is empty
    EXPECT_EQ(p->_rss_log->text(), "remote.nzn_queued");
    // A dropped item is recorded because the filter has settled it; the failed one is not, so the
    // next poll tries it again.
    EXPECT_EQ(history(data() / RSS_HISTORY_FILE), (std::set<std::string>{"gA", "gB"}));

    // A new item the download page refuses stays unseen, and its NZB file is not kept.
    srv.feed("/rss", {{"Keep.A.1080p", "gA", 5, "/nzb/a"}, {"Drop.B.720p", "gB", 5, "/nzb/b"},
                      {"Keep.C.1080p", "gC", 5, "/nzb/c"}, {"Keep.D.1080p", "gD", 5, "/nzb/d"}});
    // The queue now refuses what it is given, while /nzb/c still fails, so neither C nor D is
    // recorded.
    queue.accept = false;
    p->_poll_rss_now();
    settle();
    EXPECT_EQ(p->_rss_log->text(), "remote.nzn_not_taken");
    EXPECT_EQ(history(data() / RSS_HISTORY_FILE), (std::set<std::string>{"gA", "gB"}));
    // The one file left is A's; D was fetched but is removed after the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "nzb_cache"), fs::directory_iterator()), 1);

    // The next poll offers both again.
    srv.answer("/nzb/c", 200, "<nzb/>");
    queue.accept = true;
    p->_rss_dl_dir->setText("/dl/feed");
    p->_poll_rss_now();
    settle();
    // A from the first poll, then C and D; the refused hand-over does not count.
    ASSERT_EQ(queue.added.size(), 3u);
    EXPECT_EQ(queue.added_dirs[1], "/dl/feed");
    EXPECT_EQ(history(data() / RSS_HISTORY_FILE), (std::set<std::string>{"gA", "gB", "gC", "gD"}));

    // Nothing new: an empty result reads as such, not as "polling…".
    p->_poll_rss_now();
    settle();
    EXPECT_EQ(p->_rss_log->text(), "remote.nzn_no_results");
    EXPECT_EQ(stored("download_dir"), "/dl/default");
}

TEST_F(RemoteInputTabTest, ManualPollWithoutAutoDownloadPreviewsAndMarksNothing) {
    FeedServer srv;
    srv.feed("/rss", {{"one", "g1", 1, "/nzb/1"}, {"two", "g2", 1, "/nzb/2"}, {"three", "g3", 1, "/nzb/3"}});
    srv.answer("/404", 404, "");
    auto p = page();
    // Blanks are no address: the poll ends with a message before a worker starts, so the button
    // stays enabled.
    p->_rss_url->setText("   ");
    p->_poll_rss_now();
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_url_required");
    EXPECT_TRUE(p->_rss_poll_btn->isEnabled());
    p->_rss_url->setText(QString::fromStdString(srv.url("/rss")));
    p->_rss_limit->setValue(2);
    p->_poll_rss_now();
    settle();
    EXPECT_EQ(preview_titles(*p), (std::vector<QString>{"one", "two"}));
    EXPECT_FALSE(fs::exists(data() / RSS_HISTORY_FILE));
    EXPECT_TRUE(queue.added.empty());
    p->_rss_url->setText(QString::fromStdString(srv.url("/404")));
    p->_poll_rss_now();
    settle();
    // A manual poll reports a failure as rss_error, the automatic one as rss_auto_error.
    EXPECT_EQ(p->_rss_log->text(), "remote.rss_error");
    EXPECT_TRUE(p->_rss_poll_btn->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// Newznab

const char* CAPS_SERVER = "<?xml version=\"1.0\"?><caps><server title=\"Test Indexer\"/></caps>";

TEST_F(RemoteInputTabTest, NewznabTestMessagesAndTheButtonWhileItRuns) {
    FeedServer srv;
    struct Case {
        int status;
        std::string body;
        QString shown;
        const char* colour;
    };
    // Status 200 alone is no success: the third body is an error element, and its code and text
    // are shown. A caps document without a server title still succeeds, with the general message.
    const std::vector<Case> cases = {
        {200, CAPS_SERVER, QString::fromUtf8("\u2705 Verbunden mit: Test Indexer"), "#00e676"},
        {200, "<caps><limits max=\"100\"/></caps>", QString::fromUtf8("\u2705 Verbindung erfolgreich!"), "#00e676"},
        {200, "<error code=\"100\" description=\"Incorrect user credentials\"/>",
         QString::fromUtf8("\u274C API-Fehler 100: Incorrect user credentials"), "#ff5252"},
        {404, "", QString::fromUtf8("\u274C HTTP-Fehler: 404"), "#ff5252"},
    };
    auto p = page();
    // The address ends in two slashes, yet the request has to arrive at /api, so the page must cut
    // them off first.
    p->_nzn_url->setText(QString::fromStdString(srv.url("/") + "/"));
    p->_nzn_api_key->setText("");
    p->_test_newznab();
    EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_test_required");
    p->_nzn_api_key->setText("  KEY123456  ");
    for (const auto& c : cases) {
        srv.answer("/api", c.status, c.body);
        p->_test_newznab();
        EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_testing");
        EXPECT_FALSE(p->_nzn_test_btn->isEnabled());
        settle();
        EXPECT_TRUE(p->_nzn_test_btn->isEnabled());
        EXPECT_EQ(p->_nzn_log->text(), c.shown);
        EXPECT_TRUE(coloured(p->_nzn_log, c.colour));
    }
    const auto asked = srv.params_of("/api");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].find("apikey")->second, "KEY123456");
    EXPECT_EQ(asked[0].find("t")->second, "caps");
}

TEST_F(RemoteInputTabTest, NewznabPollAddressFilterHandOverAndFailure) {
    FeedServer srv;
    srv.feed("/rss", {{"Movie.1080p.BluRay", "n1", 200 * 1048576LL, "/nzb/n1"}, {"Movie.720p", "n2", 5, "/nzb/n2"},
                      {"Other.1080P.bluray", "n3", 300 * 1048576LL, "/nzb/n3"}},
             true);
    auto p = page();
    p->_nzn_url->setText(QString::fromStdString(srv.url("/") + "/"));
    p->_nzn_api_key->setText("KEY123456");
    p->_nzn_categories->setText(" 2000,5000 ");
    p->_nzn_limit->setValue(50);
    // Matching ignores case here too, so the third title with 1080P and bluray passes, and the
    // second, which has neither word, is dropped.
    p->_nzn_name_filter->setText(".*1080p.*BluRay.*");
    p->_nzn_dl_dir->setText("/dl/nzn");
    p->_poll_newznab_now();
    EXPECT_FALSE(p->_nzn_poll_btn->isEnabled());
    EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_polling");
    settle();
    EXPECT_TRUE(p->_nzn_poll_btn->isEnabled());
    const auto asked = srv.params_of("/rss");
    ASSERT_EQ(asked.size(), 1u);
    // The limit is sent as num, the trimmed categories as cat and the key as r; the connection
    // test sends the key as apikey.
    EXPECT_EQ(asked[0].find("num")->second, "50");
    EXPECT_EQ(asked[0].find("cat")->second, "2000,5000");
    EXPECT_EQ(asked[0].find("r")->second, "KEY123456");
    ASSERT_EQ(queue.added.size(), 2u);
    EXPECT_EQ(queue.added_dirs, (std::vector<QString>{"/dl/nzn", "/dl/nzn"}));
    EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_queued");
    // n2 was dropped by the filter and is recorded with the two that were queued, as in the RSS
    // poll, but in a history file of its own.
    EXPECT_EQ(history(data() / NEWZNAB_HISTORY_FILE), (std::set<std::string>{"n1", "n2", "n3"}));

    // A second poll finds nothing new.
    p->_poll_newznab_now();
    settle();
    EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_no_results");

    // A failed poll reads as a failure, without the key.
    srv.answer("/rss", 500, "boom");
    p->_poll_newznab_now();
    settle();
    EXPECT_EQ(p->_nzn_log->text(), "remote.nzn_poll_error");
    EXPECT_TRUE(coloured(p->_nzn_log, "#ff5252"));
    EXPECT_TRUE(p->_nzn_poll_btn->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// Workers and the page's end

TEST_F(RemoteInputTabTest, DestroyingThePageWhileAWorkerWaitsThenQuitJoinsWithinItsBound) {
    FeedServer srv;
    srv.stall("/stall");
    auto p = page();
    p->_rss_url->setText(QString::fromStdString(srv.url("/stall")));
    p->_poll_rss_now();
    p->_nzn_url->setText(QString::fromStdString(srv.url("")));
    p->_nzn_api_key->setText("KEY123456");
    srv.stall("/api");
    p->_test_newznab();
    // Both requests must have reached the server before the page goes, or the test could destroy
    // it while no worker is waiting yet.
    ASSERT_TRUE(wait_until([&] { return srv.count("/stall") == 1 && srv.count("/api") == 1; }));
    p.reset();
    QTest::qWait(50);
    // Destroying the page neither waits for its workers nor ends them; both still hang on the
    // server.
    EXPECT_EQ(GuiWorkers::running(), 2u);
    // The bound of 5 seconds is far below the 120 a stalled answer can take, so the workers must
    // be cut off rather than waited out.
    GuiWorkers::shutdown(std::chrono::seconds(5));
    EXPECT_EQ(GuiWorkers::running(), 0u);
    // GuiWorkers is shared by the tests in this process, so it is opened again for those that
    // follow.
    GuiWorkers::reopen();
}

// ---------------------------------------------------------------------------------------------
// Pictures

TEST_F(RemoteInputTabTest, Screenshots) {
    use_english();
    Json rss = Json::array({rss_feed("Indexer TV", "https://tv.indexer.example/rss?t=5000&dl=1&r=0123456789abcdef"),
                            rss_feed("Movies 1080p", "https://movies.example/rss?t=2040&dl=1&r=fedcba9876543210"),
                            rss_feed("Auto docs", "https://docs.example/feed", false, true)});
    rss[1]["name_filter"] = "(?=.*1080p)(?=.*2026)";
    config->set("remote_rss_feeds", rss);
    config->set("remote_nzn_feeds",
                Json::array({Json{{"enabled", true}, {"name", "NZBgeek"}, {"url", "https://api.nzbgeek.example"},
                                  {"api_key", "k"}, {"categories", "2000,5000"}, {"dl_dir", "~/Downloads/Newznab"},
                                  {"interval", 30}, {"limit", 100}, {"name_filter", ""}, {"min_size", 0},
                                  {"max_size", 0}, {"auto_dl", true}, {"auto_start", true}},
                             Json{{"enabled", false}, {"name", "DrunkenSlug"}, {"url", "https://slug.example"},
                                  {"api_key", "k"}}}));
    auto p = page();
    Json items = Json::array();
    const std::vector<std::pair<std::string, int64_t>> rows = {
        {"The.Northern.Lights.S02E05.1080p.WEB.h264", 1610612736},
        {"Ocean.Documentary.2026.1080p.BluRay.x264", 9663676416},
        {"City.Nights.S01E01.720p.HDTV", 734003200},
        {"Mountain.Railways.2025.2160p.UHD.BluRay.HEVC", 42949672960},
        {"Radio.Play.Collection.FLAC", 524288000},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        items.push_back(remote_feeds::preview_item(
            NewznabItem(rows[i].first, "https://x/nzb/" + std::to_string(i), "guid" + std::to_string(i), rows[i].second)));
    // Row 1 is the feed with the look-ahead filter, so the picture shows a filled filter field.
    p->_rss_table->selectRow(1);
    p->_rss_show_preview(12, 5, items);
    tick(*p, {1, 3});
    // Tall enough for the whole sub-page, editor, preview and status line, without scrolling.
    testing::save_page_picture(p.get(), QSize(1100, 1200), "remote_rss");

    p->_tabs->setCurrentIndex(1);
    p->_nzn_table->selectRow(0);
    p->_nzn_set_log(QString::fromUtf8("\u2705 Verbunden mit: NZBgeek"), "#00e676");
    testing::save_page_picture(p.get(), QSize(1100, 900), "remote_newznab");
}

}  // namespace
}  // namespace nimbex
