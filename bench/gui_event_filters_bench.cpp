// Cost of the two application-wide event filters per delivered event, against the same events
// delivered with no filter installed, measured in this run. Events go to a plain object, a label
// (a widget the filters leave alone) and a spin box (a guarded widget), as paint, mouse-move and
// timer-like events would. "ns_per_event" is with both filters, "bare_ns_per_event" without,
// "vs_bare" their ratio.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSpinBox>

#include <chrono>
#include <cstdlib>

#include "src/gui/combo_popup_fix.h"
#include "src/gui/scroll_guard.h"

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "gui_event_filters_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// One round: the same event to each receiver; ns per delivered event.
double ns_per_event(QObject* const* receivers, int count, int rounds) {
    QEvent ev(QEvent::User);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < count; ++i) QCoreApplication::sendEvent(receivers[i], &ev);
    }
    const auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return dt / (static_cast<double>(rounds) * count);
}

void BM_EventFiltersPerEvent(benchmark::State& state) {
    app();
    QObject plain;
    QLabel label("label");
    QSpinBox spin;
    QObject* receivers[] = {&plain, &label, &spin};
    constexpr int kRounds = 20000;
    ns_per_event(receivers, 3, kRounds);  // warm-up

    nimbex::ScrollGuard guard;
    nimbex::ComboPopupFix combo_fix;
    double bare = 0, filtered = 0;
    int64_t n = 0;
    for (auto _ : state) {
        bare += ns_per_event(receivers, 3, kRounds);
        app().installEventFilter(&guard);
        app().installEventFilter(&combo_fix);
        filtered += ns_per_event(receivers, 3, kRounds);
        app().removeEventFilter(&combo_fix);
        app().removeEventFilter(&guard);
        ++n;
    }
    state.counters["ns_per_event"] = filtered / n;
    state.counters["bare_ns_per_event"] = bare / n;
    state.counters["vs_bare"] = bare > 0 ? filtered / bare : 0.0;
}
BENCHMARK(BM_EventFiltersPerEvent)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
