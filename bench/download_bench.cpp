// Download of 1 GiB from an in-process server over loopback with 8 connections. The server sends
// the same encoded part for every BODY (only its offsets change), so the process's own memory is
// the downloader's. Reports throughput, CPU seconds per GB and peak resident memory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/engine/usenet_downloader.h"
#include "src/utils/system_info.h"
#include "tests/engine/yenc_test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPart = 768000;
constexpr size_t kParts = (1ULL << 30) / kPart + 1;  // a little over 1 GiB
constexpr long long kFileSize = static_cast<long long>(kPart * kParts);

struct Blob {
    std::string data;
    std::string lines;  // encoded data lines, dot-stuffed
    uint32_t crc;
};

const Blob& blob() {
    static const Blob b = [] {
        Blob x;
        std::mt19937 rng(9);
        x.data.resize(kPart);
        for (auto& c : x.data) c = static_cast<char>(rng());
        x.lines = nimbex::test::dot_stuff(nimbex::test::yenc_lines(x.data));
        x.crc = nimbex::test::crc_of(x.data);
        return x;
    }();
    return b;
}

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One thread per connection; BODY <seg-N@bench> answers part N of the big file.
class BenchServer {
public:
    BenchServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        _accept = std::thread([this] { accept_loop(); });
    }
    ~BenchServer() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _accept.join();
        for (auto& t : _conns) t.join();
    }
    int port() const { return _port; }

private:
    void accept_loop() {
        while (!_stop) {
            int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) break;
            _conns.emplace_back([c] { serve(c); });
        }
    }
    static void serve(int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_all(c, "200 bench ready\r\n");
        std::string in;
        char buf[65536];
        const Blob& b = blob();
        for (;;) {
            size_t nl;
            while ((nl = in.find("\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                in.append(buf, static_cast<size_t>(n));
            }
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 2);
            if (line.rfind("BODY <seg-", 0) == 0) {
                size_t n = std::stoul(line.substr(10));
                long long begin = static_cast<long long>((n - 1) * kPart + 1);
                std::string head = fmt::format(
                    "222 0 <seg-{}@bench>\r\n=ybegin part={} total={} line=128 size={} name=big.bin\r\n=ypart begin={} end={}\r\n",
                    n, n, kParts, kFileSize, begin, begin + static_cast<long long>(kPart) - 1);
                std::string tail = fmt::format("=yend size={} part={} pcrc32={:08x}\r\n.\r\n", kPart, n, b.crc);
                if (!send_all(c, head) || !send_all(c, b.lines) || !send_all(c, tail)) break;
            } else if (line.rfind("QUIT", 0) == 0) {
                send_all(c, "205 bye\r\n");
                break;
            } else {
                send_all(c, "200 ok\r\n");
            }
        }
        ::close(c);
    }

    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _accept;
    std::vector<std::thread> _conns;
};

double thread_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_Download1GiB(benchmark::State& st) {
    blob();
    BenchServer server;
    fs::path dir = fs::temp_directory_path() / fmt::format("nimbex_dl_bench_{}", ::getpid());
    double cpu_total = 0;
    double wall_total = 0;
    double net_cpu_total = 0;
    for (auto _ : st) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        nimbex::UsenetDownloader d;
        nimbex::SegmentSink sink;
        size_t fi = sink.add_file(dir / "big.bin", "big.bin", kParts);
        std::deque<nimbex::FetchItem> items;
        for (size_t k = 0; k < kParts; ++k) {
            nimbex::NZBSegment seg;
            seg.number = static_cast<long long>(k + 1);
            seg.message_id = fmt::format("seg-{}@bench", k + 1);
            seg.bytes = static_cast<long long>(blob().lines.size() + 160);  // as an NZB states it, head and tail included
            items.push_back({fi, k, seg, 0});
        }
        nimbex::FetchState state;
        state.t0 = nimbex::monotonic_seconds();
        double cpu0 = nimbex::system_info().process_cpu_seconds();
        const double wall0 = nimbex::monotonic_seconds();
        const double net0 = thread_cpu_seconds();
        d._fetch_all(std::move(items), sink, "127.0.0.1", server.port(), false, "", "", 8,
                     static_cast<long long>(kParts), state, nullptr, [](const std::string&) {});
        wall_total += nimbex::monotonic_seconds() - wall0;
        net_cpu_total += thread_cpu_seconds() - net0;
        cpu_total += nimbex::system_info().process_cpu_seconds() - cpu0;
        if (state.done != static_cast<long long>(kParts)) st.SkipWithError("segments missing");
        st.PauseTiming();
        fs::remove_all(dir);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kPart * kParts));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    st.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    // Decimal GB: google-benchmark's bytes_per_second is printed in binary units.
    st.counters["GB/s"] = static_cast<double>(st.iterations()) * double(kPart * kParts) / 1e9 / wall_total;
    // The network loop runs on the calling thread: near 1 it is what limits the throughput.
    st.counters["net_thread_busy"] = net_cpu_total / wall_total;
    st.counters["cpu_s_per_GB"] = cpu_total / (static_cast<double>(st.iterations()) * double(kPart * kParts) / 1e9);
}
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
