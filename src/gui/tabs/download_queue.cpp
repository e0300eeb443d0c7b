// The download page's queue: jobs, enqueueing, the queue file and the statistics.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/nzb_reader.h"
#include "src/engine/password_detect.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/download_tab_util.h"
#include "src/gui/tabs/download_thread.h"
#include "src/gui/widgets/queue_table.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/http_client.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"
#include "src/utils/data_stores.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string home_dir() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/";
}

// The job's name: the NZB's stem without the password tag the upload side puts there.
std::string job_name_of(const std::string& nzb) {
    return text::trim(strip_password_tags(paths::stem(fs::path(nzb))));
}

}  // namespace

std::string expand_output_dir(const std::string& stored) {
    if (stored.empty()) return (fs::path(home_dir()) / "Downloads").string();
    if (stored[0] == '~' && (stored.size() == 1 || stored[1] == '/'))
        return home_dir() + stored.substr(1);
    return stored;
}

// ---------------------------------------------------------------------------------- readers

std::vector<DownloadJobSnapshot> DownloadTab::dl_snapshots() const {
    std::vector<DownloadJobSnapshot> out;
    out.reserve(_dl_queue.size());
    for (const DownloadTask& t : _dl_queue) out.push_back({t.id, t.name, t.nzb, t.size, t.status, t.progress});
    return out;
}

void DownloadTab::remove_finished_jobs() {
    std::vector<int> gone;
    for (const DownloadTask& t : _dl_queue)
        if (t.finished()) gone.push_back(t.id);
    if (gone.empty()) return;
    std::erase_if(_dl_queue, [](const DownloadTask& t) { return t.finished(); });
    for (int id : gone) _dl_table->remove_task_row(id);
    _save_dl_queue();
    _emit_dl_stats(0);
}

std::vector<fs::path> DownloadTab::queued_nzb_paths() const {
    std::vector<fs::path> out;
    for (const DownloadTask& t : _dl_queue)
        if (!t.nzb.empty()) out.emplace_back(t.nzb);
    try {
        const fs::path file = _get_queue_file();
        if (paths::is_file(file)) {
            const Json saved = json_read_file(file);
            if (saved.is_array())
                for (const Json& e : saved)
                    if (e.is_object() && !json_str(e, "nzb").empty()) out.emplace_back(json_str(e, "nzb"));
        }
    } catch (const std::exception& e) {
        dl_tab_log().warning("Saved download queue unreadable: {}", e.what());
    }
    return out;
}

void DownloadTab::set_shared_limits(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex) {
    _connection_budget = budget;
    _sevenz_mutex = sevenz_mutex;
}

void DownloadTab::set_delivery_keeper(std::shared_ptr<DeliveryKeeper> keeper) {
    if (_keeper) disconnect(_keeper.get(), nullptr, this, nullptr);
    _keeper = std::move(keeper);
    if (!_keeper) return;
    connect(_keeper.get(), &DeliveryKeeper::changed, this, &DownloadTab::_on_delivery_changed);
    _hand_over_deliveries();
}

bool DownloadTab::deliveries_busy() const { return _keeper && _keeper->busy(); }

DownloadTask* DownloadTab::_find(int id) {
    for (DownloadTask& t : _dl_queue)
        if (t.id == id) return &t;
    return nullptr;
}

// ----------------------------------------------------------------------- providers, folders

void DownloadTab::_load_providers() {
    _provider_indices.clear();
    if (!_config) return;
    const Json providers = _config->get("providers", Json::array());
    if (!providers.is_array()) return;
    for (size_t i = 0; i < providers.size(); ++i) {
        const Json& p = providers[i];
        if (!p.is_object()) continue;
        const std::string usage = json_str(p, "usage", "both");
        if (usage == "Beides" || usage == "Download" || usage == "both" || usage == "download")
            _provider_indices.push_back(static_cast<int>(i));
    }
}

