// The speed test: its engine against local HTTP servers (an endless file, a POST sink, a route that
// refuses posts) with 1 s phases, the speed texts, and the dialog's choices, live display, a short
// full test, and its looks when the dashboard opens it.
#include <QComboBox>
#include <QColor>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/gui/dialogs/speedtest_dialog.h"
#include "src/gui/tabs/dashboard_tab.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/https_test_server.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;

// A plain HTTP server with an endless file, a short file, a sink for posts and a refusing route.
class SpeedServers {
public:
    // Routes are registered before start(), and three of the handlers capture this, so the object
    // has to stay at one address for as long as the server runs.
    SpeedServers() {
        // One 64 KiB block is filled once and sent over and over, so a stream is not slowed by
        // building its data.
        block.assign(65536, 'x');
        server.routes().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                // Returning false ends the response. Without this check a client that keeps
                // reading would hold the handler in its loop while the server tries to stop.
                if (server.stopping().is_set()) return false;
                return sink.write(block.data(), block.size());
            });
        });
        server.routes().Get("/short", [this](const httplib::Request&, httplib::Response& res) {
            // Counts requests, not bytes: the test of the short file needs to see that a stream
            // which reached the end asked for the file again.
            ++short_gets;
            res.set_content(std::string(100000, 's'), "application/octet-stream");
        });
        server.routes().Post("/sink", [this](const httplib::Request& req, httplib::Response& res) {
            // The body is complete before this handler runs, so posted grows by whole posts. A
            // post cut off at the end of a phase adds nothing here.
            posted += req.body.size();
            res.set_content("ok", "text/plain");
        });
        // The request itself succeeds at the HTTP level, but its bytes must not count as uploaded:
        // the "posts refused" row expects an error instead of a speed.
        server.routes().Post("/too-large", [](const httplib::Request&, httplib::Response& res) { res.status = 413; });
        server.start();
    }
    // The stop has to come first: block and the counters are declared after server and so are
    // destroyed before it, while a handler could still be using them.
    ~SpeedServers() { server.stop(); }
    std::string url(const char* path) const { return server.url(path); }

    HttpTestServer server;
    std::string block;
    std::atomic<int> short_gets{0};
    std::atomic<size_t> posted{0};
};

// Collects what the engine reports. The mutex covers the writes, as updates may come from
// different threads; the reads take no lock and are valid only once the run has returned.
struct Recorder {
    std::mutex m;
    std::vector<SpeedtestUpdate> updates;
    // The returned function keeps a pointer to this recorder, which must therefore outlive the
    // run. Calling emit() several times is fine, because each function appends to the same list.
    SpeedtestEmit emit() {
        return [this](const SpeedtestUpdate& u) {
            std::lock_guard lk(m);
            updates.push_back(u);
        };
    }
    // Folds neighbouring updates of one phase into one entry: download, download, download_done
    // gives {download, download_done}. A phase that came back later would be listed twice, so a
    // wrong order shows up in the comparison.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& u : updates)
            if (out.empty() || out.back() != u.phase) out.push_back(u.phase);
        return out;
    }
};

// Phases that must move data last 3 s: a busy machine may hold the streams' threads for a good
// part of a second. A phase that moves nothing by design needs no more than 1 s.
SpeedtestRun run_of(const std::string& download, const std::string& upload, const std::string& mode,
                    int duration = 3) {
    SpeedtestRun run;
    // An empty upload address stands for a server that takes no uploads.
    run.server = {download, upload};
    run.server_name = "Local";
    run.streams = 2;
    run.duration = duration;
    run.mode = mode;
    return run;
}

