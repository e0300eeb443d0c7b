// The download page against the engine alone, in one run:
// - BM_DownloadThroughPage: a 1 GiB NZB download from the in-process server, once with
//   UsenetDownloader::download called directly and once queued and run by DownloadTab (worker
//   thread, queued progress and log signals, finish handling). "page_vs_engine" is the page's
//   throughput over the engine's (the goal is at least 0.95).
// - BM_DownloadRepairThroughPage: the same page and server with a set of 21 volumes of about
//   50 MB (1 GiB) and 10 % PAR2 in 768,000-byte slices, downloaded whole and then with one
//   volume's articles gone from the server, so the page fetches the PAR2 files and parpar rebuilds
//   the volume. Both runs complete and give the same files; "difference_s" is what the damaged
//   download takes longer: the PAR2 fetch and the repair.
// - BM_ProgressReportWith1000Jobs: GUI-thread time of one progress report with 1,000 jobs in the
//   queue, painting included ("ms_per_report"; the goal is under 16 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <fmt/format.h>

#include "bench/download_bench_server.h"
#include "src/core/config_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/page_context.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "src/par2/par2_creator.h"
#include "src/utils/json_util.h"

namespace nimbex {
// The benchmark's way into the page's queue state.
struct DownloadTabProbe {
    static void set_active(DownloadTab& tab, std::optional<int> id) { tab._dl_active_id = id; }
};
}  // namespace nimbex

