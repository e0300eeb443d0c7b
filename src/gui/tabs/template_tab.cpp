/*
 * Edits BBCode and HTML templates that are kept as one JSON array in the configuration. Adding,
 * saving and deleting each read the array afresh, change their copy and write it back whole, while
 * unsaved edits live in the widgets alone. List rows and array positions go in step, so a row
 * number picks the record to show or delete; saving looks its record up by id instead.
 * _show_record fills the fields and sets _current_id and _shown_row with them, and these may lag
 * behind the list's current row while a change of row is being handled. Code that moves the row
 * itself blocks the list's signals, or else _on_select runs.
 */
#include "src/gui/tabs/template_tab.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "src/constants.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/record_id.h"
#include "src/gui/stored_records.h"
#include "src/gui/style_color.h"
#include "src/gui/widgets/flow_layout.h"

namespace nimbex {

// Seeds an empty store and fills each added template. The braces are plain text to this tab, which
// stores them unfilled. Title, header and password each stand twice: once to be read and once
// inside the nzblnk link.
const std::string_view DEFAULT_TEMPLATE =
    "[center][size=5][color=red][b]{title}[/b][/color][/size][/center]\n"
    "\n"
    "[center][size=3][color=#2471A3][b]\u00BBInhalt\u00AB[/b][/color][/size]\n"
    "[size=2][color=white]{description}[/color][/size][/center]\n"
    "\n"
    "[nfo]{nfo_content}[/nfo]\n"
    "\n"
    "[hide]\n"
    "[center][size=3][color=#2471A3][b]\u00BBHeader\u00AB[/b][/color][/size]\n"
    "[size=2][color=white]{header}[/color][/size][/center]\n"
    "\n"
    "[center][size=3][color=#2471A3][b]\u00BBPassword\u00AB[/b][/color][/size]\n"
    "[size=2][color=white]{password}[/color][/size][/center]\n"
    "\n"
    "[center][nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]\n"
    "[/center][/hide]";

namespace {

// Built at the first call and kept from then on, so it does not depend on the order in which
// static objects of other source files are set up.
const Logger& log_() {
    static const Logger l("src.gui.tabs.template_tab");
    return l;
}

using namespace palette;

// One toolbar button. "B" has no key, so its label is the name itself and its spoken text is set
// from "tpl.bb_bold"; "Color" has a key, so its label is translated and no spoken text is set. The
// object names become "tplBb_B" and "tplBb_Color".
struct BbButton {
    const char* name;    // the object name's suffix, and the label of tags that are their own name
    const char* key;     // the label's text key; null: the name is the label
    const char* spoken;  // what a screen reader says for a label that is a letter or a tag; null: the label
    // Typed into the text as it stands, with any value it carries: the Color button puts in
    // "[color=red]", and another colour is then a matter of editing the text.
    const char* open;
    const char* close;
};

// The order here is the order of the buttons. A name without a key is shown through fromLatin1, so
// it must stay within Latin-1.
constexpr BbButton BB_BUTTONS[] = {
    {"B", nullptr, "tpl.bb_bold", "[b]", "[/b]"},
    {"I", nullptr, "tpl.bb_italic", "[i]", "[/i]"},
    {"U", nullptr, "tpl.bb_underline", "[u]", "[/u]"},
    {"Color", "tpl.bb_color", nullptr, "[color=red]", "[/color]"},
    {"Size", "tpl.bb_size", nullptr, "[size=3]", "[/size]"},
    {"Center", "tpl.bb_center", nullptr, "[center]", "[/center]"},
    {"URL", nullptr, "tpl.bb_link", "[url]", "[/url]"},
    {"IMG", nullptr, "tpl.bb_image", "[img]", "[/img]"},
    {"Code", "tpl.bb_code", nullptr, "[code]", "[/code]"},
    {"Hide", "tpl.bb_hide", nullptr, "[hide]", "[/hide]"},
    {"Quote", "tpl.bb_quote", nullptr, "[quote]", "[/quote]"},
};

// The first installed font of the preferred code fonts, else the generic monospace: fontconfig
// answers a missing first family with a proportional font, so later ones in a list are never tried.
QString code_font_family() {
    // With Consolas installed but not JetBrains Mono, the result is 'Consolas', monospace. The
    // quotes belong to the result because a family name can hold spaces, so the style sheet that
    // takes it adds none.
    for (const char* family : {"JetBrains Mono", "Consolas", "Courier New"}) {
        if (QFontDatabase::hasFamily(family)) return QStringLiteral("'%1', monospace").arg(family);
    }
    return QStringLiteral("monospace");
}

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A list row shows a template's name after a page glyph; a screen reader hears the name alone.
void show_name(QListWidgetItem* item, const QString& name) {
    item->setText(QStringLiteral("\U0001F4C4  ") + name);
    // Derived from the item's text, so it has to follow setText; a rename must come through here
    // too, or the spoken name would stay the old one.
    item->setData(Qt::AccessibleTextRole, spoken_words(item->text()));
}

// The item belongs to nobody until the caller adds it to the list, which then owns it.
QListWidgetItem* row_item(const Json& rec) {
    auto* item = new QListWidgetItem();
    show_name(item, record_text(rec, "name", "?"));
    return item;
}

// The format choice a record shows: "BBCode" only for exactly that text.
QString shown_format(const Json& rec) { return record_text(rec, "format", "BBCode") == "BBCode" ? "BBCode" : "HTML"; }

// The pointer leads into the caller's array and holds only while that array lives unchanged, so
// callers keep the array in a local variable. Of several records with the same id the first is
// found; null means none.
const Json* find_by_id(const Json& templates, const QString& id) {
    for (const auto& t : templates)
        if (record_id_is(t, id)) return &t;
    return nullptr;
}

}  // namespace

// The widgets and their connections must exist before loading: _load_templates selects row 0, and
// it is the connected _on_select that then fills the fields.
TemplateTab::TemplateTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("templateTab");
    _setup_ui();
    _load_templates();
}

