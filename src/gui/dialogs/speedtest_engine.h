#pragma once
// The speed test's measurement: a test thread runs a download and/or an upload phase, each with
// 1 to 50 parallel HTTP streams adding to one byte counter that a sampler reads every 0.25 s.
// No widget here: every report goes out through a callback, as (phase, bytes/s, percent, status).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

struct SpeedtestServer {
    std::string download;  // a large test file, fetched again and again
    std::string upload;    // an endpoint that accepts POSTed data; empty: none
};

// Display name -> server, in the order the server choice lists them.
using SpeedtestServers = std::vector<std::pair<std::string, SpeedtestServer>>;
const SpeedtestServers& TEST_SERVERS();

inline constexpr std::size_t CHUNK_SIZE = 1048576;
inline constexpr int DEFAULT_THREADS = 30;

// State shared by the dialog (GUI thread), its test thread and the streams; it lives as long as
// the last of them.
struct SpeedtestState {
    std::atomic<bool> running{false};
    std::atomic<bool> stop_flag{false};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<double> peak_dl{0}, peak_ul{0}, avg_dl{0}, avg_ul{0};
    std::atomic<bool> unit_bits{false};  // display in bits per second (else bytes)
};

// Words a status text by key ("speedtest.starting_download") with its values; thread-safe.
using SpeedtestText = std::function<std::string(const std::string& key, const Json& values)>;

// What one test uses, taken on the GUI thread when it starts.
struct SpeedtestRun {
    SpeedtestServer server;
    std::string server_name;
    int streams = DEFAULT_THREADS;
    int duration = 10;         // seconds per phase
    std::string mode = "both";  // "both", "download", "upload"
    SpeedtestText text;         // empty: the English texts
};

// The English status texts by key, with their "{name}" placeholders.
const std::vector<std::pair<std::string, std::string>>& SPEEDTEST_TEXTS();

struct SpeedtestUpdate {
    std::string phase;
    double speed_bps = 0;
    double pct = 0;
    std::string status;
};
using SpeedtestEmit = std::function<void(const SpeedtestUpdate&)>;

// Speed texts: bytes in steps of 1024 ("2 KB/s", "1.0 MB/s", "1.00 GB/s"), bits in steps of 1000
// ("992 bit/s", "8.4 Mbit/s", "1.00 Gbit/s"); fixed decimals, "C" locale, ties as printf.
std::string speedtest_format_bytes(double bps);
std::string speedtest_format_bits(double bps);

// The test thread's body: the phases of the mode, then one final "done" or "error" update; clears
// `running` last. A server without an upload address runs no upload phase ("Upload: n/a").
void speedtest_run_full_test(const std::shared_ptr<SpeedtestState>& state, const SpeedtestRun& run,
                             const SpeedtestEmit& emit);

}  // namespace nimbex
