#pragma once
// The template editor, second sub-page of the auto-post page: the posting templates (setting
// `posting_templates`, at most MAX_POSTING_TEMPLATES) in a list, a name, a format label, a BBCode
// toolbar and the text, with the placeholders a template may use shown above. It is the only
// writer of the setting; the forum side reads templates by name.
#include <array>
#include <string_view>

#include <QString>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QTextEdit;

namespace nimbex {

struct Placeholder {
    std::string_view text;  // as typed into a template, braces included
    std::string_view key;   // translation key of its explanation
};

// `PLACEHOLDER_KEYS`: the keys of ForumPostData, in its order.
inline constexpr std::array<Placeholder, 10> PLACEHOLDER_KEYS = {{
    {"{title}", "tpl.ph_title"},
    {"{filename}", "tpl.ph_filename"},
    {"{password}", "tpl.ph_password"},
    {"{header}", "tpl.ph_header"},
    {"{filesize}", "tpl.ph_filesize"},
    {"{nzb_name}", "tpl.ph_nzb_name"},
    {"{date}", "tpl.ph_date"},
    {"{newsgroup}", "tpl.ph_newsgroup"},
    {"{description}", "tpl.ph_description"},
    {"{nfo_content}", "tpl.ph_nfo_content"},
}};

// The BBCode text every new template starts with (543 characters, 16 lines, no final line feed).
extern const std::string_view DEFAULT_TEMPLATE;

class TemplateTab : public Page {
    Q_OBJECT
public:
    explicit TemplateTab(const PageContext& ctx, QWidget* parent = nullptr);

    // Wraps the editor's selection (or nothing) in the two tags; the cursor ends after the closing tag.
    void _insert_bbcode(const QString& open_tag, const QString& close_tag);
    // The stored records; elements that are not records are left out (and dropped at the next save).
    Json _get_templates() const;
    void _save_templates(const Json& templates);
    // Seeds and stores the default template into an empty list, fills the list, selects row 0.
    void _load_templates();
    // The stored templates again, the first one shown; edits of a template that is gone are dropped.
    void reload_stored() override;
    void _on_select(int row);
    // Stores the shown template's fields; false when a warning refused it (no template, no name).
    bool _save_current();
    void _add_template();
    void _delete_template();

    QString _current_id;
    QListWidget* _list = nullptr;
    QLineEdit* _name_input = nullptr;
    QComboBox* _format_combo = nullptr;
    QTextEdit* _editor = nullptr;

private:
    void _setup_ui();
    void _show_record(int row, const Json& templates);
    // Whether name, format or text differ from the stored record now shown.
    bool _has_unsaved_edits() const;

    int _shown_row = -1;
    mutable bool _warned_bad_entries = false;
};

}  // namespace nimbex