TEST(SpeedtestEngine, DownloadAndUploadPhases) {
    SpeedServers servers;
    auto state = std::make_shared<SpeedtestState>();
    // Set here so that the check after the run means something: the engine itself has to clear the
    // flag when it ends.
    state->running = true;
    Recorder rec;
    // The call returns only when the test is over, which is why the state and the recorded updates
    // can be read straight after it.
    speedtest_run_full_test(state, run_of(servers.url("/endless"), servers.url("/sink"), "both"), rec.emit());
    EXPECT_FALSE(state->running);
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "upload", "upload_done", "done"}));
    // The first update announces the phase before anything is measured, with the stream count and
    // server name from run_of.
    EXPECT_EQ(rec.updates.front().status, "Starting Download test (2 streams) \u2014 Local...");
    for (const auto& u : rec.updates) {
        // The range is checked on the live updates, while each update whose phase ends in "_done"
        // must stand at exactly 100.
        if (u.phase == "download" || u.phase == "upload") {
            EXPECT_LE(u.pct, 100.0);
            EXPECT_GE(u.pct, 0.0);
        }
        if (u.phase.find("_done") != std::string::npos) {
            EXPECT_EQ(u.pct, 100.0);
        }
    }
    EXPECT_GT(state->avg_dl.load(), 0);
    EXPECT_GT(state->avg_ul.load(), 0);
    EXPECT_GE(state->peak_dl.load(), 0);
    // Counted on the server's side, so the upload speed is backed by bytes that really arrived and
    // not only by the engine's own figures.
    EXPECT_GT(servers.posted.load(), 0u);
    // The expected text is built from the averages left in the state, with the same formatter.
    // Summary and state must agree whatever speed the machine reaches.
    const std::string summary = rec.updates.back().status;
    EXPECT_EQ(summary, "Download: " + speedtest_format_bytes(state->avg_dl) + " \u00b7 Upload: " +
                           speedtest_format_bytes(state->avg_ul));
    // A sample text: "Download: 2 streams · 0s / 1s · 12 MB".
    const auto sample = std::find_if(rec.updates.begin(), rec.updates.end(),
                                     [](const auto& u) { return u.phase == "download" && u.pct > 0; });
    // The search asks for pct > 0 to pass over the opening "Starting Download test" update, which
    // has the same phase but another text.
    ASSERT_NE(sample, rec.updates.end());
    EXPECT_EQ(sample->status.rfind("Download: 2 streams \u00b7 ", 0), 0u) << sample->status;
    // The 3 is the default duration of run_of. The elapsed seconds before it and the amount after
    // it vary from run to run and are left out of the check.
    EXPECT_NE(sample->status.find("s / 3s \u00b7 "), std::string::npos) << sample->status;
}

// A phase without an address is skipped and leaves no update at all. A phase that has an address
// but moves nothing ends the run with "error", and no "done" follows.
TEST(SpeedtestEngine, WhatIsNotMeasuredIsNotReported) {
    SpeedServers servers;
    struct Case {
        const char* name;
        SpeedtestRun run;
        std::vector<std::string> phases;
        std::string final_status;  // a prefix
    };
    for (const Case& c : std::vector<Case>{
             {"no upload address", run_of(servers.url("/endless"), "", "both"), {"download", "download_done", "done"}, "Download: "},
             {"upload only, no address", run_of(servers.url("/endless"), "", "upload", 1), {"done"}, "Upload: n/a"},
             {"posts refused", run_of(servers.url("/endless"), servers.url("/too-large"), "upload", 1), {"upload", "error"},
              "Error: no data was transferred in the Upload phase"},
             {"no server", run_of("http://127.0.0.1:1/x", "", "download", 1), {"download", "error"},
              "Error: no data was transferred in the Download phase"},
             {"short file fetched again", run_of(servers.url("/short"), "", "download"),
              {"download", "download_done", "done"}, "Download: "},
         }) {
        SCOPED_TRACE(c.name);
        // A new state for each row keeps the averages, peaks and stop flag of one case out of the
        // next.
        auto state = std::make_shared<SpeedtestState>();
        Recorder rec;
        speedtest_run_full_test(state, c.run, rec.emit());
        EXPECT_EQ(rec.phases(), c.phases);
        // rfind with position 0 can only match at the start, so this is a starts-with test. The
        // rest of the status holds speeds that differ from run to run.
        EXPECT_EQ(rec.updates.back().status.rfind(c.final_status, 0), 0u) << rec.updates.back().status;
        // The "n/a" comes after a measured download speed, where a prefix cannot reach it, so this
        // row gets a search of its own.
        if (std::string(c.name) == "no upload address") {
            EXPECT_NE(rec.updates.back().status.find(" \u00b7 Upload: n/a"), std::string::npos);
        }
    }
    // Two streams need one request each, which makes 2. A third request can only come from a
    // stream that finished the file and fetched it again.
    EXPECT_GT(servers.short_gets.load(), 2);
}

