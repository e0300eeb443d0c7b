/*
 * Builds the support page and carries out its actions. The constructor settles the data folder,
 * lets _setup_ui create the header, the information cards, the log card and the action cards, and
 * then starts the timer that reloads the log. The texts about the system and the processors come
 * from small static helpers, which the cards, the bug report and the copied information block
 * share. The actions take the log folder from _log_dir and work through the clipboard and the
 * desktop opener; the bug report alone hands its slow part to a worker.
 */
#include "src/gui/tabs/support_tab.h"

#include <sys/utsname.h>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <fstream>
#include <map>
#include <system_error>

#include "src/constants.h"
#include "src/core/logging_manager.h"
#include "src/gui/desktop_opener.h"
#include "src/gui/gui_worker.h"
#include "src/gui/plain_text.h"
#include "src/gui/shown_refresh.h"
#include "src/gui/tabs/support_tab_style.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/system_info.h"
#include "src/utils/text_format.h"

namespace nimbex {

using namespace support_style;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// KEY=value lines; values may be quoted ("..." with backslash escapes, or '...').
std::map<std::string, std::string> parse_os_release(std::istream& in) {
    // Lines without an equals sign are skipped without an error, and a key that occurs twice keeps
    // its last value.
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = text::trim(line);
        if (t.empty() || t[0] == '#') continue;
        // The first equals sign splits the line, so a value may contain further ones.
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string value = t.substr(eq + 1);
        // The length check keeps a value that is a single quote character from counting as both
        // its opening and its closing quote.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            // Escapes count only between double quotes; text in single quotes is taken literally.
            if (quote == '"') {
                std::string unescaped;
                for (size_t i = 0; i < value.size(); ++i) {
                    // Drops the backslash and keeps the character after it: a\"b becomes a"b, and
                    // two backslashes become one. A backslash at the very end has nothing to
                    // escape and stays.
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    unescaped += value[i];
                }
                value = unescaped;
            }
        }
        out[t.substr(0, eq)] = value;
    }
    return out;
}

}  // namespace

// Read at each call of _get_os_info, so a changed path takes effect at the next call.
std::filesystem::path SupportTab::os_release_path = "/etc/os-release";

// qVersion() names the Qt library loaded at run time, which can differ from the version the
// program was compiled against.
QString SupportTab::runtime_version() { return QString::fromLatin1(qVersion()); }

SupportTab::SupportTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("supportTab");
    // Set before _setup_ui, which already loads the log from this folder. An empty path falls back
    // to the current directory.
    _data_dir = ctx.data_dir.empty() ? std::filesystem::path(".") : ctx.data_dir;
    _setup_ui();
    _auto_timer = new QTimer(this);
    refresh_while_shown(_auto_timer, this, [this] { _load_log(); });
    // The interval is in milliseconds, so the log reloads every 10 s.
    _auto_timer->start(10000);
}

// Derived from _data_dir, as is the file that _load_log reads, so the folder actions and the
// viewer refer to the same place.
std::filesystem::path SupportTab::_log_dir() const { return get_log_dir(_data_dir); }

void SupportTab::_setup_ui() {
    // Every part is made where it stays: a styled card moved later would be styled again with
    // all it holds.
    QVBoxLayout* layout = card_page::scrolling_column(this);
    // The column's own widget serves as parent for the parts below, so that they are created in
    // their final place.
    QWidget* content = layout->parentWidget();

    // Header: title and subtitle at the left, the version badge at the right.
    auto* header = new QWidget(content);
    layout->addWidget(header);
    auto* header_lay = new QHBoxLayout(header);
    header_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout();
    auto* title = new QLabel(_t("sup.title"), header);
    title->setStyleSheet(css("font-size: 22px; font-weight: bold; color: %1;", _ACCENT));
    auto* subtitle = new QLabel(_t("sup.subtitle"), header);
    subtitle->setStyleSheet(css("font-size: 13px; color: %1; font-weight: normal;", _TEXT_DIM));
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    header_lay->addLayout(title_col);
    header_lay->addStretch();
    // The running program's own version, also after an update.
    auto* version_badge = new QLabel(QStringLiteral("v") + QString::fromUtf8(APP_VERSION), header);
    version_badge->setObjectName("supVersionBadge");
    version_badge->setStyleSheet(css("background: %1; color: %2; border: 1px solid %2; border-radius: 12px;"
                                     " padding: 4px 14px; font-size: 12px; font-weight: bold;",
                                     _GRADIENT_START, _ACCENT));
    header_lay->addWidget(version_badge, 0, Qt::AlignTop);

    auto* info_row = new QHBoxLayout();
    info_row->setSpacing(12);
    _os_card = _make_info_card(QStringLiteral("\U0001F5A5"), _t("sup.os"), _get_os_info(), content);
    _runtime_card = _make_info_card(QStringLiteral("\U0001F9E9"), runtime_name(), runtime_version(), content);
    // The dots only hold the place until _update_system_info fills in the memory text below.
    _ram_card = _make_info_card(QStringLiteral("\U0001F4BE"), _t("sup.ram"), QStringLiteral("..."), content);
    _cpu_card = _make_info_card(QStringLiteral("\u26A1"), _t("sup.cpu"), _cpu_text(), content);
    // Equal stretch: the cards share the row's width equally whatever their texts.
    for (QFrame* card : {_os_card, _runtime_card, _ram_card, _cpu_card}) info_row->addWidget(card, 1);
    layout->addLayout(info_row);
    // Needs _ram_card, so it comes after the cards are made.
    _update_system_info();

    layout->addWidget(_build_log_card(content));
    _build_actions(layout);
    // Comes after _build_log_card, whose widgets it writes to.
    _load_log();
}

