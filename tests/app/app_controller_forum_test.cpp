// Forum posts of a finished upload: manual profiles are queued, automatic ones posted to a fake
// board one after another with the anti-spam wait injected, and last_post written by id.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <regex>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/engine/processor.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/fake_vbulletin_forum.h"

namespace nimbex {
namespace {

using testing::ControllerFixture;
using testing::wait_until;

// One completed upload is run against seven forum profiles, and the outcome is read from four
// places: the forum_post_queued signal, the captured log, the fake board's thread count and the
// stored profiles. Configuration comes first, then the controller with its injected wait, then the
// completion signal; results are read only once the workers are idle. A failure signal at the end
// must add nothing to the queued posts.
TEST(AppControllerForum, ManualProfilesAreQueuedAndAutomaticOnesPosted) {
    test::FakeVBulletinForum board;
    board.start();
    ControllerFixture fx;
    auto prof = [&](const char* id, const char* mode, std::string url) {
        return Json{{"id", id}, {"name", std::string("P-") + id}, {"engine", "vBulletin"}, {"forum_url", url},
                    {"username", "anna"}, {"password", "secret"}, {"template_name", "nothing such"},
                    {"subject_format", "{title} [{filesize}]"}, {"mode", mode}, {"anti_spam_timer", 30},
                    {"enabled", true}, {"last_post", ""}};
    };
    // A profile without a mode is neither queued nor posted: the single queued post below is m1's
    // and the single thread on the board is a1's.
    Json no_mode = prof("nm", "manual", board.board_url());
    no_mode.erase("mode");
    Json off = prof("off", "manual", board.board_url());
    off["enabled"] = false;
    Json unknown = prof("x", "auto", board.board_url());
    unknown["engine"] = "XenForo";
    // The order matters to the checks at the end, which find m1 at index 0 and a1 at index 1.
    fx.config->set("forum_profiles",
                   Json::array({prof("m1", "Manuell", board.board_url()), prof("a1", "Automatisch", board.board_url()),
                                prof("d", "disabled", board.board_url()), no_mode, off,
                                prof("nf", "auto", board.base_url() + "/forumdisplay.php"), unknown}));
    fx.config->set("posting_templates", Json::array({{{"name", "T1"}, {"content", "Pass {password} in {newsgroup}"}}}));
    fx.config->set("newsgroups", "alt.a, alt.b");

    std::vector<double> waits;
    // The controller is built by hand here because the wait function has to be in its timing
    // before construction. Both lambdas refer to waits and fx of the test body, which outlive the
    // controller's work.
    AppController& c = [&]() -> AppController& {
        AppControllerTiming t;
        t.forum_sleep = [&](double s) {
            waits.push_back(s);
            // The poster page edits the profiles meanwhile: that edit must survive.
            fx.config->modify("forum_profiles", [](Json& l) { l.push_back({{"id", "new"}, {"name", "added"}}); });
            return true;
        };
        fx.controller = std::make_unique<AppController>(fx.app_root, fx.data_dir, fx.config.get(), nullptr, nullptr,
                                                        fx.translator.get(), t);
        return *fx.controller;
    }();
    // 1536 bytes are 1.5 times 1024, hence the "1.5 KB" expected below.
    const auto file = fx.tmp.write("in/Movie.mkv", std::string(1536, 'x'));
    const int id = c.add_files({QString::fromStdString(file.string())}).at(0);
    auto task = c.queue()->get_task(id);
    task->set_header_name("h3ader");
    task->set_password("pw1");
    QSignalSpy queued(&c, &AppController::forum_post_queued);

    log_capture_start();
    std::thread([&] { Q_EMIT c.processor()->task_completed(id); }).join();
    ASSERT_TRUE(wait_until([&] { return queued.count() == 1; }));
    // The queued signal alone does not show that automatic posting has ended; without this wait,
    // the log, the waits and the board could be read too early.
    ASSERT_TRUE(c.wait_workers_idle(30));
    const std::string lines = log_capture_take();
    log_capture_stop();

    const Json data = queued.at(0).at(0).value<Json>();
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    // Comparing vectors checks the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "filename", "password", "header", "filesize", "nzb_name", "date",
                                              "newsgroup", "description", "nfo_content"}));
    EXPECT_EQ(data["filesize"], "1.5 KB");
    EXPECT_EQ(data["nzb_name"], "h3ader.nzb");
    EXPECT_EQ(data["newsgroup"], "alt.a,alt.b");
    EXPECT_EQ(queued.at(0).at(1).value<Json>()["id"], "m1");
    EXPECT_NE(lines.find("Post queued (manual): 'Movie.mkv' \u2192 P-m1"), std::string::npos);

    EXPECT_EQ(board.thread_posts(), 1u);
    // Only a1 gets as far as the wait: nf has no forum ID and x an unknown engine, so neither adds
    // an entry.
    EXPECT_EQ(waits, std::vector<double>{30});
    EXPECT_NE(lines.find("Auto-Post 'P-a1': Waiting 30s (anti-spam)..."), std::string::npos);
    EXPECT_NE(lines.find("Auto-Post 'P-a1': \u2705 Thread posted \u2192 "), std::string::npos);
    EXPECT_NE(lines.find("Auto-Post 'P-nf': No forum ID in URL."), std::string::npos);
    EXPECT_NE(lines.find("Auto-Post 'P-x': Error \u2014 Unknown forum engine: XenForo"), std::string::npos);
    EXPECT_EQ(lines.find("secret"), std::string::npos);

    const Json stored = fx.config->get("forum_profiles");
    // Seven configured profiles plus the one pushed by the wait function make eight.
    ASSERT_EQ(stored.size(), 8u);  // the profile added during the wait is still there
    EXPECT_TRUE(std::regex_match(stored[1]["last_post"].get<std::string>(),
                                 std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")));
    EXPECT_EQ(stored[0]["last_post"], "");

    // A failed upload is never posted.
    std::thread([&] { Q_EMIT c.processor()->task_failed(id, "boom"); }).join();
    // The condition is never true, so this spends the full 100 ms, giving a wrongly queued post
    // time to arrive before the count is checked.
    wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(queued.count(), 1);
}

}  // namespace
}  // namespace nimbex
