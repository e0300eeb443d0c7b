#pragma once
// Fixture pieces for the processor tests: a Qt application, a private temporary tree with an
// application root holding stand-in tool files, scripted memory and disk figures, a thread-safe
// recorder of the processor's signals and bounded polling.
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/config_manager.h"
#include "src/engine/pipeline.h"
#include "src/engine/processor.h"
#include "src/engine/quarantine.h"
#include "src/engine/queue_manager.h"
#include "src/utils/paths.h"
#include "src/utils/system_info.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::testing {

constexpr uint64_t MiB = 1048576ULL;
constexpr uint64_t GiB = 1073741824ULL;

// Memory and disk figures the test sets; the same disk figures for every path.
class ScriptedSystemInfo : public SystemInfo {
public:
    std::atomic<uint64_t> mem_total{16 * GiB};
    std::atomic<uint64_t> mem_available{8 * GiB};
    std::atomic<uint64_t> disk_total{1000 * GiB};
    std::atomic<uint64_t> disk_free{500 * GiB};
    std::atomic<bool> disk_fails{false};

    MemoryInfo memory() const override { return {mem_total.load(), mem_available.load()}; }
    std::optional<DiskUsage> disk_usage(const std::filesystem::path&) const override {
        if (disk_fails) return std::nullopt;
        DiskUsage u;
        u.total = disk_total.load();
        u.free = disk_free.load();
        u.used = u.total > u.free ? u.total - u.free : 0;
        return u;
    }
};

// Every signal of the processor as a line ("started 1", "failed 2 boom", "stage 3 Paused", ...).
class Recorder {
public:
    // The lines live in shared state, so a worker that emits after the recorder is gone is harmless.
    explicit Recorder(Processor& p) : _state(std::make_shared<State>()) {
        auto add = [st = _state](std::string line) {
            std::lock_guard lk(st->m);
            st->lines.push_back(std::move(line));
        };
        QObject::connect(&p, &Processor::task_started, &p, [add](int id) { add("started " + std::to_string(id)); },
                         Qt::DirectConnection);
        QObject::connect(
            &p, &Processor::task_progress, &p,
            [add](int id, double v) { add("progress " + std::to_string(id) + " " + std::to_string(v)); },
            Qt::DirectConnection);
        QObject::connect(
            &p, &Processor::task_speed, &p,
            [add](int id, double v) { add("speed " + std::to_string(id) + " " + std::to_string(v)); },
            Qt::DirectConnection);
        QObject::connect(
            &p, &Processor::task_stage_changed, &p,
            [add](int id, const QString& s) { add("stage " + std::to_string(id) + " " + s.toStdString()); },
            Qt::DirectConnection);
        QObject::connect(&p, &Processor::task_completed, &p,
                         [add](int id) { add("completed " + std::to_string(id)); }, Qt::DirectConnection);
        QObject::connect(
            &p, &Processor::task_failed, &p,
            [add](int id, const QString& s) { add("failed " + std::to_string(id) + " " + s.toStdString()); },
            Qt::DirectConnection);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(_state->m);
        return _state->lines;
    }
    int count(const std::string& line) const {
        std::lock_guard lk(_state->m);
        return int(std::count(_state->lines.begin(), _state->lines.end(), line));
    }
    // The signal can follow the state change it reports by a moment: waits (bounded) for n lines.
    int await_count(const std::string& line, int n) const {
        wait_until([&] { return count(line) >= n; });
        return count(line);
    }
    int count_prefix(const std::string& prefix) const {
        std::lock_guard lk(_state->m);
        return int(std::count_if(_state->lines.begin(), _state->lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    struct State {
        std::mutex m;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> _state;
};

// Temporary tree: app root with tool files, settings, data folder, "/dev/shm" stand-in, sources.
class ProcessorEnv {
public:
    explicit ProcessorEnv(int concurrency = 1) {
        qt_app();
        root = tmp.path();
        app_root = root / "app";
        std::filesystem::create_directories(app_root / "resources/bin/linux");
        write(app_root / "resources/bin/linux/7zz", "#!/bin/sh\n");
        write(app_root / "resources/bin/linux/parpar", "#!/bin/sh\n");
        data_dir = root / "data";
        shm = root / "shm";
        std::filesystem::create_directories(shm);
        std::filesystem::create_directories(root / "src");
        sys = std::make_shared<ScriptedSystemInfo>();
        set_system_info(sys);
        config = std::make_unique<ConfigManager>(root / "config");
        config->set("data_dir", data_dir.string());
        queue = std::make_unique<QueueManager>(concurrency);
        pipeline = std::make_unique<PipelineManager>();
        quarantine = std::make_unique<QuarantineManager>(data_dir / "_Quarantine_");
    }
    ~ProcessorEnv() {
        processor.reset();
        set_system_info(nullptr);
    }

    // Builds the processor with short waits.
    Processor& make(bool with_config = true) {
        processor = std::make_unique<Processor>(queue.get(), pipeline.get(), quarantine.get(), app_root, nullptr,
                                                with_config ? config.get() : nullptr);
        processor->set_timing(timing);
        processor->set_shm_path(shm);
        return *processor;
    }

    static void write(const std::filesystem::path& p, const std::string& data) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    // A source file under root/src.
    std::filesystem::path source(const std::string& rel, const std::string& data = "x") const {
        auto p = root / "src" / rel;
        write(p, data);
        return p;
    }

    static Processor::Timing short_timing() {
        Processor::Timing t;
        t.dispatch_poll = 0.01;
        t.resource_poll = 0.01;
        t.pause_poll = 0.005;
        t.upload_wait = 0.02;
        t.paused_defer = 0.01;
        t.join_timeout = 5.0;
        return t;
    }

    ToolsTempDir tmp;  // first, so the folder goes after everything that uses it
    Processor::Timing timing = short_timing();
    std::filesystem::path root, app_root, data_dir, shm;
    std::shared_ptr<ScriptedSystemInfo> sys;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<QueueManager> queue;
    std::unique_ptr<PipelineManager> pipeline;
    std::unique_ptr<QuarantineManager> quarantine;
    std::unique_ptr<Processor> processor;
};

}  // namespace nimbex::testing