// Builds the page from top to bottom: placeholder chips, then a splitter with the list on the left
// and the editor on the right. Widgets are owned through their Qt parents, so only those used
// later are kept in members.
void TemplateTab::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);
    // Every part is made where it stays: one moved later would be styled again with all it holds.
    auto* content = new QWidget(this);
    root->addWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* ref_frame = new QFrame(content);
    // QLabel derives from QFrame, so the first rule would also draw a border and background around
    // the labels inside; the second takes them away again.
    ref_frame->setStyleSheet(QStringLiteral("QFrame { background: #0f1628; border: 1px solid %1; border-radius: 8px; }"
                                            "QLabel { border: none; background: transparent; }")
                                 .arg(_BORDER));
    auto* ref_lay = new QVBoxLayout(ref_frame);
    ref_lay->setContentsMargins(16, 12, 16, 12);
    ref_lay->setSpacing(4);
    auto* ref_title = new QLabel(_t("tpl.placeholders"), ref_frame);
    ref_title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(_ACCENT));
    ref_lay->addWidget(ref_title);
    auto* chips_widget = new QWidget(ref_frame);
    // The chips wrap onto a second line where the page is narrow.
    auto* chips_lay = new FlowLayout(chips_widget, 0, 6, 6);
    chips_lay->setContentsMargins(0, 4, 0, 0);
    const QString chip_style = QStringLiteral("color: %1; background: #0d2818; padding: 3px 8px; border-radius: 10px; "
                                              "font-size: 11px; font-family: monospace; border: 1px solid %2;")
                                   .arg(_GREEN, rgba(_GREEN, 0x30));
    for (const auto& ph : PLACEHOLDER_KEYS) {
        auto* chip = new QLabel(qs(ph.text), chips_widget);
        chip->setObjectName("tplChip");
        chip->setToolTip(_t(ph.key));
        chip->setStyleSheet(chip_style);
        chips_lay->addWidget(chip);
    }
    ref_lay->addWidget(chips_widget);
    layout->addWidget(ref_frame);

    auto* splitter = new QSplitter(Qt::Horizontal, content);
    splitter->setObjectName("tplSplitter");
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; width: 2px; }").arg(_BORDER));
    // This rule reaches the labels in both panels as well, since a QLabel is a QFrame. That is why
    // the label styles below each switch border and background off.
    const QString panel_style =
        QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 8px; }").arg(_BG_CARD, _BORDER);

    // Made without a parent, but the splitter adopts it on the next line, before it has a style or
    // children, so these are styled only in their final place.
    auto* list_panel = new QFrame();
    splitter->addWidget(list_panel);
    list_panel->setStyleSheet(panel_style);
    auto* list_layout = new QVBoxLayout(list_panel);
    list_layout->setContentsMargins(10, 10, 10, 10);
    list_layout->setSpacing(8);
    auto* list_title = new QLabel(_t("tpl.list_title"), list_panel);
    list_title->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; color: %1; border: none; background: transparent;").arg(_ACCENT));
    list_layout->addWidget(list_title);
    _list = new QListWidget(list_panel);
    _list->setObjectName("tplList");
    _list->setAccessibleName(_t("a11y.templates"));
    _list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid %3; "
                                        "border-radius: 6px; font-size: 12px; }"
                                        "QListWidget::item { padding: 8px; border-bottom: 1px solid %3; }"
                                        "QListWidget::item:selected { background: #1a2a4a; color: %4; }"
                                        "QListWidget::item:hover { background: #16213e; }")
                             .arg(_BG_DARK, _TEXT, _BORDER, _ACCENT));
    // Fires for setCurrentRow as well as for the user's clicks, and with -1 when no row is
    // current. _load_templates relies on this, while the other places that set the row block it.
    connect(_list, &QListWidget::currentRowChanged, this, &TemplateTab::_on_select);
    list_layout->addWidget(_list);
    auto* btn_row = new QHBoxLayout();
    auto* add_btn = new QPushButton(_t("tpl.add"), list_panel);
    add_btn->setObjectName("tplAddBtn");
    add_btn->setCursor(Qt::PointingHandCursor);
    add_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                          "border-radius: 6px; padding: 6px 14px; font-size: 11px; font-weight: bold; }"
                                          "QPushButton:hover { background: #1a4a80; border-color: %4; }")
                               .arg(_GRADIENT_START, _TEXT, rgba(_ACCENT, 0x40), _ACCENT));
    connect(add_btn, &QPushButton::clicked, this, &TemplateTab::_add_template);
    auto* del_btn = new QPushButton(_t("tpl.delete"), list_panel);
    del_btn->setObjectName("tplDeleteBtn");
    del_btn->setCursor(Qt::PointingHandCursor);
    del_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                          "border-radius: 6px; padding: 6px 14px; font-size: 11px; font-weight: bold; }"
                                          "QPushButton:hover { background: rgba(255,23,68,0.1); border-color: %2; }")
                               .arg(_BG_DARK, _RED, rgba(_RED, 0x40)));
    connect(del_btn, &QPushButton::clicked, this, &TemplateTab::_delete_template);
    btn_row->addWidget(add_btn);
    btn_row->addWidget(del_btn);
    list_layout->addLayout(btn_row);

    auto* editor_panel = new QFrame();
    splitter->addWidget(editor_panel);
    editor_panel->setStyleSheet(panel_style);
    auto* editor_layout = new QVBoxLayout(editor_panel);
    editor_layout->setContentsMargins(14, 14, 14, 14);
    editor_layout->setSpacing(10);
    const QString label_style =
        QStringLiteral("color: %1; font-size: 12px; font-weight: bold; border: none; background: transparent;").arg(_TEXT);
    auto* name_row = new QHBoxLayout();
    auto* name_lbl = new QLabel(_t("tpl.name"), editor_panel);
    name_lbl->setStyleSheet(label_style);
    _name_input = new QLineEdit(editor_panel);
    _name_input->setObjectName("tplName");
    _name_input->setPlaceholderText(_t("tpl.placeholder_name"));
    _name_input->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                              "padding: 6px 10px; font-size: 12px;")
                                   .arg(_BG_DARK, _TEXT, _BORDER));
    name_row->addWidget(name_lbl);
    name_row->addWidget(_name_input);
    editor_layout->addLayout(name_row);

    auto* fmt_row = new QHBoxLayout();
    auto* fmt_lbl = new QLabel(_t("tpl.format"), editor_panel);
    fmt_lbl->setStyleSheet(label_style);
    _format_combo = new QComboBox(editor_panel);
    _format_combo->setObjectName("tplFormat");
    // The order is fixed: _show_record picks index 0 for BBCode and 1 for HTML. The texts are also
    // what is stored and compared, so they are not translated.
    _format_combo->addItems({"BBCode", "HTML"});
    _format_combo->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; "
                                                "border-radius: 6px; padding: 6px 10px; font-size: 12px; }")
                                     .arg(_BG_DARK, _TEXT, _BORDER));
    fmt_row->addWidget(fmt_lbl);
    fmt_row->addWidget(_format_combo);
    fmt_row->addStretch();
    editor_layout->addLayout(fmt_row);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(4);
    const QString bb_style = QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                            "border-radius: 4px; padding: 2px 8px; font-size: 10px; font-weight: bold; }"
                                            "QPushButton:hover { color: %4; border-color: %4; }")
                                 .arg(_BG_DARK, _TEXT_DIM, _BORDER, _ACCENT);
    for (const BbButton& b : BB_BUTTONS) {
        auto* btn = new QPushButton(b.key ? _t(b.key) : QString::fromLatin1(b.name), editor_panel);
        btn->setObjectName(QStringLiteral("tplBb_") + b.name);
        if (b.spoken) btn->setAccessibleName(_t(b.spoken));
        btn->setFixedHeight(26);
        btn->setCursor(Qt::PointingHandCursor);
        btn->setStyleSheet(bb_style);
        // The handler runs long after this loop, so it captures its own copies of the tags.
        const QString open = b.open;
        const QString close = b.close;
        connect(btn, &QPushButton::clicked, this, [this, open, close] { _insert_bbcode(open, close); });
        toolbar->addWidget(btn);
    }
    toolbar->addStretch();
    editor_layout->addLayout(toolbar);

    _editor = new QTextEdit(editor_panel);
    _editor->setObjectName("tplEditor");
    _editor->setAccessibleName(_t("a11y.template_text"));
    // Formatted text is pasted as plain text, which fits a template that is read and stored
    // through toPlainText().
    _editor->setAcceptRichText(false);
    _editor->setPlaceholderText(_t("tpl.placeholder_editor"));
    _editor->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                          "border-radius: 6px; font-family: %4; font-size: 12px; padding: 10px; "
                                          "selection-background-color: #1a3a6a; }")
                               .arg(_BG_DARK, _GREEN, _BORDER, code_font_family()));
    // The stretch of 1 gives the spare height to the text, while the rows around it keep theirs.
    editor_layout->addWidget(_editor, 1);

    auto* save_btn = new QPushButton(_t("tpl.save"), editor_panel);
    save_btn->setObjectName("tplSaveBtn");
    save_btn->setCursor(Qt::PointingHandCursor);
    save_btn->setStyleSheet(QStringLiteral("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, "
                                           "stop:1 %2); color: white; border: none; border-radius: 6px; "
                                           "padding: 10px 20px; font-size: 12px; font-weight: bold; }"
                                           "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
                                           "stop:0 #1a4a80, stop:1 #00e8ff); }")
                                .arg(_GRADIENT_START, _GRADIENT_END));
    connect(save_btn, &QPushButton::clicked, this, &TemplateTab::_save_current);
    editor_layout->addWidget(save_btn);

    // The sizes count as proportions: the list gets 220 parts of 800, a little over a quarter,
    // whatever the real width.
    splitter->setSizes({220, 580});
    layout->addWidget(splitter, 1);
}

