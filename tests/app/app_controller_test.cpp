// The controller's life cycle and the relay of the processor's reports: signals emitted on a
// worker thread arrive as the controller's own, with the texts and notification data they carry.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/pipeline.h"
#include "src/engine/processor.h"
#include "src/utils/paths.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/held_delivery_step.h"

namespace nimbex {
namespace {

using testing::ControllerFixture;
using testing::wait_until;

struct Update {
    int id;
    std::string status;
    double progress;
    std::string speed;
    bool operator==(const Update& o) const {
        return std::tie(id, status, progress, speed) == std::tie(o.id, o.status, o.progress, o.speed);
    }
};

std::ostream& operator<<(std::ostream& os, const Update& u) {
    return os << "(" << u.id << ", '" << u.status << "', " << u.progress << ", '" << u.speed << "')";
}

// Records every task_updated of a controller.
struct Updates {
    explicit Updates(AppController& c) {
        QObject::connect(&c, &AppController::task_updated, &c, [this](int id, QString s, double p, QString v) {
            list.push_back({id, s.toStdString(), p, v.toStdString()});
        });
    }
    std::vector<Update> list;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(AppControllerRelay, ReportsFromAWorkerThreadBecomeTaskUpdatesAndEvents) {
    ControllerFixture fx;
    AppController& c = fx.make();
    Updates up(c);
    const std::string smile = "\xF0\x9F\x98\x80";  // one code point outside the BMP, four bytes
    const std::string tr_memory = fx.translator->t("engine.waiting_memory");
    const std::string tr_no_upload = fx.translator->t("wh.no_upload_provider");
    const std::string tr_no_download = fx.translator->t("wh.no_download_provider");
    ASSERT_NE(tr_memory, "engine.waiting_memory");

    // The processor reports on its own threads; here one std::thread plays that part.
    Processor* p = c.processor();
    std::thread worker([&] {
        Q_EMIT p->task_started(1);
        Q_EMIT p->task_progress(1, 42.5);
        Q_EMIT p->task_speed(1, 1536.0);
        Q_EMIT p->task_stage_changed(1, "@@engine.waiting_memory");
        Q_EMIT p->task_stage_changed(1, "Packing");
        Q_EMIT p->task_stage_changed(1, "@@");
        Q_EMIT p->task_failed(2, "Fehler: Kein Provider gefunden");
        Q_EMIT p->task_failed(3, "No download provider configured");
        Q_EMIT p->task_failed(4, "kein provider");
        Q_EMIT p->task_failed(5, QString::fromStdString(repeat(smile, 250)));
    });
    worker.join();
    ASSERT_TRUE(wait_until([&] { return up.list.size() == 10; }));

    const std::vector<Update> want = {
        {1, "Processing", 0.0, "—"},
        {1, "", 42.5, ""},
        {1, "", -1, "1.5 KB/s"},
        {1, tr_memory, -1, ""},
        {1, "Packing", -1, ""},
        {1, "", -1, ""},  // "@@" alone: the empty key has no text, so the status stays
        {2, tr_no_upload, -1, "—"},
        {3, tr_no_download, -1, "—"},
        {4, "Failed: kein provider", -1, "—"},
        {5, "Failed: " + repeat(smile, 60), -1, "—"},  // 60 code points, not bytes
    };
    EXPECT_EQ(up.list, want);

    // Failure data: fields in order, the error cut at 200 code points; the queue holds no such
    // task, so the id stands in for the name.
    auto events = fx.take_events();
    ASSERT_EQ(events.size(), 4u);
    const Json& last = events[3].data;
    EXPECT_EQ(events[3].event, "upload_failed");
    std::vector<std::string> keys;
    for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "filesize", "status", "error_details", "timestamp"}));
    EXPECT_EQ(last["filename"], "5");
    EXPECT_EQ(last["filesize"], "?");
    EXPECT_EQ(last["status"], fx.translator->t("wh.upload_failed"));
    EXPECT_EQ(last["error_details"], repeat(smile, 200));
}

