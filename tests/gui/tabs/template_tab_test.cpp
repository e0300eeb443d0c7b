// The template editor and the auto-post page with a real settings store and scripted dialogs.
#include "src/gui/tabs/template_tab.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>

#include <functional>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/gui/main_window.h"
#include "src/gui/tabs/auto_post_tab.h"
#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/webhook_tab.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/gui/fakes.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// Exercises the template editor, and the auto-post page around it, on a real settings store, with
// dialog answers queued in advance. A test puts records made by tpl into the store, builds a page,
// then drives its widgets or calls its methods, and compares store, list rows and recorded
// dialogs. Records have to be stored before the page is built, and answers queued before the
// action that asks. The last tests check how the editor sits beside the poster page and how the
// main window passes a controller's posts on to that poster.
Json tpl(const std::string& id, const std::string& name, const std::string& content = "c",
         const std::string& format = "BBCode") {
    return Json{{"id", id}, {"name", name}, {"format", format}, {"content", content}};
}

class TemplateTabTest : public testing::PageTest {
protected:
    // Each call builds a new editor from the context and store as they are at that moment, so
    // changes to either have to come first.
    std::unique_ptr<TemplateTab> page() { return std::make_unique<TemplateTab>(ctx); }
    Json stored() const { return config->get("posting_templates", Json()); }
    static std::vector<QString> rows(TemplateTab& p) {
        std::vector<QString> out;
        for (int i = 0; i < p._list->count(); ++i) out.push_back(p._list->item(i)->text());
        return out;
    }
    // The text a list row should show for a name. The icon and the two blanks belong to the row
    // and are not part of the stored name.
    static QString row(const std::string& name) { return QStringLiteral("\U0001F4C4  ") + QString::fromStdString(name); }
};

TEST_F(TemplateTabTest, DefaultTemplateIsTheFixedText) {
    const QString text = QString::fromUtf8(DEFAULT_TEMPLATE.data(), static_cast<qsizetype>(DEFAULT_TEMPLATE.size()));
    // Counts code points. The two angle quotes take two bytes each in UTF-8, so the byte size of
    // the constant is larger than 543.
    EXPECT_EQ(text.toUcs4().size(), 543);
    const QStringList lines = text.split('\n');
    // Sixteen entries also mean that the text has no line feed at its end, which would add a
    // seventeenth, empty one. The indexes below count from 0.
    ASSERT_EQ(lines.size(), 16);
    EXPECT_EQ(lines[15], "[/center][/hide]");
    for (int empty : {1, 4, 6, 10, 13}) EXPECT_TRUE(lines[empty].isEmpty()) << empty;
    EXPECT_EQ(lines[2], QStringLiteral("[center][size=3][color=#2471A3][b]\u00BBInhalt\u00AB[/b][/color][/size]"));
    EXPECT_EQ(lines[14], "[center][nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]");
}

TEST_F(TemplateTabTest, AnEmptyStoreIsSeededAndAFilledOneLeftAlone) {
    auto p = page();
    const Json list = stored();
    ASSERT_EQ(list.size(), 1u);
    // Reads the keys in stored order. They must come out as written, id first, and not sorted by
    // name, which would put content first.
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "format", "content"}));
    EXPECT_EQ(list[0], tpl("default", "vBulletin 3", std::string(DEFAULT_TEMPLATE)));
    EXPECT_EQ(rows(*p), std::vector<QString>{row("vBulletin 3")});
    EXPECT_EQ(p->_list->currentRow(), 0);
    EXPECT_EQ(p->_current_id, "default");
    EXPECT_EQ(p->_name_input->text(), "vBulletin 3");
    EXPECT_EQ(p->_format_combo->currentText(), "BBCode");
    EXPECT_EQ(p->_editor->toPlainText().toStdString(), std::string(DEFAULT_TEMPLATE));

    // Ten chips in order with their explanations; eleven toolbar buttons.
    const auto chips = p->findChildren<QLabel*>("tplChip");
    ASSERT_EQ(chips.size(), 10);
    EXPECT_EQ(chips.front()->text(), "{title}");
    EXPECT_EQ(chips.back()->text(), "{nfo_content}");
    EXPECT_EQ(chips.front()->toolTip(), "tpl.ph_title");

    // The two entries that are not objects must be skipped without an error, and the lower-case
    // format must select "HTML". The blanks around the content have to reach the editor unchanged.
    const Json filled = Json::array({tpl("x1", "Mine", "  body  \n", "html"), 5, "junk"});
    config->set("posting_templates", filled);
    const fs::path file = dir / "config.json";
    const auto before = fs::last_write_time(file);
    auto q = page();
    // An unchanged write time shows that building a page over a filled store does not save
    // anything, not even to tidy the odd entries.
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(rows(*q), std::vector<QString>{row("Mine")});
    EXPECT_EQ(q->_format_combo->currentText(), "HTML");
    EXPECT_EQ(q->_editor->toPlainText(), "  body  \n");
}

