// The two application-wide filters: the wheel over unfocused spin and combo boxes, select-all on
// click, and the dark combo pop-up frame.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include "src/gui/combo_popup_fix.h"
#include "src/gui/scroll_guard.h"
#include "tests/support/gui/gui_app.h"

// Qt's window-system entry for wheel events (its header is not installed; the call is stable in Qt 6).
class QWindowSystemInterface {
public:
    // The declaration has to match the signature in Qt's own library exactly, because the linker
    // finds the function by its class, name and parameter types.
    static bool handleWheelEvent(QWindow* window, const QPointF& local, const QPointF& global, QPoint pixel_delta,
                                 QPoint angle_delta, Qt::KeyboardModifiers mods, Qt::ScrollPhase phase,
                                 Qt::MouseEventSource source);
};

namespace nimbex {
namespace {

// Both filters sit on the application object, so they see the events of every widget a test
// creates. They come off after the test body, whose local widgets are therefore destroyed while
// the filters still run.
class EventFilters : public ::testing::Test {
protected:
    void SetUp() override {
        testing::gui_app().installEventFilter(&guard);
        // Qt calls the filter installed last first, so combo_fix sees an event before guard does.
        testing::gui_app().installEventFilter(&combo_fix);
    }
    void TearDown() override {
        testing::gui_app().removeEventFilter(&guard);
        testing::gui_app().removeEventFilter(&combo_fix);
    }

    // A tall scrolled form with a spin box near the top.
    struct Form {
        QScrollArea area;
        // Not owned here: the layout gives the spin box to the inner widget, which the scroll area
        // deletes.
        QSpinBox* spin;
        Form() {
            auto* inner = new QWidget();
            auto* layout = new QVBoxLayout(inner);
            auto* first = new QLineEdit("first");
            layout->addWidget(first);
            first->setFocus();  // the window's first focus goes elsewhere
            spin = new QSpinBox();
            spin->setRange(0, 100);
            // Mid-range, so that a step in either direction would show in the value.
            spin->setValue(50);
            layout->addWidget(spin);
            // Forty more rows make the form far taller than the 200-pixel area; without them the
            // scroll bar would have no range to move in.
            for (int i = 0; i < 40; ++i) layout->addWidget(new QLineEdit("field"));
            area.setWidget(inner);
            area.resize(300, 200);
            area.show();
        }
    };

    // A wheel turn over `target` as the window system reports it: only such an event travels on
    // to the parents when the widget leaves it.
    static void wheel(QWidget* target, Qt::ScrollPhase phase) {
        QWidget* top = target->window();
        const QPointF local = target->mapTo(top, QPointF(5, 5));
        // An angle delta of -120 is one notch downwards: a spin box at 50 that takes it goes to
        // 49, while a scroll area that takes it raises its bar's value.
        QWindowSystemInterface::handleWheelEvent(top->windowHandle(), local, top->mapToGlobal(local), QPoint(),
                                                 QPoint(0, -120), Qt::NoModifier, phase,
                                                 Qt::MouseEventNotSynthesized);
        // Delivers whatever is still queued, so the caller can check the result straight away.
        QCoreApplication::processEvents();
    }

    ScrollGuard guard;
    ComboPopupFix combo_fix;
};

TEST_F(EventFilters, AnUnfocusedSpinBoxPassesTheWheelToTheScrollArea) {
    struct Case { const char* name; std::vector<Qt::ScrollPhase> phases; };
    const Case cases[] = {
        {"mouse wheel", {Qt::NoScrollPhase}},
        {"touchpad", {Qt::ScrollBegin, Qt::ScrollUpdate, Qt::ScrollEnd}},
    };
    for (const auto& c : cases) {
        // A new form for each case starts again at value 50 and scroll position 0.
        Form form;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form.area));
        // The range appears only once the layout has been worked out, and a wheel turn before that
        // could not scroll.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.area.verticalScrollBar()->maximum() > 0; }, 30000));
        ASSERT_FALSE(form.spin->hasFocus());
        for (auto phase : c.phases) wheel(form.spin, phase);
        EXPECT_FALSE(form.spin->hasFocus()) << c.name;  // the wheel gave it no focus either
        // Read with the next check: the value stayed and the bar moved, so the event was passed on
        // and not just swallowed.
        EXPECT_EQ(form.spin->value(), 50) << c.name;
        EXPECT_GT(form.area.verticalScrollBar()->value(), 0) << c.name;
    }
}

