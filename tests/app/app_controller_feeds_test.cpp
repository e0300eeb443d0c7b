// The feed scheduler and the automatic polls against local HTTP fixtures: which feeds are due,
// the item filter, the hand-over to the download queue, and what is marked as seen.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "src/app/i_download_queue_view.h"
#include "src/engine/newznab_poller.h"
#include "src/utils/secure_fs.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/recording_http_server.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ControllerFixture;
using testing::wait_until;

constexpr long long MiB = 1048576;

// The download queue as the hand-over sees it: records what it is given, refuses some titles.
class FakeDownloads : public IDownloadQueueView {
public:
    bool add_nzb_file(const QString& nzb_path, const QString& output_dir) override {
        std::lock_guard lk(m);
        const std::string name = fs::path(nzb_path.toStdString()).filename().string();
        offered.push_back(name);
        folders.push_back(output_dir.toStdString());
        if (!refuse.empty() && name.find(refuse) != std::string::npos) return false;
        taken.push_back(name);
        return true;
    }
    std::vector<DownloadJobSnapshot> dl_snapshots() const override { return {}; }
    std::optional<int> dl_active_id() const override { return std::nullopt; }
    bool dl_queue_paused() const override { return false; }
    void toggle_queue() override {}
    void start_queue() override {}
    void start_single_task(int) override {}
    void remove_finished_jobs() override {}
    std::vector<fs::path> queued_nzb_paths() const override { return {}; }
    QObject* stats_source() override { return nullptr; }

    std::mutex m;
    std::string refuse;
    std::vector<std::string> offered, taken, folders;
};

std::string rss_doc(const std::vector<std::tuple<std::string, std::string, long long>>& items, const std::string& base) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" )"
                      R"(xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/"><channel><title>F</title>)";
    for (const auto& [title, guid, size] : items)
        out += "<item><title>" + title + "</title><guid>" + guid + "</guid><enclosure url=\"" + base + "/nzb/" + guid +
               "\" length=\"" + std::to_string(size) + "\" type=\"application/x-nzb\"/></item>";
    return out + "</channel></rss>";
}

struct FeedFixture : ControllerFixture {
    FeedFixture() {
        server.script("/nzb/", test::ScriptedAnswer(200, "<nzb/>", "application/x-nzb"));
        make();
        controller->set_download_target(&downloads);
    }
    // Runs one poll on a worker thread while this thread delivers the hand-over.
    template <class F>
    void run_poll(F poll) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            poll();
            done = true;
        });
        const bool ended = wait_until([&] { return done.load(); }, std::chrono::seconds(30));
        t.join();
        ASSERT_TRUE(ended);
    }
    std::set<std::string> seen(const char* history) {
        NewznabPoller p(data_dir, Json::object(), history);
        return {p.seen().begin(), p.seen().end()};
    }
    test::RecordingHttpServer server;
    FakeDownloads downloads;
};

const std::vector<std::tuple<std::string, std::string, long long>> kItems = {
    {"Show.S01E01.X264-GRP", "g1", 700 * MiB},
    {"Show.S01E02.x265", "g2", 700 * MiB - 1},
    {"Other.Thing.x264", "g3", 0},
    {"Big.x264", "g4", 2000 * MiB},
};

