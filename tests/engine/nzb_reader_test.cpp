/*
 * Feeds NZB documents to the reader, as text or as temporary files, and checks what comes out:
 * file names taken from subjects, groups, ordered segments, byte totals and the password in the
 * head. nzb_doc builds most of the documents, so a test writes just the part it is about. Faults
 * show in different ways: parse_nzb and parse_nzb_text throw, nzb_meta_password returns no value,
 * and read_nzb puts the fault into its result. The last test holds read_nzb to the answers of
 * parse_nzb and nzb_meta_password over the same files.
 */
#include "src/engine/nzb_reader.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbex {
namespace {

// A namespace name is compared as a string; using it fetches nothing.
const char* kNs = "http://www.newzbin.com/DTD/2003/nzb";

// files and head go in unescaped, so a caller writes a quote inside an attribute as &quot;. The
// DOCTYPE names a DTD but declares no entities; documents with it must be accepted, while those
// that declare entities are refused.
std::string nzb_doc(const std::string& files, bool ns = true, const std::string& head = "") {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    s += "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">\n";
    s += ns ? std::string("<nzb xmlns=\"") + kNs + "\">\n" : "<nzb>\n";
    s += head + files + "</nzb>\n";
    return s;
}

TEST(NzbFilename, FollowsTheSubjectRules) {
    // Quoted text is taken as the name and the rest is dropped. Without quotes the subject is cut
    // at "yEnc", in upper or lower case, and a count at the very end goes; in "name (1/50) yEnc"
    // the count is not at the end and stays. Where the cut would leave nothing, as in "yEnc
    // (1/1)", the subject is kept. A slash becomes "_" either way, but ":" and "?" are replaced
    // just in unquoted names.
    const std::pair<std::string, std::string> cases[] = {
        {"[01/10] - \"movie.part01.rar\" yEnc (1/50)", "movie.part01.rar"},
        {"movie.part01.rar yEnc (1/50)", "movie.part01.rar"},
        {"abc:def?.bin (3/7)", "abc_def_.bin"},
        {"yEnc (1/1)", "yEnc (1_1)"},
        {"data.yenc", "data."},
        {"x \"/tmp/x.bin\" y", "_tmp_x.bin"},
        {"\"../x.bin\"", ".._x.bin"},
        {"\"a:b?.bin\"", "a:b?.bin"},
        {"name (1/50) yEnc", "name (1_50)"},
        {"\"\"q.bin\" yEnc", "q.bin"},
        {"", ""},
        // A control from a character reference breaks no line and reorders none.
        {"\"two\nlines.bin\" yEnc (1/1)", "two_lines.bin"},
        {"invoice\u202Efdp.exe yEnc (1/1)", "invoice_fdp.exe"},
        {"\"a\u2028b\u0085c\uFEFF.bin\"", "a_b_c_.bin"},
    };
    for (const auto& [subject, want] : cases) EXPECT_EQ(nzb_filename_from_subject(subject), want) << subject;
}

TEST(NzbReader, ReadsFilesGroupsAndSortedSegments) {
    std::string doc = nzb_doc(
        "<file poster=\"p\" date=\"1\" subject=\"&quot;a.7z.001&quot; yEnc (1/3)\">\n"
        " <groups><group>alt.binaries.test</group><group>   </group><group/><group> b.c </group></groups>\n"
        " <segments>\n"
        "  <segment bytes=\"30\" number=\"3\">id3@x</segment>\n"
        "  <segment bytes=\" 10 \" number=\"1\">\n      id1@x\n   </segment>\n"
        "  <segment bytes=\"21\" number=\"2\">id2a@x</segment>\n"
        "  <segment bytes=\"22\" number=\"2\">id2b@x</segment>\n"
        "  <segment>nonum@x</segment>\n"
        "  <segment number=\"9\"/>\n"
        " </segments>\n"
        "</file>\n"
        "<file subject=\"bare\"/>\n");
    auto files = parse_nzb_text(doc);
    ASSERT_EQ(files.size(), 2u);
    const auto& f = files[0];
    EXPECT_EQ(f.filename, "a.7z.001");
    // The document sets poster and date, yet the reader leaves them empty and 0.
    EXPECT_EQ(f.poster, "");
    EXPECT_EQ(f.date, 0);
    // Names are trimmed. The blank group and the self-closed one leave a single empty entry
    // between them.
    EXPECT_EQ(f.groups, (std::vector<std::string>{"alt.binaries.test", "", "b.c"}));
    ASSERT_EQ(f.segments.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& s : f.segments) ids.push_back(s.message_id);
    // Sorted by number, with equal numbers in document order: id2a before id2b. A segment without
    // a number counts as 1, so nonum@x lands behind id1@x. The one with number 9 and no text is
    // kept with an empty id.
    EXPECT_EQ(ids, (std::vector<std::string>{"id1@x", "nonum@x", "id2a@x", "id2b@x", "id3@x", ""}));
    EXPECT_EQ(f.segments[1].number, 1);
    EXPECT_EQ(f.segments[1].bytes, 0);
    // 30 + 10 + 21 + 22; the two segments without a size add 0.
    EXPECT_EQ(f.total_bytes, 83);
    // A file without segments is kept in the list, not dropped.
    EXPECT_TRUE(files[1].segments.empty());
    EXPECT_EQ(files[1].total_bytes, 0);
}

// The root's namespace decides which one its children are looked up in. A document with no
// namespace on either level is read, and a prefix works as well as a default declaration, since
// both resolve to the same name.
TEST(NzbReader, NamespaceRulesAndUnqualifiedDocuments) {
    std::string plain = nzb_doc("<file subject=\"x\"><segments><segment number=\"1\">a@b</segment></segments></file>", false);
    EXPECT_EQ(parse_nzb_text(plain).size(), 1u);
    // Root in the NZB namespace, children in none: nothing is seen.
    std::string mixed = std::string("<nzb xmlns:n=\"") + kNs + "\"><file subject=\"x\"/></nzb>";
    EXPECT_EQ(parse_nzb_text(mixed).size(), 1u);  // unprefixed root: no namespace on either
    std::string split = std::string("<n:nzb xmlns:n=\"") + kNs + "\"><file subject=\"x\"/></n:nzb>";
    // Not an error: the child's qualified name differs from the one looked for, so the list is
    // empty.
    EXPECT_TRUE(parse_nzb_text(split).empty());
    std::string prefixed = std::string("<n:nzb xmlns:n=\"") + kNs + "\"><n:file subject=\"x\"/></n:nzb>";
    EXPECT_EQ(parse_nzb_text(prefixed).size(), 1u);
}

TEST(NzbReader, RefusesMalformedAndHostileDocuments) {
    // The negative size needs a rule of its own: -5 plus 9223372036854775807 is
    // 9223372036854775802, which fits, so a check on the sum alone would let it pass.
    const std::pair<const char*, std::string> cases[] = {
        {"not xml", "this is not xml"},
        {"unclosed", "<nzb><file subject=\"x\">"},
        {"letter in number", nzb_doc("<file subject=\"x\"><segments><segment number=\"a\">i@d</segment></segments></file>")},
        {"float bytes", nzb_doc("<file subject=\"x\"><segments><segment bytes=\"1.5\">i@d</segment></segments></file>")},
        {"entity expansion", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
                             "<nzb><file subject=\"&b;\"/></nzb>"},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                            "<nzb><file subject=\"&x;\"/></nzb>"},
        {"parameter entity", "<?xml version=\"1.0\"?><!DOCTYPE nzb [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]>"
                             "<nzb/>"},
        // Sizes whose sum no 64-bit number holds, in one file or over several, and a negative size.
        {"sizes overflow one file", nzb_doc("<file subject=\"x\"><segments><segment bytes=\"9223372036854775807\">a@d</segment>"
                                            "<segment bytes=\"1\">b@d</segment></segments></file>")},
        {"sizes overflow the post", nzb_doc("<file subject=\"x\"><segments><segment bytes=\"9223372036854775807\">a@d</segment></segments></file>"
                                            "<file subject=\"y\"><segments><segment bytes=\"9223372036854775807\">b@d</segment></segments></file>")},
        {"negative size", nzb_doc("<file subject=\"x\"><segments><segment bytes=\"-5\">a@d</segment>"
                                  "<segment bytes=\"9223372036854775807\">b@d</segment></segments></file>")},
    };
    for (const auto& [what, doc] : cases) EXPECT_THROW(parse_nzb_text(doc), NzbError) << what;
    try {
        // Index 8 is "sizes overflow the post"; a case inserted ahead of it shifts the number. The
        // first file's sum just fits, so the message names file 2, where the total over the files
        // no longer does.
        parse_nzb_text(cases[8].second);
        ADD_FAILURE() << "an overflowing sum was accepted";
    } catch (const NzbError& e) {
        EXPECT_STREQ(e.what(), "segment sizes of file 2 add up to more than a file can hold");
    }
    // Deep nesting costs the reader no stack: 80,000 levels read as a document without files.
    std::string deep;
    for (int i = 0; i < 80000; ++i) deep += "<x>";
    for (int i = 0; i < 80000; ++i) deep += "</x>";
    EXPECT_TRUE(parse_nzb_text(nzb_doc(deep)).empty());
    // Standard entities and character references are fine.
    auto files = parse_nzb_text(nzb_doc("<file subject=\"a &amp; b &#x41;.bin\"/>"));
    ASSERT_EQ(files.size(), 1u);
    // References are resolved before the name rules run: &#x41; is "A". With no quotes and no
    // "yEnc" the whole subject is the name.
    EXPECT_EQ(files[0].filename, "a & b A.bin");
}

