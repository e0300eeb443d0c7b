#pragma once
// CRC-32 (the gzip/zlib polynomial) by carry-less multiplication folding where the processor has
// it (chosen at run time), zlib's table code elsewhere. Plain C++: the PAR2 tool links it too.
#include <cstddef>
#include <cstdint>

namespace nimbex {

// CRC-32 of [data, data + n), continuing from `crc` (0 to start), as zlib's crc32().
uint32_t crc32_update(uint32_t crc, const void* data, size_t n);
// The way crc32_update runs on this processor ("VPCLMULQDQ", "PCLMULQDQ" or "table"), for
// benchmark labels.
const char* crc32_path();

}  // namespace nimbex
