// The support page offscreen with log files written by the test: the last 1000 lines, level and
// search filters, literal markup, broken UTF-8, missing and unreadable logs; the information cards
// and the copied block with injected figures; the bug report's order; secrets stay masked; the
// newest line and a fresh count when the page comes into view.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QTest>
#include <QTimer>

#include <sys/utsname.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/constants.h"
#include "src/core/logging_manager.h"
#include "src/gui/pages.h"
#include "src/gui/tabs/support_tab.h"
#include "src/utils/os_error.h"
#include "src/utils/secret_mask.h"
#include "src/utils/system_info.h"
#include "src/utils/system_utils.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/gui/fakes.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

// Builds the support page offscreen over log files written into a temporary folder and checks what
// its widgets, the clipboard and a recording desktop opener hold afterwards. The fixture installs
// fixed memory and processor figures and an os-release path before a page exists, and puts the
// defaults back at the end. A page reads the log and the figures while it is constructed, so a
// test prepares its files first, builds the page, then acts on widgets or calls page methods
// directly. Two tests leave the page aside and compare the lines of read_log_tail with expected
// ones, around the edges of 65536-byte blocks.
class FixedSystem : public SystemInfo {
public:
    // The figures count in units of 1073741824 bytes: 16 of them make 17179869184, and 6.2 of
    // them, rounded to a whole byte, make 6657199309. The card is expected to read "6.2 / 16.0 GB"
    // from these. The members are public so that a test can clear them later.
    MemoryInfo mem{17179869184ull, 6657199309ull};  // 16.0 GB, 6.2 GB free
    unsigned cpus = 8;
    MemoryInfo memory() const override { return mem; }
    unsigned cpu_count() const override { return cpus; }
};

// A page whose log cannot be read.
class UnreadableLogTab : public SupportTab {
public:
    using SupportTab::SupportTab;
protected:
    // Throws even when the file exists, so the failure does not hang on file permissions. While
    // the SupportTab constructor runs, a virtual call still reaches the base version; the override
    // takes effect from the first load after construction.
    QStringList _read_log(const fs::path& file) const override { throw OsError(EIO, file.string()); }
};