namespace {

namespace fs = std::filesystem;
using bench::BenchServer;
using bench::kPart;
using bench::kParts;

QApplication& app() {
    static int argc = 1;
    static char name[] = "gui_download_tab_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One queue run of the download page over a fresh state; returns the seconds from start to an empty queue.
double run_page_download(nimbex::ConfigManager& config, const fs::path& root, const fs::path& out, const fs::path& nzb,
                         const fs::path& app_root) {
    fs::remove_all(out);
    fs::remove_all(root / "tmp");
    fs::remove(root / "data" / "dl_queue.json");
    fs::remove_all(root / "data" / "nzb_cache");
    nimbex::PageContext ctx;
    ctx.config = &config;
    ctx.data_dir = root / "data";
    ctx.app_root = app_root;
    nimbex::DownloadTab tab(ctx);
    tab.remove_delay_ms = 0;
    tab.add_nzb_file(QString::fromStdString(nzb.string()));
    bool done = false;
    QObject::connect(&tab, &nimbex::DownloadTab::dl_stats_updated, &tab, [&](const QVariantMap& s) {
        if (s.value("pending").toLongLong() == 0 && !tab.download_running()) done = true;
    });
    ::sync();
    const double t0 = now();
    tab._start_queue();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return now() - t0;
}

fs::path write_big_nzb(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
        << "<file poster=\"b@x\" date=\"1\" subject=\"bench [1/1] - &quot;big.bin&quot; yEnc (1/" << kParts
        << ")\"><groups><group>alt.binaries.test</group></groups><segments>\n";
    const size_t bytes = bench::blob().lines.size() + 160;
    for (size_t k = 1; k <= kParts; ++k) out << "<segment bytes=\"" << bytes << "\" number=\"" << k << "\">seg-" << k << "@bench</segment>\n";
    out << "</segments></file>\n</nzb>\n";
    return file;
}

void BM_DownloadThroughPage(benchmark::State& st) {
    app();
    bench::blob();
    BenchServer server;
    // In memory when there is room, so the page and the engine are compared on their own work and
    // not on the disk's write-back of the other run's gigabyte.
    std::error_code ec;
    const bool in_memory = fs::exists("/dev/shm") && fs::space("/dev/shm", ec).available > (5ull << 30) && !ec;
    const fs::path base = in_memory ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / fmt::format("nimbex_dl_page_bench_{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    const fs::path nzb = write_big_nzb(root / "big.nzb");
    const nimbex::Json provider{{"name", "bench"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"ssl", false},
                                {"connections", 8}, {"username", ""}, {"password", ""}, {"usage", "both"}};
    nimbex::ConfigManager config(root / "cfg");
    config.set("providers", nimbex::Json::array({provider}));
    config.set("download_dir", (root / "page_out").string());
    config.set("dl_temp_dir", (root / "tmp").string());
    config.set("dl_disk_guard_enabled", false);
    config.set("dl_crc_check", true);

    double engine_s = 0, page_s = 0;
    // The engine alone.
    auto run_engine = [&] {
        fs::remove_all(root / "engine_out");
        fs::remove_all(root / "tmp");
        nimbex::UsenetDownloader d;
        nimbex::DownloadOptions o;
        o.temp_base_dir = (root / "tmp").string();
        o.progress_cb = [](double, double, const std::string&) {};
        o.log_cb = [](const std::string&) {};
        ::sync();
        const double t0 = now();
        const auto r = d.download(nzb, root / "engine_out", provider, o);
        engine_s += now() - t0;
        if (!r.ok) st.SkipWithError("engine download failed");
    };
    // The same through the page.
    auto run_page = [&] {
        page_s += run_page_download(config, root, root / "page_out", nzb, {});
        if (!fs::exists(root / "page_out" / "big" / "big.bin")) st.SkipWithError("page download failed");
    };
    // Each run starts with the previous run's writes on disk (sync), and the order alternates, so
    // neither side pays for the other's write-back.
    bool engine_first = true;
    for (auto _ : st) {
        if (engine_first) {
            run_engine();
            run_page();
        } else {
            run_page();
            run_engine();
        }
        engine_first = !engine_first;
        QCoreApplication::processEvents();
    }
    fs::remove_all(root);
    st.counters["in_memory"] = in_memory ? 1 : 0;
    const double bytes = static_cast<double>(st.iterations()) * double(kPart * kParts);
    st.counters["engine_GB/s"] = bytes / 1e9 / engine_s;
    st.counters["page_GB/s"] = bytes / 1e9 / page_s;
    st.counters["page_vs_engine"] = engine_s / page_s;
}
BENCHMARK(BM_DownloadThroughPage)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// ------------------------------------------------------------------------------------------------
// A download that needs a repair
// ------------------------------------------------------------------------------------------------
constexpr int kVolumes = 21;
constexpr size_t kVolumeParts = 67;  // 67 x 768,000 bytes: about 50 MB per volume
constexpr int kGoneVolume = 5;

std::string vol_name(int v) { return fmt::format("show.vol{:02}.bin", v); }

// The volumes (every part the bench blob) and their PAR2 set, encoded as articles of one part each.
struct RepairPost {
    std::map<std::string, std::string> par2_articles;           // message-id -> whole encoded article
    std::vector<std::pair<std::string, std::vector<std::string>>> par2_files;  // name -> message-ids
};

const RepairPost& repair_post(const fs::path& work) {
    static const RepairPost post = [&] {
        RepairPost p;
        const fs::path src = work / "src";
        fs::create_directories(src);
        nimbex::par2::CreateOptions o;
        for (int v = 1; v <= kVolumes; ++v) {
            std::ofstream out(src / vol_name(v), std::ios::binary);
            for (size_t k = 0; k < kVolumeParts; ++k) out << bench::blob().data;
            o.files.push_back((src / vol_name(v)).string());
        }
        o.base_dir = src.string();
        o.out = (src / "show").string();
        o.slice_size = kPart;
        o.recovery_slices = static_cast<uint32_t>(kVolumes * kVolumeParts / 10);
        o.memory = 1024ULL << 20;
        for (const std::string& f : nimbex::par2::create_set(o)) {
            std::ifstream in(f, std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), {});
            const std::string name = fs::path(f).filename().string();
            const int parts = static_cast<int>((data.size() + kPart - 1) / kPart);
            std::vector<std::string> ids;
            for (int k = 0; k < parts; ++k) {
                const std::string id = fmt::format("{}-{}@bench", name, k + 1);
                const std::string piece = data.substr(static_cast<size_t>(k) * kPart, kPart);
                p.par2_articles[id] = nimbex::test::yenc_article(piece, name, k + 1, parts,
                                                                 static_cast<long long>(k) * kPart + 1,
                                                                 static_cast<long long>(data.size())) + ".\r\n";
                ids.push_back(id);
            }
            p.par2_files.emplace_back(name, ids);
        }
        fs::remove_all(src);
        return p;
    }();
    return post;
}

// Volume parts are "v<volume>p<part>@bench"; the PAR2 articles are looked up.
bench::Lookup repair_lookup(const RepairPost& post) {
    return [&post](const std::string& id) -> std::optional<bench::Reply> {
        int v = 0, k = 0;
        if (std::sscanf(id.c_str(), "v%dp%d@bench", &v, &k) == 2 && v >= 1 && v <= kVolumes && k >= 1 &&
            k <= static_cast<int>(kVolumeParts)) {
            const long long size = static_cast<long long>(kPart * kVolumeParts);
            const long long begin = static_cast<long long>(k - 1) * static_cast<long long>(kPart) + 1;
            bench::Reply r;
            r.head = fmt::format("=ybegin part={} total={} line=128 size={} name={}\r\n=ypart begin={} end={}\r\n", k,
                                 kVolumeParts, size, vol_name(v), begin, begin + static_cast<long long>(kPart) - 1);
            r.body = bench::blob().lines;
            r.tail = fmt::format("=yend size={} part={} pcrc32={:08x}\r\n.\r\n", kPart, k, bench::blob().crc);
            return r;
        }
        const auto it = post.par2_articles.find(id);
        if (it == post.par2_articles.end()) return std::nullopt;
        return bench::Reply{"", it->second, ""};
    };
}

fs::path write_repair_nzb(const fs::path& file, const RepairPost& post, bool volume_gone) {
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    const size_t bytes = bench::blob().lines.size() + 160;
    for (int v = 1; v <= kVolumes; ++v) {
        out << "<file poster=\"b@x\" date=\"1\" subject=\"show [" << v << "/" << kVolumes << "] - &quot;" << vol_name(v)
            << "&quot; yEnc (1/" << kVolumeParts << ")\"><groups><group>alt.binaries.test</group></groups><segments>\n";
        for (size_t k = 1; k <= kVolumeParts; ++k) {
            const std::string id = volume_gone && v == kGoneVolume ? fmt::format("gone-{}@bench", k) : fmt::format("v{}p{}@bench", v, k);
            out << "<segment bytes=\"" << bytes << "\" number=\"" << k << "\">" << id << "</segment>\n";
        }
        out << "</segments></file>\n";
    }
    for (const auto& [name, ids] : post.par2_files) {
        out << "<file poster=\"b@x\" date=\"1\" subject=\"show - &quot;" << name << "&quot; yEnc (1/" << ids.size()
            << ")\"><groups><group>alt.binaries.test</group></groups><segments>\n";
        for (size_t k = 0; k < ids.size(); ++k) {
            out << "<segment bytes=\"" << post.par2_articles.at(ids[k]).size() << "\" number=\"" << k + 1 << "\">" << ids[k]
                << "</segment>\n";
        }
        out << "</segments></file>\n";
    }
    out << "</nzb>\n";
    return file;
}

// Every volume in `dir` holds its parts, the one that was gone included.
bool volumes_whole(const fs::path& dir) {
    std::string part(kPart, '\0');
    for (int v = 1; v <= kVolumes; ++v) {
        std::ifstream in(dir / vol_name(v), std::ios::binary);
        for (size_t k = 0; k < kVolumeParts; ++k) {
            if (!in.read(part.data(), static_cast<std::streamsize>(kPart)) || part != bench::blob().data) return false;
        }
        if (in.peek() != std::char_traits<char>::eof()) return false;
    }
    return true;
}

void BM_DownloadRepairThroughPage(benchmark::State& st) {
    app();
    std::error_code ec;
    const bool in_memory = fs::exists("/dev/shm") && fs::space("/dev/shm", ec).available > (6ull << 30) && !ec;
    const fs::path base = in_memory ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / fmt::format("nimbex_dl_repair_bench_{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    const RepairPost& post = repair_post(root);
    BenchServer server(repair_lookup(post));
    const fs::path whole = write_repair_nzb(root / "whole.nzb", post, false);
    const fs::path damaged = write_repair_nzb(root / "damaged.nzb", post, true);
    const nimbex::Json provider{{"name", "bench"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"ssl", false},
                                {"connections", 8}, {"username", ""}, {"password", ""}, {"usage", "both"}};
    nimbex::ConfigManager config(root / "cfg");
    config.set("providers", nimbex::Json::array({provider}));
    config.set("download_dir", (root / "out").string());
    config.set("dl_temp_dir", (root / "tmp").string());
    config.set("dl_disk_guard_enabled", false);
    config.set("dl_crc_check", true);
    config.set("dl_par_repair", true);

    double whole_s = 0, damaged_s = 0;
    // One page download; true when it completed with every volume whole.
    auto run_page = [&](const fs::path& nzb, double& total) {
        total += run_page_download(config, root, root / "out", nzb, NIMBEX_BENCH_APP_ROOT);
        return volumes_whole(root / "out" / nzb.stem());
    };
    for (auto _ : st) {
        if (!run_page(whole, whole_s)) st.SkipWithError("the whole download did not complete");
        if (!run_page(damaged, damaged_s)) st.SkipWithError("the damaged download was not repaired");
        QCoreApplication::processEvents();
    }
    fs::remove_all(root);
    const double n = static_cast<double>(st.iterations());
    st.counters["in_memory"] = in_memory ? 1 : 0;
    st.counters["whole_s"] = whole_s / n;
    st.counters["damaged_s"] = damaged_s / n;
    st.counters["difference_s"] = (damaged_s - whole_s) / n;
}
BENCHMARK(BM_DownloadRepairThroughPage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ProgressReportWith1000Jobs(benchmark::State& st) {
    app();
    const fs::path root = fs::temp_directory_path() / fmt::format("nimbex_dl_rows_bench_{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    nimbex::Json saved = nimbex::Json::array();
    for (int i = 0; i < 1000; ++i) {
        const fs::path p = root / fmt::format("job{:04}.nzb", i);
        std::ofstream(p) << "<?xml version=\"1.0\"?><nzb><file><segments><segment bytes=\"1000\">a@b</segment>"
                            "</segments></file></nzb>";
        saved.push_back(nimbex::Json{{"nzb", p.string()}, {"name", ""}, {"output_dir", ""}, {"password", ""}});
    }
    std::ofstream(root / "data" / "dl_queue.json") << nimbex::json_dump(saved);
    nimbex::ConfigManager config(root / "cfg");
    nimbex::PageContext ctx;
    ctx.config = &config;
    ctx.data_dir = root / "data";
    nimbex::DownloadTab tab(ctx);
    tab.resize(1200, 900);
    tab.show();
    QCoreApplication::processEvents();
    nimbex::DownloadTabProbe::set_active(tab, 1);
    double percent = 0;
    double total = 0;
    long reports = 0;
    for (auto _ : st) {
        const double t0 = now();
        percent = percent >= 99.0 ? 0.0 : percent + 0.5;
        tab._on_progress(percent, 52428800.0 + percent, "big.part01.7z");
        QCoreApplication::processEvents();
        total += now() - t0;
        ++reports;
    }
    nimbex::DownloadTabProbe::set_active(tab, std::nullopt);
    st.counters["ms_per_report"] = total * 1000.0 / static_cast<double>(reports);
    tab.hide();
    fs::remove_all(root);
}
BENCHMARK(BM_ProgressReportWith1000Jobs)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
