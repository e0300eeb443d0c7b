#pragma once
// GF(2^16) as PAR2 2.0 uses it (polynomial x^16 + x^12 + x^3 + x + 1, generator 2), and the
// region multiply-accumulate that computes recovery slices, with kernels chosen at run time.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbex::par2 {

namespace gf16 {

uint16_t mul(uint16_t a, uint16_t b);
// The b with mul(a, b) == 1; a must not be 0.
uint16_t inverse(uint16_t a);
// 2 to the power n.
uint16_t exp2(uint64_t n);
// Logarithms (base 2) of the constants of the first `count` input slices: the n >= 1 whose
// greatest common divisor with 65535 is 1, in rising order.
std::vector<uint32_t> input_logs(size_t count);
// Factor of an input slice (constant 2^input_log) in the recovery slice with `exponent`.
inline uint16_t coefficient(uint32_t input_log, uint32_t exponent) {
    return exp2(static_cast<uint64_t>(input_log) * exponent % 65535);
}

}  // namespace gf16

// Region code works on blocks of 128 bytes that hold 64 little-endian words: first their 64 low
// bytes, then their 64 high bytes ("split" layout). Data is turned into it once and back at the end.
constexpr size_t kBlock = 128;
constexpr size_t kHalf = kBlock / 2;
// Bytes of one coefficient prepared for a kernel.
constexpr size_t kTableSize = 128;

struct Kernel {
    const char* name;
    // Writes the prepared form of factor `c` (kTableSize bytes, 64-byte aligned).
    void (*prepare)(uint16_t c, uint8_t* table);
    // dst ^= sum over k < n of c_k * src[k] on `len` bytes (a multiple of kBlock), split layout;
    // `tables` holds the n prepared factors one after the other.
    void (*muladd)(uint8_t* dst, const uint8_t* const* src, const uint8_t* tables, unsigned n, size_t len);
};

// The kernels this processor can run, fastest first; the portable one is always last.
const std::vector<const Kernel*>& available_kernels();
const Kernel& best_kernel();
// nullptr when there is no such kernel or this processor cannot run it.
const Kernel* find_kernel(std::string_view name);

// Standard to split layout and back; `len` a multiple of kBlock, src and dst may be the same.
void to_split(uint8_t* dst, const uint8_t* src, size_t len);
void from_split(uint8_t* dst, const uint8_t* src, size_t len);

}  // namespace nimbex::par2
