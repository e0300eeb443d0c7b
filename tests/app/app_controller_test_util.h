#pragma once
// A controller over a private temporary data folder, with its notification events recorded and
// its clocks in the test's hand.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/i18n/translator.h"
#include "src/utils/json_util.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::testing {

struct RecordedEvent {
    std::string event;
    Json data;
};

class ControllerFixture {
public:
    explicit ControllerFixture(const std::filesystem::path& app_root = NIMBEX_TEST_APP_ROOT) {
        qt_app();
        data_dir = tmp.path() / "data";
        std::filesystem::create_directories(data_dir);
        config = std::make_unique<ConfigManager>(data_dir);
        translator = std::make_unique<Translator>(std::filesystem::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
        this->app_root = app_root;
    }
    // Builds the controller with the test's clocks and short waits; call after setting config.
    AppController& make() {
        AppControllerTiming t;
        t.monotonic = [this] { return mono.load(); };
        t.wall = [this] { return wall.load(); };
        t.settle_interval = settle_interval;
        t.hand_over_wait = 60.0;  // ends as soon as this thread answers
        t.stop_join = 5.0;
        t.first_tick_ms = 3600000;
        t.tick_ms = 3600000;
        t.stats_ms = stats_ms;
        t.stats_idle_ms = 2 * stats_ms;
        controller = std::make_unique<AppController>(app_root, data_dir, config.get(), nullptr, nullptr,
                                                     translator.get(), t);
        controller->set_event_sink([this](const std::string& e, const Json& d) {
            std::lock_guard lk(m);
            events.push_back({e, d});
        });
        return *controller;
    }
    std::vector<RecordedEvent> take_events() {
        std::lock_guard lk(m);
        return std::exchange(events, {});
    }

    ToolsTempDir tmp;
    std::filesystem::path app_root;
    std::filesystem::path data_dir;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Translator> translator;
    double settle_interval = 0.3;  // watch folders: seconds between the two looks
    int stats_ms = 3600000;        // the figures' timer: the tests send them themselves
    std::atomic<double> mono{1000.0};
    std::atomic<double> wall{1.7e9};
    std::mutex m;
    std::vector<RecordedEvent> events;
    std::unique_ptr<AppController> controller;  // declared last: goes first
};

}  // namespace nimbex::testing
