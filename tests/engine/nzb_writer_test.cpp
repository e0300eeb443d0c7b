/*
 * Checks the NZB text that nzb_document builds in memory and the file that _generate_nzb writes
 * from the same kind of input. The helpers make the output comparable: one blanks the values taken
 * from the clock, one splits the text into lines, and one runs it through expat. The first two
 * tests look only at the text: order, grouping and escaping. The last one goes to disk and also
 * covers the log line and the cases where an exception must leave no file behind.
 */
#include "src/engine/nzb_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expat.h>

#include "src/core/logging_manager.h"
#include "src/utils/store_file.h"
#include "tests/engine/upload_test_util.h"

using namespace nimbex;
using ::testing::HasSubstr;

namespace {

// A newline ends a line rather than separating two, so "a\nb\n" gives two entries and no empty
// third one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Replaces the value of a date attribute and the meta text, which change with the clock.
std::string without_dates(std::string s) {
    // The leading space and the `="` keep this from matching type="date" in the meta element. The
    // 7 skips ` date="` to reach the value.
    for (size_t p = s.find(" date=\""); p != std::string::npos; p = s.find(" date=\"", p + 1)) {
        size_t e = s.find('"', p + 7);
        s.replace(p + 7, e - (p + 7), 1, 'D');
    }
    size_t m = s.find("<meta type=\"date\">");
    if (m != std::string::npos) {
        // 18 is the length of `<meta type="date">`, so b is the first character of the text.
        size_t b = m + 18, e = s.find("</meta>", b);
        s.replace(b, e - b, "T");
    }
    return s;
}

// Returns -1 if the document is not well-formed, so even an expected count of 0 proves that it
// parsed.
int count_elements(const std::string& doc, const std::string& name) {
    struct Ctx {
        std::string name;
        int n = 0;
    } ctx{name, 0};
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &ctx);
    // Expat takes a plain function pointer, so the lambda can capture nothing and gets the counter
    // through the user data.
    XML_SetStartElementHandler(p, [](void* ud, const XML_Char* el, const XML_Char**) {
        auto* c = static_cast<Ctx*>(ud);
        if (c->name == el) ++c->n;
    });
    // The final 1 marks the end of input, which makes an element left open an error.
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok ? ctx.n : -1;
}

}  // namespace

TEST(NzbWriter, OneFileTwoSegmentsByteForByte) {
    // Part 2 comes first on purpose: the segments must come out sorted by number, while the
    // subject stays that of the first record, (2/2).
    std::vector<SegmentRecord> segs = {
        {"b@x", 200, 2, "a.bin", "[1/1] - \"a.bin\" yEnc (2/2) 300"},
        {"a@x", 100, 1, "a.bin", "[1/1] - \"a.bin\" yEnc (1/2) 300"},
    };
    std::string doc = nzb_document({"alt.binaries.test"}, segs, "Me <me@x.invalid>");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
        "  <head>\n"
        "    <meta type=\"date\">T</meta>\n"
        "  </head>\n"
        "  <file poster=\"Me &lt;me@x.invalid&gt;\" date=\"D\" subject=\"[1/1] - &quot;a.bin&quot; yEnc (2/2) 300\">\n"
        "    <groups>\n"
        "      <group>alt.binaries.test</group>\n"
        "    </groups>\n"
        "    <segments>\n"
        "      <segment bytes=\"100\" number=\"1\">a@x</segment>\n"
        "      <segment bytes=\"200\" number=\"2\">b@x</segment>\n"
        "    </segments>\n"
        "  </file>\n"
        "</nzb>\n";
    EXPECT_EQ(without_dates(doc), expected);
    EXPECT_EQ(lines_of(doc).size(), 16u);
    // The meta date is local time in the fixed pattern; the file date whole seconds.
    auto meta = lines_of(doc)[4];
    // Only the length is compared, since the time itself differs with each run.
    EXPECT_EQ(meta.size(), std::string("    <meta type=\"date\">2026-01-01 00:00:00</meta>").size()) << meta;
    EXPECT_EQ(count_elements(doc, "segment"), 2);
}