Json DownloadTab::_get_selected_provider() {
    _load_providers();
    if (!_config || _provider_indices.empty()) return Json::object();
    const Json providers = _config->get("providers", Json::array());
    const auto first = static_cast<size_t>(_provider_indices.front());
    if (!providers.is_array() || first >= providers.size()) return Json::object();
    return providers[first];
}

fs::path DownloadTab::_data_folder() const {
    return !_data_dir.empty() ? _data_dir : fs::path(home_dir()) / ".nimbex-durudovo";
}

fs::path DownloadTab::_nzb_cache_folder() const {
    const std::string stored = _config ? text::trim(_config->get_str("dl_nzb_dir", "")) : "";
    return !stored.empty() ? fs::path(stored) : _data_folder() / stores::NZB_CACHE.name;
}

fs::path DownloadTab::_get_nzb_cache_dir() {
    const fs::path folder = _nzb_cache_folder();
    fs::create_directories(folder);
    return folder;
}

fs::path DownloadTab::_dl_tmp_dir() const { return _data_folder() / stores::FETCHED_NZBS.name; }

long long DownloadTab::_estimate_download_size(const fs::path& nzb_path) {
    return nzb_declared_segment_bytes(nzb_path).value_or(0);
}

QString DownloadTab::_size_text(long long b, const fs::path& nzb) {
    if (b >= 1073741824LL) return qs(text::fixed(static_cast<double>(b) / 1073741824.0, 2) + " GB");
    if (b > 0) return qs(text::fixed(static_cast<double>(b) / 1048576.0, 1) + " MB");
    std::error_code ec;
    const auto own = fs::file_size(nzb, ec);
    return qs(text::fixed(ec ? 0.0 : static_cast<double>(own) / 1024.0 / 1024.0, 1) + " MB");
}

DownloadTask DownloadTab::_new_task(int id, const std::string& nzb, const std::string& name, long long size,
                                    const Json& provider, const std::string& output_dir,
                                    const std::string& password) const {
    DownloadTask t;
    t.id = id;
    t.nzb = nzb;
    t.name = name;
    t.size = size;
    t.provider = provider.is_object() ? provider : Json::object();
    t.output_dir = output_dir;
    t.password = password;
    if (_config) {
        t.temp_dir = _config->get_str("dl_temp_dir", "");
        t.auto_extract = _config->get_bool("dl_auto_extract", true);
        t.par_repair = _config->get_bool("dl_par_repair", true);
        t.cleanup_archives = _config->get_bool("dl_cleanup_archives", true);
        t.delete_nzb = _config->get_bool("dl_delete_nzb", false);
        t.crc_check = _config->get_bool("dl_crc_check", true);
        t.max_connections = _config->get_int("dl_max_connections", 0);
        t.speed_limit = _config->get_double("dl_speed_limit", 0);
        t.retry_count = _config->get_int("dl_retry_count", 3);
        t.rename_nzb = _config->get_bool("dl_rename_nzb", false);
        t.nzb_password = _config->get_bool("dl_nzb_password", true);
        t.delete_junk = _config->get_bool("dl_delete_junk", false);
    }
    return t;
}

// ------------------------------------------------------------------------------- enqueueing

bool DownloadTab::add_nzb_file(const QString& nzb_path, const QString& output_dir) {
    // A file from a feed, the watch folder or another start is a job of its own: it never takes
    // the password field's text (that belongs to the user's next job) and leaves both fields as
    // they are. It takes the password its name carries; the engine reads one from its head.
    const std::string nzb = text::trim(nzb_path.toStdString());
    bool added = false;
    if (nzb.empty()) {
        _log(_t("dl.no_nzb"));
    } else if (HttpClient::is_http_url(nzb)) {
        _enqueue_url(nzb, "", output_dir.toStdString(), false);
    } else {
        const auto from_name = detect_password(fs::path(nzb));
        added = _enqueue_local(nzb, from_name ? text::trim(*from_name) : "", output_dir.toStdString());
    }
    _sync_clear_btn_state();
    return added;
}

