// The support page's log card: the last 1000 lines of the program's log, filtered by a search text
// and a level, coloured by level, reloaded every 10 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>

#include "src/core/logging_manager.h"
#include "src/gui/tabs/support_tab.h"
#include "src/gui/tabs/support_tab_style.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/gui/plural.h"

namespace nimbex {

using namespace support_style;

// Built at the first call and shared from then on. C++ makes that first construction thread-safe,
// which matters because _report_bug also logs from its worker thread.
const Logger& support_logger() {
    static const Logger l("src.gui.tabs.support_tab");
    return l;
}

namespace {

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// The range check comes before the narrowing to char. Without it U+0120 would be cut to 0x20 and
// pass for a blank.
bool ascii_blank(QChar c) { return c.unicode() < 0x80 && ascii_blank(static_cast<char>(c.unicode())); }

// Only ASCII blanks end the text: QString::trimmed() would also take a no-break space that a
// line begins or ends with.
QString trimmed_ascii(const QString& s) {
    // b and e bound the kept text as a half-open range. For a text of blanks alone the first loop
    // runs b up to e, and the result is empty.
    qsizetype b = 0, e = s.size();
    while (b < e && ascii_blank(s[b])) ++b;
    while (e > b && ascii_blank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

QString _card_style() {
    return css("background-color: %1; border: 1px solid %2; border-radius: 10px; padding: 16px;", _BG_CARD, _BORDER);
}

}  // namespace

// Reads backwards from the end in growing blocks and tries to answer after each one. It returns
// once the start of the file is reached, or once enough complete lines are held and text before
// them proves that trimming the whole file would leave them unchanged. The lines come back oldest
// first.
QStringList read_log_tail(const std::filesystem::path& file, int max_lines) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, file.string());
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno, file.string());
    std::string buf;
    // The size is taken once, so lines appended during the read wait for the next load.
    off_t pos = st.st_size;
    size_t block = 1 << 16;
    while (true) {
        // The last block is only what remains. A file of 200000 bytes is read as 65536 bytes from
        // offset 134464, then 131072 from offset 3392, then 3392 from offset 0.
        const off_t want = std::min<off_t>(pos, static_cast<off_t>(block));
        std::string chunk(static_cast<size_t>(want), '\0');
        for (off_t got = 0; got < want;) {
            // pread() may deliver less than was asked for, so the loop goes on from got until the
            // block is full. An interrupted call is simply repeated.
            const ssize_t n = ::pread(fd, chunk.data() + got, static_cast<size_t>(want - got), pos - want + got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw OsError(errno, file.string());
            if (n == 0) {  // the file shrank (rotated) meanwhile: what was read is what there is
                // The chunk was created full of zero bytes; the part that was not read must go, or
                // it would enter the text as NUL characters.
                chunk.resize(static_cast<size_t>(got));
                break;
            }
            got += n;
        }
        // Each block lies before the ones already read, so it goes in front.
        buf.insert(0, chunk);
        pos -= want;
        // Doubling keeps the number of passes low for long lines, since each pass decodes and
        // splits the whole buffer again. The step stops growing at 8 MiB.
        block = std::min<size_t>(block * 2, 8u << 20);
        // The buffer now reaches back to the start of the file, so the plain way applies: trim
        // everything, split, keep the end. An empty file gives one empty line.
        if (pos <= 0) {
            const QStringList lines =
                trimmed_ascii(QString::fromUtf8(buf.data(), static_cast<qsizetype>(buf.size()))).split('\n');
            // With 300 lines and a limit of 1000 the difference is -700; the bound of 0 keeps all
            // 300.
            return lines.mid(std::max<qsizetype>(0, lines.size() - max_lines));
        }
        // Away from the start the first line may be cut: the lines begin after the first line feed.
        const size_t nl = buf.find('\n');
        // Without a line feed the buffer is a piece of a single line, so more has to be read.
        // Starting the decoding after a line feed also means that no UTF-8 sequence is cut at the
        // front, because that byte never occurs inside one.
        if (nl == std::string::npos) continue;
        QString tail = QString::fromUtf8(buf.data() + nl + 1, static_cast<qsizetype>(buf.size() - nl - 1));
        while (!tail.isEmpty() && ascii_blank(tail.back())) tail.chop(1);
        // Only the end has been trimmed so far. Blanks at the front matter only if nothing but
        // blanks precedes the kept lines, which is checked below.
        const QStringList lines = tail.split('\n');
        if (lines.size() < max_lines) continue;
        const qsizetype first = lines.size() - max_lines;
        // Trimming the whole text only reaches the kept lines when everything before them is blank.
        bool text_before = std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(nl),
                                       [](char c) { return !ascii_blank(c); });
        for (qsizetype i = 0; i < first && !text_before; ++i) text_before = !trimmed_ascii(lines[i]).isEmpty();
        // Everything read before the kept lines is blank, so trimming the whole file might still
        // remove some of them. Only an earlier block, or the start of the file, can settle it.
        if (!text_before) continue;
        return lines.mid(first);
    }
}