class SupportTabTest : public testing::PageTest {
protected:
    // The base constructor has already set up the folder and the context. The opener, the figures
    // and the os-release path must be in place before a test builds its page, because the cards
    // are filled during construction.
    SupportTabTest() {
        ctx.desktop = &desktop;
        system = std::make_shared<FixedSystem>();
        set_system_info(system);
        os_release = dir.write("os-release", "# test\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
        SupportTab::os_release_path = os_release;
    }
    // The figures and the path live outside the fixture. Left as they are, they would carry this
    // test's values, and a path into its folder, over to tests that run later in the same process.
    ~SupportTabTest() override {
        set_system_info(nullptr);
        SupportTab::os_release_path = "/etc/os-release";
    }
    fs::path log_file() const { return dir / "logs" / "nimbex.log"; }
    void write_log(const std::string& text) { dir.write("logs/nimbex.log", text); }
    // Makes one complete record with a fixed time stamp and a closing line feed, so that records
    // can simply be joined. A level text other than the four compared here becomes Critical, which
    // is how "CRITICAL" gets its level.
    static std::string line(const char* level, const std::string& message) {
        return format_log_line(1700000000.0, level == std::string("INFO")      ? LogLevel::Info
                                             : level == std::string("WARNING") ? LogLevel::Warning
                                             : level == std::string("ERROR")   ? LogLevel::Error
                                             : level == std::string("DEBUG")   ? LogLevel::Debug
                                                                               : LogLevel::Critical,
                               "src.engine.test", message) +
               "\n";
    }
    // An empty text must give an empty list: splitting it would yield one empty string, and a
    // filter without hits would then count as one shown line.
    static QStringList shown(SupportTab& page) {
        const QString text = page._log_viewer->toPlainText();
        return text.isEmpty() ? QStringList{} : text.split(QChar('\n'));
    }

    testing::RecordingDesktopOpener desktop;
    std::shared_ptr<FixedSystem> system;
    fs::path os_release;
};

TEST_F(SupportTabTest, TheLastThousandLinesAndTheCounter) {
    use_english();
    std::string text;
    // Numbering from 1 makes the cut easy to check: of 1500 lines the last 1000 start at 1500 -
    // 1000 + 1 = 501.
    for (int i = 1; i <= 1500; ++i) text += line("INFO", "line " + std::to_string(i));
    write_log(text);
    SupportTab page(ctx);
    const QStringList lines = shown(page);
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_TRUE(lines.front().endsWith("line 501"));
    EXPECT_TRUE(lines.back().endsWith("line 1500"));
    EXPECT_EQ(page._line_count_label->text(), "1000 lines");
    // The page was not shown here, yet its one timer is already running, at an interval of ten
    // seconds.
    ASSERT_EQ(page.pageTimers().size(), 1);
    EXPECT_EQ(page.pageTimers().front()->interval(), 10000);
    EXPECT_TRUE(page.pageTimers().front()->isActive());
    // The window's support page is this page.
    std::unique_ptr<Page> built(make_page(PageId::Support, ctx));
    EXPECT_NE(qobject_cast<SupportTab*>(built.get()), nullptr);
}

TEST_F(SupportTabTest, ComingIntoViewItShowsTheNewestLineWithAFreshCount) {
    use_english();
    testing::apply_app_style();
    auto lines = [](int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i) text += line("INFO", "line " + std::to_string(i));
        return text;
    };
    write_log(lines(1, 300));
    // Built at start-up behind another page, as the window does.
    QStackedWidget stack;
    // The first widget added to a QStackedWidget becomes its current one, so the empty widget
    // covers the support page until the test switches over. The stack owns both widgets and
    // deletes them.
    stack.addWidget(new QWidget());
    auto* page = new SupportTab(ctx);
    stack.addWidget(page);
    stack.resize(1400, 900);
    stack.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stack));
    // This count comes from the load during construction; the page itself is still hidden.
    EXPECT_EQ(page->_line_count_label->text(), "300 lines");
    write_log(lines(1, 350));  // the log grows meanwhile

    stack.setCurrentWidget(page);
    QScrollBar* bar = page->_log_viewer->verticalScrollBar();
    // A viewer that is not laid out yet has value 0 and maximum 0, which would pass as "at the
    // end". Asking for a maximum above 0 rules that out, and the wait gives layout and scrolling
    // time to settle.
    EXPECT_TRUE(wait_until([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }))
        << bar->value() << " of " << bar->maximum();
    EXPECT_EQ(page->_line_count_label->text(), "350 lines");
    EXPECT_TRUE(shown(*page).back().endsWith("line 350"));
}

