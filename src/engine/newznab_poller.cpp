#include "src/engine/newznab_poller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QList>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "src/api/client_util.h"
#include "src/api/xml_reader.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/os_error.h"
#include "src/utils/part_file.h"
#include "src/utils/password_tags.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger l("src.engine.newznab_poller");
    return l;
}

// Feeds and capability answers are small; a bigger answer is refused rather than held in memory.
constexpr size_t kMaxFeedBytes = 32u * 1024 * 1024;
// An NZB of a very large release runs to tens of MiB; it is streamed to disk, not held.
constexpr size_t kMaxNzbBytes = 1024u * 1024 * 1024;
// Room for " (12345).nzb" within the 255-byte name limit of the file systems we write to.
constexpr size_t kMaxNameBytes = 200;

// Serialises load-merge-write of history files between pollers of this process.
std::mutex g_history_mutex;

// Outside text in a log line stays on its line.
std::string one_line(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Hides every occurrence of the key, also one too short for the process-wide mask.
std::string hide(std::string text, const std::string& key) { return api::hide(std::move(text), {key}); }

// A base-10 integer with optional surrounding white space and sign; negative sizes are no sizes.
std::optional<int64_t> parse_size(std::string_view raw) {
    const std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string md5_hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromRawData(data.data(), qsizetype(data.size())),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

HttpRequest feed_request(const std::string& url, std::chrono::seconds timeout, const std::function<bool()>& abort) {
    HttpRequest r = api::make_request("GET", url, timeout);
    r.abort_requested = abort;
    r.user_agent = FEED_USER_AGENT;
    r.max_body_bytes = kMaxFeedBytes;
    return r;
}

// Reads the RSS channel's items as the feed gives them.
class RssHandler : public xml::Handler {
public:
    struct Entry {
        std::string title, link, guid, pub_date;
        bool has_title = false, has_link = false, has_guid = false, has_pub_date = false;
        bool has_enclosure = false;
        std::string enclosure_url;
        std::optional<int64_t> enclosure_length;
        std::vector<std::pair<std::string, std::string>> attrs;  // newznab:attr name/value, in order
    };

    std::string root_name;
    bool root_has_ns = false;
    std::string error_code = "?", error_description = "Unbekannter Fehler";
    bool has_channel = false;
    std::vector<Entry> entries;

    void start_element(const xml::Name& name, const std::vector<xml::Attribute>& atts, int depth) override {
        if (depth == 1) {
            root_name = name.local;
            root_has_ns = !name.ns.empty();
            if (name.is("error")) read_error(atts);
            return;
        }
        if (depth == 2) {
            _in_channel = !has_channel && name.is("channel");
            if (_in_channel) has_channel = true;
            return;
        }
        if (!_in_channel) return;
        if (depth == 3) {
            _in_item = name.is("item");
            if (_in_item) entries.emplace_back();
            return;
        }
        if (!_in_item) return;
        if (depth == 4) {
            Entry& e = entries.back();
            _capture = nullptr;
            if (name.is("title")) {
                if (!e.has_title) e.has_title = true, _capture = &e.title;
            } else if (name.is("link")) {
                if (!e.has_link) e.has_link = true, _capture = &e.link;
            } else if (name.is("guid")) {
                if (!e.has_guid) e.has_guid = true, _capture = &e.guid;
            } else if (name.is("pubDate")) {
                if (!e.has_pub_date) e.has_pub_date = true, _capture = &e.pub_date;
            } else if (name.is("enclosure")) {
                if (!e.has_enclosure) {
                    e.has_enclosure = true;
                    if (const auto* u = xml::find_attribute(atts, "url")) e.enclosure_url = *u;
                    if (const auto* l = xml::find_attribute(atts, "length")) e.enclosure_length = parse_size(*l);
                    else e.enclosure_length = 0;
                }
            } else if (name.ns == NEWZNAB_ATTR_NS && name.local == "attr") {
                const auto* n = xml::find_attribute(atts, "name");
                const auto* v = xml::find_attribute(atts, "value");
                e.attrs.emplace_back(n ? *n : std::string(), v ? *v : std::string());
            }
            return;
        }
        // A child below an item's child ends that child's leading text.
        if (depth == 5) _capture = nullptr;
    }

    void end_element(const xml::Name&, int depth) override {
        if (depth == 4) _capture = nullptr;
        if (depth == 3) _in_item = false;
        if (depth == 2) _in_channel = false;
    }

    void text(std::string_view data, int depth) override {
        if (depth == 4 && _capture) _capture->append(data);
    }

private:
    void read_error(const std::vector<xml::Attribute>& atts) {
        if (const auto* c = xml::find_attribute(atts, "code")) error_code = *c;
        if (const auto* d = xml::find_attribute(atts, "description")) error_description = *d;
    }

    bool _in_channel = false;
    bool _in_item = false;
    std::string* _capture = nullptr;
};

// Root element and the first direct "error" and "server" children of a capabilities answer.
class CapsHandler : public xml::Handler {
public:
    bool is_error = false;
    bool has_server = false;
    std::string code = "?", description = "Unbekannter Fehler", server_title = "Unbekannt";

    void start_element(const xml::Name& name, const std::vector<xml::Attribute>& atts, int depth) override {
        if ((depth == 1 && name.is("error")) || (depth == 2 && name.is("error") && !_child_error_seen)) {
            if (depth == 2) _child_error_seen = true;
            if (!is_error) {
                is_error = true;
                if (const auto* c = xml::find_attribute(atts, "code")) code = *c;
                if (const auto* d = xml::find_attribute(atts, "description")) description = *d;
            }
        } else if (depth == 2 && name.is("server") && !has_server) {
            has_server = true;
            if (const auto* t = xml::find_attribute(atts, "title")) server_title = *t;
        }
    }
    void end_element(const xml::Name&, int) override {}
    void text(std::string_view, int) override {}

private:
    bool _child_error_seen = false;
};


}  // namespace

// ---------------------------------------------------------------------------------------------
// NewznabItem

NewznabItem::NewznabItem(std::string title_, std::string nzb_url_, std::string guid_, int64_t size_,
                         std::string category_, std::string pub_date_)
    : title(std::move(title_)),
      nzb_url(std::move(nzb_url_)),
      guid(std::move(guid_)),
      size(size_),
      category(std::move(category_)),
      pub_date(std::move(pub_date_)) {}

std::string NewznabItem::size_str() const {
    const double s = static_cast<double>(size);
    if (size >= 1073741824) return text::fixed(s / 1073741824.0, 1) + " GB";
    if (size >= 1048576) return text::fixed(s / 1048576.0, 0) + " MB";
    if (size >= 1024) return text::fixed(s / 1024.0, 0) + " KB";
    return std::to_string(size) + " B";
}

std::string NewznabItem::repr() const { return "<NewznabItem: " + title + " (" + size_str() + ")>"; }

// ---------------------------------------------------------------------------------------------
// History

NewznabPoller::NewznabPoller(fs::path data_dir, Json config, std::string history_name)
    : _data_dir(std::move(data_dir)), _config(std::move(config)) {
    _history_file = _data_dir / history_name;
    _load_history();
}

namespace {

// The GUIDs of a history file's content, in file order. Throws on any fault.
std::vector<std::string> parse_history(const std::string& content) {
    const Json doc = json_parse(content);
    if (!doc.is_object()) throw std::runtime_error("history is not a JSON object");
    std::vector<std::string> out;
    const auto it = doc.find("seen");
    if (it == doc.end()) return out;
    if (!it->is_array()) throw std::runtime_error("\"seen\" is not an array");
    for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
        else if (v.is_object() || v.is_array()) throw std::runtime_error("\"seen\" holds a non-plain value");
        // Numbers and the like can never equal a GUID text: nothing to remember.
    }
    return out;
}

// The GUIDs of the history file into `guids`; a damaged file is kept aside and reads as empty.
StoreLoad read_history(const fs::path& file, std::vector<std::string>& guids) {
    return load_store_file(file, stores::NEWZNAB_HISTORY.what,
                           [&](const std::string& content) { guids = parse_history(content); });
}

// Writes the newest MAX_HISTORY_ITEMS of `guids` (oldest first), atomically and privately.
void write_history(const fs::path& file, const std::vector<std::string>& guids) {
    const size_t first = guids.size() > MAX_HISTORY_ITEMS ? guids.size() - MAX_HISTORY_ITEMS : 0;
    Json doc = Json::object();
    doc["seen"] = Json::array();
    for (size_t i = first; i < guids.size(); ++i) doc["seen"].push_back(guids[i]);
    JsonDumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = true;
    write_store_file(file, json_dump(doc, opts));
}

}  // namespace