// The button is made without a parent; it gets one when the layout holding it joins the card's
// layout.
QPushButton* SupportTab::_make_action_btn(const QString& icon, const QString& text) {
    auto* b = new QPushButton(icon + QStringLiteral("  ") + text);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(css("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                         " padding: 5px 12px; font-size: 11px; }"
                         "QPushButton:hover { color: %4; border-color: %4; }",
                         _BG_DARK, _TEXT_DIM, _BORDER, _ACCENT));
    return b;
}

// Creates the viewer, the filters and the count label that _load_log and _filter_log use without a
// null check, so it has to run before either of them.
QFrame* SupportTab::_build_log_card(QWidget* parent) {
    auto* log_card = new QFrame(parent);
    log_card->setObjectName("supLogCard");
    // Only the card itself: the same rules without a selector would frame every widget inside it.
    log_card->setStyleSheet(QStringLiteral("QFrame#supLogCard { ") + _card_style() + QStringLiteral(" }"));
    auto* log_lay = new QVBoxLayout(log_card);
    log_lay->setSpacing(10);

    auto* log_header = new QHBoxLayout();
    auto* log_title = new QLabel(_t("sup.log_title"));
    log_title->setStyleSheet(css("font-size: 15px; font-weight: bold; color: %1;", _ACCENT));
    log_header->addWidget(log_title);
    log_header->addStretch();
    _log_search = new QLineEdit();
    _log_search->setObjectName("supLogSearch");
    _log_search->setAccessibleName(_t("a11y.search_log"));
    _log_search->setPlaceholderText(_t("sup.search"));
    _log_search->setFixedWidth(220);
    _log_search->setStyleSheet(css("background: %1; border: 1px solid %2; border-radius: 14px; padding: 5px 12px;"
                                   " font-size: 12px;",
                                   _BG_DARK, _BORDER));
    log_header->addWidget(_log_search);
    _log_level_filter = new QComboBox();
    _log_level_filter->setObjectName("supLogLevel");
    _log_level_filter->setAccessibleName(_t("a11y.log_level"));
    // Only the first entry is translated. The others are searched for literally in the log lines,
    // so they must stay spelled as the log writes them.
    _log_level_filter->addItems({_t("sup.all_levels"), "INFO", "WARNING", "ERROR", "DEBUG"});
    _log_level_filter->setFixedWidth(160);
    log_header->addWidget(_log_level_filter);
    _line_count_label = new QLabel(_tn(ctx(), "sup.lines", 0));
    _line_count_label->setObjectName("supLineCount");
    _line_count_label->setStyleSheet(css("color: %1; font-size: 11px;", _TEXT_DIM));
    log_header->addWidget(_line_count_label);
    log_lay->addLayout(log_header);

    _log_viewer = new QTextEdit();
    _log_viewer->setObjectName("supLogViewer");
    _log_viewer->setAccessibleName(_t("a11y.log"));
    _log_viewer->setReadOnly(true);
    const QFont jetbrains(QStringLiteral("JetBrains Mono"), 10);
    _log_viewer->setFont(QFontInfo(jetbrains).exactMatch() ? jetbrains : QFont(QStringLiteral("Consolas"), 10));
    _log_viewer->setStyleSheet(css("background-color: %1; border: 1px solid %2; border-radius: 8px; padding: 10px;"
                                   " color: %3; selection-background-color: %4;",
                                   _BG_DARK, _BORDER, _TEXT, _GRADIENT_START));
    _log_viewer->setMinimumHeight(320);
    log_lay->addWidget(_log_viewer);

    auto* log_actions = new QHBoxLayout();
    log_actions->setSpacing(8);
    auto* refresh_btn = _make_action_btn(QStringLiteral("\U0001F504"), _t("sup.refresh"));
    auto* scroll_top_btn = _make_action_btn(QStringLiteral("\u2B06"), _t("sup.scroll_top"));
    auto* scroll_bottom_btn = _make_action_btn(QStringLiteral("\u2B07"), _t("sup.scroll_bottom"));
    auto* copy_log_btn = _make_action_btn(QStringLiteral("\U0001F4CB"), _t("sup.copy_log"));
    copy_log_btn->setObjectName("supCopyLog");
    _errors_btn = new QPushButton(_t("sup.errors_only"));
    _errors_btn->setObjectName("supErrorsOnly");
    _errors_btn->setCursor(Qt::PointingHandCursor);
    _errors_btn->setCheckable(true);
    _errors_btn->setStyleSheet(css("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                   " padding: 5px 12px; font-size: 11px; }"
                                   "QPushButton:hover { color: %4; border-color: %4; }"
                                   "QPushButton:checked { background: #3a0a0a; color: %4; border-color: %4;"
                                   " font-weight: bold; }",
                                   _BG_DARK, _TEXT_DIM, _BORDER, _RED));
    // Checked, its text is bold: the button keeps the width of the bold text, so checking it cuts nothing.
    _errors_btn->ensurePolished();
    // The font is read after polishing, so that it already has the size from the style sheet.
    QFont bold = _errors_btn->font();
    bold.setBold(true);
    const QString errors_text = _errors_btn->text();
    const auto extent = [&errors_text](const QFontMetrics& fm) { return fm.size(Qt::TextShowMnemonic, errors_text).width(); };
    // Adds the extra width of the bold text to the normal size hint: with a hint of 100, a bold
    // text of 66 and a normal one of 60, the minimum is 106.
    _errors_btn->setMinimumWidth(_errors_btn->sizeHint().width() + extent(QFontMetrics(bold)) -
                                 extent(_errors_btn->fontMetrics()));
    for (QPushButton* b : {refresh_btn, scroll_top_btn, scroll_bottom_btn, copy_log_btn, _errors_btn}) log_actions->addWidget(b);
    log_actions->addStretch();
    auto* auto_label = new QLabel(_t("sup.auto_refresh"));
    auto_label->setStyleSheet(css("color: %1; font-size: 11px;", _GREEN));
    log_actions->addWidget(auto_label);
    log_lay->addLayout(log_actions);

    // The filters are connected only after the viewer and the count label exist. Filling the combo
    // box changes its current text, which would otherwise run _filter_log too early.
    connect(_log_search, &QLineEdit::textChanged, this, [this] { _filter_log(); });
    connect(_log_level_filter, &QComboBox::currentTextChanged, this, [this] { _filter_log(); });
    connect(refresh_btn, &QPushButton::clicked, this, &SupportTab::_load_log);
    connect(scroll_top_btn, &QPushButton::clicked, this, [this] { _log_viewer->verticalScrollBar()->setValue(0); });
    connect(scroll_bottom_btn, &QPushButton::clicked, this, &SupportTab::_scroll_log_to_end);
    connect(copy_log_btn, &QPushButton::clicked, this, &SupportTab::_copy_log_content);
    connect(_errors_btn, &QPushButton::toggled, this, &SupportTab::_toggle_errors_only);
    return log_card;
}

