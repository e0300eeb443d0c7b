// The shared custom widgets: progress bar, speed indicator, toggle switch, flow layout, info button;
// sizes and speeds in the user's unit words;
// and the dark style's looks for the states of check boxes, radio buttons and push buttons.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "src/gui/widgets/action_card.h"
#include "src/gui/widgets/flow_layout.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/progress_bar.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/widgets/speed_indicator.h"
#include "src/gui/widgets/toggle_switch.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/gui_app.h"

// Qt's fallback tray balloon is a private class of Qt. This one is built as Qt builds it (a pale
// ground and black text in its own palette, a bold title, a 15 px close button) and carries its
// class name, which is all the style sheet sees of it.
class QBalloonTip : public QWidget {
    Q_OBJECT
public:
    QBalloonTip(const QString& title, const QString& message) : QWidget(nullptr, Qt::ToolTip) {
        auto* title_label = new QLabel(title);
        QFont bold = title_label->font();
        bold.setBold(true);
        title_label->setFont(bold);
        close = new QPushButton();
        close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        close->setIconSize(QSize(15, 15));
        close->setFixedSize(15, 15);
        message_label = new QLabel(message);
        auto* grid = new QGridLayout(this);
        grid->addWidget(title_label, 0, 0);
        grid->addWidget(close, 0, 1);
        grid->addWidget(message_label, 1, 0, 1, 2);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(0xff, 0xff, 0xe1));
        pal.setColor(QPalette::WindowText, Qt::black);
        setPalette(pal);
        setAutoFillBackground(true);
    }
    QPushButton* close;
    QLabel* message_label;
};

namespace nimbex {
namespace {

using testing::gui_app;

class Widgets : public ::testing::Test {
protected:
    void SetUp() override { gui_app(); }
};

QColor pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }

TEST_F(Widgets, ProgressBarClampsEveryValueAndTruncatesTheFill) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double in; double stored; };
    const Case cases[] = {{57.36, 57.36}, {150, 100}, {-5, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0}, {inf, 100}, {-inf, 0}};
    NeonProgressBar bar;
    EXPECT_EQ(bar.height(), 20);
    EXPECT_EQ(bar.minimumWidth(), 100);
    for (const auto& c : cases) {
        bar.setValue(c.in);
        EXPECT_EQ(bar.value(), c.stored) << c.in;
        EXPECT_EQ(bar.property("value").toDouble(), c.stored) << c.in;
    }

    // 12.35 % of 1000 px is 123.5: the fill ends after pixel 122, pixel 123 is track.
    bar.resize(1000, 20);
    bar.setValue(12.35);
    EXPECT_GT(pixel(&bar, 122, 10).blue(), 200);
    EXPECT_EQ(pixel(&bar, 123, 10), QColor("#2a2a44"));
    bar.setValue(0);
    EXPECT_EQ(pixel(&bar, 40, 10), QColor("#2a2a44"));
}

TEST_F(Widgets, SpeedIndicatorFormatsOnItsOwnThresholds) {
    SpeedIndicator speed;
    EXPECT_EQ(speed.text(), "0 B/s");
    EXPECT_EQ(speed.alignment(), Qt::AlignRight | Qt::AlignVCenter);
    struct Case { double bps; const char* want; };
    for (const auto& c : {Case{1023.6, "1024 B/s"}, Case{-512, "-512 B/s"}, Case{1536, "1.5 KB/s"},
                          Case{std::numeric_limits<double>::quiet_NaN(), "nan GB/s"}, Case{1073741824, "1.00 GB/s"}}) {
        speed.set_speed(c.bps);
        EXPECT_EQ(speed.text(), c.want) << c.bps;
        EXPECT_EQ(SpeedIndicator::_format_speed(c.bps), c.want);
    }
}

