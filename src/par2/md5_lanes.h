#pragma once
// MD5 of many messages of the same length at once: 16 (AVX-512) or 8 (AVX2) messages side by side
// in the lanes of the vector registers, where the processor has them; one at a time elsewhere.
// Slices of a PAR2 set all have the set's slice size, so their checksums suit this well.
#include <cstddef>
#include <cstdint>

#include "src/par2/par2_internal.h"

namespace nimbex::par2 {

// out[i] = MD5 of [data[i], data[i] + len) for i < count.
void md5_same_length(const uint8_t* const* data, size_t count, size_t len, detail::Hash* out);

// Tests: the same with the lanes of one width only (16, 8, or 1 for one at a time); false when
// this processor cannot run that width.
bool md5_same_length_on(unsigned lanes, const uint8_t* const* data, size_t count, size_t len, detail::Hash* out);

}  // namespace nimbex::par2
