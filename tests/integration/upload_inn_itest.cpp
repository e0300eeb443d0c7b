// Uploads to the real news server (INN on 127.0.0.1, started by the test command), then fetches
// every article of the written NZB back by message-id and compares it with the source files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <expat.h>

#include "src/engine/native_durudovo.h"
#include "tests/engine/upload_test_util.h"

using namespace nimbex;

namespace {

// The port of the test news server; the same default as tests/support/inn_server.sh.
int nntp_port() {
    const char* p = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return p && *p ? std::atoi(p) : 11119;
}

struct NzbSegment {
    std::string subject;
    int64_t number = 0;
    int64_t bytes = 0;
    std::string message_id;
};

struct NzbParse {
    std::vector<NzbSegment> segments;
    std::vector<std::string> groups;
    std::string subject, text, xmlns;
    int64_t number = 0, bytes = 0;
    bool in_segment = false, in_group = false;
};

bool parse_nzb(const std::string& doc, NzbParse& out) {
    XML_Parser p = XML_ParserCreateNS(nullptr, '|');
    XML_SetUserData(p, &out);
    XML_SetStartElementHandler(p, [](void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<NzbParse*>(ud);
        std::string n = name;
        std::string local = n.substr(n.find('|') + 1);
        if (local == "nzb") s->xmlns = n.substr(0, n.find('|'));
        auto attr = [&](const char* key) -> std::string {
            for (int i = 0; attrs[i]; i += 2)
                if (std::string(attrs[i]) == key) return attrs[i + 1];
            return {};
        };
        if (local == "file") s->subject = attr("subject");
        if (local == "segment") {
            s->in_segment = true;
            s->number = std::stoll(attr("number"));
            s->bytes = std::stoll(attr("bytes"));
            s->text.clear();
        }
        if (local == "group") {
            s->in_group = true;
            s->text.clear();
        }
    });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* t, int len) {
        auto* s = static_cast<NzbParse*>(ud);
        if (s->in_segment || s->in_group) s->text.append(t, static_cast<size_t>(len));
    });
    XML_SetEndElementHandler(p, [](void* ud, const XML_Char* name) {
        auto* s = static_cast<NzbParse*>(ud);
        std::string n = name;
        std::string local = n.substr(n.find('|') + 1);
        if (local == "segment") {
            s->segments.push_back({s->subject, s->number, s->bytes, s->text});
            s->in_segment = false;
        }
        if (local == "group") {
            if (s->groups.empty() || s->groups.back() != s->text) s->groups.push_back(s->text);
            s->in_group = false;
        }
    });
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

}  // namespace

TEST(UploadToInn, PostsFilesAndEveryArticleReadsBackIntact) {
    const int port = nntp_port();
    const int64_t article_size = 768000;

    test::TempDir dir;
    auto exact = dir.file("exact.bin", static_cast<size_t>(article_size), 11);
    auto plus1 = dir.file("plus one.bin", static_cast<size_t>(article_size + 1), 12);
    auto small = dir.file("small.txt", 777, 13);
    const auto nzb_path = dir.path() / "nzb" / "upload.nzb";

    UploadTuning tuning;
    tuning.timeouts.connect = nntp::Millis(10000);
    tuning.timeouts.reply = nntp::Millis(20000);
    tuning.timeouts.body = nntp::Millis(30000);
    NativeDurudovo up(nullptr, tuning);
    UploadArgs a;
    a.input_files = {exact, plus1, small};
    a.host = "127.0.0.1";
    a.port = port;
    a.ssl = false;
    a.connections = 4;
    a.article_size = article_size;
    a.newsgroups = {"alt.binaries.test"};
    a.nzb_output = nzb_path;
    UploadResult r = up.upload(a);
    ASSERT_EQ(r.total_segments, 4);
    ASSERT_EQ(r.posted, 4);
    ASSERT_TRUE(r.nzb.has_value());

    const std::string doc = test::read_all(nzb_path);
    EXPECT_EQ(doc.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    EXPECT_NE(doc.find("<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\""), std::string::npos);
    NzbParse nzb;
    ASSERT_TRUE(parse_nzb(doc, nzb)) << "expat could not read the NZB";
    EXPECT_EQ(nzb.xmlns, kNzbNamespace);
    EXPECT_EQ(nzb.groups, std::vector<std::string>{"alt.binaries.test"});
    ASSERT_EQ(nzb.segments.size(), 4u);

    std::map<std::string, std::string> sources = {{"exact.bin", test::read_all(exact)},
                                                  {"plus one.bin", test::read_all(plus1)},
                                                  {"small.txt", test::read_all(small)}};
    std::map<std::string, std::string> rebuilt;
    nntp::ServerParams sp;
    sp.host = "127.0.0.1";
    sp.port = static_cast<uint16_t>(port);
    auto conn = nntp::NntpConnection::open(sp, tuning.timeouts);
    for (const auto& seg : nzb.segments) {
        SCOPED_TRACE(seg.message_id);
        // The reader daemon hands posts to innd; give it a moment to file them (bounded).
        std::string reply;
        for (int tries = 0;; ++tries) {
            conn->put_command("BODY <" + seg.message_id + ">");
            reply = conn->get_line();
            if (nntp::reply_code(reply) != 430 || tries >= 50) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_EQ(nntp::reply_code(reply), 222) << reply;
        const std::string body = conn->read_body();
        auto part = test::decode_article(body, false);
        const std::string name = test::field(part.ybegin, "name");
        ASSERT_TRUE(sources.count(name)) << name;
        EXPECT_EQ(test::field(part.ybegin, "part"), std::to_string(seg.number));
        EXPECT_NE(seg.subject.find("\"" + name + "\""), std::string::npos);
        EXPECT_EQ(part.pcrc32, test::crc_hex(part.crc));
        const int64_t begin = std::stoll(test::field(part.ypart, "begin"));
        const int64_t end = std::stoll(test::field(part.ypart, "end"));
        const std::string& src = sources[name];
        EXPECT_EQ(part.data, src.substr(static_cast<size_t>(begin - 1), static_cast<size_t>(end - begin + 1)));
        auto& whole = rebuilt[name];
        if (whole.size() < static_cast<size_t>(end)) whole.resize(static_cast<size_t>(end));
        whole.replace(static_cast<size_t>(begin - 1), part.data.size(), part.data);
    }
    conn->quit();
    EXPECT_EQ(rebuilt, sources);
}