QFrame* SupportTab::_make_info_card(const QString& icon, const QString& title, const QString& value, QWidget* parent) {
    auto* card = new QFrame(parent);
    // Labels are frames too: they take neither the card's frame nor its padding.
    card->setStyleSheet(css("QFrame { background-color: %1; border: 1px solid %2; border-radius: 10px; padding: 12px; }"
                            "QFrame > QLabel { border: none; background: transparent; padding: 0; }",
                            _BG_CARD, _BORDER));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->setSpacing(4);
    auto* icon_label = new QLabel(icon, card);
    icon_label->setStyleSheet("font-size: 22px;");
    icon_label->setAlignment(Qt::AlignCenter);
    auto* title_label = new QLabel(title, card);
    title_label->setStyleSheet(css("font-size: 11px; color: %1; font-weight: bold;", _TEXT_DIM));
    title_label->setAlignment(Qt::AlignCenter);
    auto* value_label = new QLabel(card);
    // _update_system_info finds the label by this name; renaming it here alone would leave the
    // memory card at its dots.
    value_label->setObjectName("infoValue");
    set_plain_text(value_label, value);
    value_label->setStyleSheet(css("font-size: 14px; color: %1; font-weight: bold;", _TEXT));
    value_label->setAlignment(Qt::AlignCenter);
    // A long system name wraps instead of forcing the card wider than its share of the row.
    value_label->setWordWrap(true);
    lay->addWidget(icon_label);
    lay->addWidget(title_label);
    lay->addWidget(value_label);
    return card;
}

// Goes from the most telling answer to the plainest: name and version from the OS-release file,
// then the kernel release, then the bare system name. A NAME of Foo with a VERSION_ID of 12 gives
// "Foo 12".
QString SupportTab::_get_os_info() {
    struct utsname u {};
    // Without uname() nothing more is known, so a fixed word stands in and the card is never
    // empty.
    if (::uname(&u) != 0) return QStringLiteral("Linux");
    const std::string system = u.sysname;
    if (system == "Linux") {
        std::ifstream in(os_release_path);
        if (in) {
            const auto info = parse_os_release(in);
            auto name = info.find("NAME");
            // An empty NAME counts as missing and leads to the kernel release below.
            if (name != info.end() && !name->second.empty()) {
                auto version = info.find("VERSION_ID");
                // VERSION_ID is optional; without it the name stands alone, with no trailing
                // blank.
                return qs(name->second + (version != info.end() ? " " + version->second : std::string()));
            }
        }
        return qs("Linux " + std::string(u.release));
    }
    if (system == "Windows") return qs("Windows " + std::string(u.version));
    return qs(system);
}

// Available memory comes first, then the total, both divided by 2^30. With 6442450944 of
// 17179869184 bytes available, the figures are 6.0 and 16.0.
QString SupportTab::_ram_text() {
    const MemoryInfo m = system_info().memory();
    // A total of zero means that there is no usable reading, so no figures are shown.
    if (m.total == 0) return QStringLiteral("N/A");
    const double gib = 1073741824.0;
    return qs(text::fixed(static_cast<double>(m.available) / gib, 1) + " / " +
              text::fixed(static_cast<double>(m.total) / gib, 1) + " GB");
}