// ---- store

Json TemplateTab::_get_templates() const {
    // The result is a copy, so a change to it reaches the store only through _save_templates. The
    // flag is a mutable member because this method is const.
    return stored_records(ctx().config, "posting_templates", log_(), _warned_bad_entries);
}

// Replaces the whole setting, so callers pass the complete array and not just the record they
// changed.
void TemplateTab::_save_templates(const Json& templates) {
    // Without a configuration nothing is stored, yet _load_templates still goes on to list its
    // seeded record.
    if (!ctx().config) return;
    ctx().config->set("posting_templates", templates);
    ctx().config->save();
}

void TemplateTab::_load_templates() {
    Json templates = _get_templates();
    // The seeded record has the fixed id "default"; those made by _add_template get a fresh one.
    if (templates.empty()) {
        Json seeded = Json::object();
        seeded["id"] = "default";
        seeded["name"] = "vBulletin 3";
        seeded["format"] = "BBCode";
        seeded["content"] = std::string(DEFAULT_TEMPLATE);
        templates = Json::array({seeded});
        _save_templates(templates);
    }
    {
        // Emptying the list would otherwise be able to call _on_select while the rows are going.
        const QSignalBlocker block(_list);
        _list->clear();
    }
    // Rows are added in array order, unsorted and unfiltered. Sorting the list alone would make a
    // row number point to the wrong record.
    for (const auto& t : templates) {
        auto* item = row_item(t);
        item->setData(Qt::UserRole, record_text(t, "id", ""));
        _list->addItem(item);
    }
    // Left unblocked on purpose: the signal leads through _on_select to _show_record, which fills
    // the fields with the first record.
    if (!templates.empty()) _list->setCurrentRow(0);
}

