#include "src/engine/yenc_encoder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include <openssl/evp.h>

#include "src/utils/secure_fs.h"

namespace nimbex::generated {
extern const char* const kLibYencSha256;
}

using namespace nimbex;
using namespace nimbex::yenc;

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

std::string sha256_file(const std::filesystem::path& p) {
    std::string data = read_file(p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

const std::filesystem::path kLibPath = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "resources/lib/libyenc.so";

// Inputs that exercise every path: edges, escape-dense data, line boundaries, random data.
std::vector<std::string> sample_inputs() {
    std::vector<std::string> v;
    std::mt19937_64 rng(42);
    auto random = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    for (size_t n : {0, 1, 2, 7, 8, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 130, 255, 256, 1000, 4095, 4096})
        v.push_back(random(n));
    const std::string escapes = bytes({214, 224, 227, 4, 19});
    for (size_t n : {5, 40, 200, 3000}) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += (rng() % 3 == 0) ? static_cast<char>(rng()) : escapes[rng() % 5];
        v.push_back(s);
    }
    // Lines that end exactly on, just before and just after an escape, for every start column.
    for (int k = 90; k < 130; ++k) {
        std::string s(static_cast<size_t>(k), '\0');
        s += bytes({4, 0, 19, 0, 0});
        s += std::string(200, '\x01');
        v.push_back(s);
    }
    v.push_back(std::string(5000, '\0'));
    v.push_back(random(768000));
    v.push_back(random(768001));
    return v;
}

}  // namespace

TEST(YencBuiltin, EncodesTheEdgeCasesByteForByte) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string star128(128, '*');
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"abc", "abc", bytes({139, 140, 141})},
        {"128 zeros", std::string(128, '\0'), star128},
        {"129 zeros", std::string(129, '\0'), star128 + "\r\n*"},
        {"escape pair in column 128", std::string(127, '\0') + bytes({4}), std::string(127, '*') + "=n"},
        {"break after a late pair", std::string(127, '\0') + bytes({4, 0}), std::string(127, '*') + "=n\r\n*"},
        {"the five escapes", bytes({214, 224, 227, 4, 19}), "=@=J=M=n=}"},
        {"tab and space stay plain", bytes({223, 246}), "\t "},
        {"tab at a line end", std::string(127, '\0') + bytes({223, 246}), std::string(127, '*') + "\t\r\n "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_builtin(c.in).data, c.out);
    }
    EXPECT_EQ(encode_builtin("").crc, "00000000");
    EXPECT_EQ(encode_builtin("abc").crc, "352441c2");
    EXPECT_EQ(crc_text(0x1u), "00000001");
}

TEST(YencBuiltin, NoLineBeginsWithADotAndLinesStayWithinLength) {
    std::string in;
    for (int i = 0; i < 20000; ++i) in += static_cast<char>(i * 7);
    std::string out = encode_builtin(in).data;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find("\r\n", pos);
        size_t len = (nl == std::string::npos ? out.size() : nl) - pos;
        EXPECT_NE(out[pos], '.');
        EXPECT_LE(len, 129u);
        if (nl == std::string::npos) break;
        EXPECT_GE(len, 128u);
        pos = nl + 2;
    }
}