QString SupportTab::_cpu_text() {
    const unsigned n = system_info().cpu_count();
    // A count of zero shows as a question mark, on the card as well as in the report and the
    // copied block.
    return n ? QString::number(n) : QStringLiteral("?");
}

void SupportTab::_update_system_info() {
    // The card's text passes through size_words with the page's translator, while
    // _copy_system_info takes the text of _ram_text as it is.
    if (auto* value = _ram_card->findChild<QLabel*>("infoValue"))
        value->setText(size_words(ctx().translator, _ram_text()));
}

// Appends to the end of the column it is given, so its place on the page follows from when
// _setup_ui calls it: after the log card.
void SupportTab::_build_actions(QVBoxLayout* layout) {
    QWidget* content = layout->parentWidget();
    auto* actions_title = new QLabel(_t("sup.actions"), content);
    actions_title->setStyleSheet(css("font-size: 15px; font-weight: bold; color: %1; margin-top: 4px;", _ACCENT));
    layout->addWidget(actions_title);
    auto* actions_row = new QHBoxLayout();
    actions_row->setSpacing(12);
    // Equal stretch: the four cards share the row's width equally in every language.
    actions_row->addWidget(_make_action_card(QStringLiteral("\U0001F41B"), _t("sup.bug_title"), _t("sup.bug_desc"),
                                             _t("sup.bug_btn"), "primary", &SupportTab::_report_bug, content), 1);
    actions_row->addWidget(_make_action_card(QStringLiteral("\U0001F4C2"), _t("sup.folder_title"), _t("sup.folder_desc"),
                                             _t("sup.folder_btn"), "default", &SupportTab::_open_log_folder, content), 1);
    actions_row->addWidget(_make_action_card(QStringLiteral("\U0001F4CB"), _t("sup.path_title"), _t("sup.path_desc"),
                                             _t("sup.path_btn"), "default", &SupportTab::_copy_log_path, content), 1);
    actions_row->addWidget(_make_action_card(QStringLiteral("\U0001F4CA"), _t("sup.sysinfo_title"),
                                             _t("sup.sysinfo_desc"), _t("sup.sysinfo_btn"), "default",
                                             &SupportTab::_copy_system_info, content),
                             1);
    layout->addLayout(actions_row);
    auto* footer = new QLabel(content);
    footer->setObjectName("supFooter");
    set_plain_text(footer, _t("sup.footer", {{"email", SUPPORT_EMAIL}}));
    footer->setStyleSheet(css("color: %1; font-size: 11px; padding: 10px 0; border-top: 1px solid %2;", _TEXT_DIM, _BORDER));
    footer->setAlignment(Qt::AlignCenter);
    layout->addWidget(footer);
}

// One builder serves all the action cards; the member function pointer is what ties a card to its
// action. The function must take no arguments and return nothing.
QFrame* SupportTab::_make_action_card(const QString& icon, const QString& title, const QString& description,
                                      const QString& btn_text, const QString& btn_style, void (SupportTab::*callback)(),
                                      QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("supActionCard");
    card->setStyleSheet(css("QFrame { background-color: %1; border: 1px solid %2; border-radius: 10px; }"
                            "QFrame:hover { border-color: %3; background-color: %4; }"
                            "QFrame > QLabel, QFrame > QWidget { border: none; background: transparent; }",
                            _BG_CARD, _BORDER, _ACCENT, _BG_CARD_HOVER));
    // The cards of the row share its height, so their buttons line up at the bottom.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(16, 16, 16, 16);
    lay->setSpacing(8);
    auto* icon_label = new QLabel(icon, card);
    icon_label->setStyleSheet("font-size: 28px;");
    auto* title_label = new QLabel(title, card);
    title_label->setStyleSheet(css("font-size: 14px; font-weight: bold; color: %1;", _TEXT));
    auto* desc = new QLabel(description, card);
    desc->setStyleSheet(css("font-size: 11px; color: %1; line-height: 1.4;", _TEXT_DIM));
    desc->setWordWrap(true);
    auto* button = new QPushButton(btn_text, card);
    button->setCursor(Qt::PointingHandCursor);
    // Any style other than "primary" gets the plain look, so a misspelt name raises no error.
    if (btn_style == QStringLiteral("primary")) {
        button->setStyleSheet(css("QPushButton { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 %2);"
                                  " color: white; border: none; border-radius: 6px; padding: 8px 16px; font-weight: bold;"
                                  " font-size: 12px; }"
                                  "QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0,"
                                  " stop:0 #1a4a80, stop:1 #00e8ff); }",
                                  _GRADIENT_START, _GRADIENT_END));
    } else {
        button->setStyleSheet(css("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                  " padding: 8px 16px; font-size: 12px; }"
                                  "QPushButton:hover { border-color: %4; color: %4; }",
                                  _BG_DARK, _TEXT, _BORDER, _ACCENT));
    }
    // The lambda drops the signal's checked argument and calls the chosen member on this page.
    // With the page as context, the connection ends when the page is destroyed.
    connect(button, &QPushButton::clicked, this, [this, callback] { (this->*callback)(); });
    lay->addWidget(icon_label);
    lay->addWidget(title_label);
    lay->addWidget(desc);
    // Takes up the spare height above the button, which keeps the button at the bottom however
    // short the description is.
    lay->addStretch();
    lay->addWidget(button);
    return card;
}

