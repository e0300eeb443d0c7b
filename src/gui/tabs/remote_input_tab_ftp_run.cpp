/*
 * Turns long listing lines into sorted entries, formats sizes, dates and progress for display, and
 * copies selected remote files into a local folder. parse_listing keeps each name twice, decoded
 * for display and as raw bytes, and the raw bytes later build the remote path. run_download
 * prepares the local folder first, then copies the files one after another or in a pool; both ways
 * go through copy_file, which returns an error text or nothing. Pool tasks add to two counters
 * under a mutex and work on copies of the run and its callbacks.
 */
#include "src/gui/tabs/remote_input_tab_ftp_run.h"

#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "src/core/logging_manager.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/os_error.h"
#include "src/utils/part_file.h"
#include "src/utils/paths.h"
#include "src/utils/remote_session.h"
#include "src/utils/task_pool.h"
#include "src/utils/text_format.h"

namespace nimbex::ftp {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const Logger& log_() {
    static const Logger l("src.gui.tabs.remote_input_tab");
    return l;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Up to nine fields; the ninth is the rest of the line, blanks included.
std::vector<std::string> split_fields(const std::string& line) {
    // "drwxr-xr-x 2 ftp ftp 4096 Jan 5 12:30 my files" gives eight fields up to "12:30" and then
    // "my files" as the ninth.
    std::vector<std::string> fields;
    size_t i = 0;
    while (fields.size() < 8) {
        while (i < line.size() && is_blank(line[i])) ++i;
        // A line that ends early returns the fields found so far; parse_listing recognises it by
        // the count.
        if (i >= line.size()) return fields;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        fields.push_back(line.substr(start, i - start));
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    // Blanks before the name were skipped above, but those inside it or at its end stay, because
    // they belong to the name.
    if (i < line.size()) fields.push_back(line.substr(i));
    return fields;
}

int64_t parse_size(const std::string& s) {
    // Eighteen digits stay below 10^18 and int64_t holds about 9.2 * 10^18, so the loop cannot
    // overflow. Empty, longer or non-numeric text gives 0, which the one-by-one SFTP download
    // takes as a size not known.
    if (s.empty() || s.size() > 18) return 0;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Throttled progress of one file: the first report at once, then at most one per interval.
struct Throttle {
    explicit Throttle(double seconds) : interval(std::chrono::duration<double>(seconds)) {}
    bool due() {
        // A steady clock does not jump when the system time is set, so a clock change cannot hold
        // reports back.
        const auto now = Clock::now();
        // A refused call leaves `last` alone, so the interval runs from the last report let
        // through. With 0.15 s, calls at 0, 0.10 and 0.20 s return true, false and true.
        if (last && now - *last <= interval) return false;
        last = now;
        return true;
    }
    std::chrono::duration<double> interval;
    std::optional<Clock::time_point> last;
};


// Copies one remote file into `folder` under `name`; the error text when it failed.
std::optional<QString> copy_file(RemoteSession& session, const std::string& remote_path, const fs::path& folder,
                                 const RemoteEntry& entry, const std::function<void(int64_t, int64_t)>& on_bytes,
                                 const std::function<bool()>& stop) {
    try {
        // The local name is made one safe component: no bidirectional or other control reaches it.
        const std::string local_name = entry.name.toStdString();
        // Both forms are checked because both are used: the raw bytes in the remote path, the
        // decoded name, which can differ from them, in the local one.
        if (!RemoteSession::plain_name(entry.raw_name) || !RemoteSession::plain_name(local_name))
            return QString("Not a plain file name: %1").arg(entry.name);
        const auto target = paths::join_inside(folder, local_name);
        if (!target) return QString("Not a plain file name: %1").arg(entry.name);
        // The data goes to a part file in the same folder, since rename cannot cross file systems.
        // The target name is touched only after the whole download has succeeded, so a broken
        // transfer leaves an existing file there as it was.
        PartFile part(folder, ".nimbex-part-", 0644);
        bool write_failed = false;
        const RemoteResult r = session.download(
            remote_path,
            [&](std::string_view data) {
                if (stop && stop()) return false;
                if (!part.write(data)) write_failed = true;
                return !write_failed;
            },
            [&](int64_t done, int64_t total) { on_bytes(done, total); });
        // Tested before the transfer's own result: a failed write makes the callback return false,
        // and the local cause says more than the broken-off download.
        if (write_failed) return QString::fromStdString(OsError(part.write_errno(), target->string()).what());
        if (!r.ok()) return QString::fromStdString(r.error);
        part.finish(false);
        // A link standing at the target is replaced, not followed.
        if (::rename(part.path().c_str(), target->c_str()) != 0) throw OsError::from_errno(*target);
        // Called only once the rename has worked, when the file no longer exists under its
        // temporary name.
        part.handed_on();
        return std::nullopt;
    } catch (const std::exception& e) {
        // Whatever was thrown above, the failed rename included, becomes the returned text, so
        // callers have one kind of failure to handle.
        return QString::fromStdString(e.what());
    }
}

// Needs a non-null run.session, which run_download checks first. The parameters are copied, so the
// 30 second limits apply to the new transport and not to the open session.
std::shared_ptr<RemoteSession> transport_for(const DownloadRun& run) {
    RemoteParams p = run.session->params();
    p.connect_timeout = std::chrono::seconds(30);
    p.stall_timeout = std::chrono::seconds(30);
    // Downloads never ask: a host that is not known already is refused.
    return std::make_shared<RemoteSession>(p, run.known_hosts);
}

}  // namespace

QString decode_name(const std::string& raw) {
    // Stateless makes a sequence cut off at the end an error instead of a wait for more input.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8(QByteArrayView(raw.data(), qsizetype(raw.size())));
    // The whole name is decoded again, not just the bad part. Latin-1 has a character for each
    // byte, so this cannot fail: the bytes "abc" and 0xC3 become "abcÃ".
    if (utf8.hasError()) s = QString::fromLatin1(raw.data(), qsizetype(raw.size()));
    // Shown on one line and in its own order: a control (a Latin-1 C1 byte among them) is "_".
    return QString::fromStdString(paths::replace_controls(s.toStdString()));
}

void sort_entries(std::vector<RemoteEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        // Compared by code point: QString's own order goes by UTF-16 units and would put
        // characters beyond U+FFFF before some of those below it.
        return a.name.toLower().toUcs4() < b.name.toLower().toUcs4();
    });
}

std::vector<RemoteEntry> parse_listing(const std::vector<std::string>& lines) {
    std::vector<RemoteEntry> out;
    for (const auto& line : lines) {
        const auto f = split_fields(line);
        // The positions are fixed: f[4] is the size, f[5] to f[7] the date and f[8] the name.
        if (f.size() < 9) continue;
        if (f[8] == "." || f[8] == "..") continue;
        RemoteEntry e;
        e.raw_name = f[8];
        e.name = decode_name(f[8]);
        e.is_dir = !line.empty() && line[0] == 'd';
        e.size = parse_size(f[4]);
        e.date_str = decode_name(f[5] + " " + f[6] + " " + f[7]);
        out.push_back(std::move(e));
    }
    sort_entries(out);
    return out;
}

QString size_text(const RemoteEntry& e) {
    if (e.is_dir) return QStringLiteral("\u2014");
    const double s = double(e.size);
    std::string t;
    // The largest unit reached is used: 1610612736 bytes give "1.50 GB", 1048576 give "1.0 MB" and
    // 1023 give "1023 B".
    if (e.size >= 1073741824) t = text::fixed(s / 1073741824.0, 2) + " GB";
    else if (e.size >= 1048576) t = text::fixed(s / 1048576.0, 1) + " MB";
    else if (e.size >= 1024) t = text::fixed(s / 1024.0, 0) + " KB";
    else t = std::to_string(e.size) + " B";
    return QString::fromStdString(t);
}

QString date_text(const RemoteEntry& e) {
    if (!e.date_str.isEmpty()) return e.date_str;
    if (e.mtime != 0) return QString::fromStdString(text::strftime_local("%Y-%m-%d %H:%M", double(e.mtime)));
    return QStringLiteral("\u2014");
}

QString progress_text(const QString& name, int64_t done, int64_t total, const Translator* words) {
    auto bytes = [words](int64_t n) {
        // Only KB and MB occur here, unlike in size_text: 3 GB reads "3072.0 MB".
        return size_words_utf8(words, n >= 1048576 ? text::fixed(double(n) / 1048576.0, 1) + " MB"
                                                   : text::fixed(double(n) / 1024.0, 0) + " KB");
    };
    // More bytes can arrive than the listing promised: 3 MB of a listed 2 MB would be 150 %, shown
    // as 100 %.
    const double pct = std::min(double(done) / double(total) * 100.0, 100.0);
    return QStringLiteral("\u2B07 ") + name + QString::fromStdString("  " + bytes(done) + " / " + bytes(total) + "  (" +
                                                                      text::fixed(pct, 0) + "%)");
}

std::string posix_join(const std::string& dir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    // No second slash is added: "/" and "a.txt" give "/a.txt", and an empty dir gives just
    // "a.txt".
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string posix_parent(const std::string& dir) {
    std::string d = dir;
    while (!d.empty() && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : d.substr(0, slash + 1);
    // For "/pub/x" the cut leaves "/pub/", which is trimmed to "/pub". For "/x" it leaves "/",
    // which is all slashes and must not be trimmed away.
    if (parent.find_first_not_of('/') != std::string::npos)
        while (!parent.empty() && parent.back() == '/') parent.pop_back();
    return parent.empty() ? "/" : parent;
}

// Blocks until the files are done or the run is stopped, so it belongs on a worker thread.
// report.progress and report.file_failed must be set, as they are called without a test;
// report.stop may be empty.
DownloadSummary run_download(const DownloadRun& run, const DownloadReport& report) {
    DownloadSummary s;
    fs::path folder;
    try {
        folder = paths::expand_user(run.local_dir.toStdString());
        if (folder.empty()) throw OsError(ENOENT, "");
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw OsError(ec.value(), folder.string());
        if (!paths::is_dir(folder)) throw OsError(ENOTDIR, folder.string());
    } catch (const std::exception& e) {
        s.local_error = true;
        s.local_err = QString::fromStdString(e.what());
        return s;
    }
    // Without a session each selected file is reported and counted as failed, so the summary still
    // adds up to the selection.
    if (!run.session) {
        s.fail = int(run.selected.size());
        for (const auto& e : run.selected) report.file_failed(e.name, "Not connected");
        return s;
    }
    const bool sftp = run.session->protocol() == RemoteProtocol::Sftp;
    auto stopped = [&] { return report.stop && report.stop(); };

    // FTP files share the one open session and therefore go in turn; a single SFTP file needs no
    // pool.
    if (!sftp || run.selected.size() <= 1) {
        s.peak_parallel = run.selected.empty() ? 0 : 1;
        for (const RemoteEntry& entry : run.selected) {
            if (stopped()) break;
            const std::string remote = posix_join(run.remote_dir, entry.raw_name);
            int64_t size = entry.size;
            report.progress(entry.name, 0, size);
            Throttle throttle(0.15);
            int64_t done = 0;
            // While an SFTP size is unknown, the bytes received so far stand in as the total.
            auto shown_total = [&] { return sftp && size <= 0 ? done : size; };
            std::shared_ptr<RemoteSession> session = sftp ? transport_for(run) : run.session;
            const auto err = copy_file(
                *session, remote, folder, entry,
                [&](int64_t now_done, int64_t server_total) {
                    done = now_done;
                    // A listed size above 0 is kept. With 0 listed and 2048 reported by the
                    // server, the total becomes 2048 from then on.
                    if (sftp && entry.size <= 0 && server_total > 0) size = server_total;
                    if (throttle.due()) report.progress(entry.name, done, shown_total());
                },
                report.stop);
            if (!err) {
                // Sent past the throttle, which may have swallowed the last step.
                report.progress(entry.name, done, shown_total());
                ++s.ok;
            } else {
                ++s.fail;
                log_().error("FTP/SFTP download error: {} ({})", err->toStdString(), remote);
                report.file_failed(entry.name, *err);
            }
        }
        return s;
    }

    // Several SFTP files: up to four at once, each over a transport of its own.
    struct Shared {
        std::mutex lock;
        int ok = 0, fail = 0;
    };
    auto shared = std::make_shared<Shared>();
    // At least two files get here, so there are two to four workers: three files use 3, ten files
    // use 4.
    s.workers = int(std::min<size_t>(4, run.selected.size()));
    TaskPool pool("src.gui.tabs.remote_input_tab", size_t(s.workers));
    for (const RemoteEntry& entry : run.selected) {
        // Captured by value, with the counters held by shared_ptr, so a task needs nothing from
        // this call's stack.
        pool.submit("ftp-download", [entry, run, report, shared] {
            const std::string remote = posix_join(run.remote_dir, entry.raw_name);
            Throttle throttle(0.2);
            int64_t done = 0;
            auto session = transport_for(run);
            const auto err = copy_file(
                *session, remote, paths::expand_user(run.local_dir.toStdString()), entry,
                [&](int64_t now_done, int64_t) {
                    done = now_done;
                    if (throttle.due()) report.progress(entry.name, done, entry.size);
                },
                report.stop);
            if (!err) {
                report.progress(entry.name, done, entry.size);
                std::lock_guard lk(shared->lock);
                ++shared->ok;
            } else {
                {
                    // The lock ends before file_failed is called, so a slow callback does not hold
                    // up the other tasks.
                    std::lock_guard lk(shared->lock);
                    ++shared->fail;
                }
                report.file_failed(entry.name, *err);
            }
        });
    }
    // Waiting in slices of 200 ms lets a stop be noticed soon; the running copies then get up to
    // five seconds to end.
    while (!pool.wait_idle(std::chrono::milliseconds(200))) {
        if (stopped()) {
            pool.wait_idle(std::chrono::seconds(5));
            break;
        }
    }
    s.peak_parallel = pool.peak_running();
    // After a stop, tasks may still be counting, so the totals are read under the lock.
    std::lock_guard lk(shared->lock);
    s.ok = shared->ok;
    s.fail = shared->fail;
    return s;
}

}  // namespace nimbex::ftp