TEST(AppControllerFeeds, FilterKeepsByNameAndSizeAndEverythingHandledIsSeen) {
    struct Case {
        Json filter;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {Json::object(), {"g1", "g2", "g3", "g4"}},
        {{{"name_filter", " x264 "}}, {"g1", "g3", "g4"}},  // case-blind, anywhere in the title
        {{{"name_filter", "["}}, {"g1", "g2", "g3", "g4"}},  // not a pattern: every item passes
        {{{"min_size", 700}}, {"g1", "g4"}},                  // exact bound kept; no size is too small
        {{{"max_size", 1000}}, {"g1", "g2", "g3"}},           // no size is never too large
        {{{"name_filter", "X264"}, {"min_size", 700}, {"max_size", 1000}}, {"g1"}},
    };
    for (const auto& cs : cases) {
        FeedFixture fx;
        fx.server.script("/feed", test::ScriptedAnswer(200, rss_doc(kItems, fx.server.base_url())));
        Json feed = {{"name", "R"}, {"url", fx.server.base_url() + "/feed"}, {"dl_dir", "  /dl/tv  "}};
        feed.update(cs.filter);
        fx.run_poll([&] { fx.controller->_poll_rss_feed(feed); });
        std::vector<std::string> got;
        for (const auto& name : fx.downloads.taken) got.push_back(name);
        std::vector<std::string> want_names;
        for (const auto& g : cs.want)
            for (const auto& [title, guid, size] : kItems)
                if (guid == g) want_names.push_back(title + ".nzb");
        EXPECT_EQ(got, want_names) << cs.filter.dump();
        for (const auto& f : fx.downloads.folders) EXPECT_EQ(f, "/dl/tv");
        // Taken and filtered-out items alike are seen: the next poll fetches nothing.
        EXPECT_EQ(fx.seen(RSS_HISTORY_FILE), (std::set<std::string>{"g1", "g2", "g3", "g4"})) << cs.filter.dump();
        const size_t fetches = fx.server.requests_to("/nzb/").size();
        fx.run_poll([&] { fx.controller->_poll_rss_feed(feed); });
        EXPECT_EQ(fx.server.requests_to("/nzb/").size(), fetches);
    }
}

TEST(AppControllerFeeds, RefusedOrFailedItemsComeAgainAndNothingIsFetchedWithoutATarget) {
    FeedFixture fx;
    fx.server.script("/feed", test::ScriptedAnswer(200, rss_doc(kItems, fx.server.base_url())));
    fx.server.script("/nzb/g3", test::ScriptedAnswer(404, "gone"));
    fx.downloads.refuse = "E02";
    const Json feed = {{"name", "R"}, {"url", fx.server.base_url() + "/feed"}, {"limit", 3}};
    fx.run_poll([&] { fx.controller->_poll_rss_feed(feed); });
    EXPECT_EQ(fx.downloads.taken, (std::vector<std::string>{"Show.S01E01.X264-GRP.nzb"}));
    EXPECT_EQ(fx.downloads.offered.size(), 2u);
    // g2 was refused (its fetched file is gone again), g3 failed, g4 lay beyond the limit.
    EXPECT_EQ(fx.seen(RSS_HISTORY_FILE), std::set<std::string>{"g1"});
    EXPECT_FALSE(fs::exists(fx.data_dir / "nzb_cache" / "Show.S01E02.x265.nzb"));
    EXPECT_TRUE(fs::exists(fx.data_dir / "nzb_cache" / "Show.S01E01.X264-GRP.nzb"));

    fx.downloads.refuse.clear();
    fx.run_poll([&] { fx.controller->_poll_rss_feed(feed); });
    EXPECT_EQ(fx.downloads.taken, (std::vector<std::string>{"Show.S01E01.X264-GRP.nzb", "Show.S01E02.x265.nzb",
                                                            "Big.x264.nzb"}));
    EXPECT_EQ(fx.seen(RSS_HISTORY_FILE), (std::set<std::string>{"g1", "g2", "g4"}));

    // Without a download queue nothing is asked for at all.
    const size_t before = fx.server.requests().size();
    fx.controller->set_download_target(nullptr);
    fx.run_poll([&] { fx.controller->_poll_rss_feed(feed); });
    fx.run_poll([&] { fx.controller->_poll_newznab_feed({{"name", "N"}, {"url", fx.server.base_url()},
                                                          {"api_key", "k"}}); });
    EXPECT_EQ(fx.server.requests().size(), before);
}

