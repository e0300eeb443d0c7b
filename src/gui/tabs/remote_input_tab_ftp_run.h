#pragma once
// What the FTP/SFTP browser computes off its widgets: listing lines to entries and their order,
// the size, date and progress texts, remote path arithmetic, and the download run that copies the
// selected files into a local folder (one by one over the open FTP connection, or over SFTP
// transports of its own, up to four at once).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>

namespace nimbex {

class Translator;

class RemoteSession;

// One entry of a listed remote folder.
struct RemoteEntry {
    QString name;          // for display and the local file
    std::string raw_name;  // the bytes the server sent, for requests
    bool is_dir = false;
    int64_t size = 0;
    int64_t mtime = 0;  // seconds since the epoch; 0: not reported
    QString date_str;   // the listing's own date text; empty: none
};

namespace ftp {

// A name from the server as it is shown: UTF-8 when it is valid UTF-8, else ISO-8859-1, each
// control character (paths::replace_controls) "_".
QString decode_name(const std::string& raw);
// Long listing lines (FTP LIST, or SFTP's long form) to entries: lines of fewer than nine fields,
// "." and ".." are left out; sorted directories first, then by lower-cased name, stable.
std::vector<RemoteEntry> parse_listing(const std::vector<std::string>& lines);
void sort_entries(std::vector<RemoteEntry>& entries);

// "—" for a folder, "1.00 GB", "1.0 MB", "2 KB", "0 B".
QString size_text(const RemoteEntry& entry);
// The listing's date text, else the local time "%Y-%m-%d %H:%M" of mtime, else "—".
QString date_text(const RemoteEntry& entry);
// "⬇ <name>  512 KB / 2.0 MB  (25%)", the units in the user's words.
QString progress_text(const QString& name, int64_t done, int64_t total, const Translator* words = nullptr);

// POSIX path rules: a name beginning with "/" stands alone; parent of "/pub/x" is "/pub", of
// "/pub/" and "pub" is "/".
std::string posix_join(const std::string& dir, const std::string& name);
std::string posix_parent(const std::string& dir);

// The values of one download run, fixed when it starts.
struct DownloadRun {
    std::vector<RemoteEntry> selected;
    QString local_dir;  // as typed, trimmed: "~" and relative paths start at the home folder
    std::string remote_dir;
    std::shared_ptr<RemoteSession> session;  // the open connection (its protocol decides the way)
    std::filesystem::path known_hosts;       // for the SFTP transports of the run
};

// How a run reports; each callback may be called from the run's threads.
struct DownloadReport {
    std::function<void(const QString& name, int64_t done, int64_t total)> progress;
    std::function<void(const QString& name, const QString& err)> file_failed;
    std::function<bool()> stop;  // true: end the run now (a quitting program)
};

struct DownloadSummary {
    bool local_error = false;  // the local folder could not be made: no file was tried
    QString local_err;
    int ok = 0;
    int fail = 0;
    int workers = 0;          // pool threads of a several-files SFTP run; 0 for the other ways
    size_t peak_parallel = 0;  // most files copied at once
    bool parallel() const { return workers > 0; }
};

DownloadSummary run_download(const DownloadRun& run, const DownloadReport& report);

}  // namespace ftp
}  // namespace nimbex

Q_DECLARE_METATYPE(nimbex::RemoteEntry)