void TemplateTab::reload_stored() {
    // Must come before loading. With an id still set, selecting row 0 would compare the old fields
    // with the new records and could ask about edits; with none, _has_unsaved_edits answers false
    // at once.
    _current_id.clear();
    _shown_row = -1;
    _load_templates();
}

// ---- actions

void TemplateTab::_show_record(int row, const Json& templates) {
    // Without a store the list shows the seeded template the stored list lacks: its rows and the
    // records part there, and a row past the records shows nothing.
    if (row < 0 || static_cast<size_t>(row) >= templates.size()) return;
    const Json& rec = templates[static_cast<size_t>(row)];
    // A record with an empty id leaves the tab as if nothing were selected: _save_current refuses,
    // and no edits are reported.
    _current_id = record_text(rec, "id", "");
    _name_input->setText(record_text(rec, "name", ""));
    // Goes through shown_format, so a stored "bbcode" in small letters selects HTML.
    _format_combo->setCurrentIndex(shown_format(rec) == "BBCode" ? 0 : 1);
    // setPlainText also clears the undo history, so undo cannot bring back the text of the
    // template shown before.
    _editor->setPlainText(record_text(rec, "content", ""));
    _shown_row = row;
}

bool TemplateTab::_has_unsaved_edits() const {
    // No record is shown, so there is nothing the fields could differ from.
    if (_current_id.isEmpty()) return false;
    const Json templates = _get_templates();
    const Json* rec = find_by_id(templates, _current_id);
    // The record has left the store, so its edits have nowhere to go and count as none.
    if (!rec) return false;
    // Saving trims the stored name but leaves the field as typed, so untrimmed names would differ
    // right after a save. The format is compared as shown, or a record with an odd format text
    // would look edited as soon as it opened. The text is compared exactly: one added space counts
    // as an edit.
    return _name_input->text().trimmed() != record_text(*rec, "name", "").trimmed() ||
           _format_combo->currentText() != shown_format(*rec) ||
           _editor->toPlainText() != record_text(*rec, "content", "");
}

