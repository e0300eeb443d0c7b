#pragma once
// The worker thread of one download: runs the engine's `download` once with one job's values and
// reports its progress, its log lines and its result as queued signals. It catches everything:
// a run that throws ends as a failed download. The engine is shared with the page (which pauses,
// resumes or cancels it); the thread object deletes itself once its thread has ended.

#include <memory>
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
                   TranslateFn translate = nullptr, std::string run_key = {},
                   std::shared_ptr<DeliveryKeeper> deliveries = nullptr);

    UsenetDownloader* downloader() const { return _dl.get(); }

Q_SIGNALS:
    void progress(double percent, double speed, const QString& status);
    void log_msg(const QString& message);
    // The folder the run filled, the names it moved there and its delivery record (empty when it
    // delivered nothing; the page has it released once the job is noted done), for a delivery that
    // waits what it waits for and where its files are, and the items the record names with those
    // of them not in the folder; sent right before finished_ok.
    void result_files(const QString& folder, const QStringList& moved, const QString& delivery,
                      const QString& waiting_for, const QString& kept, const QStringList& missing, int items);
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
    std::shared_ptr<DeliveryKeeper> _deliveries;
};

}  // namespace nimbex