TEST_F(TemplateTabTest, SaveFindsItsRecordByIdAndCleansOnlyTheName) {
    config->set("posting_templates", Json::array({tpl("a", "A"), tpl("b", "B", "b", "html"), tpl("c", "C")}));
    auto p = page();
    // A name of blanks counts as empty: the save stops with a warning.
    p->_name_input->setText("   ");
    p->_save_current();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "tpl.enter_name");

    // Deleting row 0 shows the record that moved up; a save then changes that one.
    dialogs.buttons = {QMessageBox::Yes};
    // The current row is 0 before and after, so a page that reacted to a changed row number alone
    // would keep the deleted id "a". The fields and the id must follow the record that moved up.
    p->_delete_template();
    EXPECT_EQ(p->_current_id, "b");
    EXPECT_EQ(p->_list->currentRow(), 0);
    EXPECT_EQ(p->_format_combo->currentText(), "HTML");
    p->_name_input->setText("  Bee  ");
    p->_editor->setPlainText("\n  text with blanks  \n");
    log_capture_start();
    p->_save_current();
    EXPECT_NE(log_capture_take().find("Template 'Bee' saved."), std::string::npos);
    log_capture_stop();
    // The name is trimmed to "Bee", while the content keeps its blanks and line feeds. The format
    // is stored as "HTML", the combo's spelling, in place of the original "html".
    EXPECT_EQ(stored(), Json::array({tpl("b", "Bee", "\n  text with blanks  \n", "HTML"), tpl("c", "C")}));
    EXPECT_EQ(rows(*p), (std::vector<QString>{row("Bee"), row("C")}));

    // A record without id is shown but cannot be saved.
    config->set("posting_templates", Json::array({Json{{"name", "NoId"}, {"content", "x"}}, tpl("c", "C")}));
    auto q = page();
    dialogs.calls.clear();
    q->_save_current();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "tpl.no_selected");
}

TEST_F(TemplateTabTest, AddKeepsNamesDistinctUpToTheLimit) {
    use_english();
    config->set("posting_templates", Json::array({tpl("d", "vBulletin 3"), tpl("t1", "Template 1"), tpl("t2", "Template 2")}));
    auto p = page();
    p->_list->setCurrentRow(1);
    dialogs.buttons = {QMessageBox::Yes};
    p->_delete_template();
    // Two records remain, "vBulletin 3" and "Template 2". The new one takes the lowest free
    // number, 1; a number taken from the record count would give 2 or 3.
    p->_add_template();
    EXPECT_EQ(stored()[2]["name"], "Template 1");
    EXPECT_EQ(stored()[2]["content"], std::string(DEFAULT_TEMPLATE));
    EXPECT_EQ(p->_list->currentRow(), 2);
    EXPECT_EQ(p->_name_input->text(), "Template 1");
    // Three records plus seven make the limit of ten. The set below shrinks if two names are
    // equal, so its size proves that they all differ.
    for (int i = 0; i < 7; ++i) p->_add_template();
    ASSERT_EQ(stored().size(), 10u);
    std::set<std::string> names;
    for (const auto& t : stored()) names.insert(t["name"]);
    EXPECT_EQ(names.size(), 10u);
    dialogs.calls.clear();
    p->_add_template();
    EXPECT_EQ(stored().size(), 10u);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].icon, QMessageBox::Information);
    EXPECT_EQ(dialogs.calls[0].text, "At most 10 templates can be kept.");

    // A name text without the number still ends: the names may then repeat.
    ctx.translator = nullptr;
    config->set("posting_templates", Json::array({tpl("k", "tpl.template_name")}));
    auto q = page();
    q->_add_template();
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(TemplateTabTest, DeleteKeepsOneAndAsksFirst) {
    config->set("posting_templates", Json::array({tpl("a", "A"), tpl("b", "B"), tpl("c", "C")}));
    auto p = page();
    p->_list->setCurrentRow(2);
    // The answer No must leave all three records in the store.
    dialogs.buttons = {QMessageBox::No};
    p->_delete_template();
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(dialogs.calls.back().title, "tpl.delete_title");
    dialogs.buttons = {QMessageBox::Yes, QMessageBox::Yes};
    // Deleting the last row moves the selection to row 0, not to the neighbouring row. The second
    // queued Yes is for the next deletion, which removes "A".
    p->_delete_template();
    EXPECT_EQ(p->_list->currentRow(), 0);
    EXPECT_EQ(p->_current_id, "a");
    p->_delete_template();
    EXPECT_EQ(stored(), Json::array({tpl("b", "B")}));
    dialogs.calls.clear();
    // With one record left the page refuses with a message and does not ask, so no answer is
    // queued.
    p->_delete_template();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "tpl.min_one");
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(TemplateTabTest, UnsavedEditsAreNotLostWithoutAQuestion) {
    config->set("posting_templates", Json::array({tpl("a", "A", "alpha"), tpl("b", "B", "beta")}));
    auto p = page();
    // No edits: no question.
    p->_list->setCurrentRow(1);
    p->_list->setCurrentRow(0);
    EXPECT_TRUE(dialogs.calls.empty());

    p->_editor->setPlainText("alpha edited");
    dialogs.buttons = {QMessageBox::Save};
    // Changing the row triggers the question. Save must write to the record being left, "a",
    // before the fields are filled from "b".
    p->_list->setCurrentRow(1);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "tpl.unsaved_title");
    EXPECT_EQ(stored()[0]["content"], "alpha edited");
    EXPECT_EQ(p->_editor->toPlainText(), "beta");

    p->_name_input->setText("B2");
    dialogs.buttons = {QMessageBox::Discard};
    p->_list->setCurrentRow(0);
    EXPECT_EQ(stored()[1]["name"], "B");
    // Discard drops the typed name from the store and from the list row alike.
    EXPECT_EQ(p->_list->item(1)->text(), row("B"));

    // Adding while edited asks too; Save keeps the edit of the record that was shown.
    p->_format_combo->setCurrentIndex(1);
    dialogs.buttons = {QMessageBox::Save};
    p->_add_template();
    EXPECT_EQ(stored()[0]["format"], "HTML");
    EXPECT_EQ(p->_list->currentRow(), 2);
    EXPECT_EQ(p->_list->item(0)->text(), row("A"));
}