TEST(AppControllerRelay, CompletionDataComesFromTheTaskRecord) {
    ControllerFixture fx;
    AppController& c = fx.make();
    const auto file = fx.tmp.write("in/Movie.mkv", std::string(1536, 'x'));
    const int id = c.add_files({QString::fromStdString(file.string())}).at(0);
    auto task = c.queue()->get_task(id);
    task->_upload_elapsed = 61.9;
    task->_final_speed_bps = 2048.0;
    Updates up(c);
    fx.take_events();

    std::thread([&] { Q_EMIT c.processor()->task_completed(id); }).join();
    std::thread([&] { Q_EMIT c.processor()->task_completed(99); }).join();
    ASSERT_TRUE(wait_until([&] { return up.list.size() == 2; }));
    EXPECT_EQ(up.list[0], (Update{id, "Completed", 100.0, "—"}));

    auto events = fx.take_events();
    ASSERT_EQ(events.size(), 2u);
    const Json& d = events[0].data;
    EXPECT_EQ(events[0].event, "upload_done");
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "filesize", "status", "duration", "speed", "timestamp"}));
    EXPECT_EQ(d["filename"], "Movie.mkv");
    EXPECT_EQ(d["filesize"], "1.5 KB");
    EXPECT_EQ(d["duration"], "1m 1s");
    EXPECT_EQ(d["speed"], "2.0 KB/s");
    EXPECT_EQ(d["timestamp"].get<std::string>().size(), 19u);
    // A task that is gone: the id as name, no size, no duration, no speed.
    const Json& gone = events[1].data;
    EXPECT_EQ(gone["filename"], "99");
    EXPECT_EQ(gone["filesize"], "?");
    EXPECT_EQ(gone["duration"], "0s");
    EXPECT_EQ(gone["speed"], "—");
}

TEST(AppControllerRelay, PublishedSpeedGoesStaleAfterThreeSeconds) {
    ControllerFixture fx;
    AppController& c = fx.make();
    QVariantMap last;
    QObject::connect(&c, &AppController::queue_stats_updated, &c, [&](QVariantMap s) { last = s; });
    auto published = [&] {
        c._emit_stats();
        return last.value("total_speed_bps").toDouble();
    };
    EXPECT_EQ(published(), 0.0);  // no report yet
    EXPECT_TRUE(last.contains("globally_paused"));

    struct Step {
        double report;  // < 0: none
        double after;   // seconds since the last report
        double want;
    };
    const Step steps[] = {
        {1000.0, 2.9, 1000.0},
        {5000.0, 0.0, 5000.0},  // the latest report wins, never a sum
        {5000.0, 3.0, 5000.0},  // exactly three seconds keeps it
        {5000.0, 3.2, 0.0},
    };
    int handled = 0;
    QObject::connect(&c, &AppController::task_updated, &c, [&] { ++handled; });
    for (const auto& s : steps) {
        const double t0 = fx.mono.load();
        const int before = handled;
        std::thread([&] { Q_EMIT c.processor()->task_speed(1, s.report); }).join();
        ASSERT_TRUE(wait_until([&] { return handled == before + 1; }));
        fx.mono = t0 + s.after;
        EXPECT_EQ(published(), s.want) << s.report << " after " << s.after;
    }
}

TEST(AppControllerRelay, AnIdleQueueIsToldLessOftenUntilItChanges) {
    ControllerFixture fx;
    AppController& c = fx.make();
    const int fast = fx.stats_ms, slow = 2 * fx.stats_ms;
    auto after_ticks = [&](int n) {
        for (int i = 0; i < n; ++i) c._emit_stats();
        return c.stats_interval_ms();
    };
    EXPECT_EQ(after_ticks(4), fast);  // a moment of the same figures is not yet idle
    EXPECT_EQ(after_ticks(1), slow);

    // Each kind of change brings the short interval back at once.
    int task = -1;
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"task added", [&] { task = c.queue()->add_task(fx.tmp.path() / "a.bin", 10); }},
        {"task updated", [&] { c.queue()->pause_task(task); }},
        {"task removed", [&] { c.queue()->remove_task(task); }},
        {"queue paused", [&] { c.queue()->is_globally_paused() ? c.queue()->global_resume() : c.queue()->global_pause(); }},
        {"speed report", [&] { c._on_task_speed(1, 2048.0); }},
    };
    for (const auto& [what, change] : changes) {
        ASSERT_EQ(after_ticks(6), slow) << what;
        change();
        EXPECT_EQ(c.stats_interval_ms(), fast) << what;
        fx.mono = fx.mono.load() + 10.0;  // an old speed report counts no more
    }
    // While anything moves, the figures keep their pace whatever they show.
    c._on_task_speed(1, 4096.0);
    EXPECT_EQ(after_ticks(8), fast);
    // So does a task at work that has reported no speed yet.
    fx.mono = fx.mono.load() + 10.0;
    const int packing = c.queue()->add_task(fx.tmp.path() / "p.bin", 10);
    c.queue()->update_task(packing, TaskFields{.status = TaskStatus::PACKING});
    EXPECT_EQ(after_ticks(8), fast);
    c.queue()->remove_task(packing);

    // Stopped, the controller tells the window nothing more, whatever the queue does.
    fx.mono = fx.mono.load() + 10.0;
    ASSERT_EQ(after_ticks(6), slow);
    c.stop();
    c.queue()->add_task(fx.tmp.path() / "b.bin", 10);
    EXPECT_EQ(c.stats_interval_ms(), slow);
}

