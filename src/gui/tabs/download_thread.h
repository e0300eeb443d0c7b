#pragma once
// The worker thread of one download: runs the engine's `download` once with one job's values and
// reports its progress, its log lines and its result as queued signals. It catches everything:
// a run that throws ends as a failed download. The engine is shared with the page (which pauses,
// resumes or cancels it); the thread object deletes itself once its thread has ended.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>
#include <QThread>

#include "src/engine/usenet_downloader.h"

namespace nimbex {

class DownloadThread : public QThread {
    Q_OBJECT
public:
    DownloadThread(std::shared_ptr<UsenetDownloader> downloader, std::filesystem::path nzb_path,
                   std::filesystem::path output_dir, Json provider, std::string password, bool auto_extract,
                   bool par_repair, std::string temp_base_dir = {}, bool crc_check = true, bool mirror_mode = false,
                   TranslateFn translate = nullptr, std::string run_key = {});

    UsenetDownloader* downloader() const { return _dl.get(); }

Q_SIGNALS:
    void progress(double percent, double speed, const QString& status);
    void log_msg(const QString& message);
    // The folder the run filled, the names it moved there and its delivery record (empty when it
    // delivered nothing; the page drops it once the job is noted done), and for a delivery that
    // waits what it waits for and where its files are; sent right before finished_ok.
    void result_files(const QString& folder, const QStringList& moved, const QString& delivery,
                      const QString& waiting_for, const QString& kept);
    void finished_ok(bool ok, const QString& content_name, double seconds, double net_bytes);

protected:
    void run() override;

private:
    QString run_error_line(const std::string& err) const;

    std::shared_ptr<UsenetDownloader> _dl;
    std::filesystem::path _nzb_path;
    std::filesystem::path _output_dir;
    Json _provider;
    std::string _password;
    bool _auto_extract;
    bool _par_repair;
    std::string _temp_base_dir;
    bool _crc_check;
    bool _mirror_mode;
    TranslateFn _translate;
    std::string _run_key;
};

// Carries the reports of the page's delivery thread to the page, as queued signals, and the
// locks of the deliveries that thread has taken, until the page has noted their jobs. Shared by
// the page and the thread: a page that goes first only loses the connection (and the locks go
// with the last owner).
class DeliveryRelay : public QObject {
    Q_OBJECT
public:
    void hold(const std::string& dir, std::shared_ptr<DeliveryLock> lock, Delivery d);
    // The lock and the record the thread read under it, for the delivery in `dir` (none: not held).
    std::optional<std::pair<std::shared_ptr<DeliveryLock>, Delivery>> take(const std::string& dir);

Q_SIGNALS:
    // The delivery in `dir` is moved in full; `names` are the names it gave in its result folder.
    void delivered(const QString& dir, const QStringList& names);
    // It could not land: what it waits for (DELIVERY_WAITS_FOR_*), where its files are, and the
    // free bytes its result folder had then.
    void waiting(const QString& dir, const QString& waiting_for, const QString& kept, qulonglong free);
    // Its record is gone: another taker finished it (or nothing is left of it).
    void gone(const QString& dir);
    // The thread's pass over its deliveries is over.
    void pass_done();

private:
    std::mutex _m;
    std::map<std::string, std::pair<std::shared_ptr<DeliveryLock>, Delivery>> _held;
};

}  // namespace nimbex
