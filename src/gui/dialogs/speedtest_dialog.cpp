/*
 * Runs a speed measurement on its own thread and shows the figures as they arrive. _start_test()
 * copies the user's choices into a SpeedtestRun and starts the thread; updates are queued to the
 * GUI thread, sent out as _update_signal and drawn by _on_update(). Dialog and thread share
 * _state, which holds the running and stop flags and the speeds, and lives as long as either side
 * keeps it. _end_test() stops the thread when the dialog closes, when it is destroyed and when the
 * application quits.
 */
#include "src/gui/dialogs/speedtest_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "src/gui/accessible_names.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/plain_text.h"
#include "src/gui/widgets/size_words.h"
#include "src/i18n/translator.h"

namespace nimbex {

namespace {

constexpr const char* kLogger = "src.gui.dialogs.speedtest_dialog";
const QString DASH = QStringLiteral("\u2014");
const char* const CAPTION_STYLE = "color: #8888aa;";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The width a choice is given, widened where its longest item would be cut (padding, frame and
// the drop-down arrow of the style sheet included).
void fit_width(QComboBox* combo, int width) {
    int longest = 0;
    for (int i = 0; i < combo->count(); ++i)
        longest = std::max(longest, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
    // The items must have been added before. For a width of 160, a longest text of 90 needs 146
    // and the box keeps 160, while one of 130 needs 186 and gets it. Being a minimum, it still
    // lets the grid stretch the box.
    combo->setMinimumWidth(std::max(width, longest + 56));
}

QLabel* caption(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(CAPTION_STYLE);
    return label;
}

}  // namespace

// Pairs an English caption with the code given to the test. The row order matters: the combo box
// index picks the code in _start_test(), and mode_keys in _setup_ui() lists one translation key
// for each row in the same order.
const std::vector<std::pair<std::string, std::string>>& TEST_MODES() {
    static const std::vector<std::pair<std::string, std::string>> t = {
        {"Download & Upload", "both"}, {"Download only", "download"}, {"Upload only", "upload"}};
    return t;
}

// _setup_ui() preselects a row by its index and _on_unit_changed() reads the code by it, so
// swapping the rows changes the unit shown at the start.
const std::vector<std::pair<std::string, std::string>>& UNIT_MODES() {
    static const std::vector<std::pair<std::string, std::string>> t = {{"Mbit/s", "mbit"}, {"MB/s", "mbyte"}};
    return t;
}

// Pairs a caption with its seconds. A new preset also needs an entry at the same place in
// duration_keys in _setup_ui().
const std::vector<std::pair<std::string, int>>& DURATION_PRESETS() {
    static const std::vector<std::pair<std::string, int>> t = {
        {"Quick (10s)", 10}, {"Standard (30s)", 30}, {"Extended (60s)", 60}};
    return t;
}

SpeedtestDialog::SpeedtestDialog(QWidget* parent, SpeedtestServers servers, PageContext ctx)
    : QDialog(parent), _servers(std::move(servers)), _ctx(std::move(ctx)) {
    setWindowTitle(_text("speedtest.window_title", "Speedtest \u2014 Download & Upload"));
    _setup_ui();
    name_fields(this, _ctx);
    hold_field_hints(this);
    // 540 x 540 at least; translated captions and the large figures may need more.
    grow_to_contents(this, QSize(540, 540));
    connect(this, &SpeedtestDialog::_update_signal, this, &SpeedtestDialog::_on_update);
    // A test still running at quit is stopped and waited for, like at the dialog's end.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &SpeedtestDialog::_end_test);
}

SpeedtestDialog::~SpeedtestDialog() { _end_test(); }

// Without a translator the English text serves and its placeholders are filled here: "Peak:
// {speed}" with a speed of "12 MB/s" gives "Peak: 12 MB/s". If filling yields no result, the text
// is shown with its placeholders.
QString SpeedtestDialog::_text(const char* key, const char* english, const Json& values) const {
    if (_ctx.translator) return _ctx._t(key, values);
    const std::string text = english;
    return QString::fromStdString(values.empty() ? text : fill_placeholders(text, values).value_or(text));
}

QString SpeedtestDialog::_peak_text(const QString& speed) const {
    return _text("speedtest.peak", "Peak: {speed}", {{"speed", speed.toStdString()}});
}

// accept(), reject() and the window's close button all arrive here, so the test is stopped before
// the dialog reports its result.
void SpeedtestDialog::done(int result) {
    _end_test();
    QDialog::done(result);
}

// Can run more than once, as closing, quitting and destruction each call it, so it asks joinable()
// first. The flag is raised before the wait, or the thread would go on measuring during it. The
// wait holds up the GUI thread, hence the limit of five seconds.
void SpeedtestDialog::_end_test() {
    _state->stop_flag = true;
    // Streams notice the stop within about a second; one that does not end in time keeps only
    // the shared state alive.
    if (_test_thread.joinable() && !_test_thread.join_for(std::chrono::seconds(5))) _test_thread.detach();
}

void SpeedtestDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(24, 24, 24, 24);

    auto* title = new QLabel(_text("speedtest.title", "Speedtest"));
    title->setStyleSheet("font-size: 20px; font-weight: bold; color: #00d4ff;");
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* subtitle = new QLabel(_text("speedtest.subtitle", "Multi-threaded Download & Upload Test"));
    subtitle->setStyleSheet("color: #555577; font-size: 11px;");
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(subtitle);

    // The choices in one grid: captions and fields in columns, the rows ending at one edge.
    auto* fields = new QGridLayout();
    fields->setHorizontalSpacing(10);
    fields->setVerticalSpacing(12);
    fields->setColumnStretch(1, 1);
    fields->setColumnStretch(3, 1);
    fields->addWidget(caption(_text("speedtest.server", "Server:")), 0, 0);
    _server_combo = new QComboBox();
    _server_combo->setObjectName("speedServerCombo");
    for (const auto& [name, server] : _servers) _server_combo->addItem(qs(name));
    _server_combo->setCurrentIndex(0);
    fit_width(_server_combo, 360);
    fields->addWidget(_server_combo, 0, 1, 1, 3);

    fields->addWidget(caption(_text("speedtest.test", "Test:")), 1, 0);
    _mode_combo = new QComboBox();
    _mode_combo->setObjectName("speedModeCombo");
    const char* const mode_keys[] = {"speedtest.mode_both", "speedtest.mode_download", "speedtest.mode_upload"};
    for (size_t i = 0; i < TEST_MODES().size(); ++i)
        _mode_combo->addItem(_text(mode_keys[i], TEST_MODES()[i].first.c_str()));
    _mode_combo->setCurrentIndex(0);
    fit_width(_mode_combo, 160);
    fields->addWidget(_mode_combo, 1, 1);
    fields->addWidget(caption(_text("speedtest.unit", "Unit:")), 1, 2);
    _unit_combo = new QComboBox();
    _unit_combo->setObjectName("speedUnitCombo");
    for (const auto& [label, code] : UNIT_MODES())
        _unit_combo->addItem(code == "mbyte" ? unit_word(_ctx.translator, SizeUnit::MB, true) : qs(label));
    // Starts on MB/s. As no slot runs for this, the initial _unit_mode and _state->unit_bits have
    // to stand for bytes already.
    _unit_combo->setCurrentIndex(1);
    fit_width(_unit_combo, 100);
    // Connected after the index is set: building the dialog runs no slot.
    connect(_unit_combo, &QComboBox::currentIndexChanged, this, &SpeedtestDialog::_on_unit_changed);
    fields->addWidget(_unit_combo, 1, 3);

    fields->addWidget(caption(_text("speedtest.duration", "Duration:")), 2, 0);
    _duration_combo = new QComboBox();
    _duration_combo->setObjectName("speedDurationCombo");
    const char* const duration_keys[] = {"speedtest.duration_quick", "speedtest.duration_standard",
                                         "speedtest.duration_extended"};
    for (size_t i = 0; i < DURATION_PRESETS().size(); ++i)
        _duration_combo->addItem(_text(duration_keys[i], DURATION_PRESETS()[i].first.c_str()));
    _duration_combo->setCurrentIndex(0);
    fit_width(_duration_combo, 140);
    fields->addWidget(_duration_combo, 2, 1);
    fields->addWidget(caption(_text("speedtest.connections", "Connections:")), 2, 2);
    _thread_spin = new QSpinBox();
    _thread_spin->setObjectName("speedThreadSpin");
    _thread_spin->setRange(1, 50);
    _thread_spin->setValue(DEFAULT_THREADS);
    _thread_spin->setMinimumWidth(120);
    fields->addWidget(_thread_spin, 2, 3);
    layout->addLayout(fields);

    // Builds one result box and stores its widgets through references to the member pointers,
    // where _on_update() finds them. The box joins the layout during the call, so the order of the
    // calls is the order on screen.
    auto panel = [&](const QString& title_text, const char* color, QGroupBox*& group, QLabel*& speed, QLabel*& peak,
                     QProgressBar*& bar) {
        group = new QGroupBox(title_text);
        auto* box = new QVBoxLayout(group);
        speed = new QLabel(DASH);
        speed->setAlignment(Qt::AlignCenter);
        speed->setStyleSheet(QStringLiteral("font-size: 36px; font-weight: bold; color: %1;").arg(color));
        box->addWidget(speed);
        peak = new QLabel(_peak_text(DASH));
        peak->setAlignment(Qt::AlignCenter);
        peak->setStyleSheet("color: #00e676; font-size: 12px;");
        box->addWidget(peak);
        bar = new QProgressBar();
        bar->setRange(0, 100);
        bar->setFixedHeight(8);
        bar->setTextVisible(false);  // no room for a percentage in 8 pixels
        box->addWidget(bar);
        layout->addWidget(group);
    };
    panel(_text("speedtest.download", "Download"), "#00d4ff", _dl_group, _dl_speed_label, _dl_peak_label, _dl_progress);
    panel(_text("speedtest.upload", "Upload"), "#ff6e40", _ul_group, _ul_speed_label, _ul_peak_label, _ul_progress);
    // No value until the first test: an empty bar without a percentage.
    _dl_progress->reset();
    _ul_progress->reset();

    _status = new QLabel();
    _status->setObjectName("speedStatus");
    set_plain_text(_status, _text("speedtest.ready", "Ready \u2014 click Start to begin"));
    _status->setAlignment(Qt::AlignCenter);
    _status->setStyleSheet("color: #8888aa; font-size: 12px;");
    layout->addWidget(_status);

    auto* btn_row = new QHBoxLayout();
    _start_btn = new QPushButton(_text("speedtest.start", "Start Test"));
    _start_btn->setObjectName("primaryButton");
    _start_btn->setMinimumHeight(36);
    connect(_start_btn, &QPushButton::clicked, this, &SpeedtestDialog::_start_test);
    _stop_btn = new QPushButton(_text("speedtest.stop", "Stop"));
    _stop_btn->setObjectName("speedStopBtn");
    _stop_btn->setMinimumHeight(36);
    // Enabled by _start_test() and disabled again by the "done" or "error" update, so it can be
    // pressed only during a test.
    _stop_btn->setEnabled(false);
    connect(_stop_btn, &QPushButton::clicked, this, &SpeedtestDialog::_stop_test);
    _close_btn = new QPushButton(_text("speedtest.close", "Close"));
    _close_btn->setObjectName("speedCloseBtn");
    _close_btn->setMinimumHeight(36);
    connect(_close_btn, &QPushButton::clicked, this, &QDialog::accept);
    btn_row->addWidget(_start_btn);
    btn_row->addWidget(_stop_btn);
    btn_row->addWidget(_close_btn);
    layout->addLayout(btn_row);
}

// The speeds in _state keep one unit whatever is displayed. Switching the unit therefore formats
// the same numbers again and converts nothing that is stored.
std::string SpeedtestDialog::_fmt(double bps) const {
    return _unit_mode == "mbyte" ? size_words_utf8(_ctx.translator, _format_bytes(bps)) : _format_bits(bps);
}

// Searches by caption, and among equal names the first wins. An unknown name falls back to the
// first server, an empty list to a default SpeedtestServer, so the caller gets a value in each
// case.
SpeedtestServer SpeedtestDialog::_get_server() const {
    const std::string name = _server_combo->currentText().toStdString();
    for (const auto& [n, server] : _servers)
        if (n == name) return server;
    return _servers.empty() ? SpeedtestServer{} : _servers.front().second;
}

// Redraws the last figures in the new unit without a new test. Zero means there is no figure yet
// and leaves the label as it is. An index outside the table, such as -1 for no selection, counts
// as "mbit".
void SpeedtestDialog::_on_unit_changed(int) {
    // The choices are filled in table order: the index names the unit.
    const int i = _unit_combo->currentIndex();
    _unit_mode = i >= 0 && i < static_cast<int>(UNIT_MODES().size()) ? UNIT_MODES()[static_cast<size_t>(i)].second : "mbit";
    _state->unit_bits = _unit_mode != "mbyte";
    const double avg_dl = _state->avg_dl, peak_dl = _state->peak_dl, avg_ul = _state->avg_ul, peak_ul = _state->peak_ul;
    if (avg_dl > 0) _dl_speed_label->setText(qs(_fmt(avg_dl)));
    if (peak_dl > 0) _dl_peak_label->setText(_peak_text(qs(_fmt(peak_dl))));
    if (avg_ul > 0) _ul_speed_label->setText(qs(_fmt(avg_ul)));
    if (peak_ul > 0) _ul_peak_label->setText(_peak_text(qs(_fmt(peak_ul))));
}

// Holds the choices during a test: the run works with values copied at its start, so a later
// change would not reach it. Holding the unit as well keeps the figures of one test in one unit.
void SpeedtestDialog::_set_controls_enabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{_thread_spin, _duration_combo, _mode_combo, _unit_combo, _server_combo})
        w->setEnabled(enabled);
}