TEST(SpeedtestEngine, AStopBeforeTheFirstByteEndsInTestStopped) {
    SpeedServers servers;
    auto state = std::make_shared<SpeedtestState>();
    Recorder rec;
    speedtest_run_full_test(state, run_of(servers.url("/endless"), servers.url("/sink"), "both"),
                            [&](const SpeedtestUpdate& u) {
                                // The flag is set inside the callback, before the first update is
                                // even recorded, so the stop is in place at the earliest point a
                                // caller can reach.
                                state->stop_flag = true;  // pressed as the phase starts
                                rec.emit()(u);
                            });
    // The mode is "both", yet no upload phase appears: a stop ends the whole run. It ends in
    // "done" and not in "error", even if no byte was moved.
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "done"}));
    const double avg = state->avg_dl;
    // The streams may have received data before they saw the flag. Both outcomes are right, and
    // the average tells which one to expect: above 0 a summary, at 0 the plain stop text.
    EXPECT_EQ(rec.updates.back().status, avg > 0 ? "Download: " + speedtest_format_bytes(avg) : "Test stopped");
}

// With a translator every status is in the window's language: the same stop reads in German.
TEST(SpeedtestEngine, StatusTextsInTheWindowsLanguage) {
    SpeedServers servers;
    Translator de(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "de");
    auto state = std::make_shared<SpeedtestState>();
    Recorder rec;
    SpeedtestRun run = run_of(servers.url("/endless"), servers.url("/sink"), "download");
    // The function refers to de, which therefore has to live until the run returns. A run without
    // such a function reports in English, as the tests above show.
    run.text = [&de](const std::string& key, const Json& values) { return de.t(key, values); };
    speedtest_run_full_test(state, run, [&](const SpeedtestUpdate& u) {
        state->stop_flag = true;
        rec.emit()(u);
    });
    ASSERT_FALSE(rec.updates.empty());
    // The expected text comes from the same locale file with the same values, so a reworded
    // translation does not break the test, but a wrong key or a missing value does.
    EXPECT_EQ(rec.updates.front().status, de.t("speedtest.starting_download", {{"streams", run.streams}, {"server", run.server_name}}));
    const double avg = state->avg_dl;
    EXPECT_EQ(rec.updates.back().status, avg > 0 ? de.t("speedtest.summary_download", {{"speed", speedtest_format_bytes(avg)}})
                                                 : de.t("speedtest.stopped"));
    // Each English text the engine falls back to is the English locale's text.
    Translator en(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    // Compared key by key: whoever changes an English locale text must change the engine's
    // fallback with it, and the key in the message names the pair that differs.
    for (const auto& [key, english] : SPEEDTEST_TEXTS()) EXPECT_EQ(en.t(key), english) << key;
}

TEST(SpeedtestEngine, SpeedTexts) {
    struct Case {
        double bps;
        const char* bytes;
        const char* bits;
    };
    // Bytes step by 1024 and bits by 1000, after multiplying by 8: 125 B/s is 1000 bit/s and so "1
    // Kbit/s", while 124 gives 992 and stays in bit/s. K shows no decimals, M one and G two. The
    // unit is chosen before rounding: 124999 B/s is 999.992 Kbit/s and reads "1000 Kbit/s", and
    // 1048575 reads "1024 KB/s". Halves go to the even number: 1.5 KB and 2.5 KB both read "2
    // KB/s".
    for (const Case& c : std::vector<Case>{{0, "0 B/s", "0 bit/s"},
                                           {124, "124 B/s", "992 bit/s"},
                                           {125, "125 B/s", "1 Kbit/s"},
                                           {1023, "1023 B/s", "8 Kbit/s"},
                                           {1024, "1 KB/s", "8 Kbit/s"},
                                           {1536, "2 KB/s", "12 Kbit/s"},
                                           {2560, "2 KB/s", "20 Kbit/s"},
                                           {124999, "122 KB/s", "1000 Kbit/s"},
                                           {125000, "122 KB/s", "1.0 Mbit/s"},
                                           {1048575, "1024 KB/s", "8.4 Mbit/s"},
                                           {1048576, "1.0 MB/s", "8.4 Mbit/s"},
                                           {5000000, "4.8 MB/s", "40.0 Mbit/s"},
                                           {12345678, "11.8 MB/s", "98.8 Mbit/s"},
                                           {125000000, "119.2 MB/s", "1.00 Gbit/s"},
                                           {1073741823, "1024.0 MB/s", "8.59 Gbit/s"},
                                           {1073741824, "1.00 GB/s", "8.59 Gbit/s"}}) {
        EXPECT_EQ(speedtest_format_bytes(c.bps), c.bytes) << c.bps;
        EXPECT_EQ(speedtest_format_bits(c.bps), c.bits) << c.bps;
    }
}

class SpeedtestDialogTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is built; the fixture's constructor
    // runs ahead of each test body that creates a dialog.
    SpeedtestDialogTest() { testing::gui_app(); }
};

