// NZBs from the network: a web address typed or pasted, and NZBLNK links resolved through a
// Newznab indexer and two public NZB search sites. Every fetch runs on the page's one fetch
// thread, in request order; the GUI thread logs and queues when a fetch reports.
#include <QLineEdit>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>

#include "src/api/newznab_api.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/gui_worker.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/download_tab_util.h"
#include "src/utils/http_client.h"
#include "src/utils/password_tags.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* const PAGE_AGENT = "Mozilla/5.0 (Nimbex Durudovo)";
const char* const SEARCH_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/125.0";

struct SearchSites {
    std::mutex m;
    std::string html = "https://www.binsearch.info";
    std::string rss = "https://www.nzbindex.com";
};

SearchSites& sites() {
    static SearchSites s;
    return s;
}

// One GET with the page's bounds: `wait` to connect and for each stretch without data, 300 s in all.
// `public_only`: the address came from an answer, not from the user (see HttpRequest).
HttpResponse fetch(const std::string& url, const char* agent, std::chrono::seconds wait,
                   const std::function<bool()>& stop, bool public_only = false) {
    HttpRequest req;
    req.public_only = public_only;
    req.url = url;
    req.user_agent = agent;
    req.connect_timeout = wait;
    req.read_timeout = wait;
    req.timeout = std::chrono::seconds(300);
    req.abort_requested = stop;
    return HttpClient::perform(req);
}

// The authority of a base address ("host" or "host:port").
std::string authority_of(const std::string& base) {
    size_t start = base.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t end = base.find_first_of("/?#", start);
    return base.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first capture of `pattern` in `body`, or nothing.
std::optional<std::string> first_capture(const QRegularExpression& pattern, const std::string& body) {
    const QRegularExpressionMatch m = pattern.match(QString::fromStdString(body));
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toStdString();
}

// Accepts an answer as an NZB: status 200 and "<?xml" or "<nzb" within its first 200 bytes.
bool looks_like_nzb(const HttpResponse& r) {
    if (r.status != 200 || !r.error.empty()) return false;
    const std::string_view head = std::string_view(r.body).substr(0, 200);
    return head.find("<?xml") != std::string_view::npos || head.find("<nzb") != std::string_view::npos;
}

std::optional<fs::path> search_site(const std::string& label, const char* first_key, const std::string& search_url,
                                    const std::function<std::optional<std::string>(const std::string&)>& pick,
                                    const std::string& query, const fs::path& cache_dir, const PageContext& ctx,
                                    std::vector<QString>& log, const std::function<bool()>& stop) {
    log.push_back(ctx._t(first_key));
    try {
        const HttpResponse found = fetch(search_url, SEARCH_AGENT, std::chrono::seconds(15), stop);
        if (!found.error.empty()) throw std::runtime_error(found.error);
        if (found.status != 200) {
            log.push_back(ctx._t("dl.search_http_error", {{"source", label}, {"code", found.status}}));
            return std::nullopt;
        }
        const std::optional<std::string> nzb_url = pick(found.body);
        if (!nzb_url) {
            log.push_back(ctx._t("dl.search_no_results", {{"source", label}, {"query", secrets::mask_nzb_reference(query)}}));
            return std::nullopt;
        }
        log.push_back(ctx._t("dl.search_found", {{"source", label}}));
        // The NZB address comes from the search page: a local host only when the page came from one.
        const HttpResponse nzb = fetch(*nzb_url, SEARCH_AGENT, std::chrono::seconds(20), stop, !found.reached_local_only);
        if (!nzb.error.empty() && nzb.status == 0) throw std::runtime_error(nzb.error);
        if (!looks_like_nzb(nzb)) {
            log.push_back(ctx._t("dl.search_dl_failed", {{"source", label}, {"code", nzb.status}}));
            return std::nullopt;
        }
        const fs::path file = cache_dir / DownloadTab::_query_file_name(query);
        write_while_stores_open([&] {
            fs::create_directories(cache_dir);
            atomic_write_file(file, nzb.body, 0600);
        });
        log.push_back(ctx._t("dl.nzb_downloaded", {{"name", secrets::mask_nzb_reference(file.filename().string())},
                                                  {"size", std::to_string(nzb.body.size() / 1024)}}));
        return file;
    } catch (const std::exception& e) {
        log.push_back(ctx._t("dl.search_error", {{"source", label}, {"err", secrets::mask(e.what())}}));
        return std::nullopt;
    }
}

}  // namespace

