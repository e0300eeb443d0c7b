/*
 * Runs post_to_forum against a fake board and checks both ends: the returned status and message,
 * and the requests the board received. The fixture supplies a complete profile and upload record,
 * and tests change single fields of a copy. Its wait callbacks record the seconds instead of
 * sleeping, so the anti-spam pause can be checked without delay. The flow under test is login,
 * pause, thread post, logout, with a stop possible before or during the pause. Two profile helpers
 * are checked on plain records without a board.
 */
#include "src/automation/forum_engines/forum_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "tests/support/fake_vbulletin_forum.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
using nimbex::test::FakeVBulletinForum;

namespace {

Json tpl(const std::string& name, const std::string& content) {
    Json t = Json::object();
    t["id"] = "t-" + name;
    t["name"] = name;
    t["format"] = "BBCode";
    t["content"] = content;
    return t;
}

class ForumPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        forum.start();
        config = std::make_unique<ConfigManager>(dir.path());
        // Returning true reports a completed wait, which lets the post go ahead; the seconds are
        // kept so that a test can compare them exactly. Both callbacks capture the fixture, so
        // copies of these options must not outlive it.
        options.sleep = [this](double s) {
            waits.push_back(s);
            return true;
        };
        options.before_wait = [this](const std::string& text) { wait_lines.push_back(text); };
    }

    // Builds a new record on every call, so a test can overwrite or erase fields without affecting
    // the next post. The timer is 0, so a test that leaves it alone records no wait.
    Json profile() const {
        Json p = Json::object();
        p["id"] = "ab12cd34";
        p["name"] = "Testboard";
        p["engine"] = "vBulletin";
        p["forum_url"] = forum.board_url("12");
        p["username"] = "anna";
        p["password"] = "geheim123";
        p["template_name"] = "";
        p["subject_format"] = "[REL] {title}";
        p["mode"] = "manual";
        p["anti_spam_timer"] = 0;
        p["enabled"] = true;
        return p;
    }

    static Json upload() {
        Json d = Json::object();
        d["title"] = "Big.Movie";
        d["filename"] = "big.movie.mkv";
        // The plus sign makes URL encoding visible: in the nzblnk address it has to arrive as %2B,
        // since a bare plus could be read as a blank.
        d["password"] = "pw+1";
        d["header"] = "h4d3r";
        return d;
    }

    nimbex::testing::ToolsTempDir dir;
    FakeVBulletinForum forum;
    std::unique_ptr<ConfigManager> config;
    ForumPostOptions options;
    std::vector<double> waits;
    std::vector<std::string> wait_lines;
};

TEST_F(ForumPosterTest, PostsFromTheProfilesTemplateAndLogsOut) {
    config->set("posting_templates", Json::array({tpl("vBulletin 3", "[b]{title}[/b] nzblnk:?t={title}&p={password}")}));
    log_capture_start();
    const auto r = post_to_forum(profile(), upload(), config.get(), options);
    const std::string logs = log_capture_take();
    log_capture_stop();
    EXPECT_THAT(logs, ::testing::HasSubstr("vBulletin session cleared."));
    EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr("geheim123")));
    EXPECT_EQ(r.status, ForumPostStatus::Posted);
    EXPECT_TRUE(r.posted());
    EXPECT_EQ(r.message, "Thread erfolgreich erstellt.");
    EXPECT_EQ(r.thread_url, forum.base_url() + "/showthread.php?p=12&posted=1#post12");
    EXPECT_EQ(forum.posted_field("subject"), "[REL] Big.Movie");
    EXPECT_EQ(forum.posted_field("message"), "[b]Big.Movie[/b] nzblnk:?t=Big.Movie&p=pw%2B1");
    EXPECT_EQ(forum.posted_field("f"), "12");
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(wait_lines.empty());
}

