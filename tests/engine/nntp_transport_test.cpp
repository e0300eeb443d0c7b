/*
 * Checks the NNTP client layer from the bottom up: the reply classifier and text helpers, the
 * in-place body assembler, then whole connections and the asynchronous stream. The connection
 * tests start a FakeNntpServer, script its misbehaviour with push(event, step), open a client to
 * it and compare what the client returns with what the server recorded. Reading a body takes three
 * calls in order: put_command sends the line, get_reply takes the status line, and read_body takes
 * the block behind it. The server works on a thread of its own, so a step has to be pushed before
 * the client reaches its event.
 */
#include "src/engine/nntp_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/fake_nntp_server.h"

using namespace nimbex;
using namespace nimbex::nntp;
using nimbex::test::FakeNntpOptions;
using nimbex::test::FakeNntpServer;
using nimbex::test::NntpStep;

namespace {

// Waits for a reply that comes: generous, since a busy machine may hold the server's thread for
// seconds. Tests of a wait that must give up set their own short bound on top of these.
Timeouts test_timeouts() {
    // login stays at its default here; tests that need a short log-in wait set it on their own
    // copy.
    Timeouts t;
    t.connect = Millis(30000);
    t.reply = Millis(30000);
    t.body = Millis(60000);
    return t;
}

// An empty user means no login, whatever the password holds. TLS follows the server, so a test
// switches both ends by setting tls in the fake's options.
ServerParams params_for(const FakeNntpServer& s, std::string user = {}, std::string pass = {}) {
    ServerParams p;
    p.host = s.host();
    p.port = s.port();
    p.username = std::move(user);
    p.password = std::move(pass);
    p.use_ssl = s.tls();
    return p;
}

// Passes the context that knows the fake's CA when the server speaks TLS, and none otherwise.
// Tests that need the machine's own trust store call NntpConnection::open themselves.
std::unique_ptr<NntpConnection> open_to(const FakeNntpServer& s, std::string user = {}, std::string pass = {},
                                        const Timeouts& t = test_timeouts()) {
    return NntpConnection::open(params_for(s, std::move(user), std::move(pass)), t,
                                s.tls() ? FakeNntpServer::client_tls_context() : nullptr);
}

}  // namespace

// check_reply returns 1xx to 3xx codes and throws for the rest: 4xx is temporary, 5xx permanent,
// and a line without a proper three-digit code a protocol error. So "2400 x" fails although it
// starts like a 2xx code, while "205" passes without any text.
TEST(NntpReplyParser, ClassifiesStatusLines) {
    struct Case {
        const char* line;
        int code;         // returned code, or 0 when it throws
        const char* kind; // "temp", "perm", "proto"
    };
    const Case cases[] = {
        {"240 article posted ok", 240, ""},
        {"340 send article", 340, ""},
        {"100 help follows", 100, ""},
        {"205", 205, ""},
        {"441 435 Duplicate: message-id not unique", 0, "temp"},
        {"400 service discontinued", 0, "temp"},
        {"502 no posting", 0, "perm"},
        {"600 what", 0, "proto"},
        {"abc", 0, "proto"},
        {"24", 0, "proto"},
        {"2400 x", 0, "proto"},
        {"", 0, "proto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.code) {
            EXPECT_EQ(check_reply(c.line), c.code);
            continue;
        }
        // The three handlers make the same check: the type that arrives must match kind, and
        // what() must be the server's line unchanged, even when that line is empty.
        try {
            check_reply(c.line);
            ADD_FAILURE() << "no error";
        } catch (const NntpTemporaryError& e) {
            EXPECT_STREQ(c.kind, "temp");
            EXPECT_EQ(std::string(e.what()), c.line);
        } catch (const NntpPermanentError& e) {
            EXPECT_STREQ(c.kind, "perm");
            EXPECT_EQ(std::string(e.what()), c.line);
        } catch (const NntpProtocolError& e) {
            EXPECT_STREQ(c.kind, "proto");
            EXPECT_EQ(std::string(e.what()), c.line);
        }
    }
}