void DownloadTab::_add_to_queue() {
    const std::string nzb = text::trim(_nzb_path->text().toStdString());
    if (nzb.empty()) {
        _log(_t("dl.no_nzb"));
        return;
    }
    const std::string password = text::trim(_password_input->text().toStdString());
    if (HttpClient::is_http_url(nzb)) {
        // Fetched off the GUI thread; the job gets the password of the moment of the click.
        _enqueue_url(nzb, password, "", true);
        return;
    }
    if (_enqueue_local(nzb, password, "")) {
        _nzb_path->clear();
        _password_input->clear();
    }
}

void DownloadTab::_copy_into_nzb_cache(std::string& nzb, const fs::path& cache) {
    fs::create_directories(cache);
    const std::string file_name = paths::replace_controls(paths::name(nzb));
    fs::path target = cache / file_name;
    auto same = [&](const fs::path& a, const fs::path& b) {
        std::error_code ec;
        return fs::equivalent(a, b, ec) && !ec;
    };
    if (fs::exists(fs::symlink_status(target)) && !same(nzb, target)) {
        const std::string stem = paths::stem(file_name), ext = paths::suffix(file_name);
        for (unsigned long long n = 1;; ++n) {
            target = cache / (stem + " (" + std::to_string(n) + ")" + ext);
            if (!fs::exists(fs::symlink_status(target))) break;
        }
    }
    if (!same(nzb, target)) {
        fs::copy_file(nzb, target, fs::copy_options::none);
        fs::permissions(target, fs::status(nzb).permissions());
        fs::last_write_time(target, fs::last_write_time(nzb));
        nzb = target.string();
    }
}

void DownloadTab::_enqueue_url(const std::string& nzb, const std::string& password, const std::string& output_dir,
                               bool from_fields) {
    const fs::path tmp = _dl_tmp_dir();
    const PageContext ctx = this->ctx();
    _log(_t("dl.downloading_nzb", {{"url", secrets::mask_nzb_reference(secrets::mask_url(nzb))}}));
    const auto wait = fetch_wait;
    _queue_fetch([this, nzb, password, output_dir, from_fields, tmp, ctx,
                  wait](const std::function<bool()>& stop) -> std::function<void()> {
        std::vector<QString> lines;
        const auto local = _download_nzb_url(nzb, tmp, ctx, lines, stop, wait);
        return [this, nzb, password, output_dir, from_fields, local, lines] {
            for (const QString& line : lines) _log(line);
            if (!local) return;
            const QString typed = _nzb_path->text();
            const QString typed_pw = _password_input->text();
            if (_enqueue_local(local->string(), password, output_dir) && from_fields) {
                // The fields are emptied only when they still hold what this import used.
                if (typed.trimmed().toStdString() == nzb) _nzb_path->clear();
                if (typed_pw.trimmed().toStdString() == password) _password_input->clear();
            }
        };
    });
}

