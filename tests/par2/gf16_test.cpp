// The field, every kernel this processor runs and the matrix inversion the repair solves with,
// against the slow reference field of the tests.
#include <gtest/gtest.h>

#include "src/par2/gf16.h"
#include "src/par2/gf16_matrix.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex::par2 {
namespace {

using namespace nimbex::par2::testing;

// Holds the fast field code to slow reference functions at four levels: single products and
// powers, the split byte layout, the kernels' multiply-and-add, and matrix inversion. Inputs come
// from generators with fixed seeds, so a failing run draws the same data when repeated. The
// kernels expect what to_split() produces, and muladd() expects tables that the same kernel's
// prepare() filled, one per input and in input order. The inversion test multiplies back with the
// reference field, so an error in a kernel cannot cancel itself out in the check.
TEST(Gf16, FieldAndInputConstantsMatchTheReference) {
    std::mt19937 gen(5);
    for (int i = 0; i < 20000; ++i) {
        const uint16_t a = static_cast<uint16_t>(gen()), b = static_cast<uint16_t>(gen());
        ASSERT_EQ(gf16::mul(a, b), ref_mul(a, b)) << a << " * " << b;
    }
    // Doubling 0x8000 gives 0x10000, one bit past the field; dropping that bit and folding it back
    // leaves 0x100B.
    EXPECT_EQ(gf16::mul(0x8000, 2), 0x100B);  // the polynomial's low part
    // The nonzero elements form a cycle of 65535 powers of 2, so this exponent is the first to
    // wrap, back to 2^0.
    EXPECT_EQ(gf16::exp2(65535), 1);

    // The first constants: 2^1, 2^2, 2^4, 2^7, 2^8, 2^11 (3, 5, 6, 9, 10 share a factor with 65535).
    const std::vector<uint32_t> logs = gf16::input_logs(6);
    EXPECT_EQ(logs, (std::vector<uint32_t>{1, 2, 4, 7, 8, 11}));
    const std::vector<uint32_t> many = gf16::input_logs(32768);
    const std::vector<uint16_t> ref = ref_input_constants(32768);
    for (size_t i = 0; i < many.size(); i += 97) {
        ASSERT_EQ(gf16::exp2(many[i]), ref[i]) << i;
        // Exponent 0 must give 1 for each constant. 65534 is -1 modulo 65535, so it gives the
        // constant's inverse, and log times exponent has to be reduced: 4 * 65534 = 262136 comes
        // down to 65531.
        for (uint32_t e : {0u, 1u, 2u, 300u, 65534u}) {
            ASSERT_EQ(gf16::coefficient(many[i], e), ref_pow(ref[i], e)) << i << "^" << e;
        }
    }
}

TEST(Gf16, LayoutChangeRoundTripsAndSplitsWords) {
    const std::string data = random_bytes(kBlock * 37, 2);
    std::string split(data.size(), '\0'), back(data.size(), '\0');
    auto u = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
    to_split(u(split), reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (size_t b = 0; b < data.size(); b += kBlock)
        for (size_t j = 0; j < kHalf; ++j) {
            // Byte j of a block's first half is the low byte of word j, and the same place in the
            // second half is its high byte.
            ASSERT_EQ(split[b + j], data[b + 2 * j]);
            ASSERT_EQ(split[b + kHalf + j], data[b + 2 * j + 1]);
        }
    from_split(u(back), u(split), split.size());
    EXPECT_EQ(back, data);
    // Each block has to be read before it is overwritten: output byte 1 is the high byte of word
    // 0, and it lands where the low byte of word 1 was.
    from_split(u(split), u(split), split.size());  // in place
    EXPECT_EQ(split, data);
}

// dst ^= sum c_k * src_k on split-layout data, for every kernel, against word-by-word reference
// products: many input counts (each kernel groups inputs its own way), lengths and factors that
// include 0, 1 and 0xFFFF.
TEST(Gf16, EveryKernelMultipliesLikeTheReference) {
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(available_kernels().empty());
    EXPECT_STREQ(available_kernels().back()->name, "scalar");
    std::mt19937 gen(11);
    for (const Kernel* k : available_kernels()) {
        SCOPED_TRACE(k->name);
        for (unsigned n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 12u, 13u}) {
            for (size_t len : {kBlock, 2 * kBlock, 33 * kBlock}) {
                std::vector<std::string> src;
                std::vector<uint16_t> coef;
                for (unsigned i = 0; i < n; ++i) {
                    src.push_back(random_bytes(len, gen()));
                    const uint16_t special[] = {0, 1, 0xFFFF, 2};
                    // From five inputs on, the first four factors are the special ones and the
                    // rest random; with four or fewer all are random.
                    coef.push_back(i < 4 && n > 4 ? special[i] : static_cast<uint16_t>(gen()));
                }
                // The target starts with random bytes, so a kernel that stored the sum instead of
                // adding it in would fail.
                std::string dst = random_bytes(len, gen());
                // Expected, word by word in split layout.
                std::string want = dst;
                for (size_t b = 0; b < len; b += kBlock)
                    for (size_t j = 0; j < kHalf; ++j) {
                        uint16_t acc = 0;
                        for (unsigned i = 0; i < n; ++i) {
                            // Where char is signed, a byte such as 0x80 would widen to 0xFF80
                            // without the cast and spoil the high half of the word.
                            const uint16_t v = static_cast<uint16_t>(static_cast<unsigned char>(src[i][b + j]) |
                                                                     (static_cast<unsigned char>(src[i][b + kHalf + j]) << 8));
                            acc ^= ref_mul(coef[i], v);
                        }
                        want[b + j] = static_cast<char>(want[b + j] ^ (acc & 0xff));
                        want[b + kHalf + j] = static_cast<char>(want[b + kHalf + j] ^ (acc >> 8));
                    }
                // Room for 13 tables, the largest input count in the list above; a larger count
                // needs a larger array.
                alignas(64) uint8_t tables[13 * kTableSize];
                std::vector<const uint8_t*> ptrs;
                for (unsigned i = 0; i < n; ++i) {
                    k->prepare(coef[i], tables + i * kTableSize);
                    ptrs.push_back(reinterpret_cast<const uint8_t*>(src[i].data()));
                }
                k->muladd(reinterpret_cast<uint8_t*>(dst.data()), ptrs.data(), tables, n, len);
                ASSERT_EQ(dst, want) << "inputs " << n << ", bytes " << len;
            }
        }
    }
}

// A times its inverse is the identity (checked on `rows` rows of the product, all when 0), by the
// reference field; singular matrices are found out.
TEST(Gf16, MatricesInvertOnEveryKernel) {
    struct Case {
        std::string what;
        size_t k;
        std::function<uint16_t(size_t r, size_t c, std::mt19937& gen)> entry;
        bool singular = false;
        // Limits the cost: a full 600 x 600 product takes 216 million reference multiplications,
        // four rows of it 1.44 million.
        size_t rows = 0;
    };
    const auto random = [](size_t, size_t, std::mt19937& gen) { return static_cast<uint16_t>(gen()); };
    const std::vector<Case> cases = {
        {"1 x 1", 1, random},
        {"random 5 x 5", 5, random},
        // Every pivot needs a row from further down: the rows come back in order.
        {"anti-diagonal", 70, [](size_t r, size_t c, std::mt19937& gen) {
             // 69 is the size less one and must follow it. The `| 1` keeps the entry from being 0,
             // which would empty its row and make the matrix singular.
             return r + c == 69 ? static_cast<uint16_t>(gen() | 1) : uint16_t{0};
         }},
        {"zero first column but one", 9, [](size_t r, size_t c, std::mt19937& gen) {
             return c == 0 && r != 6 ? uint16_t{0} : static_cast<uint16_t>(gen() | 1);
         }},
        {"the repair's kind, powers of the input constants", 40, [](size_t r, size_t c, std::mt19937&) {
             // Each column is c * (c^3)^r, so the matrix is invertible as long as the cubes
             // differ. The first 40 logs are small enough that tripling them stays below 65535, so
             // they do.
             return gf16::coefficient(gf16::input_logs(40)[c], static_cast<uint32_t>(3 * r + 1));
         }},
        {"two equal rows", 6, [](size_t r, size_t c, std::mt19937&) {
             return static_cast<uint16_t>((r == 4 ? 1 : r) * 1000 + c * 7 + 1);
         }, true},
        {"a zero row", 4, [](size_t r, size_t c, std::mt19937&) { return r == 2 ? uint16_t{0} : static_cast<uint16_t>(r * 4 + c + 1); },
         true},
        {"large, rows on the team", 600, random, false, 4},
        {"large with two equal rows, on the team", 600, [](size_t r, size_t c, std::mt19937&) {
             return static_cast<uint16_t>((r == 599 ? 3 : r) * 1000 + c * 7 + 1);
         }, true},
    };
    WorkerTeam team(4);
    for (const Kernel* kern : available_kernels()) {
        for (const Case& c : cases) {
            // Compares addresses, so best_kernel() has to return the very object in the list; a
            // copy would skip the large cases on every kernel.
            if (c.k > 100 && kern != &best_kernel()) continue;
            SCOPED_TRACE(std::string(kern->name) + ": " + c.what);
            // Seeded by size, so each kernel gets the same matrix for a case.
            std::mt19937 gen(static_cast<unsigned>(c.k));
            GfMatrix a(c.k, c.k), inv(c.k, c.k);
            // A second copy of the entries, so the product does not depend on what invert() leaves
            // in `a`.
            std::vector<std::vector<uint16_t>> ref(c.k, std::vector<uint16_t>(c.k));
            for (size_t r = 0; r < c.k; ++r)
                for (size_t col = 0; col < c.k; ++col) a.set(r, col, ref[r][col] = c.entry(r, col, gen));
            const bool ok = invert(a, inv, *kern, &team);
            ASSERT_EQ(ok, !c.singular);
            if (!ok) continue;
            const size_t rows = c.rows ? c.rows : c.k;
            for (size_t i = 0; i < rows; ++i) {
                // Sampled rows are drawn at random and may repeat; each is still checked in every
                // column.
                const size_t r = c.rows ? gen() % c.k : i;
                for (size_t col = 0; col < c.k; ++col) {
                    uint16_t acc = 0;
                    for (size_t j = 0; j < c.k; ++j) acc ^= ref_mul(ref[r][j], inv.get(j, col));
                    ASSERT_EQ(acc, r == col ? 1 : 0) << "row " << r << ", column " << col;
                }
            }
        }
    }
}

}  // namespace
}  // namespace nimbex::par2