TEST(NzbReader, ReadsFromDiskAndFindsTheHeadPassword) {
    // The process id keeps test processes that run at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("nzb_reader_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of this statement, so the text is
        // written out before the path is returned and read.
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    // A type with a leading space does not count, the value found is trimmed, and the first filled
    // entry wins over "later".
    std::string head =
        "<head><meta type=\"title\">T</meta><meta type=\" password\">no</meta><meta type=\"PassWord\"></meta>"
        "<meta type=\"password\">  s3cret  </meta><meta type=\"password\">later</meta></head>\n";
    auto p = write("a.nzb", nzb_doc("<file subject=\"x\"/>", true, head));
    EXPECT_EQ(parse_nzb(p).size(), 1u);
    EXPECT_EQ(nzb_meta_password(p), "s3cret");
    // A blank password is still an answer, an empty string. std::nullopt stands for a document
    // that could not be read, whether broken or absent, where parse_nzb would throw.
    EXPECT_EQ(nzb_meta_password(write("b.nzb", nzb_doc("", true, "<head><meta type=\"password\">   </meta></head>"))), "");
    EXPECT_EQ(nzb_meta_password(write("c.nzb", "<nzb><head>")), std::nullopt);
    EXPECT_EQ(nzb_meta_password(dir / "missing.nzb"), std::nullopt);
    EXPECT_ANY_THROW(parse_nzb(dir / "missing.nzb"));
    std::filesystem::remove_all(dir);
}

