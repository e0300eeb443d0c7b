/*
 * Measures line speed by letting parallel HTTP streams add to one shared byte counter while the
 * test thread divides that counter by the elapsed time. A full test runs its phases strictly one
 * after the other, because each phase resets and then owns the counter. Each phase starts its
 * streams, samples until its time is over or a stop is asked for, joins the streams and only then
 * takes its final figure. Reports leave through the emit callback on the test thread, and failures
 * inside a phase travel as exceptions to the full test, which turns them into an error update.
 */
#include "src/gui/dialogs/speedtest_engine.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "src/i18n/translator.h"
#include "src/utils/http_client.h"
#include "src/utils/named_thread.h"
#include "src/utils/sync.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

using Clock = std::chrono::steady_clock;
// The logger name handed to each stream thread.
constexpr const char* kLogger = "src.gui.dialogs.speedtest_dialog";

// The steady clock keeps a change of the system time from bending the measured speeds.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the unit anew on each call, so a unit changed during a test shows in the texts worded
// after it.
std::string fmt(const SpeedtestState& s, double bps) {
    return s.unit_bits ? speedtest_format_bits(bps) : speedtest_format_bytes(bps);
}

// Two ways to end a stream: stop_flag ends the whole test, phase_stop only the streams of the
// current phase.
bool stopping(const SpeedtestState& s, const Event& phase_stop) { return s.stop_flag || phase_stop.is_set(); }

// GETs the file again and again; a failed request waits 1 s and tries anew.
void download_stream(std::shared_ptr<SpeedtestState> s, std::shared_ptr<Event> phase_stop, std::string url) {
    HttpRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(30);
    request.read_timeout = std::chrono::seconds(30);
    // The limit for the whole request is far above the read limit, since a large file on a slow
    // line may take long; the abort callback is what ties the request to the phase.
    request.timeout = std::chrono::hours(1);
    request.max_body_bytes = 0;
    // The callbacks hold their own shared pointers, so state and event outlive every request that
    // still asks them.
    request.abort_requested = [s, phase_stop] { return stopping(*s, *phase_stop); };
    // Refuses anything but a 2xx answer, so that the body of an error page does not pass as test
    // data.
    request.on_response = [](long status, const auto&) { return status >= 200 && status < 300; };
    request.on_data = [s, phase_stop](std::string_view piece) {
        // A piece that comes after the end is not counted.
        if (stopping(*s, *phase_stop)) return false;
        // Counted piece by piece, not per finished file: a 10 GB file would otherwise add nothing
        // during a short phase.
        s->total_bytes += piece.size();
        return true;
    };
    while (!stopping(*s, *phase_stop)) {
        const HttpResponse r = HttpClient::perform(request);
        // Checked before the result, because a request cut off by the end of the phase is no
        // failure to wait for and retry.
        if (stopping(*s, *phase_stop)) break;
        // Waiting on the event instead of sleeping lets the end of the phase wake the stream at
        // once, so the join is not held up by the pause.
        if (!r.ok()) phase_stop->wait_seconds(1.0);
    }
}

// POSTs one block of random bytes again and again; only answered (2xx) posts count, and the
// first failed request ends the stream.
void upload_stream(std::shared_ptr<SpeedtestState> s, std::shared_ptr<Event> phase_stop, std::string url) {
    // The block is filled with random bytes because they hardly compress; compression on the way
    // would otherwise make the line look faster than it is.
    std::string payload(CHUNK_SIZE, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(payload.size()));
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(payload);
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.connect_timeout = std::chrono::seconds(10);
    request.read_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(120);
    request.abort_requested = [s, phase_stop] { return stopping(*s, *phase_stop); };
    while (!stopping(*s, *phase_stop)) {
        const HttpResponse r = HttpClient::perform(request);
        if (!r.error.empty()) return;
        // Adds the whole block at once, after the answer. The counter thus moves in steps of 1
        // MiB, and a post that is cut off adds nothing.
        if (r.status >= 200 && r.status < 300) s->total_bytes += CHUNK_SIZE;
    }
}