TEST_F(TemplateTabTest, SaveRefusedForAnEmptyNameKeepsTheEditedTemplateInView) {
    config->set("posting_templates", Json::array({tpl("a", "A", "alpha"), tpl("b", "B", "beta")}));
    auto p = page();
    p->_editor->setPlainText("alpha, typed for an hour");
    p->_name_input->setText("   ");
    // Another row, or a new template: each time the question, Save, the name warning, and nothing lost.
    for (const auto& change : std::vector<std::function<void()>>{[&] { p->_list->setCurrentRow(1); },
                                                                 [&] { p->_add_template(); }}) {
        dialogs.calls.clear();
        // Two answers are needed: Save for the question, then Ok for the warning about the empty
        // name that the save runs into.
        dialogs.buttons = {QMessageBox::Save, QMessageBox::Ok};
        change();
        ASSERT_EQ(dialogs.calls.size(), 2u);
        EXPECT_EQ(dialogs.calls[0].title, "tpl.unsaved_title");
        EXPECT_EQ(dialogs.calls[1].text, "tpl.enter_name");
        // The list had already been asked for another row, so the page must bring row 0 back.
        // Doing so must not ask again, which the count of exactly two dialogs confirms.
        EXPECT_EQ(p->_list->currentRow(), 0);
        EXPECT_EQ(p->_current_id, "a");
        EXPECT_EQ(p->_editor->toPlainText(), "alpha, typed for an hour");
        EXPECT_EQ(p->_name_input->text(), "   ");
        EXPECT_EQ(stored()[0]["content"], "alpha");
        // No template was made while the edit waits.
        EXPECT_EQ(stored().size(), 2u);
        EXPECT_EQ(p->_list->count(), 2);
    }
    // With a name the same save goes through and the change of row follows.
    p->_name_input->setText("A2");
    dialogs.buttons = {QMessageBox::Save};
    p->_list->setCurrentRow(1);
    EXPECT_EQ(stored()[0]["name"], "A2");
    EXPECT_EQ(stored()[0]["content"], "alpha, typed for an hour");
    EXPECT_EQ(p->_editor->toPlainText(), "beta");
    EXPECT_FALSE(dialogs.any_unscripted());
}

TEST_F(TemplateTabTest, ToolbarWrapsTheSelectionAndLeavesTheCursorAfterTheTag) {
    config->set("posting_templates", Json::array({tpl("a", "A", "one\ntwo three")}));
    auto p = page();
    QTextCursor cursor = p->_editor->textCursor();
    cursor.setPosition(0);
    cursor.setPosition(7, QTextCursor::KeepAnchor);  // "one\ntwo"
    // textCursor hands out a copy, so the selection takes effect only once it is set back on the
    // editor. Position 7 is three letters, the line feed and three more letters.
    p->_editor->setTextCursor(cursor);
    p->findChild<QPushButton*>("tplBb_B")->click();
    EXPECT_EQ(p->_editor->toPlainText(), "[b]one\ntwo[/b] three");
    EXPECT_FALSE(p->_editor->textCursor().hasSelection());
    // The opening tag has 3 characters, the selection 7 and the closing tag 4, so the cursor
    // stands at 14, right behind the closing tag.
    EXPECT_EQ(p->_editor->textCursor().position(), 14);

    p->findChild<QPushButton*>("tplBb_Color")->click();
    EXPECT_EQ(p->_editor->toPlainText(), "[b]one\ntwo[/b][color=red][/color] three");
    // With nothing selected an empty pair goes in, and the cursor lands behind it, not between the
    // tags: 11 characters for the opening tag and 8 for the closing one make 19.
    EXPECT_EQ(p->_editor->textCursor().position(), 14 + 19);
    p->_format_combo->setCurrentIndex(1);  // the same BBCode tags in an HTML template
    p->findChild<QPushButton*>("tplBb_Quote")->click();
    EXPECT_TRUE(p->_editor->toPlainText().contains("[/color][quote][/quote] three"));
}

TEST_F(TemplateTabTest, BadStoredValuesAndNoStoreNeverCrash) {
    // A value that is not a list is treated like an empty store and replaced by the default
    // template.
    config->set("posting_templates", "broken");
    auto p = page();
    EXPECT_EQ(stored(), Json::array({tpl("default", "vBulletin 3", std::string(DEFAULT_TEMPLATE))}));

    // Without a store the default still appears as a row, but it is not loaded into the fields and
    // cannot be saved. Adding and deleting merely have to return.
    ctx.config = nullptr;
    auto q = page();
    EXPECT_EQ(rows(*q), std::vector<QString>{row("vBulletin 3")});
    EXPECT_EQ(q->_name_input->text(), "");
    q->_save_current();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "tpl.no_selected");
    q->_add_template();
    q->_delete_template();
}

