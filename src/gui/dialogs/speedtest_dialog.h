#pragma once
// The speed-test dialog: measures the line's download and upload throughput against public HTTP
// test servers with many parallel streams, shows live figures, and the average and peak of each
// direction. Its texts are in the window's language (English without a translator). Closing it or
// quitting stops a running test.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>

#include "src/gui/dialogs/speedtest_engine.h"
#include "src/gui/page_context.h"
#include "src/utils/named_thread.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace nimbex {

// Label -> code or seconds, in the order the choices list them.
const std::vector<std::pair<std::string, std::string>>& TEST_MODES();
const std::vector<std::pair<std::string, std::string>>& UNIT_MODES();
const std::vector<std::pair<std::string, int>>& DURATION_PRESETS();

class SpeedtestDialog : public QDialog {
    Q_OBJECT
public:
    // `servers`: the server table (tests give local servers); `ctx`: the translator, if any.
    explicit SpeedtestDialog(QWidget* parent = nullptr, SpeedtestServers servers = TEST_SERVERS(),
                             PageContext ctx = {});
    ~SpeedtestDialog() override;
    // Any end of the dialog stops a running test and waits a bounded time for it.
    void done(int result) override;

    void _setup_ui();
    void _on_unit_changed(int index);
    SpeedtestServer _get_server() const;
    void _start_test();
    void _stop_test();
    void _on_update(const QString& phase, double speed_bps, double pct, const QString& status);
    std::string _fmt(double bps) const;
    static std::string _format_bits(double bps) { return speedtest_format_bits(bps); }
    static std::string _format_bytes(double bps) { return speedtest_format_bytes(bps); }

    bool running() const { return _state->running; }

    std::shared_ptr<SpeedtestState> _state = std::make_shared<SpeedtestState>();
    int _test_duration = 30;
    std::string _test_mode;
    std::string _unit_mode = "mbyte";
    int _duration_override = 0;  // tests: seconds per phase instead of the duration choice

    QComboBox* _server_combo = nullptr;
    QComboBox* _mode_combo = nullptr;
    QComboBox* _unit_combo = nullptr;
    QComboBox* _duration_combo = nullptr;
    QSpinBox* _thread_spin = nullptr;
    QGroupBox* _dl_group = nullptr;
    QLabel* _dl_speed_label = nullptr;
    QLabel* _dl_peak_label = nullptr;
    QProgressBar* _dl_progress = nullptr;
    QGroupBox* _ul_group = nullptr;
    QLabel* _ul_speed_label = nullptr;
    QLabel* _ul_peak_label = nullptr;
    QProgressBar* _ul_progress = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _start_btn = nullptr;
    QPushButton* _stop_btn = nullptr;
    QPushButton* _close_btn = nullptr;

Q_SIGNALS:
    void _update_signal(QString phase, double speed_bps, double pct, QString status);

private:
    void _end_test();
    // A text of the dialog: its key in the window's language, or the English text.
    QString _text(const char* key, const char* english, const Json& values = Json::object()) const;
    QString _peak_text(const QString& speed) const;
    void _set_controls_enabled(bool enabled);

    SpeedtestServers _servers;
    PageContext _ctx;
    NamedThread _test_thread;
};

}  // namespace nimbex