Translator language(const char* lang) {
    return Translator(std::filesystem::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", lang);
}

// A size or speed keeps its number and takes the language's unit word; a unit that follows no
// number, or is part of a longer word, and every other text stay as they are.
TEST_F(Widgets, SizesAndSpeedsTakeTheLanguagesUnitWords) {
    struct Case { const char* text; const char* ru; const char* fr; };
    const Case cases[] = {
        {"448 B", "448 Б", "448 o"},
        {"1.50 KB", "1.50 КБ", "1.50 Ko"},
        {"3.25 MB", "3.25 МБ", "3.25 Mo"},
        {"1.00 GB", "1.00 ГБ", "1.00 Go"},
        {"2.00 TB", "2.00 ТБ", "2.00 To"},
        {"0 B/s", "0 Б/с", "0 o/s"},
        {"1.5 KB/s", "1.5 КБ/с", "1.5 Ko/s"},
        {"42.7 MB/s", "42.7 МБ/с", "42.7 Mo/s"},
        {"1.00 GB/s", "1.00 ГБ/с", "1.00 Go/s"},
        {"nan GB/s", "nan GB/s", "nan GB/s"},  // no number: left as written
        {"3.1 / 7.9 GB", "3.1 / 7.9 ГБ", "3.1 / 7.9 Go"},
        {"\u2014", "\u2014", "\u2014"},
        {"12 Mbit/s", "12 Mbit/s", "12 Mbit/s"},
        {"5 MBit", "5 MBit", "5 MBit"},
        {"vultr.com.1000MB.bin", "vultr.com.1000MB.bin", "vultr.com.1000MB.bin"},
        {"2 Bytes", "2 Bytes", "2 Bytes"},
        {"7 GB/sec", "7 GB/sec", "7 GB/sec"},
    };
    const Translator en = language("en"), de = language("de"), ru = language("ru"), fr = language("fr");
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(size_words(nullptr, text), text) << c.text;
        EXPECT_EQ(size_words(&en, text), text) << c.text;
        EXPECT_EQ(size_words(&de, text), text) << c.text;
        EXPECT_EQ(size_words(&ru, text), QString::fromUtf8(c.ru)) << c.text;
        EXPECT_EQ(size_words(&fr, text), QString::fromUtf8(c.fr)) << c.text;
    }
    EXPECT_EQ(unit_word(nullptr, SizeUnit::MB, true), "MB/s");
    EXPECT_EQ(unit_word(&ru, SizeUnit::GB), QString::fromUtf8("ГБ"));
    EXPECT_EQ(unit_word(&ru, SizeUnit::KB, true), QString::fromUtf8("КБ/с"));
    EXPECT_EQ(unit_word(&de, SizeUnit::KB, true), "KB/s");

    // The queue's speed figure: the same thresholds in the user's words.
    SpeedIndicator speed(&ru);
    EXPECT_EQ(speed.text(), QString::fromUtf8("0 Б/с"));
    speed.set_speed(1536);
    EXPECT_EQ(speed.text(), QString::fromUtf8("1.5 КБ/с"));
}

TEST_F(Widgets, ToggleSwitchOneClickOneChangeAndTheKnobEndsRight) {
    ToggleSwitch sw;
    sw.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sw));
    QSignalSpy state(&sw, &QCheckBox::stateChanged);
    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    QSignalSpy clicked(&sw, &QCheckBox::clicked);
    EXPECT_EQ(sw.position(), 0.0);
    EXPECT_EQ(sw.knob_x(), 3.0);

    QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(10, 12));
    EXPECT_TRUE(sw.isChecked());
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(sw.isDown());
    EXPECT_LT(sw.position(), 1.0);  // it slides, it does not jump
    ASSERT_TRUE(QTest::qWaitFor([&] { return sw.position() == 1.0; }, 30000));
    EXPECT_EQ(sw.knob_x(), 27.0);
    EXPECT_EQ(sw.track_color(), QColor(0, 212, 255));

    for (Qt::MouseButton b : {Qt::RightButton, Qt::MiddleButton}) {
        QTest::mouseClick(&sw, b, {}, QPoint(10, 12));
        EXPECT_TRUE(sw.isChecked()) << b;
        EXPECT_FALSE(sw.isDown()) << b;
    }
    EXPECT_EQ(state.count(), 1);
}

TEST_F(Widgets, ToggleSwitchDrawsAStateSetWithSignalsBlocked) {
    ToggleSwitch sw;
    sw.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sw));
    sw.blockSignals(true);
    sw.setChecked(true);
    sw.blockSignals(false);
    EXPECT_EQ(sw.position(), 1.0);
    const QImage img = sw.grab().toImage();
    EXPECT_EQ(img.pixelColor(6, 12), QColor(0, 212, 255));      // accent track left of the knob
    EXPECT_EQ(img.pixelColor(27 + 9, 12), QColor(255, 255, 255));  // knob at the right

    // The next unblocked change animates from there.
    sw.setChecked(false);
    EXPECT_GT(sw.position(), 0.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sw.position() == 0.0; }, 30000));
}