// Runs at build time, on each showing, from the timer and from the refresh button. A missing or
// unreadable file puts a message in the viewer and empties _log_lines, so that a later filter
// change cannot bring back old lines.
void SupportTab::_load_log() {
    const std::filesystem::path file = get_log_file(_data_dir);
    if (!paths::is_file(file)) {
        _log_viewer->setPlainText(_t("sup.no_log"));
        _log_lines.clear();
        return;
    }
    try {
        // The exception is caught here because the callers are mostly event handlers, and Qt does
        // not support exceptions passing through its event loop.
        _log_lines = _read_log(file);
    } catch (const std::exception& e) {
        _log_viewer->setPlainText(_t("sup.load_error", {{"err", e.what()}}));
        _log_lines.clear();
        return;
    }
    // New lines pass through the current search and level, so a reload keeps the chosen filters.
    _filter_log();
}

// Builds the view anew from _log_lines and leaves those unchanged, so loosening a filter needs no
// new read.
void SupportTab::_filter_log() {
    const QString search = _log_search->text().trimmed().toLower();
    const QString level = _log_level_filter->currentText();
    const bool all = level == _t("sup.all_levels");
    // The closing bracket is left out on purpose of matching: "[ERROR" finds "[ERROR]" as well as
    // a name padded with blanks before the bracket.
    const QString mark = QStringLiteral("[") + level;
    // Errors-only keeps the critical records as well.
    const bool with_critical = level == QStringLiteral("ERROR");
    QString html = QStringLiteral("<pre style=\"font-family: Consolas, monospace; font-size: 11px; line-height: 1.5;"
                                  " margin: 0;\">");
    int kept = 0;
    for (const QString& line : _log_lines) {
        // A line must pass both filters. One without a level mark of its own, such as a
        // continuation line, shows only under all levels.
        if (!all && !line.contains(mark) && !(with_critical && line.contains(QStringLiteral("[CRITICAL")))) continue;
        if (!search.isEmpty() && !line.toLower().contains(search)) continue;
        const char* color = _TEXT_DIM;
        // The first matching entry decides, so the order of _LOG_COLORS counts; a line without a
        // match stays dim.
        for (const LogColor& c : _LOG_COLORS) {
            if (line.contains(QStringLiteral("[") + QLatin1String(c.level))) {
                color = c.color;
                break;
            }
        }
        QString escaped = line;
        // The ampersand is replaced first. Done last, it would turn the "&lt;" made from "<" into
        // "&amp;lt;".
        escaped.replace('&', QStringLiteral("&amp;")).replace('<', QStringLiteral("&lt;")).replace('>', QStringLiteral("&gt;"));
        // A no-break, narrow or figure space reads as the one blank it is, whatever font the
        // viewer falls back to for it.
        for (const char16_t space : {u'\u00A0', u'\u2007', u'\u202F'}) escaped.replace(QChar(space), QLatin1Char(' '));
        // Counts the kept line and puts a break before each one but the first.
        if (kept++) html += QStringLiteral("<br>");
        html += QStringLiteral("<span style=\"color:") + QLatin1String(color) + QStringLiteral("\">") + escaped +
                QStringLiteral("</span>");
    }
    html += QStringLiteral("</pre>");
    _log_viewer->setHtml(html);
    _line_count_label->setText(_tn(ctx(), "sup.lines", static_cast<long long>(kept)));
    _scroll_log_to_end();
}

void SupportTab::_scroll_log_to_end() {
    _log_viewer->verticalScrollBar()->setValue(_log_viewer->verticalScrollBar()->maximum());
}

void SupportTab::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    _load_log();
    // The viewer may still lay its text out for its new width: look for the end again after that.
    QTimer::singleShot(0, this, &SupportTab::_scroll_log_to_end);
}

// Only moves the combo box; its change signal then runs _filter_log.
void SupportTab::_toggle_errors_only(bool checked) {
    _log_level_filter->setCurrentText(checked ? QStringLiteral("ERROR") : _t("sup.all_levels"));
}

// Copies what the viewer shows, so the current filters apply to the copy too.
void SupportTab::_copy_log_content() {
    QApplication::clipboard()->setText(_log_viewer->toPlainText());
    support_logger().info("Log content copied to clipboard.");
}

}  // namespace nimbex
