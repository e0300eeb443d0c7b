// Downloads over SFTP from the local sshd of the FTP/SFTP tests (bash tests/support/remote_servers.sh
// start): one 256 MiB file, then four at once, each in MB/s and as a ratio to reading the same file
// from disk in the same run. Four at once should not be slower than one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/gui/tabs/remote_input_tab_ftp_run.h"
#include "src/utils/paths.h"
#include "src/utils/remote_session.h"
#include "tests/support/remote_servers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads the file in 1 MiB blocks; bytes read.
int64_t read_all(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    // A read error ends the loop just as end of file does, so the total is the bytes really read,
    // which is what the disk rate divides.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
    ::close(fd);
    return total;
}

nimbex::RemoteEntry entry(const std::string& name, int64_t size) {
    nimbex::RemoteEntry e;
    e.raw_name = name;
    e.name = QString::fromStdString(name);
    e.size = size;
    return e;
}

void BM_SftpDownload(benchmark::State& state) {
    const auto* servers = nimbex::test::RemoteServers::get();
    if (!servers) {
        state.SkipWithError("FTP/SSH test servers not running (bash tests/support/remote_servers.sh start)");
        return;
    }
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("nimbex-sftp-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path known = work / "known_hosts";
    // The server's key is written to the file before the session below is given it, since the
    // bench has nobody to confirm an unknown host.
    nimbex::KnownHosts(known).add("127.0.0.1", servers->ssh_port, servers->ssh_host_key());
    const fs::path big = servers->fixtures() / "big.bin";
    const int64_t size = int64_t(fs::file_size(big));

    // Each pass overwrites these rates instead of adding to them, so the counters show the last
    // pass; `ok` is only ever cleared, so one failure in any pass sticks.
    double disk_mbps = 0, one_mbps = 0, four_mbps = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int64_t read = read_all(big);
        // MB here is 10^6 bytes: 268,435,456 bytes read in 0.5 s give about 537 MB/s.
        disk_mbps = double(read) / 1e6 / seconds_since(t0);

        auto session = std::make_shared<nimbex::RemoteSession>(servers->sftp(), known);
        nimbex::ftp::DownloadReport report;
        report.progress = [](const QString&, int64_t, int64_t) {};
        report.file_failed = [&ok](const QString&, const QString&) { ok = false; };

        nimbex::ftp::DownloadRun one;
        one.selected = {entry("big.bin", size)};
        one.local_dir = QString::fromStdString((work / "one").string());
        one.remote_dir = servers->fixtures().string();
        one.session = session;
        one.known_hosts = known;
        // The clock starts after the run is filled in, so only run_download is timed.
        t0 = Clock::now();
        const auto s1 = nimbex::ftp::run_download(one, report);
        one_mbps = double(size) / 1e6 / seconds_since(t0);

        // The copy keeps the session and known-hosts path of the first run; only the selection and
        // the two folders change.
        nimbex::ftp::DownloadRun four = one;
        four.selected.clear();
        // big1.bin to big4.bin are given the size of big.bin, and the rate below counts 4 * size,
        // so the four fixtures must be as large as big.bin for the figure to hold.
        for (int i = 1; i <= 4; ++i) four.selected.push_back(entry("big" + std::to_string(i) + ".bin", size));
        four.local_dir = QString::fromStdString((work / "four").string());
        four.remote_dir = (servers->fixtures() / "bench").string();
        t0 = Clock::now();
        const auto s4 = nimbex::ftp::run_download(four, report);
        four_mbps = double(4 * size) / 1e6 / seconds_since(t0);
        // The counts are checked besides the callback, so a file that was neither fetched nor
        // reported as failed still fails the bench.
        ok = ok && s1.ok == 1 && s4.ok == 4;
        // Deleted after both timings, so the removal is not measured and another pass would start
        // with empty targets.
        nimbex::paths::remove_tree(work / "one");
        nimbex::paths::remove_tree(work / "four");
    }
    nimbex::paths::remove_tree(work);
    if (!ok) state.SkipWithError("a download failed");
    state.counters["disk_MBps"] = disk_mbps;
    state.counters["sftp_one_MBps"] = one_mbps;
    state.counters["sftp_four_MBps"] = four_mbps;
    state.counters["one_vs_disk"] = one_mbps / disk_mbps;
    state.counters["four_vs_one"] = four_mbps / one_mbps;
}
BENCHMARK(BM_SftpDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
