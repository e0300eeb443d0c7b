#pragma once
// What the download page tests share: the page over a real settings store, database and
// translator in a temporary folder, small NZB files, and reading the page's log.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <fstream>
#include <memory>
#include <string>

#include "src/core/database.h"
#include "src/engine/delivery_keeper.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "src/utils/system_info.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/gui/fakes.h"

namespace nimbex {

// Sets the page's queue state directly (the tests' way in).
struct DownloadTabProbe {
    static void set_active(DownloadTab& tab, std::optional<int> id) { tab._dl_active_id = id; }
    static void set_single(DownloadTab& tab, bool on) { tab._dl_single_mode = on; }
    static void set_paused(DownloadTab& tab, bool on) { tab._dl_queue_paused = on; }
    static void set_downloader(DownloadTab& tab, std::shared_ptr<UsenetDownloader> d) { tab._downloader = std::move(d); }
    static DownloadTask& job(DownloadTab& tab, size_t i) { return tab._dl_queue.at(i); }
    static QLabel* status(DownloadTab& tab) { return tab._status_label; }
    static QLabel* speed(DownloadTab& tab) { return tab._speed_label; }
    static QPushButton* start_btn(DownloadTab& tab) { return tab._start_btn; }
    static const QString& pause_style(DownloadTab& tab) { return tab._start_btn_style_pause; }
    static QLineEdit* nzb_field(DownloadTab& tab) { return tab._nzb_path; }
    static QLineEdit* pw_field(DownloadTab& tab) { return tab._password_input; }
    static QPushButton* add_btn(DownloadTab& tab) { return tab._add_btn; }
    static QTextEdit* log_view(DownloadTab& tab) { return tab._log_output; }
    static QThread* thread(DownloadTab& tab) { return tab._thread; }
    static void set_delivery(DownloadTab& tab, std::filesystem::path p) { tab._result_delivery = std::move(p); }
    // What a run's end reports of a delivery that waits: what for ("" another taker, or a stop) and where.
    static void set_waiting(DownloadTab& tab, std::string waiting_for, std::filesystem::path kept) {
        tab._result_waiting = std::move(waiting_for);
        tab._result_kept = std::move(kept);
    }
};

namespace testing {

constexpr uint64_t GiB = 1073741824ULL;

// The same disk figures for every folder.
class FixedDiskInfo : public SystemInfo {
public:
    DiskUsage usage;
    int calls = 0;
    std::optional<DiskUsage> disk_usage(const std::filesystem::path&) const override {
        ++const_cast<FixedDiskInfo*>(this)->calls;
        return usage;
    }
};

// An NZB whose segments declare these sizes.
inline std::filesystem::path write_nzb(const std::filesystem::path& p, std::initializer_list<long long> sizes,
                                       const std::string& ns = "http://www.newzbin.com/DTD/2003/nzb") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb xmlns=\"" << ns << "\">\n"
        << "<file poster=\"a@b\" date=\"1\" subject=\"&quot;x.bin&quot; yEnc (1/1)\"><groups><group>alt.test</group>"
           "</groups><segments>\n";
    int n = 0;
    for (long long s : sizes) {
        ++n;
        out << "<segment bytes=\"" << s << "\" number=\"" << n << "\">m" << n << "@x</segment>\n";
    }
    out << "</segments></file>\n</nzb>\n";
    return p;
}

class DownloadPageTest : public PageTest {
protected:
    DownloadPageTest() {
        use_english();
        db = std::make_unique<Database>(dir / "db");
        ctx.database = db.get();
        ctx.desktop = &opener;
        config->set("download_dir", (dir / "out").string());
        config->set("dl_temp_dir", (dir / "dl_temp").string());
        set_provider("news.example.test", 119);
        // The real disk's figures must not decide a test; the guard's own test turns it on.
        config->set("dl_disk_guard_enabled", false);
    }
    ~DownloadPageTest() override {
        page.reset();
        set_system_info(nullptr);
    }

    void set_provider(const std::string& host, int port, bool ssl = false) {
        config->set("providers", Json::array({Json{{"name", "p"}, {"host", host}, {"port", port}, {"ssl", ssl},
                                                   {"connections", 2}, {"username", ""}, {"password", ""},
                                                   {"usage", "both"}}}));
    }

    // A keeper of the deliveries as the controller of one start makes it, trying waiting ones
    // again every 100 ms.
    std::shared_ptr<DeliveryKeeper> new_keeper() {
        auto k = std::make_shared<DeliveryKeeper>([this] {
            return DeliveryKeeper::bases_for(ctx.data_dir, config->get_str("dl_temp_dir", ""));
        });
        k->set_retry_interval(std::chrono::milliseconds(100));
        return k;
    }

    // The page of a new start: the start before has ended (its page and its keeper are gone).
    DownloadTab& make_page() {
        page.reset();
        if (keeper) keeper->stop();
        keeper = new_keeper();
        page = std::make_unique<DownloadTab>(ctx);
        page->remove_delay_ms = 50;
        page->disk_retry_ms = 100;
        page->quit_wait_ms = 20000;
        page->set_delivery_keeper(keeper);
        return *page;
    }
    // The end of a start as the program quits: its page, then its keeper.
    void quit_program() {
        if (page) page->shutdown();
        if (keeper) keeper->stop();
        page.reset();
    }

    std::string log_text() const { return DownloadTabProbe::log_view(*page)->toPlainText().toStdString(); }
    std::string tr_text(const char* key, const Json& values = Json::object()) const { return tr->t(key, values); }
    bool logged(const char* key, const Json& values = Json::object()) const {
        return log_text().find(tr_text(key, values)) != std::string::npos;
    }
    // Waits until no download runs and no fetch is pending.
    bool wait_idle(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        return wait_until([&] { return !page->download_running() && !page->fetch_busy() && !page->dl_active_id(); },
                          bound);
    }

    std::unique_ptr<Database> db;
    RecordingDesktopOpener opener;
    std::shared_ptr<DeliveryKeeper> keeper;
    std::unique_ptr<DownloadTab> page;
};

}  // namespace testing
}  // namespace nimbex