// The order matters: refuse while a test runs, collect the old thread, reset the shared state,
// read the widgets, then start. A reset after the start could wipe out a stop request or the first
// speeds.
void SpeedtestDialog::_start_test() {
    if (_state->running) return;
    // The previous test's thread has ended (it clears `running` last): collect it.
    if (_test_thread.joinable()) _test_thread.join();
    // Raised here and not left to the thread, so a second click is refused even before the new
    // thread has begun to work.
    _state->running = true;
    _state->stop_flag = false;
    _state->peak_dl = 0;
    _state->peak_ul = 0;
    _state->avg_dl = 0;
    _state->avg_ul = 0;
    if (const int i = _duration_combo->currentIndex(); i >= 0 && i < static_cast<int>(DURATION_PRESETS().size()))
        _test_duration = DURATION_PRESETS()[static_cast<size_t>(i)].second;
    // An override above zero beats the preset: with "Standard (30s)" chosen the preset gives 30,
    // and an override of 2 makes it 2.
    if (_duration_override > 0) _test_duration = _duration_override;
    const int mode = _mode_combo->currentIndex();
    _test_mode = mode >= 0 && mode < static_cast<int>(TEST_MODES().size()) ? TEST_MODES()[static_cast<size_t>(mode)].second : "both";
    _start_btn->setEnabled(false);
    _stop_btn->setEnabled(true);
    _set_controls_enabled(false);
    _dl_speed_label->setText(DASH);
    _ul_speed_label->setText(DASH);
    _dl_peak_label->setText(_peak_text(DASH));
    _ul_peak_label->setText(_peak_text(DASH));
    _dl_progress->setValue(0);
    _ul_progress->setValue(0);

    // Everything the test needs of the widgets is read here, on the GUI thread.
    SpeedtestRun run;
    run.server = _get_server();
    run.server_name = _server_combo->currentText().toStdString();
    run.streams = _thread_spin->value();
    run.duration = _test_duration;
    run.mode = _test_mode;
    // Without a translator run.text stays unset. The function captures the translator and not the
    // dialog, because the test may call it on its own thread.
    if (Translator* tr = _ctx.translator)
        run.text = [tr](const std::string& key, const Json& values) {
            // Speeds in the user's unit words.
            Json shown = values;
            for (const char* name : {"speed", "peak"})
                if (shown.contains(name) && shown[name].is_string())
                    shown[name] = size_words_utf8(tr, shown[name].get<std::string>());
            return tr->t(key, shown);
        };
    std::shared_ptr<SpeedtestState> state = _state;
    QPointer<SpeedtestDialog> self(this);
    // The thread receives the state, the run and the QPointer by value, but not `this`. After a
    // detach it can go on without the dialog: its writes land in _state, which its own shared_ptr
    // keeps alive.
    _test_thread = NamedThread(
        "Speedtest",
        [state, run, self] {
            speedtest_run_full_test(state, run, [self](const SpeedtestUpdate& u) {
                QCoreApplication* app = QCoreApplication::instance();
                if (!app) return;
                // Posted to the application object, because the dialog may be deleted while the
                // thread prepares the call. `self` is tested only when the queued call runs on the
                // GUI thread, where the dialog is deleted too, so it cannot vanish between the
                // test and the emit.
                QMetaObject::invokeMethod(
                    app,
                    [self, u] {
                        if (self) Q_EMIT self->_update_signal(qs(u.phase), u.speed_bps, u.pct, qs(u.status));
                    },
                    Qt::QueuedConnection);
            });
        },
        kLogger);
}

