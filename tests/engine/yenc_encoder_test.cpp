#include "src/engine/yenc_encoder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <random>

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