void DownloadTab::set_search_sites(std::string html_base, std::string rss_base) {
    std::lock_guard lk(sites().m);
    sites().html = std::move(html_base);
    sites().rss = std::move(rss_base);
}

std::string DownloadTab::html_search_base() {
    std::lock_guard lk(sites().m);
    return sites().html;
}

std::string DownloadTab::rss_search_base() {
    std::lock_guard lk(sites().m);
    return sites().rss;
}

// ------------------------------------------------------------------------------ file names

std::string DownloadTab::_url_file_name(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t path_start = url.find_first_of("/?#", start);
    std::string path;
    if (path_start != std::string::npos && url[path_start] == '/') {
        const size_t path_end = url.find_first_of("?#", path_start);
        path = url.substr(path_start, path_end == std::string::npos ? std::string::npos : path_end - path_start);
    }
    std::string name = HttpClient::url_decode(path.substr(path.rfind('/') + 1), false);
    // Slashes the decoding brings to light start no folder: only the last part names the file.
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // Decoded once and no more: a "%" left over (an address encoded twice) becomes "_", so no
    // later reading of the name decodes it into something else.
    std::replace(name.begin(), name.end(), '%', '_');
    const auto safe = paths::safe_component(paths::replace_controls(name));
    if (!safe || safe->empty() || (*safe)[0] == '.') return "download.nzb";
    name = *safe;
    if (text::lower(name).size() < 4 || text::lower(name).compare(name.size() - 4, 4, ".nzb") != 0) name += ".nzb";
    return paths::fit_name(name);
}

