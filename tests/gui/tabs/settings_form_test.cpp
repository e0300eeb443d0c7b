// The upload settings form offscreen: every widget's range, items and initial state, where the
// groups stand, and that building it runs no handler but the expert container's show and hide.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "src/gui/tabs/settings_tab.h"
#include "src/gui/widgets/flow_layout.h"
#include "tests/gui/tabs/settings_fixture.h"

namespace nimbex {
namespace {

using testing::SettingsFixture;

// Builds the upload settings page offscreen, mostly without a store, so that what the widgets show
// comes from the form itself and not from loaded settings. The tests read the page's widgets
// directly for ranges, items and initial states, look up the grid cells of the groups, and use the
// page's own record of handler calls to see what construction triggers. The last tests build the
// page with no translator and with several languages to check the texts and units.
class SettingsFormTest : public SettingsFixture {};

QStringList items(QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

// One expected spin box. The bounds are doubles so that integer and floating-point boxes fit in
// one table.
struct SpinCase {
    QAbstractSpinBox* box;
    double lo, hi, value;
    QString suffix;
    bool enabled;
};

TEST_F(SettingsFormTest, WidgetsHaveTheirRangesItemsAndInitialStates) {
    ctx.config = nullptr;  // the form alone: nothing is loaded
    SettingsTab p(ctx);
    EXPECT_EQ(items(p._lang_combo),
              QStringList({"Deutsch", "English", "Español", "Français", "Italiano", "Nederlands", "Русский"}));
    // The items show each language's own name; the code that identifies it is kept as item data.
    EXPECT_EQ(p._lang_combo->itemData(6).toString(), "ru");
    EXPECT_EQ(p._lang_combo->currentIndex(), 1);  // English
    EXPECT_EQ(items(p._mode_combo), QStringList({"Sequential", "Pipelined"}));
    EXPECT_FALSE(p._upload_order_combo->isEnabled());
    EXPECT_EQ(p._niceness_combo->currentIndex(), 1);
    EXPECT_EQ(items(p._niceness_combo).size(), 4);
    EXPECT_EQ(items(p._comp_method), QStringList({"LZMA2", "LZMA", "PPMd", "BZip2"}));
    EXPECT_EQ(items(p._dict_size).size(), 13);
    EXPECT_EQ(p._dict_size->currentText(), "32 MB");
    EXPECT_EQ(items(p._par_block_size), QStringList({"Auto", "128 KB", "256 KB", "512 KB", "1 MB", "2 MB", "4 MB"}));
    EXPECT_EQ(items(p._par_distribution), QStringList({"pow2", "uniform", "equal"}));
    EXPECT_EQ(items(p._part_size_mode).size(), 3);

    // The last column is the state before any mode handler has run: the two part-size boxes start
    // disabled, which matches the initial mode using neither.
    const SpinCase spins[] = {
        {p._concurrency_spin, 1, 20, 1, "", true},
        {p._min_free_spin, 1, 500, 1, " GB", true},
        {p._emergency_spin, 50, 99, 50, " %", true},
        {p._cleanup_days_spin, 1, 365, 1, " days", true},
        {p._pw_length_spin, 4, 16, 16, "", true},
        {p._comp_level, 0, 9, 0, "", true},
        {p._word_size, 8, 273, 32, "", true},
        {p._custom_part_size, 10, 4096, 100, " MB", false},
        {p._part_count_divider, 2, 999, 40, " Parts", false},
        {p._par_redundancy, 1, 100, 10, " %", true},
        {p._par_threads, 0, 32, 0, "", true},
        {p._article_size, 100000, 800000, 768000, " bytes", true},
        {p._nntp_check_conns, 0, 10, 0, "", true},
    };
    for (const SpinCase& s : spins) {
        SCOPED_TRACE(s.box->objectName().toStdString());
        // QAbstractSpinBox has no range or value of its own, so each box is cast to its concrete
        // type first.
        if (auto* i = qobject_cast<QSpinBox*>(s.box)) {
            EXPECT_EQ(i->minimum(), s.lo);
            EXPECT_EQ(i->maximum(), s.hi);
            EXPECT_EQ(i->value(), s.value);
            EXPECT_EQ(i->suffix(), s.suffix);
        } else if (auto* d = qobject_cast<QDoubleSpinBox*>(s.box)) {
            EXPECT_EQ(d->minimum(), s.lo);
            EXPECT_EQ(d->maximum(), s.hi);
            EXPECT_EQ(d->decimals(), 2);
            EXPECT_EQ(d->suffix(), s.suffix);
        }
        EXPECT_EQ(s.box->isEnabled(), s.enabled);
        EXPECT_TRUE(s.box->styleSheet().isEmpty());  // sheets come from the mode handlers only
    }
    // Zero is the lowest value of this box and is shown as a word in place of the number.
    EXPECT_EQ(p._par_threads->text(), "Auto");
    EXPECT_TRUE(p._io_protection_cb->isChecked());
    EXPECT_FALSE(p._ram_only_cb->isEnabled());
    EXPECT_TRUE(p._pw_letters_cb->isChecked() && p._pw_digits_cb->isChecked() && !p._pw_special_cb->isChecked());
    EXPECT_TRUE(p._solid_cb->isChecked());
    EXPECT_TRUE(p._encrypt_headers_cb->isChecked());
    EXPECT_FALSE(p._encrypt_headers_cb->isEnabled());
    EXPECT_TRUE(p._header_obf_cb->isChecked());
    EXPECT_TRUE(p._email_auto_cb->isChecked());
    EXPECT_FALSE(p._email_input->isEnabled());
    EXPECT_FALSE(p._poster_name_input->isEnabled());
    EXPECT_TRUE(p._email_input->placeholderText().endsWith("@example.com"));
    EXPECT_EQ(p._manual_pw_input->echoMode(), QLineEdit::Password);
    EXPECT_EQ(p._reset_btn->objectName(), "dangerButton");
    EXPECT_EQ(p._ng_tag_layout->count(), 0);
    EXPECT_EQ(p._include_tag_layout->count(), 0);
    EXPECT_EQ(p._include_file_btn->height(), 28);
    EXPECT_NE(p._manual_pw_label, nullptr);

    // RAM-only follows RAM mode without a handler of the page; the last password class stays.
    p._ram_mode_cb->setChecked(true);
    EXPECT_TRUE(p._ram_only_cb->isEnabled());
    // The special class is off from the start, so after the letters go off the digits are the last
    // class left, and unchecking them has no effect.
    p._pw_letters_cb->setChecked(false);
    p._pw_digits_cb->setChecked(false);
    EXPECT_TRUE(p._pw_digits_cb->isChecked());
}

TEST_F(SettingsFormTest, GroupsStandInTheirGridCells) {
    ctx.config = nullptr;
    SettingsTab p(ctx);
    // Finds the group by object name and returns its row and column in the grid that holds it.
    auto cell = [&](const char* name) {
        auto* group = p.findChild<QGroupBox*>(name);
        EXPECT_NE(group, nullptr) << name;
        QGridLayout* g = nullptr;
        // The page has more than one grid. indexOf() gives -1 for a grid that does not hold the
        // group directly, so only its own grid is picked.
        for (QGridLayout* candidate : p.findChildren<QGridLayout*>())
            if (candidate->indexOf(group) >= 0) g = candidate;
        // If no grid is found, the pair stays at -1, -1 and the comparison fails instead of a null
        // pointer being used.
        int row = -1, col = -1, rs = 0, cs = 0;
        if (g) g->getItemPosition(g->indexOf(group), &row, &col, &rs, &cs);
        return std::pair{row, col};
    };
    EXPECT_EQ(cell("generalGroup"), std::pair(0, 0));
    EXPECT_EQ(cell("processingGroup"), std::pair(0, 1));
    EXPECT_EQ(cell("diskGuardGroup"), std::pair(0, 2));
    EXPECT_EQ(cell("cleanupGroup"), std::pair(1, 0));
    EXPECT_EQ(cell("resourcesGroup"), std::pair(1, 1));
    // The cells start again at 0, 0 because these groups stand in a second grid, inside the expert
    // container.
    EXPECT_EQ(cell("zipGroup"), std::pair(0, 0));
    EXPECT_EQ(cell("parGroup"), std::pair(0, 1));
    EXPECT_EQ(cell("nntpGroup"), std::pair(0, 2));
    EXPECT_EQ(p._zip_group->parentWidget(), p._expert_widget);
}

TEST_F(SettingsFormTest, BuildingRunsOnlyTheExpertShowAndHide) {
    ctx.config = nullptr;
    // Forgets earlier writes, so the count below belongs to the construction alone.
    reset_saves();
    SettingsTab p(ctx);
    EXPECT_EQ(saves(), 0);
    // Compares the whole map, so one more handler, or a second run of this one, fails the test.
    EXPECT_EQ(p.handler_calls(), (std::map<std::string, int>{{"_toggle_expert_mode hide", 1}}));
    // isHidden() reads the widget's own flag. isVisible() would be false in either case, because
    // the page itself is not shown.
    EXPECT_TRUE(p._expert_widget->isHidden());
    p._expert_cb->setChecked(true);
    EXPECT_FALSE(p._expert_widget->isHidden());
    EXPECT_EQ(p.handler_calls().at("_toggle_expert_mode show"), 1);
}

TEST_F(SettingsFormTest, WithoutATranslatorTextsAreKeys) {
    ctx.translator = nullptr;
    ctx.config = nullptr;
    SettingsTab p(ctx);
    EXPECT_EQ(p._expert_cb->text(), "settings.enable_expert");
    EXPECT_EQ(p._reset_btn->text(), "set.btn_reset");
    // The suffix goes through the translator like the other texts, so its key appears here too.
    EXPECT_EQ(p._cleanup_days_spin->suffix(), "set.suffix_days");
    EXPECT_EQ(p._article_size->suffix(), "set.suffix_bytes");
    EXPECT_EQ(p._part_count_divider->suffix(), "set.suffix_parts");
}

// The units beside the numbers are the user's own words, sizes in the list boxes too.
TEST_F(SettingsFormTest, UnitsSpeakTheLanguage) {
    // The expected units of one language. The leading blank belongs to the suffix and separates it
    // from the number.
    struct Units {
        const char* lang;
        QString bytes, parts, gb, mb, dictionary, block;  // block: the second item
    };
    const Units cases[] = {
        {"en", " bytes", " Parts", " GB", " MB", "64 KB", "128 KB"},
        {"de", " Bytes", " Teile", " GB", " MB", "64 KB", "128 KB"},
        {"ru", QStringLiteral(" \u0431\u0430\u0439\u0442"), QStringLiteral(" \u0442\u043E\u043C\u043E\u0432"),
         QString::fromUtf8(" ГБ"), QString::fromUtf8(" МБ"), QString::fromUtf8("64 КБ"), QString::fromUtf8("128 КБ")},
        {"fr", " octets", " volumes", " Go", " Mo", "64 Ko", "128 Ko"},
    };
    for (const Units& u : cases) {
        // Declared before the page, so it is destroyed after it and the page never outlives its
        // translator.
        Translator lang(std::filesystem::path(NIMBEX_TEST_SOURCE_DIR) / ".." / "src" / "i18n" / "locales", u.lang);
        ctx.translator = &lang;
        SettingsTab p(ctx);
        EXPECT_EQ(p._article_size->suffix(), u.bytes) << u.lang;
        EXPECT_EQ(p._part_count_divider->suffix(), u.parts) << u.lang;
        EXPECT_EQ(p._min_free_spin->suffix(), u.gb) << u.lang;
        EXPECT_EQ(p._custom_part_size->suffix(), u.mb) << u.lang;
        EXPECT_EQ(p._dict_size->itemText(0), u.dictionary) << u.lang;
        EXPECT_EQ(p._par_block_size->itemText(1), u.block) << u.lang;
    }
    // The context still points at the translator of the last round, which is gone by now; this
    // puts the fixture's own back.
    ctx.translator = translator.get();
}

}  // namespace
}  // namespace nimbex