// A screen reader and a magnifier meet the switch as the check box it is, over all it draws (not a
// dot at its centre), with its state, and can flip it.
TEST_F(Widgets, ToggleSwitchIsDescribedAsTheCheckBoxItDraws) {
    QWidget host;
    host.resize(200, 100);
    auto* sw = new ToggleSwitch(&host);
    sw->move(30, 20);
    sw->setAccessibleName("Enabled");
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(sw);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::CheckBox);
    EXPECT_EQ(face->rect(), QRect(sw->mapToGlobal(QPoint(0, 0)), QSize(48, 24)));
    EXPECT_EQ(face->text(QAccessible::Name), "Enabled");
    EXPECT_TRUE(face->state().checkable);
    EXPECT_FALSE(face->state().checked);
    QSignalSpy toggled(sw, &QCheckBox::toggled);
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(sw->isChecked());
    EXPECT_TRUE(face->state().checked);
    EXPECT_EQ(toggled.count(), 1);
    sw->setFocus();
    QTest::keyClick(sw, Qt::Key_Space);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(face->state().checked);
}

TEST_F(Widgets, ToggleSwitchBlendsTheTrackAndSizesTheKnob) {
    ToggleSwitch sw;
    struct Case { double pos; QColor want; };
    for (const auto& c : {Case{0.5, QColor(21, 127, 161)}, Case{0.25, QColor(31, 84, 114)},
                          Case{0.75, QColor(10, 169, 208)}}) {
        sw.setProperty("position", c.pos);
        EXPECT_EQ(sw.track_color(), c.want) << c.pos;
    }
    EXPECT_FALSE(sw.isChecked());
    ToggleSwitch small(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 40, 20);
    small.setPosition(1.0);
    EXPECT_EQ(small.knob_x(), 23.0);
    ToggleSwitch big(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 52, 26);
    big.setPosition(1.0);
    EXPECT_EQ(big.knob_x(), 29.0);
}

TEST_F(Widgets, FlowLayoutWrapsOnTheInclusiveRightEdge) {
    struct Case { int b_width; QPoint b_at; int height; };
    // A 50x20, then B; width 100, spacing 6/4: B fits while 56 + w <= 99.
    for (const auto& c : {Case{44, QPoint(0, 24), 54}, Case{43, QPoint(56, 0), 30}}) {
        FlowLayout layout;
        auto* a = new QSpacerItem(50, 20);
        auto* b = new QSpacerItem(c.b_width, 30);
        layout.addItem(a);
        layout.addItem(b);
        layout.setGeometry(QRect(0, 0, 100, 200));
        EXPECT_EQ(a->geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(b->geometry().topLeft(), c.b_at) << c.b_width;
        EXPECT_EQ(layout.heightForWidth(100), c.height) << c.b_width;
    }

    FlowLayout empty;
    EXPECT_EQ(empty.heightForWidth(300), 0);
    EXPECT_EQ(empty.minimumSize(), QSize(-1, -1));
    EXPECT_EQ(empty.itemAt(-1), nullptr);
    EXPECT_EQ(empty.takeAt(0), nullptr);

    // A hidden chip takes no room and leaves no gap (chips come in once the page shows, as on
    // the settings page).
    QWidget host;
    auto* flow = new FlowLayout(&host, 5);
    host.resize(300, 100);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QLabel* chips[3];
    for (auto*& chip : chips) {
        chip = new QLabel("chip");
        chip->setFixedSize(40, 20);
        flow->addWidget(chip);
    }
    chips[1]->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chips[2]->geometry().topLeft() == QPoint(51, 5); }, 30000))
        << chips[2]->geometry().x();
    EXPECT_EQ(chips[0]->geometry().topLeft(), QPoint(5, 5));
    EXPECT_EQ(flow->count(), 3);
    EXPECT_EQ(flow->heightForWidth(300), 30);
}