TEST_F(SupportTabTest, LevelAndSearchFilters) {
    // The ERROR record is followed by two lines without a level of their own, and the last INFO
    // record carries "[ERROR 502]" inside its message. Both decide cases in the table below.
    write_log(line("INFO", "upload started for Movie.2024") + line("WARNING", "slow provider") +
              line("ERROR", "upload failed: movie part 3") + "Traceback (most recent call last):\n  boom\n" +
              line("DEBUG", "pool size 8") + line("CRITICAL", "disk full") +
              line("INFO", "server said [ERROR 502] but we retry"));
    SupportTab page(ctx);
    struct Case {
        const char* level;
        const char* search;
        std::vector<std::string> contains;  // the shown lines hold these, in order
    };
    // With no translator set, the entry for all levels reads as its bare key. The search text is
    // trimmed and ignores case, so "  MOVIE " finds "Movie.2024" and "movie part 3", and blanks
    // alone filter nothing. The traceback lines show up only without a level filter, while the
    // "[ERROR 502]" record appears under INFO as well as under ERROR.
    for (const Case& c : std::vector<Case>{
             {"sup.all_levels", "", {"Movie.2024", "slow provider", "part 3", "Traceback", "boom", "pool size", "disk full", "502"}},
             {"sup.all_levels", "  MOVIE ", {"Movie.2024", "part 3"}},
             {"sup.all_levels", "   ", {"Movie.2024", "slow provider", "part 3", "Traceback", "boom", "pool size", "disk full", "502"}},
             {"INFO", "", {"Movie.2024", "502"}},
             {"WARNING", "", {"slow provider"}},
             {"ERROR", "", {"part 3", "disk full", "502"}},  // critical records too
             {"ERROR", "movie", {"part 3"}},
             {"DEBUG", "", {"pool size"}},
             {"DEBUG", "nothing like this", {}},
         }) {
        SCOPED_TRACE(std::string(c.level) + " / " + c.search);
        page._log_level_filter->setCurrentText(c.level);
        page._log_search->setText(c.search);
        const QStringList lines = shown(page);
        // Must stop the test on a mismatch, because the loop below indexes the shown lines by the
        // expected count.
        ASSERT_EQ(lines.size(), static_cast<qsizetype>(c.contains.size()));
        for (size_t i = 0; i < c.contains.size(); ++i)
            EXPECT_TRUE(lines[static_cast<qsizetype>(i)].contains(QString::fromStdString(c.contains[i])))
                << lines[static_cast<qsizetype>(i)].toStdString();
        EXPECT_EQ(page._line_count_label->text(), "sup.lines");  // no translator: the bare key
    }
    // Errors only: the level switches to ERROR and back.
    page._log_search->clear();
    // The table left the level on DEBUG. The click moves it to ERROR, which shows three lines:
    // part 3, disk full and the 502 record. The second click goes to all levels, although INFO was
    // picked by hand in between; neither INFO nor the earlier DEBUG comes back.
    page._errors_btn->click();
    EXPECT_EQ(page._log_level_filter->currentText(), "ERROR");
    EXPECT_EQ(shown(page).size(), 3);
    page._log_level_filter->setCurrentText("INFO");
    page._errors_btn->click();
    EXPECT_EQ(page._log_level_filter->currentText(), "sup.all_levels");
}

