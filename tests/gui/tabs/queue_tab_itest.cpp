// The upload page in front of the real controller: a folder dropped on the page is packed with
// 7zz, protected with PAR2 and posted to the INN test server, and its row ends "Completed" at
// 100 % with the completion line in the page's log.
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/engine/processor.h"
#include "src/gui/tabs/queue_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "src/i18n/translator.h"
#include "src/utils/mapping_output.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// One real upload, driven the way a user would and judged by what the page shows and what lands on
// disk. The settings go into a temporary configuration first; controller and page are then built
// over that same configuration, translator and data folder, and joined with set_controller(). Two
// synthetic events queue the generated folder, a click on the start button sets the queue going,
// and the test waits until the row reaches a final status. The server's port comes from
// NIMBEX_TEST_NNTP_PORT, or is 11119 when that is unset.
int inn_port() {
    const char* v = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return v ? std::atoi(v) : 11119;
}

// Writes pseudo-random bytes: the same seed gives the same content on every run, and such data
// hardly compresses, so the packed archive stays about as large as the input.
void write_file(const fs::path& p, size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xff);
    // The temporary stream closes at the end of this statement, so no later flush can overwrite
    // the write time set next.
    std::ofstream(p, std::ios::binary) << data;
    // Older than the stability window, so the check passes at once.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

TEST(QueueTabEndToEnd, DroppedFolderIsUploadedToTheNewsServer) {
    testing::gui_app();
    testing::ToolsTempDir tmp;
    const fs::path data_dir = tmp.path() / "data";
    fs::create_directories(data_dir);
    ConfigManager config(tmp.path() / "cfg");
    config.set("data_dir", data_dir.string());  // the engine's folders, never the real home
    config.set("providers", Json::array({Json{{"name", "inn"}, {"host", "127.0.0.1"}, {"port", inn_port()},
                                              {"ssl", false}, {"connections", 4}, {"usage", "both"},
                                              {"enabled", true}}}));
    config.set("newsgroups", "alt.binaries.test");
    config.set("article_size", 200000);
    config.set("custom_part_size_mb", 1);
    config.set("ram_mode_enabled", false);
    config.set("disk_guard_enabled", false);
    config.set("par_redundancy", 10);
    config.set("processing_mode", "sequential");
    Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", "en");
    MappingOutput::reset_session_for_tests();

    AppControllerTiming timing;
    timing.stats_ms = 200;
    AppController ctrl(NIMBEX_TEST_APP_ROOT, data_dir, &config, nullptr, nullptr, &tr, timing);
    PageContext ctx;
    ctx.config = &config;
    ctx.translator = &tr;
    ctx.data_dir = data_dir;
    QueueTab page(ctx);
    page.set_controller(&ctrl);
    // The engine's threads only: no watch folders, feeds or VPN clean-up in a test.
    ctrl.processor()->start();

    const fs::path show = tmp.path() / "in" / "Show.S01";
    write_file(show / "episode1.mkv", 1'400'000, 1);
    write_file(show / "episode2.mkv", 900'000, 2);
    write_file(show / "subs" / "en.srt", 4'000, 3);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(show.string()))});
    // sendEvent() runs the handlers before it returns, so the new row can be checked right after
    // the drop without waiting.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &drop);

    QueueTable* table = page.table();
    ASSERT_EQ(table->task_count(), 1);
    const int id = table->task_ids().at(0);
    EXPECT_EQ(table->get_task_name(id), "Show.S01");
    page.findChild<QPushButton*>("ulStartQueueBtn")->click();

    // A failed status ends the wait as well, so a broken run reports its log at once instead of
    // after five minutes; a row without a status reads as empty and keeps the wait going.
    const bool ended = testing::wait_until(
        [&] {
            const QString status = table->status_text(id).value_or("");
            return status == "Completed" || status.startsWith("Failed");
        },
        std::chrono::minutes(5));
    // The log is copied before stop(), and stop() comes before ASSERT_TRUE, which would otherwise
    // leave the test with the engine still running.
    const QString log = page.findChild<QTextEdit*>("ulLog")->toPlainText();
    ctrl.stop();
    ASSERT_TRUE(ended) << log.toStdString();
    EXPECT_EQ(table->status_text(id), "Completed") << log.toStdString();
    EXPECT_EQ(table->progress_value(id), 100.0);
    EXPECT_TRUE(log.contains(QString::fromStdString(tr.t("upload.task_completed", {{"id", id}, {"name", "Show.S01"}}))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QString::fromUtf8("   \u2705 Upload: "))) << log.toStdString();
    bool nzb = false;
    // The iterator throws when the folder is missing, which fails the test too.
    for (const auto& e : fs::directory_iterator(data_dir / "nzb")) nzb |= e.path().extension() == ".nzb";
    EXPECT_TRUE(nzb);
}

}  // namespace
}  // namespace nimbex