TEST_F(Widgets, InfoTooltipShowsTheConstructorTextOnClick) {
    QWidget host;
    auto* info = new InfoTooltip("Explains the field", &host);
    host.resize(60, 60);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(info->objectName(), "infoTooltipBtn");
    info->setToolTip("changed later");
    QTest::mouseClick(info, Qt::LeftButton);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Explains the field");
    QToolTip::hideText();
}

TEST_F(Widgets, DarkStyleShowsTheStateOfBoxesAndButtons) {
    testing::apply_app_style();
    QWidget sheet;
    sheet.setObjectName("stateSheet");
    sheet.setStyleSheet("QWidget#stateSheet { background-color: #12122a; }");
    auto* grid = new QGridLayout(&sheet);
    grid->setContentsMargins(16, 16, 16, 16);
    // Rows: check boxes, radio buttons, push buttons; columns: off, on, off disabled, on disabled.
    std::vector<std::vector<QAbstractButton*>> rows(3);
    for (int col = 0; col < 4; ++col) {
        const bool on = col % 2 == 1, enabled = col < 2;
        auto* box = new QCheckBox(QStringLiteral("Delete junk"));
        auto* radio = new QRadioButton(QStringLiteral("Full backup"));
        auto* button = new QPushButton(QStringLiteral("Disconnect"));
        for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{box, radio}) b->setChecked(on);
        for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{box, radio, button}) {
            b->setEnabled(enabled);
            b->setFocusPolicy(Qt::NoFocus);  // only the state under test may change the picture
        }
        // Radio buttons of one column only: each column keeps its own exclusive group.
        auto* holder = new QWidget();
        auto* column = new QVBoxLayout(holder);
        column->addWidget(box);
        column->addWidget(radio);
        column->addWidget(button);
        grid->addWidget(holder, 0, col);
        rows[0].push_back(box);
        rows[1].push_back(radio);
        rows[2].push_back(button);
    }
    sheet.resize(620, 160);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_TRUE(std::filesystem::exists(testing::save_screenshot(&sheet, "control_states")));
    // Every state of a box looks different from every other; a disabled button from an enabled one.
    for (size_t r = 0; r < 2; ++r)
        for (size_t a = 0; a < 4; ++a)
            for (size_t b = a + 1; b < 4; ++b)
                EXPECT_FALSE(rows[r][a]->grab().toImage() == rows[r][b]->grab().toImage())
                    << "row " << r << ": columns " << a << " and " << b << " look the same";
    EXPECT_FALSE(rows[2][0]->grab().toImage() == rows[2][2]->grab().toImage()) << "a disabled button looks enabled";

    // A checked box carries a tick: dark strokes inside the filled accent square.
    const QImage checked = rows[0][1]->grab().toImage();
    QRect square;
    for (int y = 0; y < checked.height(); ++y)
        for (int x = 0; x < checked.width(); ++x)
            if (checked.pixelColor(x, y) == QColor(0x00, 0xd4, 0xff)) square |= QRect(x, y, 1, 1);
    ASSERT_GE(square.width(), 12);
    int dark = 0;
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x) dark += checked.pixelColor(x, y).lightness() < 60;
    EXPECT_GE(dark, 8);
    gui_app().setStyleSheet({});
}

