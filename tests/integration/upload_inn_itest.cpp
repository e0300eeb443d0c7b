// Uploads to the real news server (INN on 127.0.0.1, started by the test command), then fetches
// every article of the written NZB back by message-id and compares it with the source files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <expat.h>

#include "src/engine/native_durudovo.h"
#include "tests/engine/upload_test_util.h"

using namespace nimbex;

namespace {

// The port of the test news server; the same default as tests/support/inn_server.sh.
int nntp_port() {
    // An unset variable and an empty one both give the default port.
    const char* p = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return p && *p ? std::atoi(p) : 11119;
}

// Connecting may take 30 seconds, a reply or a body 60; the other fields keep their defaults. The
// tests reuse these timeouts for reading the articles back.
UploadTuning inn_tuning() {
    UploadTuning t;
    t.timeouts.connect = nntp::Millis(30000);
    t.timeouts.reply = nntp::Millis(60000);
    t.timeouts.body = nntp::Millis(60000);
    return t;
}

UploadArgs inn_args(int port, std::vector<std::filesystem::path> files, int connections, int64_t article_size,
                    const std::filesystem::path& nzb) {
    UploadArgs a;
    a.input_files = std::move(files);
    a.host = "127.0.0.1";
    a.port = port;
    a.ssl = false;
    a.connections = connections;
    a.article_size = article_size;
    a.newsgroups = {"alt.binaries.test"};
    a.nzb_output = nzb;
    return a;
}

// One segment element of the NZB, with the subject copied down from the file element around it.
// The message id is stored as it stands in the text, without angle brackets.
struct NzbSegment {
    std::string subject;
    int64_t number = 0;
    int64_t bytes = 0;
    std::string message_id;
};

// Serves both as the parser's working state and as its result. The subject, number, bytes and text
// describe the element being read; segments and groups collect the finished ones.
struct NzbParse {
    std::vector<NzbSegment> segments;
    std::vector<std::string> groups;
    std::string subject, text, xmlns;
    int64_t number = 0, bytes = 0;
    bool in_segment = false, in_group = false;
};

bool parse_nzb(const std::string& doc, NzbParse& out) {
    // With this separator expat reports a namespaced element as the namespace, a bar and the local
    // name. A name without a namespace has no bar: find gives npos, adding 1 wraps to 0, and the
    // whole name is kept.
    XML_Parser p = XML_ParserCreateNS(nullptr, '|');
    // The handlers are plain function pointers and cannot capture anything, so they reach the
    // result through the user data pointer.
    XML_SetUserData(p, &out);
    XML_SetStartElementHandler(p, [](void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<NzbParse*>(ud);
        std::string n = name;
        std::string local = n.substr(n.find('|') + 1);
        if (local == "nzb") s->xmlns = n.substr(0, n.find('|'));
        auto attr = [&](const char* key) -> std::string {
            // Expat passes attributes as alternating names and values ended by a null pointer,
            // hence the step of two.
            for (int i = 0; attrs[i]; i += 2)
                if (std::string(attrs[i]) == key) return attrs[i + 1];
            return {};
        };
        if (local == "file") s->subject = attr("subject");
        if (local == "segment") {
            s->in_segment = true;
            s->number = std::stoll(attr("number"));
            s->bytes = std::stoll(attr("bytes"));
            // Text is gathered per element, so what an earlier segment or group left behind must
            // go before this one begins.
            s->text.clear();
        }
        if (local == "group") {
            s->in_group = true;
            s->text.clear();
        }
    });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* t, int len) {
        auto* s = static_cast<NzbParse*>(ud);
        // Expat may deliver one text in several pieces and does not terminate them, so each is
        // appended by its length. Whitespace between elements is ignored.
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
            // Each file element lists its groups again, so a name equal to the one just stored is
            // dropped. Repeats that are not adjacent would stay.
            if (s->groups.empty() || s->groups.back() != s->text) s->groups.push_back(s->text);
            s->in_group = false;
        }
    });
    // The last argument marks this buffer as the final one, so a document that breaks off counts
    // as an error.
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// Fetches every segment of an NZB by message-id and puts the files together again from their
// yEnc parts, checking each part against its source.
std::map<std::string, std::string> read_back(int port, const nntp::Timeouts& timeouts,
                                             const std::vector<NzbSegment>& segments,
                                             const std::map<std::string, std::string>& sources) {
    std::map<std::string, std::string> rebuilt;
    nntp::ServerParams sp;
    sp.host = "127.0.0.1";
    sp.port = static_cast<uint16_t>(port);
    auto conn = nntp::NntpConnection::open(sp, timeouts);
    for (const auto& seg : segments) {
        SCOPED_TRACE(seg.message_id);
        // The reader daemon hands posts to innd; give it a moment to file them (bounded).
        std::string reply;
        // Only 430, no such article, is tried again. At most 151 requests with 150 pauses of 200
        // ms between them allow about 30 seconds per article; another reply ends the loop at once.
        for (int tries = 0;; ++tries) {
            conn->put_command("BODY <" + seg.message_id + ">");
            reply = conn->get_line();
            if (nntp::reply_code(reply) != 430 || tries >= 150) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(nntp::reply_code(reply), 222) << reply;
        // A body follows only after 222. Reading one after another reply would wait for data that
        // never comes, so the segment is skipped, and the gap shows when the files are compared.
        if (nntp::reply_code(reply) != 222) continue;
        const std::string body = conn->read_body();
        auto part = test::decode_article(body, false);
        const std::string name = test::field(part.ybegin, "name");
        // An unknown name is reported and skipped here, because the lookup with at() further down
        // would throw.
        if (!sources.count(name)) {
            ADD_FAILURE() << name;
            continue;
        }
        EXPECT_EQ(test::field(part.ybegin, "part"), std::to_string(seg.number));
        EXPECT_NE(seg.subject.find("\"" + name + "\""), std::string::npos);
        // Compares the checksum stated in the article with the one computed from its decoded data.
        EXPECT_EQ(part.pcrc32, test::crc_hex(part.crc));
        const int64_t begin = std::stoll(test::field(part.ypart, "begin"));
        const int64_t end = std::stoll(test::field(part.ypart, "end"));
        const std::string& src = sources.at(name);
        // yEnc offsets start at 1 and include both ends. For the second part of a 768001-byte
        // file, begin and end are both 768001, which gives offset 768000 and length 1.
        EXPECT_EQ(part.data, src.substr(static_cast<size_t>(begin - 1), static_cast<size_t>(end - begin + 1)));
        auto& whole = rebuilt[name];
        // The file grows to the furthest end seen, so parts may arrive in any order. A part that
        // never arrives leaves zero bytes or a short file.
        if (whole.size() < static_cast<size_t>(end)) whole.resize(static_cast<size_t>(end));
        whole.replace(static_cast<size_t>(begin - 1), part.data.size(), part.data);
    }
    conn->quit();
    return rebuilt;
}

// Passes bytes between a client and the news server. The first "240" that acknowledges a post
// never reaches the client: both connections are cut instead, as when a connection drops right
// after the server stored the article. Records every line the server sent.
class AckLosingProxy {
public:
    // Listens on loopback only, with the port left at 0 so that the system picks a free one.
    explicit AckLosingProxy(int upstream) : _upstream(upstream) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen, 16) != 0)
            throw std::runtime_error("proxy: cannot listen");
        // Reads back the port the system chose; it must be known before the constructor returns,
        // since callers hand port() to the client.
        socklen_t len = sizeof a;
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        _accept = std::thread([this] { accept_loop(); });
    }
    // The order matters. Shutting the listener down wakes the accept thread, and once that is
    // joined no socket or pump can be added. Shutting the sockets down then wakes the pumps. They
    // are joined outside the lock because they take it to record lines, and the descriptors are
    // closed only when no thread uses them.
    ~AckLosingProxy() {
        ::shutdown(_listen, SHUT_RDWR);
        _accept.join();
        ::close(_listen);
        {
            std::lock_guard lk(_m);
            for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : _pumps) t.join();
        for (int fd : _fds) ::close(fd);
    }
    int port() const { return _port; }
    // The flag is cleared only when a 240 has been withheld, so this tells whether the loss really
    // happened.
    bool ack_lost() const { return !_armed; }
    // Returns a copy made under the lock, since pumps may still be adding lines.
    std::vector<std::string> server_lines() const {
        std::lock_guard lk(_m);
        return _lines;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            // Accepting fails once the destructor shuts the listener down, and that ends the
            // thread.
            if (c < 0) return;
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(_upstream));
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                ::close(c);
                continue;
            }
            // Sockets and pump threads are registered under one lock. Each connection gets two
            // threads, one per direction, which share the same two descriptors.
            std::lock_guard lk(_m);
            _fds.push_back(c);
            _fds.push_back(s);
            _pumps.emplace_back([this, c, s] { client_to_server(c, s); });
            _pumps.emplace_back([this, c, s] { server_to_client(s, c); });
        }
    }
    // A send may take only part of the data, so the rest is sent again until nothing is left.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a signal that would end the
    // process.
    static bool send_all(int fd, std::string_view d) {
        while (!d.empty()) {
            ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            d.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Shuts down without closing, which wakes the other pump blocked on the same pair. The numbers
    // stay reserved until the destructor closes them, so no new connection can receive one still
    // in use.
    static void cut(int a, int b) {
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
    }
    void client_to_server(int c, int s) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Client data passes through as raw blocks; only the server's side needs to be split
            // into lines.
            if (n <= 0 || !send_all(s, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        cut(c, s);
    }
    // Server replies are status lines here: they are passed on line by line.
    void server_to_client(int s, int c) {
        char buf[65536];
        // Holds an incomplete line until its newline arrives in a later read.
        std::string pending;
        for (;;) {
            ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard lk(_m);
                    // The line is recorded without its line ending and before the check for 240,
                    // so the withheld acknowledgement also appears in the record.
                    _lines.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
                }
                // The exchange runs only for lines starting with 240 and returns true once, even
                // if two connections see one at the same moment. Later acknowledgements pass
                // through.
                if (line.rfind("240", 0) == 0 && _armed.exchange(false)) {
                    cut(s, c);
                    return;
                }
                if (!send_all(c, line)) {
                    cut(s, c);
                    return;
                }
            }
        }
        cut(s, c);
    }

    int _upstream;
    int _listen = -1;
    int _port = 0;
    // Shared by all connections, so after the client reconnects its posts are acknowledged
    // normally.
    std::atomic<bool> _armed{true};
    // Guards the descriptors, the recorded lines and the pump threads; mutable so that the const
    // getter can lock it.
    mutable std::mutex _m;
    std::vector<int> _fds;
    std::vector<std::string> _lines;
    std::vector<std::thread> _pumps;
    std::thread _accept;
};

}  // namespace