TEST(YencLibrary, BuiltLibraryLoadsAndMatchesTheBuiltinEncoder) {
    ASSERT_TRUE(std::filesystem::exists(kLibPath));
    std::string error;
    auto lib = YencLibrary::load(kLibPath, nimbex::generated::kLibYencSha256, error);
    ASSERT_TRUE(lib) << error;
    using ScalarFn = size_t (*)(const unsigned char*, size_t, unsigned char*, size_t);
    void* h = dlopen(kLibPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(h);
    auto scalar = reinterpret_cast<ScalarFn>(dlsym(h, "yenc_encode_scalar"));
    ASSERT_TRUE(scalar);

    for (const auto& in : sample_inputs()) {
        SCOPED_TRACE(in.size());
        const Encoded ref = encode_builtin(in);
        std::string fast;
        const uint32_t crc = lib->encode_into(in, fast);
        EXPECT_EQ(crc_text(crc), ref.crc);
        ASSERT_EQ(fast, ref.data);
        // Written behind a header into a recycled buffer whose stale bytes are too few for
        // escape-heavy data.
        std::string reused(5 + in.size() / 2, '\x7f');
        reused.replace(0, 5, "HEAD:");
        EXPECT_EQ(crc_text(lib->encode_at(in, reused, 5)), ref.crc);
        ASSERT_EQ(reused, "HEAD:" + ref.data);
        std::string buf(3 * in.size(), '\0');
        size_t n = scalar(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                          reinterpret_cast<unsigned char*>(buf.data()), buf.size());
        ASSERT_EQ(buf.substr(0, n), ref.data);
    }
    dlclose(h);

    // It names the path it runs.
    EXPECT_TRUE(std::any_of(std::begin(kLibraryPaths), std::end(kLibraryPaths),
                            [&](const LibraryPath& p) { return lib->path() == p.label; }))
        << lib->path();

    // The module picks it up from the application root and gives the same articles' bodies.
    ASSERT_NE(_yenc_lib(), nullptr);
    EXPECT_EQ(_yenc_encode("abc").data, bytes({139, 140, 141}));
}

TEST(YencLibrary, NeverWritesPastTheCapacity) {
    std::string error;
    auto lib = YencLibrary::load(kLibPath, nimbex::generated::kLibYencSha256, error);
    ASSERT_TRUE(lib) << error;
    std::string in(4000, static_cast<char>(214));  // every byte escaped
    for (size_t cap : {0, 1, 2, 3, 100, 1000, 8000}) {
        std::string buf(cap + 64, '\x55');
        size_t n = lib->encode(in.data(), in.size(), buf.data(), cap);
        EXPECT_LE(n, cap);
        EXPECT_EQ(buf.substr(cap), std::string(64, '\x55')) << cap;
    }
}

namespace nimbex::yenc {
void PrintTo(const LibraryPath& p, std::ostream* os) { *os << p.label; }
}  // namespace nimbex::yenc

// Every code path of the library, forced whatever the processor would choose, against the
// built-in encoder: output byte for byte and the CRC computed in the same pass.
class YencLibraryPath : public ::testing::TestWithParam<LibraryPath> {
protected:
    using WithFn = size_t (*)(int, const unsigned char*, size_t, unsigned char*, size_t, uint32_t*);

    void SetUp() override {
        _handle = dlopen(kLibPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(_handle) << dlerror();
        _with = reinterpret_cast<WithFn>(dlsym(_handle, "yenc_encode_with"));
        ASSERT_TRUE(_with);
        unsigned char probe[1];
        if (_with(GetParam().number, probe, 0, probe, 1, nullptr) == static_cast<size_t>(-1))
            GTEST_SKIP() << "the " << GetParam().label << " encoder is not tested: this processor lacks "
                         << GetParam().needs;
    }
    void TearDown() override {
        if (_handle) dlclose(_handle);
    }

    // Encodes `in` at `out` (room `cap`) on the tested path; `crc` null: without the CRC.
    size_t encode(std::string_view in, unsigned char* out, size_t cap, uint32_t* crc) const {
        return _with(GetParam().number, reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, cap, crc);
    }

    // Checks `in` against the built-in encoder, with and without the CRC, the output written at
    // `out_shift` bytes past a 64-byte boundary. Returns false (after one failure) on a mismatch.
    bool same(std::string_view in, size_t out_shift = 0) const {
        const Encoded ref = encode_builtin(in);
        const size_t cap = 3 * in.size() + 1024;  // room for the vector steps also on short inputs
        std::vector<unsigned char> buf(cap + 128);
        unsigned char* out = buf.data() + ((64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64) + out_shift;
        for (bool with_crc : {true, false}) {
            uint32_t crc = 0;
            const std::string got(reinterpret_cast<char*>(out), encode(in, out, cap, with_crc ? &crc : nullptr));
            if (got != ref.data) {
                const auto diff = std::mismatch(got.begin(), got.end(), ref.data.begin(), ref.data.end());
                ADD_FAILURE() << "input of " << in.size() << " bytes, CRC " << with_crc << ": " << got.size()
                              << " characters instead of " << ref.data.size() << ", first difference at "
                              << (diff.first - got.begin());
                return false;
            }
            if (with_crc && crc_text(crc) != ref.crc) {
                ADD_FAILURE() << "input of " << in.size() << " bytes: CRC " << crc_text(crc) << " instead of "
                              << ref.crc;
                return false;
            }
        }
        return true;
    }

    void* _handle = nullptr;
    WithFn _with = nullptr;
};

TEST_P(YencLibraryPath, MatchesTheBuiltinEncoderAtEveryLengthAndAlignment) {
    std::mt19937_64 rng(7);
    std::string pool(4096 + 64, '\0');
    for (auto& c : pool) c = static_cast<char>(rng());
    // Every length up to a few lines (the line holds 128 characters, a vector step 32 or 64 input
    // bytes), each at every source alignment, the output at a few.
    for (size_t len = 0; len <= 400; ++len)
        for (size_t at = 0; at < 64; ++at) ASSERT_TRUE(same(std::string_view(pool).substr(at, len), (len + at) % 3));
    // Longer inputs, across the encoder's internal chunks.
    for (size_t len : {1000, 2047, 2048, 2049, 4095, 4096})
        for (size_t at : {0, 1, 31, 63}) ASSERT_TRUE(same(std::string_view(pool).substr(at, len)));
    for (const auto& in : sample_inputs()) ASSERT_TRUE(same(in));
}

TEST_P(YencLibraryPath, PlacesLineBreaksAroundEscapesAtEveryColumn) {
    // Plain data with one or two escaped bytes (and TAB and space, which stay plain) moved across
    // every position of the first lines: escape pairs that start in column 127 or 128, end or
    // open a line, and fall on every vector and chunk edge.
    const std::string escapes = bytes({214, 224, 227, 4, 19});
    std::mt19937_64 rng(11);
    std::string plain(700, '\0');
    for (auto& c : plain) {
        do c = static_cast<char>(rng());
        while (escapes.find(c) != std::string::npos);
    }
    for (size_t pos = 0; pos < 420; ++pos) {
        std::string one = plain;
        one[pos] = escapes[pos % 5];
        ASSERT_TRUE(same(one)) << "escape at " << pos;
        std::string two = one;
        two[pos + 1] = escapes[(pos + 2) % 5];
        ASSERT_TRUE(same(two)) << "escapes at " << pos;
        std::string blanks = plain;
        blanks[pos] = static_cast<char>(223);      // TAB after the shift
        blanks[pos + 1] = static_cast<char>(246);  // space after the shift
        ASSERT_TRUE(same(blanks)) << "TAB and space at " << pos;
    }
    // Escape-dense and escape-only data: a line holds 64 pairs, a vector step a whole line.
    for (size_t len : {63, 64, 65, 127, 128, 129, 3000, 5000}) {
        std::string dense(len, '\0');
        for (auto& c : dense) c = rng() % 4 ? escapes[rng() % 5] : static_cast<char>(rng());
        ASSERT_TRUE(same(dense));
        std::string only(len, '\0');
        for (auto& c : only) c = escapes[rng() % 5];
        ASSERT_TRUE(same(only));
    }
}

TEST_P(YencLibraryPath, NeverWritesPastTheCapacity) {
    std::mt19937_64 rng(3);
    std::string random(5000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    const std::string escaped(4000, static_cast<char>(214));
    for (const std::string& in : {random, escaped}) {
        const std::string ref = encode_builtin(in).data;
        for (size_t cap : {0, 1, 2, 3, 100, 255, 256, 257, 1000, 2600, 4100, 5200, 8000, 10400}) {
            std::vector<unsigned char> buf(cap + 256, 0x55);
            uint32_t crc = 0;
            const size_t n = encode(in, buf.data(), cap, &crc);
            ASSERT_LE(n, cap) << cap;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n), ref.substr(0, n)) << cap;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + cap, 256), std::string(256, '\x55')) << cap;
            // The CRC is of the whole input, whatever room the output had.
            EXPECT_EQ(crc_text(crc), encode_builtin(in).crc) << cap;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, YencLibraryPath, ::testing::ValuesIn(kLibraryPaths), [](const auto& info) {
    const int n = info.param.number;
    return std::string(n == 0 ? "Scalar" : n == 1 ? "Avx2" : n == 2 ? "Avx512" : n == 3 ? "Ssse3" : "Avx2Vpclmul");
});

TEST(YencLibrary, RefusesPathNumbersItDoesNotHave) {
    // A number beside the listed ones must not run some path all the same.
    void* h = dlopen(kLibPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(h) << dlerror();
    using WithFn = size_t (*)(int, const unsigned char*, size_t, unsigned char*, size_t, uint32_t*);
    const auto with = reinterpret_cast<WithFn>(dlsym(h, "yenc_encode_with"));
    ASSERT_TRUE(with);
    const unsigned char in[] = "abc";
    unsigned char out[64];
    for (int n : {-1, static_cast<int>(std::size(kLibraryPaths)), 99})
        EXPECT_EQ(with(n, in, 3, out, sizeof out, nullptr), static_cast<size_t>(-1)) << n;
    dlclose(h);
}

TEST(YencLibrary, RefusesUnverifiedOrUnfitLibraries) {
    std::string error;
    EXPECT_FALSE(YencLibrary::load(kLibPath, "", error));
    EXPECT_NE(error.find("no SHA-256"), std::string::npos);
    EXPECT_FALSE(YencLibrary::load(kLibPath, std::string(64, '0'), error));
    EXPECT_NE(error.find("SHA-256 mismatch"), std::string::npos);
    EXPECT_FALSE(YencLibrary::load("/nonexistent/libyenc.so", "ab", error));

    // A file with the right digest that is no library.
    auto dir = std::filesystem::temp_directory_path() / ("yenc-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto junk = dir / "libyenc.so";
    { std::ofstream(junk) << "not a library"; }
    EXPECT_FALSE(YencLibrary::load(junk, sha256_file(junk), error));
    EXPECT_FALSE(error.empty());

    // A real library without the two functions.
    for (const char* z : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"}) {
        if (!std::filesystem::exists(z)) continue;
        EXPECT_FALSE(YencLibrary::load(z, sha256_file(z), error));
        EXPECT_NE(error.find("yenc_encode"), std::string::npos) << error;
        break;
    }
    std::filesystem::remove_all(dir);
}