// Tab shows where the keyboard is: a frame in the accent just outside each kind of control, one
// with its own style sheet too, rounded at its corners and round around a small square button;
// the control keeps its size and place. None after a click, none on a table (it frames its row)
// or a card (it frames itself); a framed control that goes takes nothing with it.
TEST_F(Widgets, TheKeyboardFocusIsFramedOutsideTheControl) {
    testing::apply_app_style();
    QWidget sheet;
    sheet.setObjectName("focusSheet");
    sheet.setStyleSheet("QWidget#focusSheet { background-color: #12122a; }");
    auto* grid = new QGridLayout(&sheet);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setSpacing(14);
    auto* own = new QPushButton("Save feed");
    own->setStyleSheet("QPushButton { color: #ff9800; background: #1a1a2e; border: 1px solid #ff9800; border-radius: 5px;"
                       " padding: 4px 14px; } QPushButton:hover { background: #ff9800; }");
    auto* round = new QPushButton(QStringLiteral("\u2715"));
    round->setFixedSize(24, 24);
    round->setStyleSheet("QPushButton { border: 1px solid #2a2a44; border-radius: 12px; padding: 0; }");
    auto* combo = new QComboBox();
    combo->addItems({"Both", "Upload"});
    combo->setStyleSheet("QComboBox { background: #1a1a2e; border: 1px solid #2a2a44; border-radius: 4px; padding: 2px 4px; }");
    auto* tool = new QToolButton();
    tool->setText("Tool");
    auto* spin = new QSpinBox();
    spin->setSuffix(" min");
    struct Framed {
        const char* what;
        QWidget* w;
        bool same_look;  // the control draws itself as without the focus (a field marks its border, a tool
                         // button as Qt's file dialog has them keeps Qt's own look)
    };
    const Framed framed[] = {{"push button", new QPushButton("Disconnect"), true}, {"own sheet", own, true},
                             {"round", round, true}, {"check box", new QCheckBox("Delete junk"), true},
                             {"radio", new QRadioButton("Full backup"), true}, {"switch", new ToggleSwitch(), true},
                             {"drop-down", combo, true}, {"spin box", spin, false},
                             {"field", new QLineEdit("news.example"), false}, {"tool button", tool, false}};
    int n = 0;
    for (const Framed& f : framed) {
        grid->addWidget(f.w, n / 2, n % 2, Qt::AlignLeft);
        ++n;
    }
    auto* table = new QTableWidget(2, 2);
    grid->addWidget(table, n / 2 + 1, 0);
    struct Card : ActionCard {
        QString card_id() const override { return "c"; }
        void activate() override {}
    };
    auto* card = new Card();
    card->setMinimumSize(120, 40);
    grid->addWidget(card, n / 2 + 1, 1);
    sheet.resize(520, 460);
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    // As after a Tab key, when Qt's styles draw their own focus marks.
    sheet.setAttribute(Qt::WA_KeyboardFocusChange);

    auto frame = [&]() -> QWidget* {
        for (QFocusFrame* f : sheet.findChildren<QFocusFrame*>())
            if (f->isVisible()) return f;
        return nullptr;
    };
    auto accent = [](const QColor& c) { return c.red() < 60 && c.green() > 170 && c.blue() > 210; };
    for (const Framed& f : framed) {
        SCOPED_TRACE(f.what);
        const QRect place = f.w->geometry();
        const QSize hint = f.w->sizeHint();
        table->setFocus(Qt::TabFocusReason);  // the window gave the first control its focus already
        QCoreApplication::processEvents();
        const QImage look = f.w->grab().toImage();
        f.w->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QWidget* ring = frame();
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->geometry(), place.adjusted(-2, -2, 2, 2));
        const QImage shown = sheet.grab().toImage();
        EXPECT_TRUE(accent(shown.pixelColor(place.center().x(), place.top() - 1))) << "no frame above it";
        EXPECT_TRUE(accent(shown.pixelColor(place.center().x(), place.bottom() + 1))) << "no frame below it";
        EXPECT_EQ(f.w->geometry(), place);
        EXPECT_EQ(f.w->sizeHint(), hint);
        if (f.same_look) {
            EXPECT_TRUE(f.w->grab().toImage() == look) << "the focus moved or changed what it shows";
        }
    }
    // The corners are drawn whole: the rounded frame reaches into the corner of a square control.
    table->setFocus(Qt::TabFocusReason);
    framed[0].w->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    const QRect plain = framed[0].w->geometry();
    const QImage corner = sheet.grab().toImage();
    bool inside = false;
    for (int y = plain.top(); y < plain.top() + 4; ++y)
        for (int x = plain.left(); x < plain.left() + 4; ++x) inside = inside || accent(corner.pixelColor(x, y));
    EXPECT_TRUE(inside) << "the frame's corner is cut";
    EXPECT_TRUE(std::filesystem::exists(testing::save_screenshot(&sheet, "focus_controls")));

    // A click takes the focus without a frame; a table and a card draw their own.
    QTest::mouseClick(own, Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), own);
    EXPECT_EQ(frame(), nullptr);
    for (QWidget* w : std::initializer_list<QWidget*>{table, static_cast<QWidget*>(card)}) {
        w->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), w);
        EXPECT_EQ(frame(), nullptr) << w->metaObject()->className();
    }
    // After a key press the next focus is the keyboard's, however it came.
    round->setFocus(Qt::TabFocusReason);
    delete round;
    QTest::keyClick(&sheet, Qt::Key_Shift);
    own->setFocus();
    QCoreApplication::processEvents();
    ASSERT_NE(frame(), nullptr);
    EXPECT_EQ(frame()->geometry(), own->geometry().adjusted(-2, -2, 2, 2));
    gui_app().setStyleSheet({});
}