TEST(NntpReplyParser, ValidatesCommandValuesAndUndotsBlocks) {
    EXPECT_TRUE(is_command_safe("AUTHINFO USER bob"));
    EXPECT_FALSE(is_command_safe("bob\r\nPOST"));
    // The length is given because a plain literal would end at the NUL and leave just "a", which
    // holds nothing to refuse.
    EXPECT_FALSE(is_command_safe(std::string_view("a\0b", 3)));
    EXPECT_TRUE(is_valid_message_id("abc123@nimbex.local"));
    // The valid form is the bare id, without angle brackets. A value that brings its own brackets,
    // a blank or a line break is refused.
    for (const char* bad : {"", "a b@x", "<a@b>", "a\r\n@b", "a>b"}) EXPECT_FALSE(is_valid_message_id(bad)) << bad;

    // One dot goes from the start of a line and no other: "..." becomes "..", while the dot that
    // ends "b." stays.
    EXPECT_EQ(undot("..a\r\nb.\r\n...\r\n"), ".a\r\nb.\r\n..\r\n");
    EXPECT_EQ(undot(""), "");
}

// The in-place assembly must give what undot() gives over the same lines, wherever the reads
// split them: dots at line starts (stuffed, doubled, followed by a lone CR), both line ends, both
// terminators, recycled storage with stale text, and hints that are missing, short or ample.
TEST(NntpBodyAssembler, MatchesUndotForEveryReadSplit) {
    // A fixed seed makes a failing round come back on the next run. Draws go through % and not a
    // standard distribution, whose results may differ between libraries.
    std::mt19937 rng(11);
    auto random_lines = [&](bool bare_lf) {
        std::string wire;
        const int lines = 1 + static_cast<int>(rng() % 400);
        for (int l = 0; l < lines; ++l) {
            std::string line;
            switch (rng() % 6) {
                case 0: line = ".."; break;
                case 1: line = ".\rx"; break;                  // not a terminator: the dot goes
                case 2: line = "." + std::string(rng() % 3, '.'); break;
                default: break;
            }
            // One line in four is long, 60 to 259 characters on top of its prefix; the others get
            // up to 39, so empty lines turn up too.
            const size_t len = rng() % 4 == 0 ? 60 + rng() % 200 : rng() % 40;
            for (size_t k = 0; k < len; ++k) {
                // A third of the characters come from the pool, which crowds dots and lone CRs
                // together. No LF is drawn, so a line cannot split in two, and % 4 keeps the
                // pool's closing NUL out.
                const char pool[] = ".x=\r";
                line += rng() % 3 ? static_cast<char>('!' + rng() % 90) : pool[rng() % 4];
            }
            // A bare line "." would end the block early.
            if (line == "." || line == ".\r") line += "y";
            wire += line + (bare_lf ? "\n" : "\r\n");
        }
        return wire;
    };
    struct Case {
        bool bare_lf;
        const char* terminator;
        size_t chunk;  // 0: random sizes
        size_t hint;   // 0: none, 1: exact, 2: short, 3: ample
    };
    // Chunks of 1 and 2 are bound to cut through a three-byte terminator. 1 << 20 exceeds the
    // longest possible text, 400 lines of under 300 bytes, so the whole wire arrives in one read.
    // The last two rows mix line ends: the terminator need not end the way the lines do.
    const Case cases[] = {
        {false, ".\r\n", 1, 0}, {false, ".\r\n", 2, 1}, {false, ".\r\n", 3, 2}, {false, ".\r\n", 63, 3},
        {false, ".\r\n", 64, 0}, {false, ".\r\n", 65, 1}, {false, ".\r\n", 0, 0}, {false, ".\r\n", 0, 3},
        {false, ".\r\n", 1 << 20, 2}, {true, ".\n", 1, 0}, {true, ".\n", 0, 1}, {true, ".\n", 1 << 20, 0},
        {false, ".\n", 0, 2}, {true, ".\r\n", 0, 0},
    };
    // Storage travels from round to round, and on into the next case, through this string.
    std::string recycled;
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(::testing::Message() << c.terminator << " chunk " << c.chunk << " hint " << c.hint
                                              << " round " << round);
            const std::string lines = random_lines(c.bare_lf);
            const std::string expected = undot(lines);
            // Stands for a further reply that follows the block directly. The assembler must stop
            // at the terminator and leave these bytes as they are.
            const std::string next = "222 0 <next@test>\r\n=ybegin";
            const std::string wire = lines + c.terminator + next;
            // Indexed by Case::hint. For 1000 bytes of lines the hints are 0, 1000, 500 and 2100.
            const size_t hints[] = {0, lines.size(), lines.size() / 2, lines.size() * 2 + 100};
            BodyAssembler a;
            a.reset(std::move(recycled), hints[c.hint]);
            size_t pos = 0;
            bool done = false;
            while (!done && pos < wire.size()) {
                // Clipped to what is left, so that memcpy does not read past the wire. A case with
                // chunk 0 draws a new size from 1 to 700 for each read.
                const size_t n = std::min(wire.size() - pos, c.chunk ? c.chunk : 1 + rng() % 700);
                // space(n) is asked again before each read, and no pointer from an earlier call is
                // kept. commit(n) then takes the n bytes in and returns true once the terminator
                // is complete.
                std::memcpy(a.space(n), wire.data() + pos, n);
                pos += n;
                done = a.commit(n);
            }
            ASSERT_TRUE(done);
            // What the last read brought beyond the terminator and what was not read yet must join
            // to exactly next. With chunk 1 rest() is empty and the wire supplies it all; with 1
            // << 20 it is the other way round.
            EXPECT_EQ(std::string(a.rest()) + wire.substr(pos), next);
            recycled = a.take();
            ASSERT_EQ(recycled, expected);
            recycled.append(rng() % 50, '.');  // stale text a reused buffer carries
        }
    }
}