TEST_F(EventFilters, AFocusedSpinBoxStepsAndEveryGuardedBoxTakesStrongFocus) {
    Form form;
    form.area.activateWindow();
    // hasFocus() is true only inside the active window, so activation has to come before the
    // focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form.area));
    form.spin->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.spin->hasFocus(); }, 30000));
    wheel(form.spin, Qt::NoScrollPhase);
    // One notch takes 50 to 49, and the bar stays at 0 because the spin box used up the event.
    EXPECT_EQ(form.spin->value(), 49);
    EXPECT_EQ(form.area.verticalScrollBar()->value(), 0);

    QSpinBox spin;
    QDoubleSpinBox dspin;
    QComboBox combo;
    QLineEdit edit;
    for (QWidget* w : std::initializer_list<QWidget*>{&spin, &dspin, &combo, &edit}) {
        // Starts from the policy that lets the wheel give focus, so that a change to StrongFocus
        // can be seen.
        w->setFocusPolicy(Qt::WheelFocus);
        // An event with no meaning to the widget is enough to bring it before the application's
        // filters; sendEvent delivers it before returning.
        QEvent poke(QEvent::User);
        QApplication::sendEvent(w, &poke);
    }
    EXPECT_EQ(spin.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(dspin.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(combo.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(edit.focusPolicy(), Qt::WheelFocus);  // not a guarded type
}

TEST_F(EventFilters, AReleaseSelectsTheWholeText) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* edit = new QLineEdit("hello world");
    auto* spin = new QSpinBox();
    spin->setRange(0, 1000);
    spin->setValue(250);
    layout->addWidget(edit);
    layout->addWidget(spin);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
        // Clears the selection of the round before, which would otherwise satisfy the right
        // button's check.
        edit->deselect();
        QTest::mouseClick(edit, b, {}, QPoint(4, edit->height() / 2));
        // Waits instead of checking at once, so the selection may also arrive after the click has
        // returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return edit->selectedText() == "hello world"; }, 30000)) << b;
    }

    // The step arrow steps the value, then the whole number is selected.
    auto* spin_edit = spin->findChild<QLineEdit*>();
    ASSERT_NE(spin_edit, nullptr);
    spin_edit->deselect();
    // Five pixels from the right edge and four from the top is where the up arrow lies; the change
    // from 250 to 251 proves the click hit it.
    QTest::mouseClick(spin, Qt::LeftButton, {}, QPoint(spin->width() - 5, 4));
    EXPECT_EQ(spin->value(), 251);
    EXPECT_TRUE(QTest::qWaitFor([&] { return spin_edit->selectedText() == "251"; }, 30000));
}

TEST_F(EventFilters, ComboPopupsAreDarkAndEditableLineEditsUntouched) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* combo = new QComboBox();
    combo->addItems({"one", "two", "three"});
    auto* editable = new QComboBox();
    editable->setEditable(true);
    editable->addItems({"alpha", "beta"});
    layout->addWidget(combo);
    layout->addWidget(editable);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    const QString want = "background-color: #1a1a2e;border: 1px solid #2a2a44;border-radius: 6px;padding: 0px;";
    for (QComboBox* c : {combo, editable}) {
        // The list view lives in a pop-up container that is a window of its own, which is why
        // window() does not lead to the host.
        QWidget* container = c->view()->window();
        ASSERT_NE(container, c);
        EXPECT_EQ(container->styleSheet(), want);  // styled when the combo box first shows
        EXPECT_EQ(container->palette().color(QPalette::Window), QColor("#1a1a2e"));
        EXPECT_EQ(container->palette().color(QPalette::Base), QColor("#1a1a2e"));
        EXPECT_FALSE(container->testAttribute(Qt::WA_TranslucentBackground));
        // Emptied so that the check after showPopup() cannot pass on the style set earlier.
        container->setStyleSheet({});
        c->showPopup();
        EXPECT_EQ(container->styleSheet(), want);  // and again when the pop-up opens
        c->hidePopup();
    }
    // The line edit inside an editable combo box must keep its empty style sheet even after its
    // pop-up has been styled twice.
    EXPECT_TRUE(editable->lineEdit()->styleSheet().isEmpty());
}

}  // namespace
}  // namespace nimbex