TEST_F(Widgets, TrayBalloonKeepsQtsOwnLookUnderTheDarkStyle) {
    testing::apply_app_style();
    QBalloonTip balloon("Nimbex Durudovo", "Running in background. Click tray icon to restore.");
    balloon.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&balloon));
    const QImage picture = balloon.grab().toImage();
    // The message is drawn in dark strokes on the pale ground, the close button without a dark face.
    int darkest = 255;
    const QRect text = balloon.message_label->geometry();
    for (int y = text.top(); y <= text.bottom(); ++y)
        for (int x = text.left(); x <= text.right(); ++x) darkest = std::min(darkest, picture.pixelColor(x, y).lightness());
    EXPECT_LT(darkest, 60);
    const QRect close = balloon.close->geometry();
    for (int y = close.top(); y <= close.bottom(); ++y)
        for (int x = close.left(); x <= close.right(); ++x)
            ASSERT_FALSE(picture.pixelColor(x, y) == QColor(0x1a, 0x1a, 0x2e)) << "a dark button face at " << x << "," << y;
    gui_app().setStyleSheet({});
}

TEST_F(Widgets, SheetScreenshot) {
    testing::apply_app_style();
    QWidget sheet;
    sheet.setObjectName("widgetSheet");
    sheet.setStyleSheet("QWidget#widgetSheet { background-color: #12122a; }");
    auto* grid = new QGridLayout(&sheet);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    int row = 0;
    for (double v : {0.0, 12.5, 57.36, 100.0}) {
        auto* bar = new NeonProgressBar();
        bar->setValue(v);
        bar->setMinimumWidth(260);
        grid->addWidget(new QLabel(QStringLiteral("Progress %1").arg(v)), row, 0);
        grid->addWidget(bar, row++, 1);
    }
    for (double bps : {512.0, 1536.0, 23.4 * 1048576, 1.3 * 1073741824}) {
        auto* speed = new SpeedIndicator();
        speed->set_speed(bps);
        grid->addWidget(new QLabel("Speed"), row, 0);
        grid->addWidget(speed, row++, 1);
    }
    auto* switches = new QHBoxLayout();
    switches->setSpacing(14);
    auto* off = new ToggleSwitch();
    auto* on = new ToggleSwitch(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 52, 26);
    on->blockSignals(true);
    on->setChecked(true);
    on->blockSignals(false);
    auto* small = new ToggleSwitch(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 40, 20);
    small->blockSignals(true);
    small->setChecked(true);
    small->blockSignals(false);
    switches->addWidget(off);
    switches->addWidget(on);
    switches->addWidget(small);
    switches->addWidget(new InfoTooltip("Explains the field"));
    switches->addStretch();
    grid->addWidget(new QLabel("Switches"), row, 0);
    grid->addLayout(switches, row++, 1);
    auto* chips = new QWidget();
    auto* flow = new FlowLayout(chips, 0, 6, 4);
    for (const char* group : {"alt.binaries.test", "alt.binaries.boneless", "alt.binaries.misc",
                              "alt.binaries.multimedia", "alt.binaries.backup"}) {
        auto* chip = new QLabel(group);
        chip->setStyleSheet("background-color: #1a1a2e; border: 1px solid #2a2a44; border-radius: 10px;"
                            " padding: 2px 8px; color: #e8e8f0;");
        flow->addWidget(chip);
    }
    grid->addWidget(new QLabel("Flow layout"), row, 0, Qt::AlignTop);
    grid->addWidget(chips, row++, 1);
    sheet.resize(480, 420);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QTest::qWait(50);
    EXPECT_TRUE(std::filesystem::exists(testing::save_screenshot(&sheet, "widgets")));
    gui_app().setStyleSheet({});
}

}  // namespace
}  // namespace nimbex

#include "widgets_test.moc"