// A password without a user is not sent: MODE READER is the one command the server sees during the
// opening.
TEST(NntpTransport, OpensPlainConnectionWithReaderModeAndNoLoginWithoutUser) {
    FakeNntpServer server;
    auto conn = open_to(server, "", "secret-password");
    EXPECT_FALSE(conn->is_tls());
    EXPECT_EQ(conn->greeting(), "200 Fake news server ready, posting ok");
    auto cmds = server.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "MODE READER");
    conn->quit();
    EXPECT_FALSE(conn->is_open());
    // quit() may return before the server's thread has noted the command, so the count is waited
    // for before the last entry is read.
    EXPECT_TRUE(server.wait_until([&] { return server.commands().size() == 2; }, Millis(30000)));
    EXPECT_EQ(server.commands().back(), "QUIT");
}

// open() finishes the login before it returns, so the command list can be read at once. Its first
// entry is the MODE READER that goes ahead of the login.
TEST(NntpTransport, LogsInWithUserAndPassword) {
    FakeNntpOptions o;
    o.username = "bob";
    o.password = "pa55word";
    FakeNntpServer server(o);
    auto conn = open_to(server, "bob", "pa55word");
    auto cmds = server.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[1], "AUTHINFO USER bob");
    EXPECT_EQ(cmds[2], "AUTHINFO PASS pa55word");

    // The three failures arrive as three types, so a caller can tell a rejected login from a
    // missing password and from a user name that contains a line break.
    EXPECT_THROW(open_to(server, "bob", "wrong"), NntpTemporaryError);       // 481
    EXPECT_THROW(open_to(server, "bob", ""), NntpUnexpectedReply);           // 381 without password
    EXPECT_THROW(open_to(server, "bob\r\nPOST", "x"), NntpCommandError);     // refused before sending
}

TEST(NntpTransport, UserWithoutPasswordIsFineWhenServerAcceptsAtOnce) {
    FakeNntpServer server;  // no user configured: AUTHINFO USER answers 281
    auto conn = open_to(server, "bob", "");
    // No AUTHINFO PASS follows. An empty password becomes an error when the server asks for one,
    // as the 381 in the test above does.
    EXPECT_EQ(server.commands().back(), "AUTHINFO USER bob");
}

// The 480 answers the first MODE READER, the login follows, and the command is sent a second time:
// MODE READER, AUTHINFO USER, AUTHINFO PASS, MODE READER.
TEST(NntpTransport, ReaderModeAfterLoginWhenServerAsksForAuthFirst) {
    FakeNntpOptions o;
    o.username = "bob";
    o.password = "pw12";
    FakeNntpServer server(o);
    server.push("MODE READER", NntpStep::reply("480 Authentication required"));
    auto conn = open_to(server, "bob", "pw12");
    auto cmds = server.commands();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[3], "MODE READER");
}

TEST(NntpTransport, BadGreetingsAndBrokenServersFailWithinTheirBounds) {
    struct Case {
        const char* name;
        std::string event;
        NntpStep step;
        int kind;  // 0 temp, 1 perm, 2 connection, 3 timeout
    };
    // "connect" and "greeting" name moments before the client has sent anything; the other event
    // is the command that sets the step off.
    const std::vector<Case> cases = {
        {"greeting 400", "greeting", NntpStep::reply("400 too many users"), 0},
        {"greeting 502", "greeting", NntpStep::reply("502 you may not connect"), 1},
        {"dropped at connect", "connect", NntpStep::drop(), 2},
        {"stalled greeting", "greeting", NntpStep::stall(), 3},
        {"stalled MODE READER", "MODE READER", NntpStep::stall(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that a step left unused cannot affect the next one.
        FakeNntpServer server;
        server.push(c.event, c.step);
        // A stalled server is given up after the log-in wait; the test allows ten times that.
        Timeouts t = test_timeouts();
        if (c.kind == 3) t.login = Millis(1000);
        const auto start = std::chrono::steady_clock::now();
        try {
            open_to(server, {}, {}, t);
            ADD_FAILURE() << "opened";
        } catch (const NntpTemporaryError&) {
            EXPECT_EQ(c.kind, 0);
        } catch (const NntpPermanentError&) {
            EXPECT_EQ(c.kind, 1);
        } catch (const NntpConnectionError& e) {
            // A lost connection and a time-out share one type; timed_out() tells kind 3 from kind
            // 2.
            EXPECT_EQ(c.kind, e.timed_out() ? 3 : 2) << e.what();
        }
        if (c.kind == 3) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * t.login_wait());
        }
    }
}

TEST(NntpTransport, RefusedConnectionIsAConnectionError) {
    uint16_t port;
    {
        // The inner scope ends the server before the client connects. What remains is a port
        // number that was in use a moment ago and that this test no longer listens on.
        FakeNntpServer server;
        port = server.port();
    }
    ServerParams p;
    p.host = "127.0.0.1";
    p.port = port;
    EXPECT_THROW(NntpConnection::open(p, test_timeouts()), NntpConnectionError);
}

TEST(NntpTransport, PostsArticleAndReadsItBackWithDotStuffing) {
    FakeNntpServer server;
    auto conn = open_to(server);
    // A body line starting with a dot is sent stuffed and read back unstuffed.
    std::string article =
        "From: a@b.c\r\nNewsgroups: alt.test\r\nSubject: t\r\nMessage-ID: <m1@test>\r\n\r\n"
        "line one\r\n..dot line\r\n=yend size=0\r\n";
    // The 340 invites the article and has to be read first, or it would be taken for the answer to
    // the article itself.
    conn->put_command("POST");
    EXPECT_EQ(reply_code(conn->get_reply()), 340);
    // write_all sends the bytes as they are, so the article carries its dot already doubled. The
    // article ends in CRLF and the terminator starts with another, which adds one empty line:
    // hence the extra "\r\n" in the stored text and at the end of the body.
    conn->write_all({asio::buffer(article), asio::buffer(std::string_view("\r\n.\r\n"))});
    EXPECT_EQ(reply_code(conn->get_reply()), 240);

    auto arts = server.articles();
    ASSERT_EQ(arts.size(), 1u);
    EXPECT_EQ(arts[0].message_id, "m1@test");
    EXPECT_EQ(arts[0].wire, article + "\r\n");

    conn->put_command("BODY <m1@test>");
    EXPECT_EQ(reply_code(conn->get_reply()), 222);
    // The body starts behind the blank line that closes the headers. The server's copy keeps
    // "..dot line", and the client gives back ".dot line".
    EXPECT_EQ(conn->read_body(), "line one\r\n.dot line\r\n=yend size=0\r\n\r\n");

    // command() sends and checks in one call, so the 430 comes out as an exception.
    EXPECT_THROW(conn->command("BODY <missing@test>"), NntpTemporaryError);  // 430
    EXPECT_THROW(conn->put_command("BODY <a>\r\nQUIT"), NntpCommandError);
}

TEST(NntpTransport, ReadsLargeBodiesAcrossManyReads) {
    FakeNntpServer server;
    std::mt19937 rng(7);
    std::string body;
    // Lines average about 60 characters, which makes some 2.5 MB: many reads, yet within what one
    // block may take.
    for (int i = 0; i < 40000; ++i) {
        std::string line(1 + rng() % 120, 'x');
        for (auto& ch : line) ch = static_cast<char>('!' + rng() % 90);
        // Every seventh line starts with a dot and must cross the wire stuffed. A one-character
        // line becomes a lone ".", which would end the block early if it were sent as it is.
        if (i % 7 == 0) line[0] = '.';
        body += line + "\r\n";
    }
    server.add_article("big@test", "Subject: big\r\n\r\n" + body);
    auto conn = open_to(server);
    conn->put_command("BODY <big@test>");
    conn->get_reply();
    EXPECT_EQ(conn->read_body(), body);
    // The connection stays usable after the block.
    EXPECT_EQ(reply_code(conn->command("DATE")), 111);
}

TEST(NntpTransport, OverlongLineInABodyIsRefused) {
    FakeNntpServer server;
    server.add_article("long@test", "Subject: long\r\n\r\n" + std::string(3 * NntpStream::kMaxLine, 'x') + "\r\n");
    auto conn = open_to(server);
    conn->put_command("BODY <long@test>");
    conn->get_reply();
    EXPECT_THROW(conn->read_body(), NntpProtocolError);
    // The rest of the block is still unread, and a connection kept open would take it for the next
    // reply.
    EXPECT_FALSE(conn->is_open());
}

// A data block may take 4 MiB, terminator included; a larger one is refused and the
// connection closed.
TEST(NntpTransport, DataBlocksAreBoundedAt4MiB) {
    FakeNntpServer server;
    const std::string line = std::string(126, 'y') + "\r\n";
    // Lines are 128 bytes. With a limit of 4 MiB, fits stops at 32,767 lines or 4,194,176 bytes,
    // since the 3 bytes of the terminator count too and one more line would leave no room for
    // them. over stops at 32,769 lines or 4,194,432 bytes, the first step above the limit even
    // without a terminator.
    std::string fits, over;
    while (fits.size() + line.size() + 3 <= NntpStream::kMaxBody) fits += line;
    while (over.size() <= NntpStream::kMaxBody) over += line;
    server.add_article("fits@test", "Subject: f\r\n\r\n" + fits);
    server.add_article("over@test", "Subject: o\r\n\r\n" + over);
    auto conn = open_to(server);
    conn->put_command("BODY <fits@test>");
    conn->get_reply();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 4 MiB.
    EXPECT_TRUE(conn->read_body() == fits);
    conn->put_command("BODY <over@test>");
    conn->get_reply();
    EXPECT_THROW(conn->read_body(), NntpProtocolError);
    EXPECT_FALSE(conn->is_open());
}

// Each wait covers its whole line or block: a server that drips bytes in just often enough to
// keep every single read alive is cut off all the same. The greeting has a wait of its own.
TEST(NntpTransport, WaitsCoverTheWholeReplyHoweverItTrickles) {
    struct Case {
        const char* name;
        std::string event;
        std::string command;  // "" : the greeting
        bool body;
    };
    const std::vector<Case> cases = {
        {"body", "BODY", "BODY <slow@test>", true},
        {"status line", "DATE", "DATE", false},
        {"greeting", "greeting", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        server.add_article("slow@test", "Subject: s\r\n\r\n" + std::string(2000, 'z') + "\r\n");
        Timeouts t = test_timeouts();
        // A greeting byte every 300 ms stays inside its 400 ms wait, and a body piece every 60 ms
        // stays inside 1500 ms. A timer restarted by each read would therefore not fire while the
        // drip lasts.
        t.reply = Millis(400);
        t.body = Millis(1500);
        // Each drip lasts about 12 s, eight times the longest wait here; the test allows five.
        const auto bound = 5 * t.body;
        // Set again right before the timed step, so that neither the server's start nor a normal
        // opening counts. It lives outside the try because the check at the end needs it.
        auto start = std::chrono::steady_clock::now();
        try {
            if (c.command.empty()) {
                // The greeting drips in over 12 s: far more than its wait.
                t.login = Millis(400);
                // The greeting comes without being asked for, so its step is pushed before the
                // client connects.
                server.push("greeting", NntpStep::drip(1, Millis(300)));
                start = std::chrono::steady_clock::now();
                NntpConnection::open(params_for(server), t);
                ADD_FAILURE() << "opened";
            } else {
                // Here the opening must succeed at normal speed first; the drip is pushed
                // afterwards and meets the one command under test.
                auto conn = NntpConnection::open(params_for(server), t);
                start = std::chrono::steady_clock::now();
                if (c.body) {
                    // 2 KiB in pieces of 10 bytes every 60 ms: about 12 s against a 1.5 s deadline.
                    server.push(c.event, NntpStep::drip(10, Millis(60)));
                    conn->put_command(c.command);
                    conn->get_reply();
                    conn->read_body();
                } else {
                    // 21 bytes, one every 600 ms, against a 400 ms reply wait.
                    server.push(c.event, NntpStep::drip(1, Millis(600)));
                    conn->put_command(c.command);
                    conn->get_reply();
                }
                ADD_FAILURE() << "no time-out";
            }
        } catch (const NntpConnectionError& e) {
            // A connection that merely dropped is caught here as well and fails on timed_out().
            // Other exception types are not caught and fail the test.
            EXPECT_TRUE(e.timed_out()) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    }
}

TEST(NntpTransport, StalledReplyTimesOutAndClosesTheConnection) {
    FakeNntpServer server;
    server.push("POST", NntpStep::stall());
    Timeouts t = test_timeouts();
    t.reply = Millis(400);
    auto conn = open_to(server, {}, {}, t);
    conn->put_command("POST");
    try {
        conn->get_reply();
        ADD_FAILURE() << "no time-out";
    } catch (const NntpConnectionError& e) {
        EXPECT_TRUE(e.timed_out());
    }
    // A late reply would be read as the answer to the next command, so the connection is given up,
    // and a later put_command throws.
    EXPECT_FALSE(conn->is_open());
    EXPECT_THROW(conn->put_command("DATE"), NntpConnectionError);
}

TEST(NntpTransport, TlsVerifiesChainAndHostName) {
    FakeNntpOptions o;
    o.tls = true;
    FakeNntpServer server(o);
    auto conn = open_to(server);
    EXPECT_TRUE(conn->is_tls());
    EXPECT_EQ(server.commands().at(0), "MODE READER");

    // By name too.
    ServerParams by_name = params_for(server);
    by_name.host = "localhost";
    EXPECT_NO_THROW(NntpConnection::open(by_name, test_timeouts(), FakeNntpServer::client_tls_context()));

    // The machine's store does not know the test CA.
    EXPECT_THROW(NntpConnection::open(params_for(server), test_timeouts()), NntpConnectionError);

    // A certificate for another name is refused.
    FakeNntpOptions other = o;
    // The context that accepted the first server is used again, so the host name is what makes
    // this one fail.
    other.tls_names = {"news.example.test"};
    FakeNntpServer wrong(other);
    EXPECT_THROW(NntpConnection::open(params_for(wrong), test_timeouts(), FakeNntpServer::client_tls_context()),
                 NntpConnectionError);
}

TEST(NntpTransport, TlsPostAndBodyRoundTrip) {
    FakeNntpOptions o;
    o.tls = true;
    FakeNntpServer server(o);
    auto conn = open_to(server);
    std::string article = "Message-ID: <t1@test>\r\n\r\nhello\r\n";
    conn->put_command("POST");
    conn->get_reply();
    // The article already ends in CRLF, so ".\r\n" is enough and no empty line is added, unlike in
    // the plain POST test.
    conn->write_all(article + ".\r\n");
    EXPECT_EQ(reply_code(conn->get_reply()), 240);
    conn->put_command("BODY <t1@test>");
    conn->get_reply();
    EXPECT_EQ(conn->read_body(), "hello\r\n");
}

TEST(NntpStreamAsync, OpensSeveralStreamsOnOneIoContext) {
    FakeNntpServer server;
    asio::io_context io;
    // Declared after io, so the streams are destroyed before the context they run on. Growing the
    // vector moves the pointers and not the streams, so s stays valid in the callbacks.
    std::vector<std::unique_ptr<NntpStream>> streams;
    // The handlers run on the one thread that calls run_for, so the counters need no lock.
    int ok = 0, finished = 0;
    // Called once per stream, on success and failure alike. Stopping at the fourth ends run_for
    // without waiting for work still queued or for its 90 s.
    auto finish = [&] {
        if (++finished == 4) io.stop();
    };
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<NntpStream>(io.get_executor()));
        auto* s = streams.back().get();
        // s is copied because it ends with the loop pass; what is taken by reference outlives
        // run_for.
        s->async_open(params_for(server), test_timeouts(), [&, s](std::exception_ptr e) {
            if (e) return finish();
            s->async_command("STAT <nothing@test>", Millis(30000), [&](std::error_code ec, std::string line) {
                // 430 is the expected answer, since the server holds no such article.
                // async_command passes the line on without turning a 4xx into an error.
                if (!ec && reply_code(line) == 430) ++ok;
                finish();
            });
        });
    }
    // If a stream does not answer, this returns after 90 s with ok below 4, and the test fails
    // instead of hanging.
    io.run_for(std::chrono::seconds(90));
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(server.connections_accepted(), 4u);
}