void TemplateTab::_on_select(int row) {
    if (row < 0) return;
    // Edits are not lost without a word when another template is shown.
    if (row != _shown_row && _has_unsaved_edits()) {
        // The list has already moved to the new row here, while _shown_row and the fields still
        // belong to the old one. After Discard the code goes on, and _show_record overwrites the
        // edits.
        const auto answer = dialogs().question(this, _t("tpl.unsaved_title"), _t("tpl.unsaved_msg"),
                                               QMessageBox::Save | QMessageBox::Discard, QMessageBox::Save);
        // A save its warning refused keeps the edited template in view, with the edits.
        if (answer == QMessageBox::Save && !_save_current()) {
            // Without the block, going back would call _on_select with the row equal to
            // _shown_row. That skips the question and loads the stored record over the very edits
            // to be kept.
            const QSignalBlocker block(_list);
            _list->setCurrentRow(_shown_row);
            return;
        }
    }
    _show_record(row, _get_templates());
}

// Writes to the record with _current_id rather than to the list's current row, because _on_select
// calls this after the row has moved. Both refusals come before anything is changed, so the caller
// can simply keep the fields in view.
bool TemplateTab::_save_current() {
    if (_current_id.isEmpty()) {
        dialogs().warning(this, _t("tpl.error"), _t("tpl.no_selected"));
        return false;
    }
    // "  My post " is stored as "My post", and a name of blanks alone counts as empty and is
    // refused.
    const QString name = _name_input->text().trimmed();
    if (name.isEmpty()) {
        dialogs().warning(this, _t("tpl.error"), _t("tpl.enter_name"));
        return false;
    }
    Json templates = _get_templates();
    // Taken by reference so that the assignments change the array. Only these three keys are set;
    // the id and whatever else the record holds stay as they are.
    for (auto& t : templates) {
        if (!record_id_is(t, _current_id)) continue;
        t["name"] = name.toStdString();
        t["format"] = _format_combo->currentText().toStdString();
        t["content"] = _editor->toPlainText().toStdString();
        break;
    }
    _save_templates(templates);
    // The row whose record is shown, which during a change of row is not yet the current one.
    if (QListWidgetItem* item = _list->item(_shown_row)) show_name(item, name);
    log_().info("Template '{}' saved.", name.toStdString());
    return true;
}