std::unique_lock<std::mutex> lock_history_file(const std::filesystem::path& history_file) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;  // never shrinks: a few files
    std::mutex* m = nullptr;
    {
        std::lock_guard lk(table_mutex);
        auto& slot = table[paths::normal(std::filesystem::absolute(history_file)).string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

void NewznabPoller::_load_history() {
    std::vector<std::string> guids;
    StoreLoad read;
    {
        std::lock_guard lk(g_history_mutex);
        read = read_history(_history_file, guids);
    }
    for (auto& g : guids) mark_seen(g);
    if (read == StoreLoad::Loaded)
        logger().debug("Feed history loaded: {} seen items ({}).", _seen.size(), paths::name(_history_file));
}

void NewznabPoller::mark_seen(const std::string& guid) {
    if (_seen.insert(guid).second) _order.push_back(guid);
}

bool NewznabPoller::_save_history() {
    try {
        std::lock_guard lk(g_history_mutex);
        // Another poller may have saved since we loaded: keep its GUIDs too.
        // A damaged file is kept aside before ours takes its place.
        std::vector<std::string> on_disk;
        read_history(_history_file, on_disk);
        if (!on_disk.empty()) {
            std::vector<std::string> merged;
            std::unordered_set<std::string> in_file;
            merged.reserve(on_disk.size() + _order.size());
            for (auto& g : on_disk)
                if (in_file.insert(g).second) merged.push_back(g);
            for (const auto& g : _order)
                if (!in_file.count(g)) merged.push_back(g);
            for (const auto& g : merged) _seen.insert(g);
            _order = std::move(merged);
        }
        write_history(_history_file, _order);
        return true;
    } catch (const std::exception& e) {
        logger().debug("Feed history save error: {}", e.what());
        return false;
    }
}

void NewznabPoller::clear_history() {
    _seen.clear();
    _order.clear();
    try {
        std::lock_guard lk(g_history_mutex);
        write_history(_history_file, {});
    } catch (const std::exception& e) {
        logger().debug("Feed history save error: {}", e.what());
    }
    logger().info("Feed history cleared.");
}

// ---------------------------------------------------------------------------------------------
// Addresses and polling

std::string NewznabPoller::build_rss_feed_url(const std::string& api_url, const std::string& api_key,
                                              const std::string& categories, int limit) {
    // The key is percent-encoded so that it can never add or change a query parameter.
    std::string url = api::strip_trailing_slashes(api_url) + "/rss?t=-2&dl=1&i=1&r=" + HttpClient::url_encode(api_key) +
                      "&num=" + std::to_string(limit);
    if (!categories.empty()) url += "&cat=" + categories;
    return url;
}

std::string NewznabPoller::build_rss_url(const std::string& api_url, const std::string& api_key,
                                         const std::string& categories, int limit) {
    std::string url = api::strip_trailing_slashes(api_url) + "/api?t=search&apikey=" + HttpClient::url_encode(api_key) +
                      "&limit=" + std::to_string(limit) + "&o=json";
    if (!categories.empty()) url += "&cat=" + categories;
    return url;
}

FeedResult NewznabPoller::poll(const std::string& api_url, const std::string& api_key, const std::string& categories,
                               int limit) {
    FeedResult result;
    try {
        secrets::remember(api_key);
        const std::string url = build_rss_feed_url(api_url, api_key, categories, limit);
        logger().info("Newznab polling: {}", api_url);
        const HttpResponse resp = HttpClient::perform(feed_request(url, std::chrono::seconds(30), _abort));
        if (!resp.ok()) {
            result.ok = false;
            result.error = hide(resp.error.empty() ? fmt::format("HTTP status {}", resp.status) : resp.error, api_key);
            logger().error("Newznab poll error: {}", result.error);
            return result;
        }
        FeedResult parsed = _parse_rss(resp.body);
        if (!parsed.ok) return parsed;
        std::unordered_set<std::string> taken;
        for (auto& item : parsed.items) {
            if (_seen.count(item.guid) || !taken.insert(item.guid).second) continue;
            item.from_local_feed = resp.reached_local_only;
            result.items.push_back(std::move(item));
        }
        if (!result.items.empty())
            logger().info("Newznab: {} neue Items gefunden (von {} gesamt).", result.items.size(), parsed.items.size());
        else
            logger().debug("Newznab: Keine neuen Items ({} gesamt).", parsed.items.size());
    } catch (const std::exception& e) {
        result = FeedResult{false, hide(e.what(), api_key), {}};
        logger().error("Newznab poll error: {}", result.error);
    }
    return result;
}

FeedResult NewznabPoller::_parse_rss(std::string_view xml_data) const {
    FeedResult result;
    RssHandler h;
    try {
        const std::string err = xml::parse(xml_data, h);
        if (!err.empty()) {
            logger().error("Newznab RSS parse error: {}", err);
            return FeedResult{false, err, {}};
        }
    } catch (const std::exception& e) {
        logger().error("Newznab RSS parse error: {}", e.what());
        return FeedResult{false, e.what(), {}};
    }
    if (!h.has_channel) {
        // An indexer reports a bad key or a blocked account this way, with status 200.
        std::string why = h.root_name == "error" && !h.root_has_ns
                              ? fmt::format("API error {}: {}", h.error_code, h.error_description)
                              : "the answer is not an RSS feed (no channel element)";
        why = one_line(why);
        logger().error("Newznab feed error: {}", why);
        return FeedResult{false, why, {}};
    }
    for (auto& e : h.entries) {
        std::string nzb_url;
        int64_t size = 0;
        if (e.has_enclosure) {
            nzb_url = e.enclosure_url;
            size = e.enclosure_length.value_or(0);
        }
        if (nzb_url.empty()) nzb_url = e.link;
        std::string category;
        for (const auto& [name, value] : e.attrs) {
            if (name == "size") {
                if (size == 0) {
                    if (auto v = parse_size(value)) size = *v;
                }
            } else if (name == "category") {
                category = value;
            }
        }
        std::string guid = e.guid;
        if (guid.empty()) guid = md5_hex(e.title + nzb_url);
        if (e.title.empty() || nzb_url.empty()) continue;
        // Titles reach the window and every masking of them: a hostile feed's megabyte title does not.
        if (e.title.size() > kMaxTitleBytes) e.title = pwtags::cut_title(e.title, kMaxTitleBytes);
        result.items.emplace_back(std::move(e.title), std::move(nzb_url), std::move(guid), size, std::move(category),
                                  std::move(e.pub_date));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// NZB download and indexer test

namespace {

// Title text outside a tag: letters, numbers and " ._-()[]" stay, anything else becomes "_". A
// Hangul filler counts as a letter but shows nothing: no name keeps one.
std::string plain_name_part(std::string_view part) {
    const QString t = QString::fromUtf8(part.data(), qsizetype(part.size()));
    QString name;
    name.reserve(t.size());
    for (char32_t cp : t.toUcs4()) {
        const bool keep = (QChar::isLetterOrNumber(cp) && !text::is_control(cp)) || cp == U' ' || cp == U'.' ||
                          cp == U'_' || cp == U'-' || cp == U'(' || cp == U')' || cp == U'[' || cp == U']';
        if (keep) name.append(QString::fromUcs4(&cp, 1));
        else name.append(QChar(u'_'));
    }
    return name.toStdString();
}

// A password tag stays as written, so that the download finds its password; only what no file
// name can hold (separators, control characters) becomes "_".
std::string tag_name_part(std::string_view tag) {
    std::string out = paths::replace_controls(tag);
    std::replace(out.begin(), out.end(), '/', '_');
    std::replace(out.begin(), out.end(), '\\', '_');
    return out;
}

}  // namespace

std::string NewznabPoller::nzb_file_name(std::string_view title) {
    // Every password tag stays as written (also one written with "%XX" escapes), so that the
    // download finds its password.
    std::string out;
    size_t pos = 0;
    for (const auto& [tb, te] : pwtags::merged(pwtags::tag_spans(title))) {
        out += plain_name_part(title.substr(pos, tb - pos));
        out += tag_name_part(title.substr(tb, te - tb));
        pos = te;
    }
    out += plain_name_part(title.substr(pos));
    size_t b = 0, e = out.size();
    while (b < e && out[b] == ' ') ++b;
    while (e > b && out[e - 1] == ' ') --e;
    out = out.substr(b, e - b);
    const bool had_suffix = out.size() >= 4 && text::lower(out.substr(out.size() - 4)) == ".nzb";
    std::string base = had_suffix ? out.substr(0, out.size() - 4) : out;
    std::string suffix = had_suffix ? out.substr(out.size() - 4) : std::string(".nzb");
    if (base.size() > kMaxNameBytes) {
        // Too long for a file name: cut at a character boundary, the tag detection reads kept whole;
        // a tag the cut would split goes whole, so no piece of a password is left.
        const auto tags = pwtags::tag_spans(base);
        if (!tags.empty() && tags.front().second - tags.front().first < kMaxNameBytes) {
            size_t tag_start = tags.front().first;
            const size_t tag_end = tags.front().second;
            while (tag_start > 0 && base[tag_start - 1] == ' ') --tag_start;  // its blanks go with it
            const size_t tag_len = std::min(tag_end - tag_start, kMaxNameBytes);
            const std::string head = pwtags::cut_title(std::string_view(base).substr(0, tag_start), kMaxNameBytes - tag_len);
            const std::string tail =
                pwtags::cut_title(std::string_view(base).substr(tag_end), kMaxNameBytes - tag_len - head.size());
            base = head + base.substr(tag_start, tag_end - tag_start) + tail;
            if (base.size() > kMaxNameBytes) base = pwtags::cut_title(base, kMaxNameBytes);
        } else {
            base = pwtags::cut_title(base, kMaxNameBytes);
        }
        while (!base.empty() && base.back() == ' ') base.pop_back();
    }
    return base + suffix;
}

std::optional<fs::path> NewznabPoller::download_nzb(const NewznabItem& item, const fs::path& dest_dir) const {
    try {
        if (!HttpClient::is_http_url(item.nzb_url)) throw std::runtime_error("the NZB address is not http or https");
        const std::string first_name = nzb_file_name(item.title);
        if (!paths::is_safe_component(first_name)) throw std::runtime_error("unusable file name");
        // After a factory reset the NZB cache stays gone: checked again before the file is named.
        std::optional<PartFile> held_part;
        write_while_stores_open([&] {
            ensure_private_dir(dest_dir);
            // The pid tells a start's sweep whose download this was.
            held_part.emplace(dest_dir, fmt::format(".nzb-download-{}-", ::getpid()));
        });
        PartFile& part = *held_part;
        HttpRequest req = feed_request(item.nzb_url, std::chrono::seconds(300), _abort);
        req.max_body_bytes = kMaxNzbBytes;
        // The address is the feed's, not the user's: it leads to this machine or a private network
        // only when the feed was fetched from there too (a local indexer keeps working).
        req.public_only = !item.from_local_feed;
        bool write_failed = false;
        req.on_data = [&](std::string_view chunk) {
            if (!part.write(chunk)) write_failed = true;
            return !write_failed;
        };
        const HttpResponse resp = HttpClient::perform(req);
        if (write_failed) throw OsError(part.write_errno(), part.path().string());
        if (!resp.error.empty()) throw std::runtime_error(resp.error);
        if (!resp.ok()) throw std::runtime_error(fmt::format("HTTP status {}", resp.status));
        part.finish();

        // Claim a name only by creating it: a name another download took meanwhile is skipped.
        // The number goes before a password tag, which stays whole and last.
        const std::string stem = paths::stem(first_name);
        size_t tag_start = stem.size();
        for (const auto& [tb, te] : pwtags::tag_spans(stem)) tag_start = std::min(tag_start, tb);
        while (tag_start > 0 && stem[tag_start - 1] == ' ') --tag_start;
        std::string base = stem.substr(0, tag_start);
        const std::string tagged = stem.substr(tag_start);
        if (const size_t cut = base.rfind(" ("); cut != std::string::npos) base.resize(cut);
        fs::path target = dest_dir / first_name;
        write_while_stores_open([&] {
            for (int n = 1;; ++n) {
                try {
                    paths::rename_noreplace(part.path(), target);
                    part.handed_on();
                    break;
                } catch (const OsError& e) {
                    if (e.err() != EEXIST || n > 100000) throw;
                }
                target = dest_dir / fmt::format("{} ({}){}.nzb", base, n, tagged);
            }
        });
        logger().info("NZB downloaded: {} ({})", secrets::mask_nzb_reference(paths::name(target)), item.size_str());
        return target;
    } catch (const std::exception& e) {
        logger().error("NZB download error ({}): {}", secrets::mask_nzb_reference(one_line(item.title)),
                       one_line(secrets::mask(e.what())));
        return std::nullopt;
    }
}

std::pair<bool, std::string> NewznabPoller::test_connection(const std::string& api_url,
                                                            const std::string& api_key) const {
    try {
        secrets::remember(api_key);
        const std::string url =
            api::strip_trailing_slashes(api_url) + "/api?t=caps&apikey=" + HttpClient::url_encode(api_key);
        const HttpResponse resp = HttpClient::perform(feed_request(url, std::chrono::seconds(10), _abort));
        if (!resp.error.empty()) return {false, "Fehler: " + hide(resp.error, api_key)};
        if (resp.status < 200 || resp.status >= 300) return {false, fmt::format("HTTP-Fehler: {}", resp.status)};
        CapsHandler h;
        const std::string err = xml::parse(resp.body, h);
        if (!err.empty()) return {false, "Fehler: " + err};
        if (h.is_error) return {false, "API-Fehler " + h.code + ": " + h.description};
        if (h.has_server) return {true, "Verbunden mit: " + h.server_title};
        return {true, "Verbindung erfolgreich!"};
    } catch (const std::exception& e) {
        return {false, "Fehler: " + hide(e.what(), api_key)};
    }
}

}  // namespace nimbex
