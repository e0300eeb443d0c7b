/*
 * Builds a text report of posted archives and writes it again in full on each export. One
 * process-wide session holds the start time, the list of entries and the file chosen for each
 * folder. An export takes the session lock, starts the session if none is open, settles the file,
 * appends its entry and then renders the whole list. The lock is held until the file is written,
 * so parallel exports cannot overwrite a longer list with a shorter one.
 */
#include "src/utils/mapping_output.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger logger("src.utils.mapping_output");
    return logger;
}

struct SessionEntry {
    std::string originalname;
    std::string archivname;
    std::string passwort;
    std::string newsgroup;
    std::string erstellt;
    std::string hochgeladen;
    std::string nzb_datei;
};

// The lock guards all the other fields. An empty start means no session has begun; start and stamp
// are set together by the first export.
struct Session {
    std::mutex lock;
    std::optional<double> start;  // _SESSION_START, epoch seconds
    std::string stamp;            // _SESSION_STAMP
    // One list serves all folders: an export to a second folder writes the earlier entries there
    // too, while the first folder's file stays as it was until its next export.
    std::vector<SessionEntry> entries;
    // File name used per folder; a file left by an earlier run that began in the same second is
    // never overwritten (its passwords would be lost): this session then takes a free name.
    std::map<std::filesystem::path, std::filesystem::path> files;
};

Session& session() {
    static Session s;
    return s;
}

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
const std::string kSeparator(60, '=');

// Rejects NaN and infinity before the value reaches the time formatting.
std::string format_time(double epoch) {
    if (!std::isfinite(epoch)) throw std::invalid_argument("mapping export: time is missing");
    return text::strftime_local(kTimeFormat, epoch);
}

// Builds the left column: two spaces, the word padded to 14 characters, then ": ", so values start
// after 18 characters.
std::string label(const char* word) {
    std::string out = "  ";
    out += word;
    // Pad by characters, not bytes ("Einträge" holds a two-byte character).
    std::size_t chars = 0;
    for (unsigned char c : std::string_view(word)) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "Einträge" is 9
        // bytes but 8 characters, so it gets 6 spaces.
        if ((c & 0xC0) != 0x80) ++chars;
    }
    // The test also keeps the unsigned subtraction from wrapping when a word is longer than 14
    // characters.
    if (chars < 14) out.append(14 - chars, ' ');
    out += ": ";
    return out;
}

}  // namespace

std::filesystem::path MappingOutput::write_archive_export(const std::filesystem::path& output_dir,
                                                          const std::string& original_name,
                                                          const std::string& archive_name, const std::string& password,
                                                          const std::vector<std::string>& newsgroups, double created_at,
                                                          double uploaded_at, const std::string& nzb_filename) {
    Session& s = session();
    std::lock_guard guard(s.lock);
    // The stamp comes from the same instant as the start, so the file name and the "Session Start"
    // line agree for the whole session.
    if (!s.start) {
        s.start = text::now_epoch();
        s.stamp = text::strftime_local("%Y-%m-%d_%H-%M-%S", *s.start);
    }

    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) throw OsError(ec.value(), output_dir.string());

    std::filesystem::path file;
    // Folders are compared as spelled, not resolved: "out" and "./out" are two keys and get
    // separate files.
    if (auto it = s.files.find(output_dir); it != s.files.end()) {
        file = it->second;
    } else {
        file = paths::unique_path(output_dir, "nimbex_export_" + s.stamp, ".txt");
    }

    SessionEntry entry;
    entry.originalname = original_name;
    entry.archivname = archive_name;
    entry.passwort = password;
    if (newsgroups.empty()) {
        entry.newsgroup = "\u2014";
    } else {
        for (std::size_t i = 0; i < newsgroups.size(); ++i) {
            if (i) entry.newsgroup += ",";
            entry.newsgroup += newsgroups[i];
        }
    }
    // Both times are formatted before the entry joins the list, so a bad time throws and leaves
    // the list unchanged.
    entry.erstellt = format_time(created_at);
    entry.hochgeladen = format_time(uploaded_at);
    entry.nzb_datei = nzb_filename;
    s.entries.push_back(std::move(entry));

    std::vector<std::string> lines;
    lines.push_back(kSeparator);
    lines.push_back("       NIMBEX DURUDOVO \u2013 ARCHIV EXPORT");
    lines.push_back(kSeparator);
    lines.push_back(label("Session Start") + text::strftime_local(kTimeFormat, *s.start));
    // In the header this is the time of the current rewrite; in an entry the same label shows the
    // archive's own creation time.
    lines.push_back(label("Erstellt") + text::strftime_local(kTimeFormat, text::now_epoch()));
    lines.push_back(label("Eintr\u00e4ge") + std::to_string(s.entries.size()));
    lines.push_back(kSeparator);
    lines.push_back("");
    for (const SessionEntry& e : s.entries) {
        lines.push_back(label("Originalname") + e.originalname);
        lines.push_back(label("Archivname") + e.archivname);
        lines.push_back(label("Passwort") + e.passwort);
        lines.push_back(label("Newsgroup") + e.newsgroup);
        lines.push_back(label("Erstellt") + e.erstellt);
        lines.push_back(label("Hochgeladen") + e.hochgeladen);
        lines.push_back(label("NZB-Datei") + e.nzb_datei);
        lines.push_back("");
        lines.push_back("");
    }
    std::string content;
    // Newlines go between lines only. The two empty lines closing each entry thus give two blank
    // lines before the next one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content += '\n';
        content += lines[i];
    }

    atomic_write_file(file, content, 0600);
    // Recorded only after the write succeeded; if a folder's first write throws, the next export
    // chooses its name afresh.
    s.files[output_dir] = file;

    log().info("Archive export updated: {} entries \u2192 {}", s.entries.size(), paths::name(file));
    return file;
}

void MappingOutput::reset_session_for_tests() {
    Session& s = session();
    std::lock_guard guard(s.lock);
    s.start.reset();
    s.stamp.clear();
    s.entries.clear();
    s.files.clear();
}

}  // namespace nimbex