bool DownloadTab::_enqueue_local(const std::string& nzb_in, const std::string& password,
                                 const std::string& output_dir_arg) {
    std::string nzb = nzb_in;
    if (!paths::is_file(nzb)) {
        _log(_t("dl.nzb_not_found"));
        return false;
    }
    const std::string out_dir = !output_dir_arg.empty() ? expand_output_dir(output_dir_arg) : _default_output_dir();
    // Downloaded already into the same folder, its files waiting for it: they are moved now, not
    // fetched again, and the NZB counts as taken (a feed marks its item seen).
    if (const DownloadTask* waiting = _delivering_job_for_nzb(nzb, out_dir)) {
        _log(_t("dl.delivery_again", {{"name", waiting->name}}));
        if (_keeper) _keeper->try_now(waiting->delivery);
        return true;
    }
    // Its job was taken off the list while its files waited.
    if (_keeper && _keeper->answer(_nzb_ids(nzb), out_dir)) {
        _log(_t("dl.delivery_again", {{"name", job_name_of(nzb)}}));
        return true;
    }
    try {
        const fs::path cache = _nzb_cache_folder();
        // After a factory reset the NZB cache stays gone.
        write_while_stores_open([&] { _copy_into_nzb_cache(nzb, cache); });
    } catch (const std::exception& e) {
        _log(_t("dl.nzb_copy_failed", {{"err", e.what()}}));
        return false;
    }

    _load_providers();
    const Json provider = _get_selected_provider();
    if (json_str(provider, "host").empty()) {
        _log(_t(_provider_indices.empty() ? "dl.no_dl_provider" : "dl.no_provider"));
        return false;
    }
    const int id = _dl_next_id++;
    const std::string name = job_name_of(nzb);
    const long long size = _estimate_download_size(nzb);
    _dl_queue.push_back(_new_task(id, nzb, name, size, provider, out_dir, password));
    _dl_table->add_task_row(id, qs(name), size_words(ctx().translator, _size_text(size, nzb)));
    _log(_t("dl.added_queue", {{"name", name}}));
    _sync_clear_btn_state();
    _save_dl_queue();
    _emit_dl_stats(0);
    return true;
}

// ------------------------------------------------------------------------------- queue file

fs::path DownloadTab::_get_queue_file() const {
    return _data_folder() / stores::DOWNLOAD_QUEUE.name;
}

namespace {

std::atomic<bool> g_queue_unsaved{false};

}  // namespace

bool DownloadTab::queue_unsaved() { return g_queue_unsaved; }

std::function<void()> DownloadTab::restore_step_hook;

bool DownloadTab::_save_dl_queue() {
    // A save refused after a factory reset is no failure: nothing is stored any more.
    const auto done = [](bool saved) {
        g_queue_unsaved = !saved && !_FACTORY_RESET_DONE;
        return saved;
    };
    try {
        Json list = Json::array();
        // Finished jobs are not kept: a restart never downloads one again.
        for (const DownloadTask& t : _dl_queue) {
            if (t.finished()) continue;
            list.push_back(Json{{"nzb", t.nzb}, {"name", t.name}, {"output_dir", t.output_dir}, {"password", t.password}});
        }
        const fs::path file = _get_queue_file();
        if (!fs::is_directory(file.parent_path())) ensure_private_dir(file.parent_path());
        JsonDumpOptions o;
        o.indent = 2;
        o.ensure_ascii = true;
        return done(write_store_file(file, json_dump(list, o)));
    } catch (const std::exception& e) {
        dl_tab_log().error("Failed to save dl queue: {}", e.what());
        return done(false);
    }
}

namespace {

// Why a saved entry cannot become a job ("" when it can): it needs the path of an NZB file that
// is there, and text (or nothing) in its other fields.
std::string unusable_reason(const Json& entry) {
    if (!entry.is_object()) return "not an object";
    const auto nzb = entry.find("nzb");
    if (nzb == entry.end()) return "no NZB path";
    if (!nzb->is_string()) return "the NZB path is not text";
    for (const char* key : {"name", "output_dir", "password"}) {
        const auto v = entry.find(key);
        if (v != entry.end() && !v->is_string()) return std::string(key) + " is not text";
    }
    if (nzb->get<std::string>().empty()) return "no NZB path";
    if (!paths::is_file(nzb->get<std::string>())) return "its NZB file is gone";
    return "";
}

// The entry's NZB for a log line, its password tag masked.
std::string shown_nzb(const Json& entry) {
    const Json* nzb = entry.is_object() && entry.contains("nzb") ? &entry["nzb"] : nullptr;
    if (!nzb || !nzb->is_string()) return "-";
    return secrets::mask_nzb_reference(nzb->get<std::string>());
}

}  // namespace