TEST(AppControllerLifecycle, ProcessingModeIsPipelinedOnlyForTheExactWord) {
    const std::pair<const char*, PipelineMode> cases[] = {
        {"pipelined", PipelineMode::PIPELINED},
        {"Pipelined", PipelineMode::SEQUENTIAL},
        {"pipelined ", PipelineMode::SEQUENTIAL},
        {"sequential", PipelineMode::SEQUENTIAL},
    };
    for (const auto& [value, mode] : cases) {
        ControllerFixture fx;
        fx.config->set("processing_mode", value);
        EXPECT_EQ(fx.make().pipeline()->mode(), mode) << value;
    }
}

TEST(AppControllerLifecycle, StopRunsOnceAndQueueControlsGoThrough) {
    ControllerFixture fx;
    AppController& c = fx.make();
    const auto file = fx.tmp.write("in/a.bin", "x");
    const int id = c.add_files({QString::fromStdString(file.string())}).at(0);

    QSignalSpy paused(&c, &AppController::global_paused);
    c.resume_all();
    EXPECT_FALSE(c.is_globally_paused());
    c.toggle_global_pause();
    EXPECT_TRUE(c.is_globally_paused());
    c.start_single_task(id);  // lifts the pause for this one task
    EXPECT_FALSE(c.is_globally_paused());
    c.toggle_global_pause();
    EXPECT_TRUE(c.is_globally_paused());
    EXPECT_EQ(paused.count(), 4);

    QSignalSpy removed(&c, &AppController::task_removed);
    c.remove_task(12345);  // unknown: nothing
    c.remove_task(id);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toInt(), id);
    EXPECT_TRUE(c.get_all_snapshots().empty());

    log_capture_start();
    c.stop();
    c.stop();
    const std::string lines = log_capture_take();
    log_capture_stop();
    const auto first = lines.find("AppController: All systems stopped.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(lines.find("AppController: All systems stopped.", first + 1), std::string::npos);
    EXPECT_TRUE(c.is_stopped());
}

// The controller keeps the downloads' deliveries: its keeper finds what a stop left in the data
// folder's download temp folder and in the one the settings chose, and its stop (a quit, a factory
// reset) returns only once the delivery under way has stopped, after the file it moves.
TEST(AppControllerLifecycle, StopWaitsForTheDeliveryUnderWayAndStopsItBetweenFiles) {
    ControllerFixture fx;
    const std::filesystem::path chosen = fx.tmp.path() / "chosen";
    fx.config->set("dl_temp_dir", chosen.string());
    const std::filesystem::path temp = chosen / (std::string(DL_TEMP_PREFIX) + "x1");
    std::filesystem::create_directories(temp);
    for (int i = 0; i < 4; ++i) std::ofstream(temp / ("f" + std::to_string(i))) << i;
    const std::filesystem::path out = fx.tmp.path() / "out";
    std::filesystem::create_directories(out);
    const Delivery d = UsenetDownloader::_begin_delivery(temp, out / "a", "/in/a.nzb", out, true);
    AppController& c = fx.make();
    const auto keeper = c.delivery_keeper();
    ASSERT_TRUE(keeper);
    const auto ended = keeper->ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].dir, d.dir);

    {
        test::HeldDeliveryStep held;
        keeper->keep(ended[0], false);
        ASSERT_TRUE(held.wait_held());
        held.expect_stop_waits([&] { c.stop(); });
    }
    EXPECT_TRUE(keeper->stopped());
    EXPECT_FALSE(keeper->busy());
    EXPECT_EQ(paths::list_dir(d.dir / "files").size(), 3u);
    // Nothing starts after the stop.
    keeper->keep(ended[0], false);
    EXPECT_FALSE(keeper->busy());
}

}  // namespace
}  // namespace nimbex