// ---- the auto-post page

TEST_F(TemplateTabTest, AutoPostPageHoldsBothSubPagesOnOneContext) {
    AutoPostTab page(ctx);
    ASSERT_EQ(page._tabs->count(), 2);
    EXPECT_EQ(page._tabs->widget(0), page._poster_tab);
    EXPECT_EQ(page._tabs->widget(1), page._template_tab);
    EXPECT_EQ(page._tabs->tabText(0), "autopost.tab_poster");
    EXPECT_EQ(page._tabs->tabText(1), "autopost.tab_templates");
    EXPECT_EQ(page._tabs->currentIndex(), 0);
    EXPECT_EQ(page.findChild<QLabel*>("autopostTitle")->text(), "autopost.title");
    // The casts give the two different page types one common type, which the loop's list needs.
    // Both pages must hold the same store and dialogs as the page around them.
    for (const Page* sub : {static_cast<Page*>(page._poster_tab), static_cast<Page*>(page._template_tab)}) {
        EXPECT_EQ(sub->ctx().config, config.get());
        EXPECT_EQ(sub->ctx().dialogs, &dialogs);
        EXPECT_EQ(sub->ctx().translator, nullptr);
    }
    // The returned queue is the poster page itself, seen through its queue interface; the cast
    // makes the two pointers comparable.
    EXPECT_EQ(page.poster_queue(), static_cast<ForumPostQueue*>(page._poster_tab));
}

TEST_F(TemplateTabTest, TheWindowFeedsTheControllersManualPostsToThePoster) {
    WindowServices services;
    services.dialogs = &dialogs;
    services.tray_available = [] { return false; };
    MainWindow win(dir.path(), dir / "data", nullptr, config.get(), nullptr, nullptr, std::move(services));
    auto* autopost = dynamic_cast<AutoPostTab*>(win.page(PageId::AutoPost));
    ASSERT_NE(autopost, nullptr);
    ASSERT_NE(dynamic_cast<WebhookTab*>(win.page(PageId::Webhooks)), nullptr);
    // Puts the poster out of view, so the post below has to reach its queue while another tab is
    // showing.
    autopost->_tabs->setCurrentIndex(1);  // the templates tab shows
    // Declared after the window, so it is destroyed before the window.
    testing::FakeAppController ctrl;
    win.set_controller(&ctrl);
    Q_EMIT ctrl.forum_post_queued(Json{{"title", "Queued.While.Away"}}, Json{{"name", "Board"}, {"engine", "vBulletin"}});
    // Checked right after the signal without running an event loop, so the post must arrive during
    // the emit. The ASSERT guards the indexing below.
    ASSERT_EQ(autopost->_poster_tab->_queue().size(), 1u);
    EXPECT_EQ(autopost->_poster_tab->_queue()[0].upload["title"], "Queued.While.Away");
}

TEST_F(TemplateTabTest, Pictures) {
    use_english();
    Json list = Json::array({tpl("default", "vBulletin 3", std::string(DEFAULT_TEMPLATE)),
                             tpl("a1b2c3d4", "Short announcement", "[b]{title}[/b] ({filesize})\n{nzb_name}"),
                             tpl("b2c3d4e5", "HTML board", "<h1>{title}</h1>", "HTML")});
    config->set("posting_templates", list);
    AutoPostTab page(ctx);
    page._tabs->setCurrentIndex(1);
    // The page lives on the stack while the helper lends it to a window as central widget. The
    // helper takes it back before that window is destroyed, which keeps the window from deleting
    // it.
    testing::save_page_picture(&page, QSize(1100, 760), "template_editor");
}

}  // namespace
}  // namespace nimbex