bool DownloadTab::_restore_job(const Json& entry, size_t position, std::vector<Delivery>& ended) {
    const std::string nzb = json_str(entry, "nzb");
    std::string name = paths::replace_controls(json_str(entry, "name"));
    if (name.empty()) name = job_name_of(nzb);
    std::string out_dir = json_str(entry, "output_dir");
    if (out_dir.empty()) out_dir = _default_output_dir();
    const std::string nzb_id = DeliveryKeeper::nzb_id(nzb);
    const auto delivered = std::find_if(ended.begin(), ended.end(), [&](const Delivery& d) {
        // A record noted done, or taken out of the file by the version before, stands for no job of the file.
        return d.recorded && !d.noted && !d.taken && !nzb_id.empty() && d.nzb_id == nzb_id &&
               d.output_dir == fs::path(out_dir);
    });
    const int id = _dl_next_id++;
    const long long size = _estimate_download_size(nzb);
    _load_providers();
    const Json provider = _get_selected_provider();
    _dl_queue.push_back(_new_task(id, nzb, name, size, provider, out_dir, json_str(entry, "password")));
    _dl_table->add_task_row(id, qs(name), size_words(ctx().translator, _size_text(size, nzb)));
    if (delivered == ended.end()) return false;
    // One delivery stands for one job (the same NZB may be queued twice). The job is its: it moves
    // its files and is noted done once they land, with what the queue file holds of it.
    DownloadTask& job = _dl_queue.back();
    job.status = DL_DELIVERING;
    job.progress = 100.0;
    job.delivery = delivered->dir.string();
    job.kept_in = DeliveryKeeper::kept_text(*delivered);
    job.run_key = delivered->key;
    _dl_table->update_task_row(id, DL_DELIVERING, 100.0, QStringLiteral("\u2014"));
    _found_deliveries.emplace_back(*delivered, true);
    ended.erase(delivered);
    dl_tab_log().info("Saved download job {} was downloaded before the last stop; not fetched again: {}", position,
                      secrets::mask_nzb_reference(nzb));
    // Whether its files are in their folder yet is told once the keeper has tried.
    _log(_t("dl.delivered_before_stop", {{"name", name}}));
    return true;
}

void DownloadTab::_restore_dl_queue() {
    // Read whole before any job is added: a damaged file is kept aside and never replaced by a
    // shorter queue.
    std::vector<Json> entries;
    std::string original;
    const fs::path file = _get_queue_file();
    const auto read = load_store_file(file, "download queue", [&](const std::string& content) {
        const Json saved = json_parse(content);
        if (!saved.is_array()) throw std::runtime_error("the saved queue is not a list");
        entries.assign(saved.begin(), saved.end());
        original = content;
    });
    std::vector<Delivery> ended = DeliveryKeeper::ended_in(_delivery_bases());
    _found_deliveries.clear();
    int restored = 0, unusable = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (const std::string why = unusable_reason(entries[i]); !why.empty()) {
            dl_tab_log().warning("Saved download job {} cannot be restored ({}): {}", i + 1, why, shown_nzb(entries[i]));
            ++unusable;
            continue;
        }
        _restore_job(entries[i], i + 1, ended);
        ++restored;
    }
    // Every job that can run is back; what cannot stays in a copy of the file as read, passwords
    // and all, made before the usable queue replaces it: a stop in between loses neither.
    if (read == StoreLoad::Loaded && unusable > 0 &&
        copy_store_aside(file, original, "download queue",
                         "held " + std::to_string(unusable) + " saved job(s) that cannot be restored")) {
        if (restore_step_hook) restore_step_hook();
        _save_dl_queue();
    }
    if (restored > 0) {
        dl_tab_log().info("Download queue restored: {} task(s).", restored);
        _sync_clear_btn_state();
    }
    // The jobs' deliveries, and those no job of the file names (their jobs noted done, or taken
    // out of the queue): the keeper finishes every one, and a waiting history row comes to its end.
    for (Delivery& d : ended) _found_deliveries.emplace_back(std::move(d), false);
    _hand_over_deliveries();
}

void DownloadTab::_hand_over_deliveries() {
    if (!_keeper || _shut_down) return;
    for (const auto& [d, owned] : std::exchange(_found_deliveries, {})) _keeper->keep(d, owned);
}