TEST_F(SupportTabTest, ColoursMarkupAndBrokenUtf8) {
    write_log(line("ERROR", "failed <b>bold</b> & <script>") + line("WARNING", "w") + line("INFO", "i") +
              line("DEBUG", "d") + line("CRITICAL", "c") + "continuation\n" + line("INFO", "bad \xff\xfe bytes"));
    SupportTab page(ctx);
    std::vector<std::pair<QString, QString>> colours;  // line start -> colour
    // A fragment is a run of text with one character format, so walking the fragments of each
    // block pairs every piece of text with the colour it is drawn in.
    for (QTextBlock b = page._log_viewer->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            colours.emplace_back(it.fragment().text(), it.fragment().charFormat().foreground().color().name());
    // Returns the colour of the first fragment that holds the text. Text that is not found gives
    // an empty string, which fails the comparison instead of passing unnoticed.
    auto colour_of = [&](const QString& needle) {
        for (const auto& [text, colour] : colours)
            if (text.contains(needle)) return colour;
        return QString();
    };
    // If the viewer took the message for HTML, the tags would be missing from the fragment's text
    // and this search would find nothing.
    EXPECT_EQ(colour_of("<b>bold</b> & <script>"), "#ff1744");
    EXPECT_EQ(colour_of("WARNING"), "#ffab00");
    EXPECT_EQ(colour_of("│ i"), "#00d4ff");
    EXPECT_EQ(colour_of("│ d"), "#8888aa");
    EXPECT_EQ(colour_of("CRITICAL"), "#ff5252");
    // The line follows a CRITICAL record but does not take over its #ff5252; it has the same grey
    // as a DEBUG line.
    EXPECT_EQ(colour_of("continuation"), "#8888aa");
    EXPECT_TRUE(page._log_viewer->toPlainText().contains(QStringLiteral("bad \uFFFD\uFFFD bytes")));
}

TEST_F(SupportTabTest, ANoBreakSpaceShowsAsOneBlank) {
    // The literals are split after the escapes because a hex escape takes in every hex digit that
    // follows: "\xA0A" would be read as one character code, and likewise "\xAFC".
    write_log(line("INFO", "[\xC2\xA0" "A|B] [\xE2\x80\xAF" "C|D]"));
    SupportTab page(ctx);
    // toPlainText turns a no-break space into a plain one by itself and would hide the difference.
    // The raw text keeps it, so the blanks found here were put in by the page.
    const QString raw = page._log_viewer->document()->toRawText();
    EXPECT_TRUE(raw.contains(QStringLiteral("[ A|B] [ C|D]"))) << raw.toStdString();
}

TEST_F(SupportTabTest, MissingAndUnreadableLogsKeepTheCounter) {
    use_english();
    write_log(line("INFO", "a") + line("INFO", "b"));
    {
        SupportTab page(ctx);
        EXPECT_EQ(page._line_count_label->text(), "2 lines");
        fs::remove(log_file());
        // With the file gone, the load replaces the text with a message and clears the kept lines,
        // but leaves the counter at its last value.
        page._load_log();
        EXPECT_EQ(page._log_viewer->toPlainText(), "No log file yet.");
        EXPECT_EQ(page._line_count_label->text(), "2 lines");
        EXPECT_TRUE(page._log_lines.isEmpty());
        // The filter works on the kept lines, which are empty now. It therefore wipes the message
        // as well and sets the counter to 0.
        page._log_search->setText("x");  // a filter run empties the view
        EXPECT_EQ(page._log_viewer->toPlainText(), "");
        EXPECT_EQ(page._line_count_label->text(), "0 lines");
    }
    write_log(line("INFO", "a"));
    // Construction still reads the real file and counts one line, since the override is not active
    // yet. The explicit load below is the first to fail, which is why the counter is expected to
    // stay at "1 line".
    UnreadableLogTab page(ctx);
    page._load_log();
    EXPECT_EQ(page._log_viewer->toPlainText(),
              QString::fromStdString(std::string("The log could not be read.\n") + OsError(EIO, log_file().string()).what()));
    EXPECT_EQ(page._line_count_label->text(), "1 line");
}

// A no-break, figure or narrow space inside a line is read back as itself, from a small file, from
// the end of a large one, and where its two or three bytes fall on either side of a block the
// reader fetches from the file's end.
TEST_F(SupportTabTest, TheTailKeepsNoBreakSpaces) {
    // These are 13 bytes: four letters, the bar, one two-byte space and two three-byte spaces. The
    // literals are split before C and D, which would otherwise count as hex digits of the escape.
    const std::string special = "A\xC2\xA0|B\xE2\x80\x87" "C\xE2\x80\xAF" "D";
    const QString expected = QStringLiteral(u"A\u00A0|B\u2007C\u202FD");
    const std::string line100 = std::string(99, 'r') + "\n";
    // Without lines before it, the file is 65536 + shift bytes long, so it just reaches past one
    // block. With 3000 lines of 100 bytes, another 300000 bytes lie ahead.
    for (size_t before : {size_t{0}, size_t{3000}}) {
        // Moves the block edge through each byte of the special line. At shift 2 the last 65536
        // bytes start with A0, so its lead byte C2 falls into the block before.
        for (size_t shift = 0; shift < special.size(); ++shift) {
            SCOPED_TRACE(::testing::Message() << before << " lines before, shifted by " << shift);
            // Byte `shift` of the special line is the first byte of the last 65536.
            std::string bytes;
            for (size_t i = 0; i < before; ++i) bytes += line100;
            std::string after = "s\n";
            while (after.size() + line100.size() <= 65536 - (special.size() - shift)) after += line100;
            // Pads to the exact size. At shift 0 the text after the special line must have 65523
            // bytes: 2 for "s" and its line feed, 655 lines of 100, then 20 letters and a line
            // feed. That stays well under 1000 lines, so the special line is within the tail.
            after += std::string(65536 - (special.size() - shift) - after.size() - 1, 'e') + "\n";
            bytes += special + after;
            // Checks the test's own arithmetic: the last 65536 bytes must begin inside the special
            // line at the wanted byte, or the case would prove nothing.
            ASSERT_EQ(bytes.substr(bytes.size() - 65536, special.size() - shift), special.substr(shift));
            const QStringList lines = read_log_tail(dir.write("tail.log", bytes), 1000);
            // The line is searched for because 'r' lines precede it in the larger file, and it is
            // compared by its start because the "s" of the following text ends it.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(expected); }))
                << lines.value(0).toStdString();
        }
    }
    // At the text's ends too: a no-break space is text, not a blank to trim.
    const struct {
        std::string bytes;
        QStringList lines;
    } ends[] = {
        {"\xC2\xA0" "A|B\xC2\xA0\n", {QStringLiteral(u"\u00A0A|B\u00A0")}},
        {"\xC2\xA0\nA\n \n", {QStringLiteral(u"\u00A0"), QStringLiteral("A")}},
    };
    for (const auto& e : ends) EXPECT_EQ(read_log_tail(dir.write("tail.log", e.bytes), 1000), e.lines);
    // And at the end of a large file, whose tail is read on its own.
    std::string large;
    // 10000 lines of 10 bytes make 100000 bytes, more than one block of 65536.
    for (int i = 0; i < 10000; ++i) large += "123456789\n";
    const QStringList tail = read_log_tail(dir.write("tail.log", large + "A\xC2\xA0\n"), 1000);
    ASSERT_EQ(tail.size(), 1000);
    EXPECT_EQ(tail.back(), QStringLiteral(u"A\u00A0"));
}

// The tail read gives what reading the whole file would.
TEST_F(SupportTabTest, ReadingTheTailMatchesReadingItAll) {
    // The plain reference: decode everything, trim ASCII blanks at both ends, split, keep the last
    // 1000 lines. An empty or blank text splits into one empty string, so the tail reader must
    // return one empty line there, not an empty list.
    auto whole = [](const std::string& bytes) {
        QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
        // Only ASCII blanks end the text; a no-break space is text.
        while (!text.isEmpty() && text.front().unicode() < 0x80 && text.front().isSpace()) text.remove(0, 1);
        while (!text.isEmpty() && text.back().unicode() < 0x80 && text.back().isSpace()) text.chop(1);
        const QStringList all = text.split('\n');
        return all.mid(std::max<qsizetype>(0, all.size() - 1000));
    };
    std::string many, crlf, blank_head, long_lines, thousand = std::string(70000, '\n');
    for (int i = 0; i < 200000; ++i) many += "2026-01-01 00:00:00 [INFO    ] x │ record " + std::to_string(i) + "\n";
    // The carriage returns stay in the lines, as in "r1498\r"; the last line loses its own because
    // it is trimmed as a blank at the end of the text.
    for (int i = 0; i < 1500; ++i) crlf += fmt::format("r{}\r\n", i);
    // More than 300000 line feeds, yet the result is the one line "last words", because everything
    // ahead of it is blank and gets trimmed.
    blank_head = std::string(300000, '\n') + "  \n\t\nlast words \n\n";
    for (int i = 0; i < 1000; ++i) thousand += fmt::format("q{}\n", i);
    // Each line has 200 letters, two bytes for the accented letter and a line feed, 203 in all.
    // The last 1000 lines take 203000 bytes, which is more than three blocks of 65536.
    for (int i = 0; i < 1200; ++i) long_lines += std::string(200, 'a' + i % 26) + "\xc3\xa9\n";
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty", ""},
        {"blank only", "  \n \n"},
        {"two lines, final line feed", "a\nb\n"},
        {"blank lines first", "\n\n  x\ny\n"},
        {"many", many},
        {"crlf", crlf},
        {"blank head", blank_head},
        {"long lines with UTF-8", long_lines},
        {"exactly 1000 after a blank head", thousand},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const fs::path f = dir.write("tail.log", bytes);
        EXPECT_EQ(read_log_tail(f, 1000), whole(bytes));
    }
    // The reader reports a missing file by throwing instead of returning an empty list.
    EXPECT_THROW(read_log_tail(dir / "missing.log", 1000), OsError);
}