TEST(AppControllerFeeds, TwoPollsOfOneHistoryNeverTakeOneItem) {
    FeedFixture fx;
    // Slow answers so that the two polls overlap.
    fx.server.script("/api/rss", test::ScriptedAnswer(200, rss_doc(kItems, fx.server.base_url()), "application/rss+xml",
                                                      std::chrono::milliseconds(200)));
    const Json a = {{"name", "A"}, {"url", fx.server.base_url() + "/api"}, {"api_key", "key-a"}};
    const Json b = {{"name", "B"}, {"url", fx.server.base_url() + "/api"}, {"api_key", "key-b"}};
    std::atomic<int> done{0};
    std::thread ta([&] { fx.controller->_poll_newznab_feed(a); ++done; });
    std::thread tb([&] { fx.controller->_poll_newznab_feed(b); ++done; });
    const bool ended = wait_until([&] { return done == 2; }, std::chrono::seconds(30));
    ta.join();
    tb.join();
    ASSERT_TRUE(ended);
    std::vector<std::string> taken = fx.downloads.taken;
    EXPECT_EQ(taken.size(), kItems.size());
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), kItems.size());
    EXPECT_EQ(fx.seen(NEWZNAB_HISTORY_FILE), (std::set<std::string>{"g1", "g2", "g3", "g4"}));
}

TEST(AppControllerFeeds, SchedulerPollsWhatIsDueAndKeepsTheTimes) {
    ControllerFixture fx;
    const double T = 1.7e9;
    fx.wall = T;
    auto nzn = [](const char* name, const char* key, double interval) {
        Json f = {{"enabled", true}, {"auto_dl", true}, {"url", "http://127.0.0.1:9"}, {"api_key", key},
                  {"interval", interval}};
        if (name) f["name"] = name;
        return f;
    };
    Json off = nzn("Off", "k", 30);
    off["enabled"] = false;
    fx.config->set("remote_nzn_feeds",
                   Json::array({nzn("A", "k", 30), nzn("Blank", "   ", 30), nzn("\xC3\x84rger", "k", 0), off,
                                nzn("A", "k2", 30)}));
    fx.config->set("remote_rss_feeds", Json::array({{{"enabled", true}, {"auto_dl", true}, {"name", "R"},
                                                     {"url", "http://127.0.0.1:9/r"}, {"interval", 30}},
                                                    {{"enabled", true}, {"auto_dl", true},
                                                     {"url", " http://127.0.0.1:9/x "}}}));
    // The last run polled A five minutes ago; R's time lies in the future (the clock was set back).
    atomic_write_file(fx.data_dir / "poll_timestamps.json",
                      "{\"A\": " + std::to_string(T - 300) + ", \"rss-R\": " + std::to_string(T + 600) + "}");
    AppController& c = fx.make();  // no download target: the started polls end at once

    struct Tick {
        double minutes;
        std::set<std::string> polled;
    };
    const Tick ticks[] = {
        {0, {"\xC3\x84rger", "rss-http://127.0.0.1:9/x"}},
        {25, {"A", "\xC3\x84rger"}},  // 30 minutes after A's last poll; the second "A" is then not due
        // R waits until its future time lies 30 minutes back.
        {41, {"\xC3\x84rger", "rss-R", "rss-http://127.0.0.1:9/x"}},
    };
    std::map<std::string, double> before = c.poll_timestamps();
    for (const auto& tk : ticks) {
        fx.wall = T + tk.minutes * 60;
        c._tick_newznab();
        std::set<std::string> polled;
        for (const auto& [key, t] : c.poll_timestamps())
            if (!before.count(key) || before[key] != t) polled.insert(key);
        EXPECT_EQ(polled, tk.polled) << "tick at " << tk.minutes << " min";
        before = c.poll_timestamps();
    }
    EXPECT_FALSE(c.poll_timestamps().count("Blank"));
    EXPECT_FALSE(c.poll_timestamps().count("Off"));
    c.wait_workers_idle(10);

    // The file is one ASCII line that reads back to the same keys and times.
    const std::string text = read_file(fx.data_dir / "poll_timestamps.json");
    EXPECT_NE(text.find("\"\\u00c4rger\": "), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    fx.controller.reset();
    AppController& again = fx.make();
    EXPECT_EQ(again.poll_timestamps(), before);
    atomic_write_file(fx.data_dir / "poll_timestamps.json", R"({"A": "yesterday"})");
    fx.controller.reset();
    EXPECT_TRUE(fx.make().poll_timestamps().empty());
}

}  // namespace
}  // namespace nimbex