TEST(UploadToInn, PostsFilesAndEveryArticleReadsBackIntact) {
    const int port = nntp_port();
    const int64_t article_size = 768000;

    test::TempDir dir;
    // The sizes sit around the article limit: exactly 768000 bytes makes one segment, one byte
    // more makes two, and 777 bytes make one, four in total.
    auto exact = dir.file("exact.bin", static_cast<size_t>(article_size), 11);
    auto plus1 = dir.file("plus one.bin", static_cast<size_t>(article_size + 1), 12);
    auto small = dir.file("small.txt", 777, 13);
    const auto nzb_path = dir.path() / "nzb" / "upload.nzb";

    const UploadTuning tuning = inn_tuning();
    NativeDurudovo up(nullptr, tuning);
    UploadResult r = up.upload(inn_args(port, {exact, plus1, small}, 4, article_size, nzb_path));
    ASSERT_EQ(r.total_segments, 4);
    ASSERT_EQ(r.posted, 4);
    ASSERT_TRUE(r.nzb.has_value());

    const std::string doc = test::read_all(nzb_path);
    // The XML declaration has 38 characters, and the newline is the 39th.
    EXPECT_EQ(doc.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    EXPECT_NE(doc.find("<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\""), std::string::npos);
    NzbParse nzb;
    ASSERT_TRUE(parse_nzb(doc, nzb)) << "expat could not read the NZB";
    EXPECT_EQ(nzb.xmlns, kNzbNamespace);
    EXPECT_EQ(nzb.groups, std::vector<std::string>{"alt.binaries.test"});
    ASSERT_EQ(nzb.segments.size(), 4u);

    // Keyed by bare file name, because that is what the yEnc header carries.
    std::map<std::string, std::string> sources = {{"exact.bin", test::read_all(exact)},
                                                  {"plus one.bin", test::read_all(plus1)},
                                                  {"small.txt", test::read_all(small)}};
    // Equal maps mean that no file is missing, none is extra and every byte matches.
    EXPECT_EQ(read_back(port, tuning.timeouts, nzb.segments, sources), sources);
}

// The acknowledgement of a post is lost after the server stored the article: the engine posts it
// again with the same Message-ID, the server answers with its duplicate reply, and the article
// counts once, with its own record in the NZB.
TEST(UploadToInn, LostAcknowledgementStillCountsTheArticleOnce) {
    const int port = nntp_port();
    const int64_t article_size = 100000;
    test::TempDir dir;
    // 200005 bytes give three segments, of 100000, 100000 and 5 bytes.
    auto f = dir.file("acklost.bin", static_cast<size_t>(article_size * 2 + 5), 21);
    const auto nzb_path = dir.path() / "acklost.nzb";

    // Created before the uploader and therefore destroyed after it, so the proxy outlasts the
    // client that uses it.
    AckLosingProxy proxy(port);
    UploadTuning tuning = inn_tuning();
    tuning.retry_pause = 0.2;
    NativeDurudovo up(nullptr, tuning);
    // The upload goes to the proxy's port, over a single connection.
    UploadResult r = up.upload(inn_args(proxy.port(), {f}, 1, article_size, nzb_path));
    // Had no acknowledgement been lost, the checks below would say nothing about reposting, so the
    // test stops here.
    ASSERT_TRUE(proxy.ack_lost());
    EXPECT_EQ(r.total_segments, 3);
    EXPECT_EQ(r.posted, 3);
    ASSERT_TRUE(r.nzb.has_value());

    // The repost met the server's duplicate reply, and the server confirmed it holds the article.
    const auto lines = proxy.server_lines();
    std::string duplicate;
    for (const auto& l : lines)
        if (l.rfind("441", 0) == 0) duplicate = l;
    EXPECT_FALSE(duplicate.empty());
    // The server answers the repost with 441, posting failed, and puts the 435 refusal of the
    // duplicate into the text of that line.
    EXPECT_NE(duplicate.find("435"), std::string::npos) << duplicate;
    // 223 is the reply saying that the article exists.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("223", 0) == 0; }));

    NzbParse nzb;
    ASSERT_TRUE(parse_nzb(test::read_all(nzb_path), nzb));
    ASSERT_EQ(nzb.segments.size(), 3u);
    std::set<std::string> ids;
    for (const auto& seg : nzb.segments) ids.insert(seg.message_id);
    // Three different ids in three segments show that the repost added no second record and
    // replaced no other one.
    EXPECT_EQ(ids.size(), 3u);
    const std::map<std::string, std::string> sources = {{"acklost.bin", test::read_all(f)}};
    // Reads straight from the news server, not through the proxy.
    EXPECT_EQ(read_back(port, tuning.timeouts, nzb.segments, sources), sources);
}