TEST_F(SupportTabTest, SystemInformation) {
    use_english();
    SupportTab page(ctx);
    // The value labels share one object name, so the search has to start from the card's own
    // frame.
    auto card_value = [](QFrame* card) { return card->findChild<QLabel*>("infoValue")->text(); };
    EXPECT_EQ(card_value(page._os_card), "Debian GNU/Linux 12");
    EXPECT_EQ(card_value(page._ram_card), "6.2 / 16.0 GB");
    EXPECT_EQ(card_value(page._cpu_card), "8");
    EXPECT_EQ(card_value(page._runtime_card), QString::fromLatin1(qVersion()));
    EXPECT_EQ(page.findChild<QLabel*>("supVersionBadge")->text(), QStringLiteral("v") + APP_VERSION);
    EXPECT_EQ(page.findChild<QLabel*>("supFooter")->text(), QStringLiteral("Support: ") + SUPPORT_EMAIL);

    page._copy_system_info();
    const QString expected = QStringLiteral("Nimbex Durudovo \u2014 System Info\n") + QString(35, '=') + "\n" +
                             "OS:     Debian GNU/Linux 12\n" + "Qt:     " + qVersion() + "\n" + "CPU:    8 cores\n" +
                             "RAM:    6.2 / 16.0 GB\n" + "Log:    " + QString::fromStdString((dir / "logs").string()) +
                             "\n";
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
    // No log was written in this test, so the folder would exist only if building the page or
    // copying the block had created it.
    EXPECT_FALSE(fs::exists(dir / "logs"));

    // Without figures, and without distribution information.
    system->mem = {};
    system->cpus = 0;
    SupportTab::os_release_path = dir / "no-such-os-release";
    SupportTab bare(ctx);
    struct utsname u {};
    ::uname(&u);
    // Without the os-release file the card falls back to the kernel's release, so the expected
    // text is taken from uname on the running machine.
    EXPECT_EQ(card_value(bare._os_card), QString("Linux ") + u.release);
    EXPECT_EQ(card_value(bare._ram_card), "N/A");
    EXPECT_EQ(card_value(bare._cpu_card), "?");
    bare._copy_system_info();
    EXPECT_TRUE(QApplication::clipboard()->text().contains("\nRAM:    N/A\n"));
    EXPECT_TRUE(QApplication::clipboard()->text().contains("\nCPU:    ? cores\n"));
}