// Only asks for the stop. The buttons change later, when the test reports "done" or "error".
void SpeedtestDialog::_stop_test() { _state->stop_flag = true; }

// The status line changes with each update, the rest depends on the phase, and an unknown phase
// touches nothing else. "done" and "error" both give the controls back, but only "done" renames
// the start button; after an error it keeps its caption.
void SpeedtestDialog::_on_update(const QString& phase, double speed_bps, double pct, const QString& status) {
    set_plain_text(_status, status);
    auto live = [&](QLabel* speed, QLabel* peak_label, QProgressBar* bar, std::atomic<double>& peak) {
        speed->setText(qs(_fmt(speed_bps)));
        bar->setValue(static_cast<int>(pct));
        // With speeds of 5, 8 and 6 in a row the peak goes to 5, then 8, and stays there while the
        // large figure drops to 6. A peak of zero leaves the dash in place.
        if (speed_bps > peak) peak = speed_bps;
        if (peak > 0) peak_label->setText(_peak_text(qs(_fmt(peak))));
    };
    auto finished = [&](QLabel* speed, QLabel* peak_label, QProgressBar* bar, std::atomic<double>& peak) {
        speed->setText(qs(_fmt(speed_bps)));
        // Filled outright, as the last live update may have stopped short of 100.
        bar->setValue(100);
        peak_label->setText(_peak_text(qs(_fmt(peak))));
    };
    if (phase == "download") {
        live(_dl_speed_label, _dl_peak_label, _dl_progress, _state->peak_dl);
    } else if (phase == "download_done") {
        finished(_dl_speed_label, _dl_peak_label, _dl_progress, _state->peak_dl);
    } else if (phase == "upload") {
        live(_ul_speed_label, _ul_peak_label, _ul_progress, _state->peak_ul);
    } else if (phase == "upload_done") {
        finished(_ul_speed_label, _ul_peak_label, _ul_progress, _state->peak_ul);
    } else if (phase == "done" || phase == "error") {
        _start_btn->setEnabled(true);
        if (phase == "done") _start_btn->setText(_text("speedtest.rerun", "Re-run Test"));
        _stop_btn->setEnabled(false);
        _set_controls_enabled(true);
    }
}

}  // namespace nimbex