TEST_F(SpeedtestDialogTest, ChoicesAsBuilt) {
    SpeedtestDialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Speedtest \u2014 Download & Upload"));
    ASSERT_EQ(d._server_combo->count(), 16);
    EXPECT_EQ(d._server_combo->itemText(0), QStringLiteral("\U0001F1EA\U0001F1FA  Tele2 \u2014 EU Anycast"));
    EXPECT_EQ(d._server_combo->itemText(2), QStringLiteral("\U0001F1E9\U0001F1EA  Hetzner \u2014 N\u00fcrnberg (DE)"));
    EXPECT_EQ(d._server_combo->itemText(15), QStringLiteral("\U0001F30D  OVH \u2014 CDN (1GB)"));
    EXPECT_EQ(d._server_combo->currentIndex(), 0);
    // Each comparison adds 0 or 1. Just one server takes uploads, and it must be the first,
    // because the dialog starts with index 0 and with "Download & Upload" chosen.
    int with_upload = 0;
    for (const auto& [name, server] : TEST_SERVERS()) with_upload += !server.upload.empty();
    EXPECT_EQ(with_upload, 1);
    EXPECT_FALSE(TEST_SERVERS().front().second.upload.empty());
    auto items = [](QComboBox* c) {
        QStringList out;
        for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
        return out;
    };
    EXPECT_EQ(items(d._mode_combo), (QStringList{"Download & Upload", "Download only", "Upload only"}));
    EXPECT_EQ(d._mode_combo->currentIndex(), 0);
    EXPECT_EQ(items(d._unit_combo), (QStringList{"Mbit/s", "MB/s"}));
    EXPECT_EQ(d._unit_combo->currentIndex(), 1);
    EXPECT_EQ(items(d._duration_combo), (QStringList{"Quick (10s)", "Standard (30s)", "Extended (60s)"}));
    EXPECT_EQ(d._duration_combo->currentIndex(), 0);
    EXPECT_EQ(d._thread_spin->value(), 30);
    EXPECT_EQ(d._thread_spin->minimum(), 1);
    EXPECT_EQ(d._thread_spin->maximum(), 50);
    // The stored unit has to match the preselected entry at index 1, "MB/s", from the start,
    // before anyone has touched the box.
    EXPECT_EQ(d._unit_mode, "mbyte");
    EXPECT_FALSE(d._stop_btn->isEnabled());
    EXPECT_TRUE(d._close_btn->isEnabled());
    EXPECT_EQ(d._start_btn->objectName(), "primaryButton");
    EXPECT_EQ(d._dl_progress->value(), -1);  // no value before the first test
    EXPECT_EQ(d._status->text(), QStringLiteral("Ready \u2014 click Start to begin"));
    EXPECT_EQ(d._get_server().download, TEST_SERVERS().front().second.download);
}