TEST_F(ForumPosterTest, TemplateLookup) {
    struct Case {
        std::string what;
        Json templates;
        std::string template_name;
        std::string body;
    };
    // A template is chosen by exact, case-sensitive name, and the first match counts: "b" does not
    // find "B". Without a match, or when the match has empty content, the first record is used, so
    // "B" with empty content posts "Body A". A record without a name is never a match, yet it can
    // still serve as the first one. With no records at all the body is empty and the post still
    // succeeds.
    const std::vector<Case> cases = {
        {"empty name, no such template: the first", Json::array({tpl("A", "Body A"), tpl("B", "Body B")}), "", "Body A"},
        {"a template with an empty name matches \"\"", Json::array({tpl("A", "Body A"), tpl("", "Body E")}), "", "Body E"},
        {"name match", Json::array({tpl("A", "Body A"), tpl("B", "Body B")}), "B", "Body B"},
        {"first exact match wins", Json::array({tpl("B", "Body B1"), tpl("B", "Body B2")}), "B", "Body B1"},
        {"match with empty content: the first", Json::array({tpl("A", "Body A"), tpl("B", "")}), "B", "Body A"},
        {"no match: the first", Json::array({tpl("A", "Body A"), tpl("B", "Body B")}), "b", "Body A"},
        {"no templates: empty body", Json::array(), "A", ""},
        {"not a list: empty body", Json("A"), "A", ""},
        {"non-records skipped", Json::array({5, "x", Json::object({{"content", "No name"}}), tpl("A", "Body A")}), "A",
         "Body A"},
        {"record without name never matches", Json::array({Json::object({{"content", "No name"}}), tpl("A", "A")}), "",
         "No name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config->set("posting_templates", c.templates);
        Json p = profile();
        p["template_name"] = c.template_name;
        const auto r = post_to_forum(p, upload(), config.get(), options);
        EXPECT_EQ(r.status, ForumPostStatus::Posted) << r.message;
        EXPECT_EQ(forum.posted_field("message"), c.body);
    }
    // Without a settings store the body is empty too.
    ASSERT_EQ(post_to_forum(profile(), upload(), nullptr, options).status, ForumPostStatus::Posted);
    EXPECT_EQ(forum.posted_field("message"), "");
}

// An absent field and an empty one differ: without subject_format the subject is the file name,
// while an empty format posts an empty subject. An absent timer means 30 seconds.
TEST_F(ForumPosterTest, SubjectAndAntiSpamDefaults) {
    {
        Json p = profile();
        p.erase("subject_format");
        p.erase("anti_spam_timer");
        ASSERT_EQ(post_to_forum(p, upload(), config.get(), options).status, ForumPostStatus::Posted);
        EXPECT_EQ(forum.posted_field("subject"), "big.movie.mkv");
        EXPECT_EQ(waits, std::vector<double>{30});
        // The text given to before_wait drops a needless decimal part: 30 seconds read "30" and
        // 2.5 seconds read "2.5".
        EXPECT_EQ(wait_lines, std::vector<std::string>{"30"});
    }
    waits.clear();
    wait_lines.clear();
    {
        Json p = profile();
        p["subject_format"] = "";
        p["anti_spam_timer"] = 2.5;
        ASSERT_EQ(post_to_forum(p, upload(), config.get(), options).status, ForumPostStatus::Posted);
        EXPECT_EQ(forum.posted_field("subject"), "");
        EXPECT_EQ(waits, std::vector<double>{2.5});
        EXPECT_EQ(wait_lines, std::vector<std::string>{"2.5"});
    }
    waits.clear();
    {
        Json p = profile();
        p["anti_spam_timer"] = -3;
        ASSERT_EQ(post_to_forum(p, upload(), config.get(), options).status, ForumPostStatus::Posted);
        EXPECT_TRUE(waits.empty());
    }
    {
        Json p = profile();
        // Text is rejected even when it looks like a number; it is not converted, and the message
        // repeats the value.
        p["anti_spam_timer"] = "30";
        const auto r = post_to_forum(p, upload(), config.get(), options);
        EXPECT_EQ(r.status, ForumPostStatus::Error);
        EXPECT_EQ(r.message, "anti_spam_timer is not a number of seconds: 30");
    }
}

TEST_F(ForumPosterTest, Failures) {
    struct Case {
        std::string what;
        std::function<void(Json&, FakeVBulletinForum&)> setup;
        ForumPostStatus status;
        std::string message;
        // The pause comes after the login and before the thread post, so a refused login ends
        // without it and a refused post has already waited.
        bool waited;
        bool require_forum_id;
        // Shows how far the attempt got: 2 are the index page and the login, 3 add the thread
        // form, 4 add the post itself. 0 means the profile was rejected before contact.
        size_t requests;  // reaching the board
        // Once a login has succeeded, the session is cleared even though the post fails.
        bool logged_out;
    };
    const std::vector<Case> cases = {
        {"unknown engine", [](Json& p, auto&) { p["engine"] = "XenForo"; }, ForumPostStatus::Error,
         "Unknown forum engine: XenForo", false, false, 0, false},
        {"refused login", [](Json&, auto& f) { f.set_login(FakeVBulletinForum::Login::Invalid); },
         ForumPostStatus::LoginFailed, "Login fehlgeschlagen: Ungültige Zugangsdaten.", false, false, 2, false},
        {"refused post", [](Json&, auto& f) { f.set_form(FakeVBulletinForum::Form::NoToken); }, ForumPostStatus::PostFailed,
         "Kein Security-Token gefunden. Fehlende Berechtigung?", true, false, 3, true},
        {"post without thread address",
         [](Json&, auto& f) { f.set_answer(FakeVBulletinForum::Answer::LongWithoutAddress); }, ForumPostStatus::PostFailed,
         "Thread wahrscheinlich erstellt (keine URL extrahiert).", true, false, 4, true},
        {"board address without f, automatic post", [](Json& p, auto& f) { p["forum_url"] = f.base_url() + "/index.php"; },
         ForumPostStatus::NoForumId, "", false, true, 0, false},
        {"malformed address", [](Json& p, auto&) { p["forum_url"] = "http://[::1/forum"; }, ForumPostStatus::Error,
         "Invalid IPv6 URL", false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case keeps the request count to that case's own and leaves no
        // login, form or answer setting behind.
        FakeVBulletinForum board;
        board.start();
        Json p = profile();
        p["anti_spam_timer"] = 5;
        p["forum_url"] = board.board_url();
        // Runs after the defaults above, so a case can replace the address or the engine.
        c.setup(p, board);
        waits.clear();
        ForumPostOptions o = options;
        o.require_forum_id = c.require_forum_id;
        log_capture_start();
        const auto r = post_to_forum(p, upload(), config.get(), o);
        const bool logged_out = log_capture_take().find("vBulletin session cleared.") != std::string::npos;
        log_capture_stop();
        EXPECT_EQ(logged_out, c.logged_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.thread_url, std::nullopt);
        EXPECT_EQ(!waits.empty(), c.waited);
        EXPECT_EQ(board.requests().size(), c.requests);
    }
    EXPECT_EQ(post_to_forum(Json::array(), upload(), config.get(), options).status, ForumPostStatus::Error);
}

TEST_F(ForumPosterTest, StopFlagEndsTheWaitAndNothingIsPosted) {
    std::atomic<bool> stop{false};
    // Built without the fixture's callbacks: no sleep function is set, so the default wait runs
    // and has to notice the flag itself, or the test would hang for 600 seconds.
    ForumPostOptions o;
    o.should_stop = [&] { return stop.load(); };
    o.before_wait = [&](const std::string&) { stop = true; };  // quit arrives as the wait starts
    Json p = profile();
    p["anti_spam_timer"] = 600;
    const auto r = post_to_forum(p, upload(), config.get(), o);
    EXPECT_EQ(r.status, ForumPostStatus::Stopped);
    EXPECT_EQ(forum.thread_posts(), 0u);
    EXPECT_EQ(forum.requests_to("/forum/login.php").size(), 1u);

    // Bound to a stop event: setting it ends a long wait at once.
    Event quit;
    ForumPostOptions bound = ForumPostOptions::stop_on(quit);
    bound.before_wait = [&](const std::string&) { quit.set(); };
    EXPECT_EQ(post_to_forum(p, upload(), config.get(), bound).status, ForumPostStatus::Stopped);
    EXPECT_EQ(forum.thread_posts(), 0u);

    // A stop before anything happens sends nothing.
    const size_t before = forum.requests().size();
    // The flag is still set from the first post. This profile has a timer of 0, so the stop must
    // be noticed before the login, not in the pause.
    EXPECT_EQ(post_to_forum(profile(), upload(), config.get(), o).status, ForumPostStatus::Stopped);
    EXPECT_EQ(forum.requests().size(), before);
}

TEST(ForumProfiles, EnabledAndModeAsStored) {
    auto rec = [](Json fields) { return fields; };
    // A missing field counts as enabled. A stored value is judged by its truth: 1 and "yes" are
    // on; 0, empty text and null are off. A plain string in place of a record is off too.
    EXPECT_TRUE(forum_profile_enabled(rec(Json::object())));
    EXPECT_TRUE(forum_profile_enabled(rec({{"enabled", true}})));
    EXPECT_TRUE(forum_profile_enabled(rec({{"enabled", "yes"}})));
    EXPECT_TRUE(forum_profile_enabled(rec({{"enabled", 1}})));
    EXPECT_FALSE(forum_profile_enabled(rec({{"enabled", false}})));
    EXPECT_FALSE(forum_profile_enabled(rec({{"enabled", 0}})));
    EXPECT_FALSE(forum_profile_enabled(rec({{"enabled", ""}})));
    EXPECT_FALSE(forum_profile_enabled(rec({{"enabled", nullptr}})));
    EXPECT_FALSE(forum_profile_enabled(Json("not a record")));

    // The German labels are mapped to internal names, and other text passes through unchanged, so
    // "weird" reaches the caller as it is. A missing mode or one that is not text falls back to
    // disabled.
    EXPECT_EQ(forum_profile_mode(rec({{"mode", "Automatisch"}})), "auto");
    EXPECT_EQ(forum_profile_mode(rec({{"mode", "Manuell"}})), "manual");
    EXPECT_EQ(forum_profile_mode(rec({{"mode", "Deaktiviert"}})), "disabled");
    EXPECT_EQ(forum_profile_mode(rec({{"mode", "auto"}})), "auto");
    EXPECT_EQ(forum_profile_mode(rec({{"mode", "weird"}})), "weird");
    EXPECT_EQ(forum_profile_mode(Json::object()), "disabled");
    EXPECT_EQ(forum_profile_mode(rec({{"mode", 3}})), "disabled");
}

}  // namespace