void TemplateTab::_add_template() {
    // Checked before the question about edits, so nobody is asked to save for the sake of a
    // template that cannot be added. A list of exactly the maximum size is already full.
    if (_get_templates().size() >= static_cast<size_t>(MAX_POSTING_TEMPLATES)) {
        dialogs().information(this, _t("tpl.limit_reached"), _t("tpl.limit_msg", {{"max", MAX_POSTING_TEMPLATES}}));
        return;
    }
    // The shown template's edits are asked about first, as when another template is picked: a
    // save its warning refuses keeps the edited template in view, and no new one is made.
    if (_has_unsaved_edits()) {
        const auto answer = dialogs().question(this, _t("tpl.unsaved_title"), _t("tpl.unsaved_msg"),
                                               QMessageBox::Save | QMessageBox::Discard, QMessageBox::Save);
        if (answer == QMessageBox::Save && !_save_current()) return;
    }
    // Read again only after the possible save above. An array read before it would hold the old
    // record, and storing that array would undo the save.
    Json templates = _get_templates();
    // The smallest number whose name no template carries, so names stay distinct after deletes.
    // One more than the count always suffices, unless the text ignores the number: then that one.
    const auto count = static_cast<long long>(templates.size());
    QString name;
    // With two records that carry the names for 1 and 3, the loop may go up to 3; it finds 1 taken
    // and stops at 2. The comparison is exact, so a name that differs only in case counts as free.
    for (long long n = 1; n <= count + 1; ++n) {
        name = _t("tpl.template_name", {{"n", n}});
        const bool taken = std::any_of(templates.begin(), templates.end(),
                                       [&](const Json& t) { return record_text(t, "name", "") == name; });
        if (!taken) break;
    }
    // The id, not the name, is what saving looks for, so a template can be renamed freely.
    const QString id = new_record_id();
    Json rec = Json::object();
    rec["id"] = id.toStdString();
    rec["name"] = name.toStdString();
    rec["format"] = "BBCode";
    rec["content"] = std::string(DEFAULT_TEMPLATE);
    // Appended at the end, as the new row is below, which keeps rows and records in step.
    templates.push_back(rec);
    _save_templates(templates);
    auto* item = row_item(rec);
    item->setData(Qt::UserRole, id);
    _list->addItem(item);
    {
        // The edits were saved or given up above: the new row shows without a second question.
        const QSignalBlocker block(_list);
        _list->setCurrentRow(_list->count() - 1);
    }
    // _on_select was blocked, so the fields are filled here, from the array that already holds the
    // new record.
    _show_record(_list->count() - 1, templates);
    log_().info("Template '{}' created.", name.toStdString());
}

void TemplateTab::_delete_template() {
    const int row = _list->currentRow();
    if (row < 0) return;
    Json templates = _get_templates();
    // The list can have a row without a stored record, when the seeded template could not be
    // stored; there is nothing to delete then.
    if (static_cast<size_t>(row) >= templates.size()) return;
    // One template has to remain, so the erase below leaves at least one record for the fields to
    // show.
    if (templates.size() <= 1) {
        dialogs().warning(this, _t("tpl.error"), _t("tpl.min_one"));
        return;
    }
    // Copied out before the erase, since the log line at the end still needs it.
    const QString name = record_text(templates[static_cast<size_t>(row)], "name", "?");
    const auto answer = dialogs().question(this, _t("tpl.delete_title"),
                                           _t("tpl.delete_confirm", {{"name", name.toStdString()}}),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // No is the default button, and any answer but Yes leaves store and list untouched.
    if (answer != QMessageBox::Yes) return;
    // Record and row are removed at the same index: after deleting row 1 of 0, 1, 2, the former
    // row 2 is row 1 in both.
    templates.erase(templates.begin() + row);
    _save_templates(templates);
    {
        // The deleted template's edits go with it: no question while the rows move.
        const QSignalBlocker block(_list);
        // takeItem hands the item over to the caller, so it must be deleted here.
        delete _list->takeItem(row);
        _list->setCurrentRow(0);
    }
    // Needed because the signal was blocked: it moves _current_id and _shown_row off the deleted
    // record, so that a later save does not look for an id that is gone.
    _show_record(0, templates);
    log_().info("Template '{}' deleted.", name.toStdString());
}

// With "abc" selected, the tags [b] and [/b] give "[b]abc[/b]"; with nothing selected they give
// "[b][/b]".
void TemplateTab::_insert_bbcode(const QString& open_tag, const QString& close_tag) {
    QTextCursor cursor = _editor->textCursor();
    QString selected = cursor.selectedText();
    // selectedText() marks line breaks as Unicode separators; the template keeps them as line breaks.
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
    // insertText replaces the selection, which is why the selected text is put back between the
    // tags.
    cursor.insertText(open_tag + selected + close_tag);
    // textCursor() returned a copy, so the editor's own cursor moves only when this one is set.
    _editor->setTextCursor(cursor);
}

}  // namespace nimbex