std::string DownloadTab::_query_file_name(const std::string& query) {
    static const QRegularExpression unsafe(QStringLiteral("[^\\w\\-.]"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    auto plain = [](std::string_view part) {
        QString t = QString::fromUtf8(part.data(), qsizetype(part.size()));
        t.replace(unsafe, QStringLiteral("_"));
        return t.toStdString();
    };
    // A password tag stays as written (only what no file name holds becomes "_"): the job finds
    // its password, and the masking of the name knows it for one.
    std::string name;
    size_t pos = 0;
    for (const auto& [b, e] : pwtags::merged(pwtags::tag_spans(query))) {
        name += plain(std::string_view(query).substr(pos, b - pos));
        for (char c : paths::replace_controls(std::string_view(query).substr(b, e - b)))
            name += c == '/' || c == '\\' ? '_' : c;
        pos = e;
    }
    name += plain(std::string_view(query).substr(pos));
    // 60 characters; a tag the cut would split goes whole.
    const std::string cut = pwtags::cut_title(name, text::utf8_prefix(name, 60).size());
    const auto safe = paths::safe_component(cut);
    if (!safe || safe->empty() || (*safe)[0] == '.') return "download.nzb";
    return *safe + ".nzb";
}

// ------------------------------------------------------------------------ fetch by address

std::optional<fs::path> DownloadTab::_download_nzb_url(const std::string& url, const fs::path& tmp_dir,
                                                       const PageContext& ctx, std::vector<QString>& log,
                                                       const std::function<bool()>& stop, std::chrono::seconds wait) {
    try {
        const HttpResponse r = fetch(url, PAGE_AGENT, wait, stop);
        if (!r.error.empty()) {
            const bool refused_redirect = r.status >= 300 && r.status < 400;
            const bool cut = r.error.rfind("Response larger", 0) == 0 || r.error.rfind("Read timed out", 0) == 0;
            if (refused_redirect || cut || r.aborted) {
                log.push_back(ctx._t("dl.nzb_dl_failed", {{"err", r.error}}));
            } else {
                log.push_back(ctx._t("dl.url_error", {{"reason", r.error}}));
            }
            return std::nullopt;
        }
        if (r.status < 200 || r.status >= 300) {
            log.push_back(ctx._t("dl.http_error", {{"code", r.status}, {"reason", r.reason}}));
            return std::nullopt;
        }
        if (r.body.size() < 50) {
            log.push_back(ctx._t("dl.nzb_empty"));
            return std::nullopt;
        }
        const std::string name = _url_file_name(url);
        // Two addresses that end in the same name get a file each: a queued job keeps its own NZB.
        // (Fetches run one at a time, so the free name stays free until it is written.)
        const size_t ext = name.size() - 4;  // the name ends in ".nzb", in some letter case
        fs::path file;
        write_while_stores_open([&] {
            fs::create_directories(tmp_dir);
            file = paths::unique_path(tmp_dir, name.substr(0, ext), name.substr(ext));
            atomic_write_file(file, r.body, 0600);
        });
        log.push_back(ctx._t("dl.nzb_downloaded", {{"name", secrets::mask_nzb_reference(file.filename().string())},
                                                  {"size", text::fixed(static_cast<double>(r.body.size()) / 1024.0, 1)}}));
        return file;
    } catch (const std::exception& e) {
        log.push_back(ctx._t("dl.nzb_dl_failed", {{"err", secrets::mask(e.what())}}));
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------- sources

std::optional<fs::path> DownloadTab::_search_newznab(const std::string& query, const std::string& url,
                                                     const std::string& api_key, const fs::path& cache_dir,
                                                     const PageContext& ctx, std::vector<QString>& log,
                                                     const std::function<bool()>& stop) {
    log.push_back(ctx._t("dl.search_newznab"));
    try {
        if (!api_key.empty()) secrets::remember(api_key);
        const NewznabAPI api(url, api_key);
        std::string failure;
        bool indexer_local = false;
        const std::vector<Json> hits = api.search(query, "", 5, &failure, &indexer_local);
        // An indexer that could not be asked is an error with its reason, not "nothing found".
        if (!failure.empty()) throw std::runtime_error(failure);
        if (hits.empty()) {
            log.push_back(ctx._t("dl.newznab_no_results", {{"query", secrets::mask_nzb_reference(query)}}));
            return std::nullopt;
        }
        const Json& hit = hits.front();
        const std::string title = paths::replace_controls(secrets::mask_nzb_reference(json_str(hit, "title")));
        log.push_back(ctx._t("dl.newznab_found", {{"title", title}}));
        const std::string link = json_str(hit, "link"), guid = json_str(hit, "guid");
        if (!link.empty()) {
            // The link comes from the indexer's answer: a local host only when the answer came from one.
            const HttpResponse r = fetch(link, PAGE_AGENT, std::chrono::seconds(30), stop, !indexer_local);
            if (!r.error.empty()) throw std::runtime_error(r.error);
            if (r.status != 200 || r.body.empty()) return std::nullopt;
            const fs::path file = cache_dir / _query_file_name(query);
            write_while_stores_open([&] {
                fs::create_directories(cache_dir);
                atomic_write_file(file, r.body, 0600);
            });
            return file;
        }
        if (!guid.empty()) return api.download_nzb(guid, cache_dir.string());
        return std::nullopt;
    } catch (const std::exception& e) {
        log.push_back(ctx._t("dl.newznab_error", {{"err", secrets::mask(e.what())}}));
        return std::nullopt;
    }
}

std::optional<fs::path> DownloadTab::_search_binsearch(const std::string& query, const fs::path& cache_dir,
                                                       const PageContext& ctx, std::vector<QString>& log,
                                                       const std::function<bool()>& stop) {
    const std::string base = html_search_base();
    auto pick = [base](const std::string& body) -> std::optional<std::string> {
        static const QRegularExpression details(QStringLiteral("/details/([A-Za-z0-9=_-]+)"));
        const auto id = first_capture(details, body);
        if (!id) return std::nullopt;
        return base + "/nzb?id=" + HttpClient::url_encode(*id);
    };
    return search_site("Binsearch", "dl.search_binsearch", base + "/search?q=" + HttpClient::url_encode(query), pick,
                       query, cache_dir, ctx, log, stop);
}

std::optional<fs::path> DownloadTab::_search_nzbindex(const std::string& query, const fs::path& cache_dir,
                                                      const PageContext& ctx, std::vector<QString>& log,
                                                      const std::function<bool()>& stop) {
    const std::string base = rss_search_base();
    const QRegularExpression link(QStringLiteral("<link>(https?://") +
                                  QRegularExpression::escape(QString::fromStdString(authority_of(base))) +
                                  QStringLiteral("/download/[^<]+\\.nzb)</link>"));
    auto pick = [link](const std::string& body) { return first_capture(link, body); };
    return search_site("NZBIndex", "dl.search_nzbindex",
                       base + "/rss?q=" + HttpClient::url_encode(query) + "&max=10", pick, query, cache_dir, ctx,
                       log, stop);
}

// ----------------------------------------------------------------------------------- NZBLNK

void DownloadTab::add_nzblnk(const NzbLink& link) {
    if (link.header.empty() && link.title.empty()) {
        _log(_t("dl.nzblnk_no_header"));
        return;
    }
    const std::string term = !link.header.empty() ? link.header : link.title;
    // The link's password goes with the link's job only: it never enters the password field.
    _log(_t("dl.nzblnk_received",
            {{"title", secrets::mask_nzb_reference(link.title)},
             {"header", std::string(text::utf8_prefix(secrets::mask_nzb_reference(link.header), 20)) + "..."}}));
    const std::string nz_url = _config ? _config->get_str("newznab_url", "") : "";
    const std::string nz_key = _config ? _config->get_str("newznab_api_key", "") : "";
    const fs::path cache = _nzb_cache_folder();
    const PageContext ctx = this->ctx();
    _queue_fetch([this, link, term, nz_url, nz_key, cache, ctx](const std::function<bool()>& stop) {
        std::vector<QString> lines;
        std::optional<fs::path> found;
        if (!nz_url.empty()) found = _search_newznab(term, nz_url, nz_key, cache, ctx, lines, stop);
        if (!found && !stop()) found = _search_binsearch(term, cache, ctx, lines, stop);
        if (!found && !stop()) found = _search_nzbindex(term, cache, ctx, lines, stop);
        return std::function<void()>([this, link, found, lines] { _finish_link(link, found, lines); });
    });
}

void DownloadTab::_finish_link(const NzbLink& link, const std::optional<fs::path>& found,
                               const std::vector<QString>& lines) {
    for (const QString& line : lines) _log(line);
    // The link's own password goes with its NZB, whatever the fields hold.
    if (found) {
        _enqueue_local(found->string(), text::trim(link.password), "");
        return;
    }
    // A title or header may carry a password tag: shown without its password.
    const std::string title = secrets::mask_nzb_reference(link.title);
    const std::string header = secrets::mask_nzb_reference(link.header);
    const QString report = _t("dl.nzblnk_not_found", {{"query", !header.empty() ? header : title}}) +
                           QStringLiteral("\n  \U0001F4C4 ") + _t("dl.nzblnk_title_label") + QStringLiteral(": ") +
                           qs(title) + QStringLiteral("\n  \U0001F511 Header: ") + qs(header) +
                           QStringLiteral("\n  \U0001F512 ") + _t("download.password") + QStringLiteral(": ") +
                           (link.password.empty() ? QStringLiteral("\u2014") : _t("dl.pw_set_label")) +
                           QStringLiteral("\n  ") + _t("dl.nzblnk_fallback");
    _log(report);
}

// ------------------------------------------------------------------------------ fetch thread

void DownloadTab::_queue_fetch(FetchJob job) {
    _fetch_jobs.push_back(std::move(job));
    if (!_fetch_busy) _run_next_fetch();
}

void DownloadTab::_run_next_fetch() {
    if (_fetch_jobs.empty() || _shut_down) {
        _fetch_busy = false;
        return;
    }
    FetchJob job = std::move(_fetch_jobs.front());
    _fetch_jobs.pop_front();
    _fetch_busy = true;
    const bool started = GuiWorkers::start(
        this, "dl-fetch",
        [this, job = std::move(job)](const WorkerStop& stop) -> GuiWorkers::Completion {
            std::function<void()> done;
            try {
                done = job(stop.check());
            } catch (const std::exception& e) {
                dl_tab_log().error("NZB fetch failed: {}", secrets::mask(e.what()));
            } catch (...) {
                dl_tab_log().error("NZB fetch failed.");
            }
            // Whatever the job did, the next request runs after it.
            return [this, done] {
                if (done) {
                    try {
                        done();
                    } catch (const std::exception& e) {
                        dl_tab_log().error("NZB fetch result not handled: {}", e.what());
                    }
                }
                _fetch_busy = false;
                _run_next_fetch();
            };
        },
        "src.gui.tabs.download_tab");
    if (!started) {
        _fetch_busy = false;
        _fetch_jobs.clear();
    }
}

}  // namespace nimbex