// In a German window the dialog speaks German, and its choices are read by position, not by text.
TEST_F(SpeedtestDialogTest, GermanWindow) {
    Translator de(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "de");
    PageContext ctx;
    ctx.translator = &de;
    // The translator is declared before the dialog and handed over by pointer, so it is still
    // there when the dialog is destroyed.
    SpeedtestDialog d(nullptr, TEST_SERVERS(), ctx);
    auto t = [&](const char* key) { return QString::fromStdString(de.t(key)); };
    EXPECT_EQ(d.windowTitle(), t("speedtest.window_title"));
    EXPECT_EQ(d._start_btn->text(), t("speedtest.start"));
    EXPECT_EQ(d._stop_btn->text(), t("speedtest.stop"));
    EXPECT_EQ(d._close_btn->text(), t("speedtest.close"));
    EXPECT_EQ(d._mode_combo->itemText(1), t("speedtest.mode_download"));
    EXPECT_EQ(d._duration_combo->itemText(2), t("speedtest.duration_extended"));
    EXPECT_EQ(d._status->text(), t("speedtest.ready"));
    EXPECT_EQ(d._dl_group->title(), t("speedtest.download"));
    d._unit_combo->setCurrentIndex(0);
    EXPECT_EQ(d._unit_mode, "mbit");
    d._on_update("done", 0, 100, "x");
    EXPECT_EQ(d._start_btn->text(), t("speedtest.rerun"));
    // Only "download" updates raise the peak. None came here, so the peak stays 0 although this
    // update carries 2048, and it is written in bits because the unit was switched above.
    d._on_update("download_done", 2048, 100, "x");
    EXPECT_EQ(d._dl_peak_label->text(), QString::fromStdString(de.t("speedtest.peak", {{"speed", "0 bit/s"}})));
}

TEST_F(SpeedtestDialogTest, LiveDisplayPerPhase) {
    SpeedtestDialog d;
    // No test is started: the buttons are put by hand into the state of a running one, so that the
    // later "done" has something to undo.
    d._start_btn->setEnabled(false);
    d._stop_btn->setEnabled(true);
    // An update with speed 0 sets the status but leaves the peak at its dash, as nothing has been
    // measured yet.
    d._on_update("download", 0, 0, "Starting");
    EXPECT_EQ(d._status->text(), "Starting");
    EXPECT_EQ(d._dl_peak_label->text(), QStringLiteral("Peak: \u2014"));
    // 99.99 is cut to 99, not rounded, so the bar does not look finished before the phase is.
    d._on_update("download", 2048, 99.99, "s1");
    EXPECT_EQ(d._dl_speed_label->text(), "2 KB/s");
    EXPECT_EQ(d._dl_progress->value(), 99);
    EXPECT_EQ(d._dl_peak_label->text(), "Peak: 2 KB/s");
    d._on_update("download", 1024, 50, "s2");  // slower: the peak stays
    EXPECT_EQ(d._dl_peak_label->text(), "Peak: 2 KB/s");
    EXPECT_EQ(d._state->peak_dl.load(), 2048);
    // The final average replaces the last live speed: 1024 would read "1 KB/s", while 1536 is 1.5
    // KB and rounds to "2 KB/s".
    d._on_update("download_done", 1536, 100, "Download: 2 KB/s (Peak: 2 KB/s)");
    EXPECT_EQ(d._dl_progress->value(), 100);
    EXPECT_EQ(d._dl_speed_label->text(), "2 KB/s");
    d._on_update("something else", 5, 5, "only the status");
    EXPECT_EQ(d._dl_speed_label->text(), "2 KB/s");
    EXPECT_EQ(d._status->text(), "only the status");
    d._on_update("upload_done", 0, 100, "u");
    EXPECT_EQ(d._ul_peak_label->text(), "Peak: 0 B/s");  // shown even at 0
    d._on_update("done", 0, 100, "Download: 2 KB/s");
    EXPECT_TRUE(d._start_btn->isEnabled());
    EXPECT_EQ(d._start_btn->text(), "Re-run Test");
    EXPECT_FALSE(d._stop_btn->isEnabled());
    EXPECT_TRUE(d._server_combo->isEnabled());
    // The tags must appear as typed. With Qt's automatic text format an error message containing
    // markup could be rendered as rich text.
    d._on_update("error", 0, 0, "Error: <b>x</b>");
    EXPECT_EQ(d._start_btn->text(), "Re-run Test");
    EXPECT_EQ(d._status->textFormat(), Qt::PlainText);
    // The unit can be switched after a test; figures at 0 keep their text.
    d._state->avg_dl = 125000;
    // Switching the unit redraws the labels from the figures in the state: 125000 B/s times 8 is
    // 1.0 Mbit/s, and 125000000 times 8 is 1.00 Gbit/s.
    d._state->peak_dl = 125000000;
    d._unit_combo->setCurrentIndex(0);
    EXPECT_EQ(d._unit_mode, "mbit");
    EXPECT_EQ(d._dl_speed_label->text(), "1.0 Mbit/s");
    EXPECT_EQ(d._dl_peak_label->text(), "Peak: 1.00 Gbit/s");
    EXPECT_EQ(d._ul_speed_label->text(), "0 B/s");  // its average is 0: not re-rendered
}