// The clipboard, the folder and the mail text are dealt with here on the window's thread; only
// opening the folder and the mail is left to the worker.
void SupportTab::_report_bug() {
    const std::filesystem::path folder = _log_dir();
    // Has to happen before the worker starts, since Qt's clipboard belongs to the GUI thread.
    QApplication::clipboard()->setText(qs(folder.string()));
    std::error_code ec;
    // A folder that exists already is no error. With the error code no exception is thrown, and a
    // failure is only logged: the report goes on without the folder.
    std::filesystem::create_directories(folder, ec);
    if (ec) support_logger().warning("Could not create the log folder {}: {}", folder.string(), ec.message());
    // Translated and filled in before the worker starts, so the worker needs nothing from the
    // page.
    const QString body = _t("sup.bug_body", {{"os", _get_os_info().toStdString()},
                                             {"runtime", runtime_version().toStdString()},
                                             {"cpu", _cpu_text().toStdString()}});
    // The folder opens before the mail; both wait on a worker, never on the window.
    DesktopOpener* opener = &desktop();
    // The lambda holds its own copies of the path and the body and does not capture the page, so
    // no widget is touched from the other thread. The opener is held as a bare pointer and must
    // outlive the worker.
    GuiWorkers::start(
        this, "bug-report",
        [opener, folder, body](const WorkerStop&) -> GuiWorkers::Completion {
            opener->open_folder_and_wait(folder);
            opener->open_mail(QString::fromUtf8(SUPPORT_EMAIL), QStringLiteral("Nimbex Bug Report"), body);
            support_logger().info("Bug report initiated.");
            return {};
        },
        "src.gui.tabs.support_tab");
}

// Creates the folder first, because it may not exist before anything has been logged. If that
// fails, the warning is logged and opening it is still tried.
void SupportTab::_open_log_folder() {
    const std::filesystem::path folder = _log_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) support_logger().warning("Could not create the log folder {}: {}", folder.string(), ec.message());
    desktop().open_folder(folder);
}

// Copies the path only; unlike _open_log_folder it does not create the folder.
void SupportTab::_copy_log_path() {
    const std::string folder = _log_dir().string();
    QApplication::clipboard()->setText(qs(folder));
    support_logger().info("Log path copied: " + folder);
}

void SupportTab::_copy_system_info() {
    const QString pad8 = QStringLiteral("%1");
    // The width of -8 pads the label on the right to eight columns: "OS:" gets five blanks and
    // "CPU:" four, so the values line up. A longer label is not cut. The value is appended after
    // arg() has run, so a percent sign in it is left alone.
    auto line = [&](const QString& label, const QString& value) { return pad8.arg(label, -8) + value + "\n"; };
    QString block = QStringLiteral("Nimbex Durudovo \u2014 System Info\n") + QString(35, '=') + "\n";
    block += line("OS:", _get_os_info());
    // The label comes from runtime_name(), the same source as the title of the runtime card, so
    // the two agree.
    block += line(runtime_name() + ":", runtime_version());
    block += line("CPU:", _cpu_text() + " " + _t("sup.cores"));
    block += line("RAM:", _ram_text());
    // Gives the folder, not the log file itself, like the path that _copy_log_path copies.
    block += line("Log:", qs(_log_dir().string()));
    QApplication::clipboard()->setText(block);
    support_logger().info("System info copied to clipboard.");
}

}  // namespace nimbex