TEST_F(SupportTabTest, BugReportAndFolderActions) {
    use_english();
    SupportTab page(ctx);
    const std::string logs = (dir / "logs").string();
    page._copy_log_path();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), logs);
    EXPECT_FALSE(fs::exists(dir / "logs"));  // only opening creates the folder
    page._report_bug();
    // The two desktop calls may still be under way when _report_bug returns. Waiting for idle
    // workers as well as for two entries makes the indexing below valid.
    ASSERT_TRUE(wait_until([&] { return GuiWorkers::running() == 0 && desktop.opened.size() == 2; }));
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), logs);
    EXPECT_EQ(desktop.opened[0], "folder " + logs);
    // rfind with position 0 tests for a prefix. The recorded entry joins address, subject and body
    // with bars, so the text after the last bar is the body.
    ASSERT_EQ(desktop.opened[1].rfind(std::string("mail ") + SUPPORT_EMAIL + "|Nimbex Bug Report|", 0), 0u);
    const std::string body = desktop.opened[1].substr(desktop.opened[1].rfind('|') + 1);
    EXPECT_NE(body.find("System: Debian GNU/Linux 12"), std::string::npos);
    EXPECT_NE(body.find("Processors: 8"), std::string::npos);
    const std::string url = system_utils::build_mailto_url(SUPPORT_EMAIL, "Nimbex Bug Report", body);
    EXPECT_EQ(url.rfind(std::string("mailto:") + SUPPORT_EMAIL + "?subject=Nimbex%20Bug%20Report&body=", 0), 0u);
    // Line feeds and blanks must arrive percent-encoded, as %0A and %20, so that no raw blank is
    // left in the address.
    EXPECT_NE(url.find("%0A"), std::string::npos);
    EXPECT_EQ(url.find(' '), std::string::npos);
    desktop.opened.clear();
    page._open_log_folder();
    // There is no wait here: the opener must have been called by the time _open_log_folder
    // returns.
    EXPECT_EQ(desktop.opened, std::vector<std::string>{"folder " + logs});
    // A desktop that cannot open anything leaves the page usable.
    desktop.result = false;
    page._open_log_folder();
    page._copy_log_path();
}