// A download reads its NZB once: that read must give what parse_nzb and nzb_meta_password give
// separately, faults included.
TEST(NzbReader, OneReadGivesTheFilesAndTheHeadPasswordAsTwoReadsWould) {
    auto dir = std::filesystem::temp_directory_path() / ("nzb_read_once_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string head = "<head><meta type=\"password\">pw1</meta></head>\n";
    const std::string good = "<file subject=\"a.bin\"><segments><segment bytes=\"5\" number=\"1\">a@b</segment>"
                             "<segment bytes=\"6\" number=\"2\">c@d</segment></segments></file>"
                             "<file subject=\"b.bin\"/>";
    const std::string bad_number = "<file subject=\"x\"><segments><segment number=\"one\">a@b</segment>"
                                   "</segments></file>";
    const std::string overflow = "<file subject=\"x\"><segments>"
                                 "<segment bytes=\"9223372036854775807\" number=\"1\">a@b</segment>"
                                 "<segment bytes=\"9\" number=\"2\">c@d</segment></segments></file>";
    // The head stands before the files in some cases and after them in others, so a fault in the
    // files is met on either side of the password. "bad number then broken XML" holds two faults
    // and so also pins which of them is reported.
    const std::pair<std::string, std::string> cases[] = {
        {"files and head", nzb_doc(good, true, head)},
        {"head after the files", nzb_doc(good + head)},
        {"no head", nzb_doc(good)},
        {"no files", nzb_doc("", true, head)},
        {"bad segment number, head first", nzb_doc(bad_number, true, head)},
        {"bad segment number, head after", nzb_doc(bad_number + head)},
        {"overflowing sizes, head after", nzb_doc(overflow + head)},
        {"bad number then broken XML", nzb_doc(bad_number, true, head) + "<x>"},
        {"broken XML", "<nzb><head><meta type=\"password\">pw</meta></head><file>"},
        {"entity declaration", "<!DOCTYPE nzb [<!ENTITY e \"x\">]><nzb>" + head + "</nzb>"},
        {"missing file", ""},
    };
    int k = 0;
    for (const auto& [what, doc] : cases) {
        const auto p = dir / fmt::format("{}.nzb", k++);
        // The missing file gets a path but is not written, so opening it fails.
        if (what != "missing file") std::ofstream(p) << doc;
        // Outside the try, because read_nzb must report a fault through error; an exception from
        // it fails the test.
        const NzbRead once = read_nzb(p);
        // Compared for faulty documents too, where the password may be readable although the files
        // are not.
        EXPECT_EQ(once.meta_password, nzb_meta_password(p)) << what;
        // parse_nzb decides the branch: if it returns, read_nzb must agree file by file; if it
        // throws, read_nzb must carry the same text.
        try {
            const auto files = parse_nzb(p);
            // The message is built when the assertion fails, that is when error is set, so the
            // dereference is valid.
            ASSERT_FALSE(once.error) << what << ": " << *once.error;
            ASSERT_EQ(once.files.size(), files.size()) << what;
            // Summed over the files to check segment_count: "files and head" has files with 2 and
            // 0 segments and gives 2.
            long long segments = 0;
            for (size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(once.files[i].filename, files[i].filename) << what;
                EXPECT_EQ(once.files[i].total_bytes, files[i].total_bytes) << what;
                ASSERT_EQ(once.files[i].segments.size(), files[i].segments.size()) << what;
                for (size_t s = 0; s < files[i].segments.size(); ++s)
                    EXPECT_EQ(once.files[i].segments[s].message_id, files[i].segments[s].message_id) << what;
                segments += static_cast<long long>(files[i].segments.size());
            }
            EXPECT_EQ(once.segment_count, segments) << what;
        } catch (const std::exception& e) {
            // Fatal, because the next line dereferences error.
            ASSERT_TRUE(once.error) << what;
            EXPECT_EQ(*once.error, e.what()) << what;
            // No partial list comes with a fault.
            EXPECT_TRUE(once.files.empty()) << what;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbex
