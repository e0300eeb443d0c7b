#include "src/engine/yenc_decoder.h"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/engine/yenc_test_util.h"

namespace nimbex {
namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Decodes a body as the built-in decoder's cases describe them (wrapped in ybegin/yend).
std::string decode_data_lines(const std::string& lines) {
    std::string body = "=ybegin line=128 size=0 name=x\r\n" + lines + "=yend size=0\r\n";
    return decode_article(body).data;
}

std::string path_name(YencDecodePath p) {
    return p == YencDecodePath::Avx512 ? "Avx512"
           : p == YencDecodePath::Avx2Vpclmul ? "Avx2Vpclmul"
           : p == YencDecodePath::Avx2 ? "Avx2"
           : p == YencDecodePath::Ssse3 ? "Ssse3"
                                        : "Builtin";
}

}  // namespace

void PrintTo(YencDecodePath p, std::ostream* os) { *os << path_name(p); }

namespace {

// Runs a test on one decoder path, forced whatever the processor would choose.
class YencDecoderPath : public ::testing::TestWithParam<YencDecodePath> {
protected:
    void SetUp() override {
        if (!yenc_decode_path_available(GetParam()))
            GTEST_SKIP() << "the " << yenc_decode_path_label(GetParam()) << " decoder is not tested: this processor lacks "
                         << yenc_decode_path_needs(GetParam());
        _before = yenc_decoder_use(GetParam());
    }
    void TearDown() override { yenc_decoder_use(_before); }

    // The article decoded on the built-in path.
    static bool decode_builtin(std::string_view body, std::string& out, YencMeta& meta, bool stuffed) {
        const YencDecodePath was = yenc_decoder_use(YencDecodePath::Builtin);
        const bool ok = decode_article_into(body, out, meta, stuffed);
        yenc_decoder_use(was);
        return ok;
    }

    YencDecodePath _before = yenc_decoder_path();
};

// The vectorised paths, against the scalar reference.
class YencDecoderVectorPath : public YencDecoderPath {};

TEST_P(YencDecoderPath, DecodesTheTableCases) {
    struct Case {
        const char* what;
        std::string lines;  // wire form between the header lines
        std::string want;
    };
    const Case cases[] = {
        {"plain shift by 42", "*+,\r\n", bytes({0, 1, 2})},
        {"escape of a closing brace", "=}\r\n", bytes({19})},
        {"stuffed dot at line start loses one dot", "..*\r\n", bytes({4, 0})},
        {"single dot mid-line stays", "*.\r\n", bytes({0, 4})},
        {"escape at line end takes the next line's first byte", "*=\r\n}*\r\n", bytes({0, 19, 0})},
        {"two = in a row: the second escapes", "*==}\r\n", bytes({0, 19})},
        {"lone = at the very end is dropped", "*=\r\n", bytes({0})},
        {"empty lines make no difference", "*\r\n\r\n+\r\n", bytes({0, 1})},
        {"escape across a stuffed dot", "*=\r\n..\r\n", bytes({0, static_cast<int>(uint8_t('.' - 106))})},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_data_lines(c.lines), c.want) << c.what;
}

TEST_P(YencDecoderPath, ReadsHeadersAndIgnoresLinesOutsideTheFrame) {
    std::string body =
        "junk before\r\n=ybegin part=1 line=128 size=5000 name=my file.bin\r\n=ypart begin=1 end=2\r\n*+\r\n"
        "=yend size=2 part=1\r\nafter the end\r\n";
    auto a = decode_article(body);
    EXPECT_EQ(a.filename, "my file.bin");
    EXPECT_EQ(a.data, bytes({0, 1}));
    EXPECT_EQ(a.meta.size, 5000);
    EXPECT_EQ(a.meta.begin, 1);
    EXPECT_EQ(a.meta.end, 2);
    EXPECT_TRUE(a.crc_ok);  // no CRC given, lengths agree

    auto none = decode_article("*+,\r\n=yend size=3\r\n");
    EXPECT_TRUE(none.data.empty());
    EXPECT_EQ(none.filename, "");
    EXPECT_FALSE(none.crc_ok);
}

TEST_P(YencDecoderPath, ChecksCrcSizeAndTruncation) {
    std::string data = random_bytes(5000, 7);
    std::string good = test::yenc_article(data, "f.bin", 2, 3, 5001, 15000);
    auto a = decode_article(good);
    EXPECT_TRUE(a.crc_ok);
    EXPECT_EQ(a.data, data);

    // One flipped data byte: the part CRC no longer matches.
    std::string bad = good;
    size_t pos = bad.find("\r\n", bad.find("=ypart")) + 10;
    bad[pos] = bad[pos] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(decode_article(bad).crc_ok);

    // Cut before the trailer: truncated.
    std::string cut = good.substr(0, good.find("=yend"));
    EXPECT_FALSE(decode_article(cut).crc_ok);

    // Trailer size disagrees with the data.
    std::string wrong_size = test::yenc_article(data, "f.bin", 2, 3, 5001, 15000, false);
    wrong_size.replace(wrong_size.find("=yend size=5000"), 15, "=yend size=4999");
    EXPECT_FALSE(decode_article(wrong_size).crc_ok);

    // A single-part article is checked against "crc32".
    std::string single = test::yenc_single(data, "s.bin");
    EXPECT_TRUE(decode_article(single).crc_ok);
    single.replace(single.find("crc32=") + 6, 8, "00000000");
    EXPECT_FALSE(decode_article(single).crc_ok);
}

TEST_P(YencDecoderVectorPath, VectorAndScalarPathsAgreeOnAnyInput) {
    // Random encoded text with many special bytes, cut into random call sizes.
    std::mt19937 rng(42);
    const char specials[] = {'=', '\r', '\n', '.', '='};
    for (int round = 0; round < 300; ++round) {
        size_t n = rng() % 700;
        std::string in(n, '\0');
        for (auto& c : in) {
            unsigned r = rng() % 10;
            c = r < 3 ? specials[rng() % sizeof specials] : static_cast<char>(rng());
        }
        std::string a(n + 64, '\0'), b(n + 64, '\0');
        YencDecodeState sa, sb;
        size_t wa = yenc_decode_data(in.data(), n, a.data(), sa);
        size_t wb = yenc_decode_data_scalar(in.data(), n, b.data(), sb);
        ASSERT_EQ(wa, wb) << "round " << round;
        ASSERT_EQ(a.substr(0, wa), b.substr(0, wb)) << "round " << round;
        EXPECT_EQ(sa.escape, sb.escape);
        EXPECT_EQ(sa.line_start, sb.line_start);
        EXPECT_EQ(sa.pending_cr, sb.pending_cr);
    }
}

TEST_P(YencDecoderVectorPath, VectorAndScalarPathsAgreeAcrossCallsAndBlockEdges) {
    // Inputs of several kinds, each cut into random calls, from random starting states, with and
    // without unstuffing; output and state must agree after every call.
    const std::string snippets[] = {"=\r\n", "\r\n..", "\r\n.", "==", "=\r\n..", "\r\n\r\n", "\n\r\n.", "\r\r\n",
                                    "=", "\r\n=y", "..", "=\n", "\r"};
    std::mt19937 rng(2024);
    auto random_input = [&](int kind, size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        if (kind == 0) {  // dense markers
            const char marks[] = {'=', '\r', '\n', '.', 'y'};
            for (auto& c : s)
                if (rng() % 2) c = marks[rng() % sizeof marks];
        } else if (kind == 1) {  // real encoded lines, dot-stuffed, with some bytes changed
            s = test::dot_stuff(test::yenc_lines(s, 16 + rng() % 120));
            for (int k = rng() % 4; k > 0; --k) s[rng() % s.size()] = snippets[rng() % std::size(snippets)][0];
        } else {  // sequences placed right before, on and after 32- and 64-byte edges
            for (int k = 0; k < 12; ++k) {
                const std::string& t = snippets[rng() % std::size(snippets)];
                size_t at = ((rng() % (n / 32 + 1)) * 32 + n - 3 + rng() % 7) % (n + 1);
                s.replace(std::min(at, s.size()), t.size(), t);
            }
        }
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string in = random_input(round % 3, rng() % 900);
        YencDecodeState sa, sb;
        sa.escape = sb.escape = rng() % 4 == 0;
        sa.pending_cr = sb.pending_cr = rng() % 4 == 0;
        sa.line_start = sb.line_start = rng() % 2 == 0;
        sa.unstuff = sb.unstuff = rng() % 2 == 0;
        std::string a(in.size() + 64, '\0'), b(in.size() + 64, '\0');
        size_t pos = 0, wa = 0, wb = 0;
        for (int call = 0; pos < in.size() || call == 0; ++call) {
            size_t n = rng() % 3 == 0 ? in.size() - pos : std::min(in.size() - pos, size_t{rng() % 200});
            wa += yenc_decode_data(in.data() + pos, n, a.data() + wa, sa);
            wb += yenc_decode_data_scalar(in.data() + pos, n, b.data() + wb, sb);
            pos += n;
            ASSERT_EQ(a.substr(0, wa), b.substr(0, wb)) << "round " << round << " call " << call;
            ASSERT_EQ(sa.escape, sb.escape) << "round " << round;
            ASSERT_EQ(sa.line_start, sb.line_start) << "round " << round;
            ASSERT_EQ(sa.pending_cr, sb.pending_cr) << "round " << round;
        }
    }
}

TEST_P(YencDecoderPath, FindsFrameLinesAtAnyOffsetOfTheData) {
    // A "=ypart" line and a data line that begins with "=y" slide across vector block and
    // work-chunk edges; the result must be the data lines decoded in one go without the
    // "=ypart" line.
    std::mt19937 rng(77);
    auto data_line = [&](size_t len) {
        std::string l(len, '\0');
        for (auto& c : l) {
            c = static_cast<char>('A' + rng() % 26);
            if (rng() % 9 == 0) c = '.';
        }
        return l + "\r\n";
    };
    const std::string frame_line = "=ypart begin=1 end=9\r\n";
    for (bool stuffed : {true, false}) {
        for (size_t shift = 0; shift < 140; ++shift) {
            // The "=ydata" line starts `shift` - 70 bytes from the end of the first work chunk.
            const size_t target = 16384 - 70 + shift;
            std::string before;
            while (before.size() + 130 < target) before += data_line(1 + rng() % 127);
            before += data_line(target - before.size() - 2);
            const std::string after = data_line(40) + (stuffed ? "..x\r\n" : ".x\r\n") + data_line(90);
            const std::string lines = before + "=ydata\r\n" + data_line(shift) + frame_line + after;
            const std::string body = "=ybegin line=128 size=1 name=x\r\n" + lines + "=yend part=1\r\n";

            std::string wire = lines;
            wire.erase(wire.find(frame_line), frame_line.size());
            std::string want(wire.size() + 64, '\0');
            YencDecodeState st;
            st.unstuff = stuffed;
            want.resize(yenc_decode_data_scalar(wire.data(), wire.size(), want.data(), st));

            std::string out;
            YencMeta meta;
            decode_article_into(body, out, meta, stuffed);
            ASSERT_EQ(out, want) << "shift " << shift << " stuffed " << stuffed;
            EXPECT_EQ(meta.begin, 1);
            EXPECT_TRUE(meta.has_end);
        }
    }
}

TEST_P(YencDecoderPath, RoundTripsLargeRandomParts) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::string data = random_bytes(1000 + seed * 3711, seed);
        auto a = decode_article(test::yenc_article(data, "r.bin", 1, 1, 1, static_cast<long long>(data.size())));
        ASSERT_TRUE(a.crc_ok) << seed;
        ASSERT_EQ(a.data, data) << seed;
    }
}

TEST_P(YencDecoderPath, ChecksTheCrcAtEverySmallSize) {
    // Sizes around the vector block, the CRC folding steps and the byte-wise tails; one flipped
    // bit must always be caught.
    const std::string data = random_bytes(1400, 11);
    for (size_t n = 1; n <= data.size(); n += n < 200 ? 1 : 7) {
        const std::string slice = data.substr(0, n);
        std::string body = test::yenc_article(slice, "s.bin", 1, 1, 1, static_cast<long long>(n));
        std::string out;
        YencMeta meta;
        ASSERT_TRUE(decode_article_into(body, out, meta)) << n;
        ASSERT_EQ(out, slice) << n;
        std::string flipped = data.substr(0, n);
        flipped[n / 2] = static_cast<char>(flipped[n / 2] ^ 0x10);
        std::string bad = test::yenc_article(flipped, "s.bin", 1, 1, 1, static_cast<long long>(n));
        bad.replace(bad.find("pcrc32=") + 7, 8, fmt::format("{:08x}", test::crc_of(slice)));
        EXPECT_FALSE(decode_article_into(bad, out, meta)) << n;
    }
}

TEST_P(YencDecoderPath, AlreadyUnstuffedBodiesKeepTheirDots) {
    // Data that starts a line with an encoded dot twice over.
    std::string data(300, static_cast<char>('.' - 42));
    std::string wire = test::yenc_single(data, "d.bin");
    std::string unstuffed;
    bool start = true;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (start && wire[i] == '.' && i + 1 < wire.size() && wire[i + 1] == '.') {
            start = false;
            continue;
        }
        unstuffed += wire[i];
        start = wire[i] == '\n';
    }
    std::string out;
    YencMeta meta;
    EXPECT_TRUE(decode_article_into(unstuffed, out, meta, false));
    EXPECT_EQ(out, data);
}

TEST_P(YencDecoderVectorPath, ArticlesDecodeAndCheckAsOnTheBuiltinPathAtEveryLengthAndAlignment) {
    // Whole articles, wire form and already unstuffed, of every length around the vector block
    // and the CRC's steps, placed at every alignment; random and escape-dense data. Bytes,
    // verdict and a one-bit fault caught, as on the built-in path.
    std::mt19937 rng(31);
    const std::string escapes = bytes({214, 224, 227, 4, 19, 4});  // 4 encodes to "."
    std::string buf;
    std::string got, want;
    YencMeta got_meta, want_meta;
    for (size_t len = 0; len <= 700; ++len) {
        std::string data = random_bytes(len, static_cast<uint32_t>(len));
        if (len % 3 == 0)
            for (auto& c : data)
                if (rng() % 3 == 0) c = escapes[rng() % escapes.size()];
        for (bool stuffed : {true, false}) {
            const std::string body =
                test::yenc_article(data, "a.bin", 1, 1, 1, static_cast<long long>(len), true, stuffed);
            ASSERT_EQ(decode_builtin(body, want, want_meta, stuffed), len > 0);
            for (size_t at = 0; at < 64; at += (len < 200 ? 1 : 13)) {
                buf.assign(at, 'x');
                buf += body;
                const std::string_view placed = std::string_view(buf).substr(at);
                ASSERT_EQ(decode_article_into(placed, got, got_meta, stuffed), len > 0) << len << " at " << at;
                ASSERT_EQ(got, want) << len << " at " << at;
            }
            if (len == 0) continue;
            std::string flipped = data;
            flipped[rng() % len] ^= static_cast<char>(1 << (rng() % 8));
            std::string bad = test::yenc_article(flipped, "a.bin", 1, 1, 1, static_cast<long long>(len), true, stuffed);
            bad.replace(bad.find("pcrc32=") + 7, 8, fmt::format("{:08x}", test::crc_of(data)));
            EXPECT_FALSE(decode_article_into(bad, got, got_meta, stuffed)) << len;
        }
    }
}

TEST_P(YencDecoderVectorPath, AgreesWithTheBuiltinPathOnDamagedArticles) {
    // Valid articles with bytes changed, inserted and removed at random, favouring the bytes the
    // decoder treats apart ("=", CR, LF, ".", "y"): output, verdict and header values as on the
    // built-in path.
    std::mt19937 rng(4711);
    const char specials[] = {'=', '\r', '\n', '.', 'y', '=', '.'};
    std::string got, want;
    YencMeta got_meta, want_meta;
    for (int round = 0; round < 1500; ++round) {
        const size_t len = rng() % 3 == 0 ? rng() % 200 : 200 + rng() % 6000;
        const bool stuffed = rng() % 2;
        std::string body = test::yenc_article(random_bytes(len, rng()), "d.bin", 2, 3, 1001,
                                              static_cast<long long>(len) + 5000, true, stuffed);
        for (int k = 1 + rng() % 8; k > 0; --k) {
            const size_t at = rng() % (body.size() + 1);
            const char c = rng() % 4 ? specials[rng() % sizeof specials] : static_cast<char>(rng());
            switch (rng() % 4) {
                case 0:
                    if (at < body.size()) body.erase(at, 1);
                    break;
                case 1:
                    body.insert(at, 1, c);
                    break;
                case 2:
                    body.insert(at, rng() % 2 ? "\r\n=y" : "\r\n..");
                    break;
                default:
                    if (at < body.size()) body[at] = c;
            }
        }
        const bool want_ok = decode_builtin(body, want, want_meta, stuffed);
        ASSERT_EQ(decode_article_into(body, got, got_meta, stuffed), want_ok) << "round " << round;
        ASSERT_EQ(got, want) << "round " << round;
        EXPECT_EQ(got_meta.name, want_meta.name);
        EXPECT_EQ(got_meta.has_end, want_meta.has_end);
        EXPECT_EQ(got_meta.end_size, want_meta.end_size);
        EXPECT_EQ(got_meta.pcrc32, want_meta.pcrc32);
    }
}

TEST_P(YencDecoderPath, KeepsTheCrcAcrossDataLinesThatBeginWithY) {
    // Data lines that begin with "=y" (an escaped "y", written so by some encoders), empty lines
    // and a frame line among the data interrupt the vector loop; the CRC, taken in the same pass,
    // must still cover every decoded byte, each part of the loop going on where the one before
    // left it. The interruptions move across block edges and the distance the CRC keeps behind
    // the output.
    const std::string plain = test::yenc_lines(random_bytes(3000, 9));
    for (size_t shift = 0; shift < 800; shift += 3) {
        std::string lines = plain;
        // One frame line (one more part of the loop), or four data lines (two more parts each).
        const bool frame = shift >= 400;
        const std::vector<size_t> at_list =
            frame ? std::vector<size_t>{shift + 300} : std::vector<size_t>{shift, shift + 97, shift + 700, shift + 1500};
        for (size_t at : at_list) {
            const size_t line = lines.find("\r\n", at);
            if (line == std::string::npos) continue;
            lines.insert(line + 2, frame ? "=ypart \r\n" : at % 2 ? "=y*+,\r\n" : "\r\n=y\r\n");
        }
        std::string want, got;
        YencMeta meta;
        decode_builtin("=ybegin line=128 size=1 name=y.bin\r\n" + lines + "=yend size=0\r\n", want, meta, true);
        const std::string body = fmt::format(
            "=ybegin part=1 total=1 line=128 size={0} name=y.bin\r\n=ypart begin=1 end={0}\r\n{1}"
            "=yend size={0} part=1 pcrc32={2:08x}\r\n",
            want.size(), lines, test::crc_of(want));
        ASSERT_TRUE(decode_article_into(body, got, meta, true)) << shift;
        ASSERT_EQ(got, want) << shift;
    }
}

TEST_P(YencDecoderVectorPath, ReadsNothingBeforeItsInput) {
    // The byte before the input is "=": a decoder that looked back at it would take the input's
    // first byte for an escaped one.
    for (size_t n : {64, 65, 127, 128, 200}) {
        const std::string buf = "=" + std::string(n, 'A');
        std::string a(n + 64, '\0'), b(n + 64, '\0');
        YencDecodeState sa, sb;
        sa.unstuff = sb.unstuff = false;
        const size_t wa = yenc_decode_data(buf.data() + 1, n, a.data(), sa);
        const size_t wb = yenc_decode_data_scalar(buf.data() + 1, n, b.data(), sb);
        ASSERT_EQ(a.substr(0, wa), b.substr(0, wb)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, YencDecoderPath,
                         ::testing::Values(YencDecodePath::Builtin, YencDecodePath::Ssse3, YencDecodePath::Avx2,
                                           YencDecodePath::Avx2Vpclmul, YencDecodePath::Avx512),
                         [](const auto& info) { return path_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, YencDecoderVectorPath,
                         ::testing::Values(YencDecodePath::Ssse3, YencDecodePath::Avx2, YencDecodePath::Avx2Vpclmul,
                                           YencDecodePath::Avx512),
                         [](const auto& info) { return path_name(info.param); });

TEST(YencCrc, MatchesZlibForEveryLengthAndSplit) {
    std::string data = random_bytes(70000, 3);
    for (size_t n : {0, 1, 15, 16, 63, 64, 65, 127, 128, 1000, 4099, 65536, 70000}) {
        uint32_t want = test::crc_of(std::string_view(data).substr(0, n));
        EXPECT_EQ(yenc_crc32(0, data.data(), n), want) << n;
        size_t half = n / 3;
        EXPECT_EQ(yenc_crc32(yenc_crc32(0, data.data(), half), data.data() + half, n - half), want) << n;
    }
}

}  // namespace
}  // namespace nimbex