TEST_F(SupportTabTest, APasswordTheMaskerKnowsStaysMaskedInTheViewerAndTheCopy) {
    // The password has to be known to the masker before the record is logged. Logging is shut down
    // before the page is built, so the page reads a finished file.
    secrets::remember("Hunter2-Secret-Pw");
    setup_logging(dir.path());
    Logger("src.engine.nntp_connection").info("AUTHINFO login with Hunter2-Secret-Pw for reader");
    shutdown_logging();
    SupportTab page(ctx);
    EXPECT_TRUE(page._log_viewer->toPlainText().contains("***"));
    EXPECT_FALSE(page._log_viewer->toPlainText().contains("Hunter2"));
    page.findChild<QPushButton*>("supCopyLog")->click();
    EXPECT_FALSE(QApplication::clipboard()->text().contains("Hunter2"));
    EXPECT_TRUE(QApplication::clipboard()->text().contains("AUTHINFO login with ***"));
    // Clears the remembered password so that it does not mask texts in later tests. The checks
    // above are EXPECT, so a failed one still reaches this line.
    secrets::forget_all();
}

TEST_F(SupportTabTest, Picture) {
    use_english();
    // NIMBEX_TEST_LANG shows the page in another language (for looking at the picture).
    if (const char* lang = std::getenv("NIMBEX_TEST_LANG")) {
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", lang);
        // The assignment above destroyed the English translator, so the context's plain pointer
        // has to be set again before a page uses it.
        ctx.translator = tr.get();
    }
    testing::apply_app_style();
    write_log(line("INFO", "Nimbex Durudovo starting up") + line("INFO", "Config loaded. Language: en") +
              line("DEBUG", "Pool: 8 connections to news.example.net:563 (TLS)") +
              line("INFO", "Upload started: Holiday.Photos.2025 (4.2 GB)") +
              line("WARNING", "Provider answered slowly (2.4 s); retrying article 118 of 3107") +
              line("INFO", "PAR2 created: 10 % recovery, 62 files") +
              line("ERROR", "Article 2071 refused by the server: 441 posting failed") +
              line("INFO", "Article 2071 posted on the second try") +
              line("CRITICAL", "Disk almost full: 96 % used on /data") +
              line("INFO", "Upload completed: Holiday.Photos.2025 in 6m 12s (11.6 MB/s)"));
    auto* page = new SupportTab(ctx);
    EXPECT_TRUE(fs::exists(testing::save_page_screenshot(page, "support_tab", 980, 1000)));
    // The action cards share the row equally, whatever their texts.
    const auto cards = page->findChildren<QFrame*>("supActionCard");
    ASSERT_EQ(cards.size(), 4);
    // A row width need not divide evenly by four, so one pixel of difference is allowed.
    for (QFrame* card : cards) EXPECT_NEAR(card->width(), cards.front()->width(), 1);
    delete page;
}

}  // namespace
}  // namespace nimbex
