/*
 * Runs one download on its own thread and turns everything that comes back into signals. The
 * constructor only stores the values; `run` copies them into the engine's options, and the
 * engine's callbacks emit progress and log lines while `download` is working. Whether the engine
 * returns or throws, control reaches the same two closing signals, with `finished_ok` as the last
 * one.
 */
#include "src/gui/tabs/download_thread.h"

#include <exception>

#include "src/core/logging_manager.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger l("src.gui.tabs.download_tab");
    return l;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The null parent means no Qt object owns the thread. Strings, paths and the provider are the
// thread's own copies, and the shared pointers keep the engine and the delivery keeper alive as
// long as this object.
DownloadThread::DownloadThread(std::shared_ptr<UsenetDownloader> downloader, std::filesystem::path nzb_path,
                               std::filesystem::path output_dir, Json provider, std::string password,
                               bool auto_extract, bool par_repair, std::string temp_base_dir, bool crc_check,
                               bool mirror_mode, TranslateFn translate, std::string run_key,
                               std::shared_ptr<DeliveryKeeper> deliveries)
    : QThread(nullptr),
      _dl(std::move(downloader)),
      _nzb_path(std::move(nzb_path)),
      _output_dir(std::move(output_dir)),
      _provider(std::move(provider)),
      _password(std::move(password)),
      _auto_extract(auto_extract),
      _par_repair(par_repair),
      _temp_base_dir(std::move(temp_base_dir)),
      _crc_check(crc_check),
      _mirror_mode(mirror_mode),
      _translate(std::move(translate)),
      _run_key(std::move(run_key)),
      _deliveries(std::move(deliveries)) {
    setObjectName("DownloadThread");
}

// Without a translator the page shows the bare key and the error text is dropped; the program log
// still has it.
QString DownloadThread::run_error_line(const std::string& err) const {
    const Json values{{"err", err}};
    return _translate ? qs(_translate("dl.run_error", values)) : QStringLiteral("dl.run_error");
}

void DownloadThread::run() {
    DownloadResult result;
    try {
        DownloadOptions opt;
        // An empty password lets the engine look for one itself.
        if (!_password.empty()) opt.password = _password;
        opt.auto_extract = _auto_extract;
        opt.par_repair = _par_repair;
        opt.temp_base_dir = _temp_base_dir;
        opt.crc_check = _crc_check;
        opt.mirror_mode = _mirror_mode;
        opt.translate = _translate;
        opt.keep_delivery_record = true;
        opt.run_key = _run_key;
        opt.deliveries = _deliveries;
        opt.progress_cb = [this](double percent, double speed, const std::string& name) {
            Q_EMIT progress(percent, speed, qs(name));
        };
        opt.log_cb = [this](const std::string& line) { Q_EMIT log_msg(qs(line)); };
        result = _dl->download(_nzb_path, _output_dir, _provider, opt);
    } catch (const std::exception& e) {
        // Masked once, before the text goes to either the program log or the page.
        const std::string err = secrets::mask(e.what());
        log().error("Download run failed: {}", err);
        Q_EMIT log_msg(run_error_line(err));
        // A default result still goes through the signals below, so the page hears of the end
        // after a throw too.
        result = DownloadResult{};
    } catch (...) {
        // What is thrown here is no std::exception and carries no text to read, so "?" takes the
        // place of the error.
        log().error("Download run failed with an error of unknown type.");
        Q_EMIT log_msg(run_error_line("?"));
        result = DownloadResult{};
    }
    QStringList moved, missing;
    for (const auto& name : result.moved) moved << qs(name);
    for (const auto& name : result.missing) missing << qs(name);
    Q_EMIT result_files(qs(result.folder.string()), moved, qs(result.delivery.string()), qs(result.waiting_for),
                        qs(result.kept.string()), missing, static_cast<int>(result.items));
    Q_EMIT finished_ok(result.ok, qs(result.content), result.elapsed, static_cast<double>(result.net_bytes));
}

}  // namespace nimbex