// A status text in the run's language.
std::string say(const SpeedtestRun& run, const std::string& key, const Json& values) {
    // Falls back in steps: the run's translator, then the English table, then the bare key. If the
    // placeholders cannot be filled, the English text is used with them still in it.
    if (run.text) return run.text(key, values);
    for (const auto& [k, english] : SPEEDTEST_TEXTS())
        if (k == key) return fill_placeholders(english, values).value_or(english);
    return key;
}

// Runs one direction from start to stored result. The phase name must be "download" or "upload",
// as it also completes the text keys and the names of the updates.
void run_phase(const std::shared_ptr<SpeedtestState>& s, const SpeedtestRun& run, const std::string& phase,
               const SpeedtestEmit& emit) {
    const bool download = phase == "download";
    const std::string label = download ? "Download" : "Upload";
    const int duration = run.duration;
    // Safe to reset only here, before the streams start: those of an earlier phase were joined, so
    // none can still add to the counter.
    s->total_bytes = 0;
    const auto start = Clock::now();
    double peak = 0;
    auto phase_stop = std::make_shared<Event>();
    emit({phase, 0, 0, say(run, "speedtest.starting_" + phase, {{"streams", run.streams}, {"server", run.server_name}})});

    // Must be declared before the guard: locals are destroyed in reverse order, so the guard joins
    // the threads while the pool still exists.
    std::vector<NamedThread> pool;
    // May run twice, once in the normal course and once from the guard; the joinable check makes
    // the second call do nothing.
    auto wind_down = [&] {
        phase_stop->set();
        for (auto& t : pool)
            if (t.joinable()) t.join();
    };
    // Every stream ends with its phase, also when the sampler fails.
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{wind_down};
    // If starting a thread throws halfway, the guard still stops and joins those already running.
    for (int i = 0; i < run.streams; ++i) {
        const std::string name = "Speed-" + std::to_string(i + 1);
        if (download)
            pool.emplace_back(name, [s, phase_stop, url = run.server.download] { download_stream(s, phase_stop, url); }, kLogger);
        else
            pool.emplace_back(name, [s, phase_stop, url = run.server.upload] { upload_stream(s, phase_stop, url); }, kLogger);
    }
    while (!s->stop_flag) {
        const double elapsed = seconds_since(start);
        // Leaving here first also keeps the percentage below from dividing by a duration of 0.
        if (elapsed >= duration) break;
        const std::uint64_t bytes = s->total_bytes;
        // The average since the phase began, not the speed of the last interval. The peak is the
        // highest of these: 50 MB after 5 s and 80 MB after 10 s give 10 and 8 MB/s, so the peak
        // stays 10.
        const double speed = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
        peak = std::max(peak, speed);
        const double pct = std::min(100.0, elapsed / duration * 100.0);
        emit({phase, speed, pct,
              say(run, "speedtest.progress_" + phase,
                  {{"streams", run.streams}, {"elapsed", text::fixed(elapsed, 0)}, {"duration", duration},
                   {"mb", text::fixed(static_cast<double>(bytes) / 1048576.0, 0)}})});
        // Nothing sets this event while the loop runs, so it serves as the sampling pause; a stop
        // by the user is noticed after at most one such pause.
        phase_stop->wait_seconds(0.25);
        if (s->stop_flag) break;
    }
    // Joins before the final reading, so the counter no longer changes and posts answered during
    // the wind-down are included.
    wind_down();
    // Measured again because the join takes time too: 520 MB after 10.4 s give 50 MB/s, even if
    // the phase was set to 10 s.
    const double elapsed = seconds_since(start);
    const std::uint64_t final_bytes = s->total_bytes;
    // A phase that moved nothing, unless the user stopped it, is a failure, not a speed of zero.
    if (final_bytes == 0 && !s->stop_flag) throw std::runtime_error("no data was transferred in the " + label + " phase");
    const double avg = elapsed > 0 ? static_cast<double>(final_bytes) / elapsed : 0.0;
    // Also reached after a stop by the user, so the figures of a shortened phase are kept for the
    // summary.
    if (download) {
        s->avg_dl = avg;
        s->peak_dl = peak;
    } else {
        s->avg_ul = avg;
        s->peak_ul = peak;
    }
    emit({phase + "_done", avg, 100, say(run, "speedtest.result_" + phase, {{"speed", fmt(*s, avg)}, {"peak", fmt(*s, peak)}})});
}

}  // namespace