TEST_F(SpeedtestDialogTest, AShortTestAndItsPicture) {
    SpeedServers servers;
    testing::apply_app_style();
    // The list given here replaces the built-in servers, so the test stays on this machine.
    // servers is declared first and so outlives the dialog and its streams.
    SpeedtestDialog d(nullptr, {{"\U0001F3E0  Local \u2014 Test server", {servers.url("/endless"), servers.url("/sink")}}});
    d._duration_override = 3;  // both phases must move data (see run_of)
    d._thread_spin->setValue(2);
    d._start_btn->click();
    EXPECT_FALSE(d._start_btn->isEnabled());
    EXPECT_FALSE(d._server_combo->isEnabled());
    EXPECT_TRUE(d._stop_btn->isEnabled());
    d._start_btn->click();  // a second start while running does nothing
    // "done" and "error" both lead to this button text, so it only says that the run is over. The
    // status checked next tells a result from a failure.
    ASSERT_TRUE(testing::wait_until([&] { return d._start_btn->text() == "Re-run Test"; }, std::chrono::seconds(30)));
    EXPECT_TRUE(d._status->text().startsWith("Download: ")) << d._status->text().toStdString();
    EXPECT_TRUE(d._status->text().contains(QStringLiteral(" \u00b7 Upload: ")));
    EXPECT_EQ(d._dl_progress->value(), 100);
    EXPECT_EQ(d._ul_progress->value(), 100);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_TRUE(fs::exists(testing::save_screenshot(&d, "speedtest_dialog")));
    // Closing during a test stops it within a bound.
    d._duration_override = 60;
    d._start_btn->click();
    ASSERT_TRUE(testing::wait_until([&] { return d._dl_progress->value() > 0; }, std::chrono::seconds(30)));
    // running() is checked right after, with no wait in between, so reject() must not return
    // before the test has stopped.
    d.reject();
    EXPECT_FALSE(d.running());
}

TEST_F(SpeedtestDialogTest, OpenedFromTheDashboardItLooksAsOpenedAlone) {
    testing::apply_app_style();
    testing::ToolsTempDir dir;
    ConfigManager config(dir.path() / "cfg");
    testing::ScriptedDialogService dialogs;
    testing::FakeAppController ctrl;
    testing::FakeDownloadQueueView downloads;
    PageContext ctx;
    ctx.config = &config;
    ctx.dialogs = &dialogs;
    ctx.data_dir = dir.path();
    // The context and the setters take plain pointers. The dashboard is declared after everything
    // it points to and is therefore destroyed first.
    DashboardTab dashboard(ctx);
    dashboard.set_controller(&ctrl);
    dashboard.set_download_tab(&downloads);
    dashboard.resize(1400, 900);
    dashboard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dashboard));
    auto* button = dashboard.findChild<QPushButton*>("dashSpeedtestBtn");
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_EQ(dialogs.calls_of("speedtest").size(), 1u);
    // The dashboard asks the dialog service, which only records the call here. The recorded parent
    // is then used to open a real dialog in the same place.
    QWidget* parent = dialogs.speedtest_parent;
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->window(), &dashboard);

    // A style sheet of a widget on the way from the button to the window reaches the dialog too:
    // none may change how it looks.
    auto picture = [](QWidget* opened_on) {
        SpeedtestDialog d(opened_on);
        // Both pictures need the same fixed size, since images of different sizes never compare
        // equal.
        d.resize(560, 600);
        d.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
        const QImage image = d.grab().toImage();
        d.hide();
        return image;
    };
    const QImage alone = picture(nullptr);
    const QImage from_dashboard = picture(parent);
    // A point near the corner, where the dialog's own background shows. The fixed colour catches
    // the case in which both pictures are equally wrong, which the comparison below would let
    // pass.
    EXPECT_EQ(from_dashboard.pixelColor(4, 4).name(QColor::HexArgb).toStdString(), "#ff12122a");
    EXPECT_TRUE(from_dashboard == alone) << "the dashboard changes how the dialog looks";
}

}  // namespace
}  // namespace nimbex