std::vector<fs::path> DownloadTab::_delivery_bases() const {
    return DeliveryKeeper::bases_for(_data_dir, _config ? _config->get_str("dl_temp_dir", "") : "");
}

DownloadTask* DownloadTab::_delivering_job(const fs::path& dir) {
    for (DownloadTask& t : _dl_queue)
        if (t.delivering() && fs::path(t.delivery) == dir) return &t;
    return nullptr;
}

namespace {

// The same NZB: the very file, or one of the same bytes (a copy added again).
bool same_nzb(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    const auto size_a = fs::file_size(a, ec);
    if (ec || size_a != fs::file_size(b, ec) || ec) return false;
    try {
        return read_file(a) == read_file(b);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

DownloadTask* DownloadTab::_delivering_job_for_nzb(const std::string& nzb, const std::string& output_dir) {
    for (DownloadTask& t : _dl_queue)
        if (t.delivering() && fs::path(t.output_dir) == fs::path(output_dir) && same_nzb(t.nzb, nzb)) return &t;
    return nullptr;
}

std::vector<std::string> DownloadTab::_nzb_ids(const std::string& nzb) const {
    // A record knows its NZB by the path its run was given: the cached copy, or the file itself.
    std::vector<std::string> ids{DeliveryKeeper::nzb_id(nzb)};
    for (const fs::path& cached : paths::list_dir(_nzb_cache_folder()))
        if (paths::is_file(cached) && same_nzb(cached, nzb)) ids.push_back(DeliveryKeeper::nzb_id(cached.string()));
    return ids;
}

namespace {

// How the run of a delivery ended, as its record kept it, and what its landing gave.
RunEnd end_of(const DeliveryKeeper::Status& st) {
    const Delivery& d = st.record;
    return RunEnd{d.result.ok, d.result.content, d.result.elapsed, static_cast<double>(d.result.net_bytes),
                  d.final_dir, st.names, d.dir, {}, {}, st.missing, d.items.size()};
}

}  // namespace

void DownloadTab::_on_delivery_changed(const QString& dir_q) {
    if (_shut_down || !_keeper) return;
    const fs::path dir = dir_q.toStdString();
    const auto st = _keeper->status(dir);
    if (!st) return;
    DownloadTask* job = _delivering_job(dir);
    using Stage = DeliveryKeeper::Stage;
    switch (st->stage) {
    case Stage::Landed:
    case Stage::Incomplete: {
        const RunEnd end = end_of(*st);
        const char* said = st->stage == Stage::Landed ? "dl.delivery_landed" : nullptr;
        if (job) {
            const int id = job->id;
            if (said) _log(_t(said, {{"name", job->name}, {"folder", st->record.final_dir.string()}}));
            _settle(id, job, end);
            if (end.outcome() != RunEnd::Outcome::ExtractWarn)
                QTimer::singleShot(remove_delay_ms, this, [this, id] { _remove_from_dl_queue(id); });
            _emit_dl_stats(0);
            return;
        }
        // Its run's end is on its way to this page: that notes it.
        if (st->owned) return;
        // No job of the queue stands for it (noted done by its own start, or taken out of the
        // queue while it waited): a history row that waits for it comes to its end, once.
        try {
            if (const auto task = _unqueued_job(st->record)) {
                if (said) _log(_t(said, {{"name", task->name}, {"folder", st->record.final_dir.string()}}));
                if (end.outcome() == RunEnd::Outcome::Incomplete)
                    _log(_t("dl.delivery_incomplete", incomplete_values(task->name, end)));
                _note_done(&*task, end);
            }
        } catch (const std::exception& e) {
            dl_tab_log().debug("Download history of a delivery unreadable: {}", e.what());
        }
        _keeper->release(dir);
        return;
    }
    case Stage::WaitingRoom:
    case Stage::WaitingFolder: {
        if (!job) return;
        const bool room = st->stage == Stage::WaitingRoom;
        const std::string status = room ? DL_WAITING_ROOM : DL_WAITING_FOLDER;
        const std::string kept = DeliveryKeeper::places_text(st->kept);
        // Said once per change: a try every minute that fails the same way stays quiet.
        if (job->status == status && job->kept_in == kept) return;
        job->kept_in = kept;
        dl_tab_log().info("The files of download job {} wait for {}: {}", job->id, room ? "room" : "their folder",
                          job->kept_in);
        job->status = status;
        _dl_table->update_task_row(job->id, qs(status), 100.0, QStringLiteral("\u2014"));
        _say_waiting(*job);
        return;
    }
    case Stage::Gone:
        if (job) _on_delivery_gone(*job);
        return;
    case Stage::Moving:
    case Stage::Held:
        return;
    }
}

std::optional<DownloadTask> DownloadTab::_unqueued_job(const Delivery& d) {
    const auto row = _db ? _db->download_by_key(d.key) : std::nullopt;
    DownloadTask task;
    task.run_key = d.key;
    if (row && json_str(*row, "status") == DOWNLOAD_WAITING) {
        task.name = json_str(*row, "content_name");
        task.nzb = json_str(*row, "nzb_name");
        task.size = json_int(*row, "download_size");
    } else if (!row && d.owed) {
        // Taken out of the queue file by the version before, which kept the job in the record.
        task.name = d.owed->name;
        task.nzb = d.owed->nzb;
        task.size = d.owed->size;
    } else {
        return std::nullopt;
    }
    return task;
}

void DownloadTab::_on_delivery_gone(DownloadTask& job) {
    const int id = job.id;
    // Another taker finished it and noted its job: the history tells how it ended.
    std::optional<DbRow> row;
    try {
        if (_db) row = _db->download_by_key(job.run_key);
    } catch (const std::exception& e) {
        dl_tab_log().debug("Download history of a delivery unreadable: {}", e.what());
    }
    const std::string status = row ? json_str(*row, "status") : "";
    if (!status.empty() && status != DOWNLOAD_WAITING) {
        const char* word = status == "completed"         ? DL_COMPLETED
                           : status == "extract_warning" ? DL_EXTRACT_WARN
                           : status == "incomplete"      ? DL_INCOMPLETE
                                                         : DL_FAILED;
        job.status = word;
        job.delivery.clear();
        _dl_table->update_task_row(id, word, -1, QStringLiteral("\u2014"));
    } else {
        // Its files are gone without being noted: the job failed.
        _show_outcome(id, &job, RunEnd{});
        _note_done(&job, RunEnd{});
    }
    _save_dl_queue();
    if (job.status != std::string(DL_EXTRACT_WARN))
        QTimer::singleShot(remove_delay_ms, this, [this, id] { _remove_from_dl_queue(id); });
    _emit_dl_stats(0);
}

// ------------------------------------------------------------------------------ statistics

void DownloadTab::_emit_dl_stats(double speed_bps) {
    long long pending = 0, completed = 0;
    double remaining = 0.0;
    for (const DownloadTask& t : _dl_queue) {
        if (t.status && *t.status == DL_COMPLETED) ++completed;
        if (t.finished()) continue;
        ++pending;
        remaining += static_cast<double>(t.size) * (1.0 - t.progress.value_or(0.0) / 100.0);
    }
    QVariantMap stats;
    stats.insert("pending", pending);
    stats.insert("completed", completed);
    stats.insert("speed_bps", speed_bps);
    stats.insert("remaining_bytes", remaining);
    Q_EMIT dl_stats_updated(stats);
}

void DownloadTab::_sync_clear_btn_state() {
    if (!_config || !_dl_clear_done_btn) return;
    const bool automatic = _config->get_bool("auto_remove_completed_downloads", false);
    _dl_clear_done_btn->setEnabled(!automatic);
    _dl_clear_done_btn->setToolTip(automatic ? _t("download.auto_remove_active") : QString());
}

}  // namespace nimbex