TEST(NzbWriter, GroupsByFirstOccurrenceSortsSegmentsAndEscapes) {
    // "b & c.bin" occurs first and so must be the first file, although "a.bin" sorts before it.
    // Its parts arrive as 3, 1, 2, 4, and the empty id of part 4 must give a self-closed element.
    std::vector<SegmentRecord> segs = {
        {"3@x", 1, 3, "b & c.bin", "subject of b3 & \"q\""},
        {"1@x", 1, 1, "a.bin", "a1"},
        {"1b@x", 1, 1, "b & c.bin", "b1"},
        {"2@x", 1, 2, "b & c.bin", "b2"},
        {"", 1, 4, "b & c.bin", "b4"},
    };
    std::string doc = nzb_document({"g1", "", "caf\xc3\xa9"}, segs, "p");
    auto lines = lines_of(doc);
    std::vector<std::string> files;
    for (const auto& l : lines)
        if (l.rfind("  <file ", 0) == 0) files.push_back(l);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_THAT(files[0], HasSubstr("subject=\"subject of b3 &amp; &quot;q&quot;\""));
    EXPECT_THAT(files[1], HasSubstr("subject=\"a1\""));
    EXPECT_THAT(doc, HasSubstr("      <group>g1</group>\n      <group/>\n      <group>caf\xc3\xa9</group>\n"));
    EXPECT_THAT(doc, HasSubstr("      <segment bytes=\"1\" number=\"1\">1b@x</segment>\n"
                               "      <segment bytes=\"1\" number=\"2\">2@x</segment>\n"
                               "      <segment bytes=\"1\" number=\"3\">3@x</segment>\n"
                               "      <segment bytes=\"1\" number=\"4\"/>\n"));
    EXPECT_EQ(count_elements(doc, "file"), 2);

    std::string empty = nzb_document({}, {}, "p");
    EXPECT_EQ(count_elements(empty, "file"), 0);
    EXPECT_THAT(nzb_document({}, {segs[1]}, "p"), HasSubstr("    <groups/>\n"));
}

TEST(NzbWriter, WritesReplacesAndRefusesTextXmlCannotHold) {
    test::TempDir dir;
    log_capture_start();
    auto out = dir.path() / "deep" / "er" / "x.nzb";
    std::vector<SegmentRecord> segs = {{"m@x", 10, 1, "f.bin", "s"}};
    EXPECT_EQ(_generate_nzb({"g"}, segs, out, "p"), out);
    std::string first = test::read_all(out);
    EXPECT_EQ(count_elements(first, "segment"), 1);
    EXPECT_THAT(log_capture_take(), HasSubstr("NZB generated: x.nzb"));

    { std::ofstream(out) << std::string(100000, 'z'); }
    // The old content is far longer than the new document, so any leftover tail would show in the
    // comparison.
    _generate_nzb({"g"}, segs, out, "p");
    EXPECT_EQ(without_dates(test::read_all(out)), without_dates(first));

    // After a factory reset an upload that outlived its wait leaves no NZB (nor its folder).
    close_store_files();
    const auto late = dir.path() / "late" / "Show {{pw}}.nzb";
    EXPECT_THROW(_generate_nzb({"g"}, segs, late, "p"), std::runtime_error);
    // Cleared so that the refusals below come from the text and not from the reset.
    _FACTORY_RESET_DONE = false;
    EXPECT_FALSE(std::filesystem::exists(late.parent_path()));

    // XML 1.0 has no way to hold the control character 0x01, not even escaped, and the byte 0xFF
    // never occurs in UTF-8.
    for (std::string bad : {std::string("f\x01.bin"), std::string("f\xff.bin")}) {
        auto other = dir.path() / "bad.nzb";
        std::vector<SegmentRecord> b = {{"m@x", 10, 1, "f.bin", "[1/1] - \"" + bad + "\" yEnc (1/1) 10"}};
        EXPECT_THROW(_generate_nzb({"g"}, b, other, "p"), std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(other));
    }
}