// The placeholder names must match the values passed where each text is worded, and the
// "_download" and "_upload" endings must match the phase names, since keys are joined from both.
const std::vector<std::pair<std::string, std::string>>& SPEEDTEST_TEXTS() {
    static const std::vector<std::pair<std::string, std::string>> texts = {
        {"speedtest.starting_download", "Starting Download test ({streams} streams) \u2014 {server}..."},
        {"speedtest.starting_upload", "Starting Upload test ({streams} streams) \u2014 {server}..."},
        {"speedtest.progress_download", "Download: {streams} streams \u00b7 {elapsed}s / {duration}s \u00b7 {mb} MB"},
        {"speedtest.progress_upload", "Upload: {streams} streams \u00b7 {elapsed}s / {duration}s \u00b7 {mb} MB"},
        {"speedtest.result_download", "Download: {speed} (Peak: {peak})"},
        {"speedtest.result_upload", "Upload: {speed} (Peak: {peak})"},
        {"speedtest.summary_download", "Download: {speed}"},
        {"speedtest.summary_upload", "Upload: {speed}"},
        {"speedtest.summary_upload_na", "Upload: n/a"},
        {"speedtest.stopped", "Test stopped"},
        {"speedtest.error", "Error: {error}"},
    };
    return texts;
}

// Only the first entry has an upload address; with the others a test in mode "both" measures the
// download and reports the upload as n/a.
const SpeedtestServers& TEST_SERVERS() {
    static const SpeedtestServers servers = {
        {"\U0001F1EA\U0001F1FA  Tele2 \u2014 EU Anycast",
         {"http://speedtest.tele2.net/10GB.zip", "http://speedtest.tele2.net/upload.php"}},
        {"\U0001F1E9\U0001F1EA  Hetzner \u2014 Falkenstein (DE)", {"https://fsn1-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1E9\U0001F1EA  Hetzner \u2014 N\u00fcrnberg (DE)", {"https://nbg1-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1E9\U0001F1EA  Vultr \u2014 Frankfurt (DE)", {"https://fra-de-ping.vultr.com/vultr.com.1000MB.bin", ""}},
        {"\U0001F1EB\U0001F1F7  OVH \u2014 Gravelines (FR)", {"https://proof.ovh.net/files/10Gb.dat", ""}},
        {"\U0001F1EB\U0001F1EE  Hetzner \u2014 Helsinki (FI)", {"https://hel1-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1FA\U0001F1F8  Hetzner \u2014 Ashburn, VA (US)", {"https://ash-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1FA\U0001F1F8  Hetzner \u2014 Hillsboro, OR (US)", {"https://hil-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1FA\U0001F1F8  Vultr \u2014 Los Angeles (US)", {"https://lax-ca-us-ping.vultr.com/vultr.com.1000MB.bin", ""}},
        {"\U0001F1FA\U0001F1F8  Vultr \u2014 New York (US)", {"https://nj-us-ping.vultr.com/vultr.com.1000MB.bin", ""}},
        {"\U0001F1F8\U0001F1EC  Hetzner \u2014 Singapur (SG)", {"https://sin-speed.hetzner.com/10GB.bin", ""}},
        {"\U0001F1EF\U0001F1F5  Vultr \u2014 Tokio (JP)", {"https://hnd-jp-ping.vultr.com/vultr.com.1000MB.bin", ""}},
        {"\U0001F1E6\U0001F1FA  Vultr \u2014 Sydney (AU)", {"https://syd-au-ping.vultr.com/vultr.com.1000MB.bin", ""}},
        {"\U0001F30D  ThinkBroadband \u2014 CDN (10GB)", {"https://ipv4.download.thinkbroadband.com/10GB", ""}},
        {"\U0001F30D  ThinkBroadband \u2014 CDN (1GB)", {"https://ipv4.download.thinkbroadband.com/1GB", ""}},
        {"\U0001F30D  OVH \u2014 CDN (1GB)", {"https://proof.ovh.net/files/1Gb.dat", ""}},
    };
    return servers;
}

// The unit is chosen before rounding, so a value just under a step keeps the smaller unit: 1048575
// gives "1024 KB/s", 1048576 gives "1.0 MB/s".
std::string speedtest_format_bytes(double bps) {
    if (bps >= 1073741824.0) return text::fixed(bps / 1073741824.0, 2) + " GB/s";
    if (bps >= 1048576.0) return text::fixed(bps / 1048576.0, 1) + " MB/s";
    if (bps >= 1024.0) return text::fixed(bps / 1024.0, 0) + " KB/s";
    return text::fixed(bps, 0) + " B/s";
}

// Takes bytes per second like its sibling and multiplies by 8 first: 1250000 becomes 10000000 bits
// and gives "10.0 Mbit/s".
std::string speedtest_format_bits(double bps) {
    const double bits = bps * 8;
    if (bits >= 1e9) return text::fixed(bits / 1e9, 2) + " Gbit/s";
    if (bits >= 1e6) return text::fixed(bits / 1e6, 1) + " Mbit/s";
    if (bits >= 1e3) return text::fixed(bits / 1e3, 0) + " Kbit/s";
    return text::fixed(bits, 0) + " bit/s";
}

// Expects a state whose stop flag and averages are cleared, since it resets neither and builds the
// summary from the averages. An unknown mode runs no phase and ends with the "stopped" text.
void speedtest_run_full_test(const std::shared_ptr<SpeedtestState>& s, const SpeedtestRun& run,
                             const SpeedtestEmit& emit) {
    try {
        const bool want_dl = run.mode == "both" || run.mode == "download";
        const bool want_ul = run.mode == "both" || run.mode == "upload";
        bool upload_missing = false;
        // A phase that throws skips the rest, so a failed download in mode "both" means no upload
        // phase and no summary.
        if (!s->stop_flag && want_dl) run_phase(s, run, "download", emit);
        if (!s->stop_flag && want_ul) {
            // Without an upload address there is nothing to measure: no download passes as upload.
            if (run.server.upload.empty())
                upload_missing = true;
            else
                run_phase(s, run, "upload", emit);
        }
        std::vector<std::string> parts;
        // Taken from the stored averages, so a test stopped during its upload still reports the
        // finished download.
        if (s->avg_dl > 0) parts.push_back(say(run, "speedtest.summary_download", {{"speed", fmt(*s, s->avg_dl)}}));
        if (upload_missing)
            parts.push_back(say(run, "speedtest.summary_upload_na", Json::object()));
        else if (s->avg_ul > 0)
            parts.push_back(say(run, "speedtest.summary_upload", {{"speed", fmt(*s, s->avg_ul)}}));
        std::string summary;
        for (const auto& p : parts) summary += (summary.empty() ? "" : " \u00b7 ") + p;
        // Empty only if no phase left a figure and no upload was missing, as after a stop before
        // the first byte.
        emit({"done", 0, 100, summary.empty() ? say(run, "speedtest.stopped", Json::object()) : summary});
    } catch (const std::exception& e) {
        emit({"error", 0, 0, say(run, "speedtest.error", {{"error", e.what()}})});
    } catch (...) {
        emit({"error", 0, 0, say(run, "speedtest.error", {{"error", "unknown failure"}})});
    }
    // Cleared after the final update, so whoever sees it false knows that the last report has
    // already been handed to the callback.
    s->running = false;
}

}  // namespace nimbex
