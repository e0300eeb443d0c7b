#pragma once
// The statistics page: upload and download volumes of a chosen period as value cards, two bar
// charts and the recent transfers, refreshed every five seconds; the statistics can be reset.

#include <functional>
#include <vector>

#include <QString>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QComboBox;
class QFrame;
class QTimer;
class QVBoxLayout;

namespace nimbex {

class BarChartWidget;
class Database;

class StatsTab : public Page {
    Q_OBJECT
public:
    explicit StatsTab(const PageContext& ctx, QWidget* parent = nullptr);

    QList<QTimer*> pageTimers() const override { return {_refresh_timer}; }
    // Seconds since the epoch; "today" is its local date (tests inject one).
    void set_clock(std::function<double()> clock) { _clock = std::move(clock); }

    static QString _format_bytes(double b);
    static QString _format_duration(double seconds, const Translator* translator = nullptr);

    void _refresh_stats();
    void _reset_stats();
    int _get_period_days() const;
    void _build_charts(const std::vector<Json>& stats_rows, int days);
    void _build_history();
    void _build_dl_history();

    Database* _db = nullptr;
    QComboBox* _period_combo = nullptr;
    QFrame *_ul_total = nullptr, *_ul_files = nullptr, *_ul_failed = nullptr, *_ul_today = nullptr,
           *_ul_time = nullptr, *_ul_speed = nullptr;
    QFrame *_dl_total = nullptr, *_dl_files = nullptr, *_dl_failed = nullptr, *_dl_today = nullptr,
           *_dl_time = nullptr, *_dl_speed = nullptr;
    BarChartWidget* _ul_chart = nullptr;
    BarChartWidget* _dl_chart = nullptr;
    QVBoxLayout* _history_container = nullptr;
    QVBoxLayout* _dl_history_container = nullptr;
    QTimer* _refresh_timer = nullptr;

private:
    void _setup_ui();
    QFrame* _stat_card(const QString& icon, const QString& title, const QString& value, const QString& accent,
                       QWidget* parent);
    QFrame* _chart_card(const QString& title, QWidget* parent);
    double _now_epoch() const { return _clock ? _clock() : 0.0; }

    std::function<double()> _clock;
};

}  // namespace nimbex
