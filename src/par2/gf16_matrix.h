#pragma once
// Matrices over GF(2^16), kept a row at a time in the region kernels' split layout so that row
// operations run on the kernels, and their inversion by Gauss-Jordan elimination.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "src/par2/gf16.h"
#include "src/par2/par2_internal.h"
#include "src/par2/worker_team.h"

namespace nimbex::par2 {

inline uint16_t get_word(const uint8_t* row, size_t c) {
    const uint8_t* b = row + (c / kHalf) * kBlock;
    return static_cast<uint16_t>(b[c % kHalf] | (b[kHalf + c % kHalf] << 8));
}

inline void set_word(uint8_t* row, size_t c, uint16_t v) {
    uint8_t* b = row + (c / kHalf) * kBlock;
    b[c % kHalf] = static_cast<uint8_t>(v);
    b[kHalf + c % kHalf] = static_cast<uint8_t>(v >> 8);
}

// rows x cols values, zero at first; each row padded to whole kernel blocks.
class GfMatrix {
public:
    GfMatrix(size_t rows, size_t cols);
    uint8_t* row(size_t r) { return _buf.get() + r * _stride; }
    const uint8_t* row(size_t r) const { return _buf.get() + r * _stride; }
    uint16_t get(size_t r, size_t c) const { return get_word(row(r), c); }
    void set(size_t r, size_t c, uint16_t v) { set_word(row(r), c, v); }
    size_t rows() const { return _rows; }
    size_t stride() const { return _stride; }  // bytes per row, a multiple of kBlock

private:
    size_t _rows, _stride;
    detail::Buffer _buf;
};

// The work of inverting a k x k matrix: the bytes its row operations pass through the kernel. In
// column c every row is taken (all but the pivot updated) from c's block of `a` on, and wholly in
// the inverse. It grows as k^3.
uint64_t invert_work(size_t k);

// Writes the inverse of `a` (k x k) into `inv` (k x k, zero); false when `a` is singular. `a` is
// used up. Large matrices have their row operations spread over `team` (nullptr: this thread only).
// `progress(done)`, if given, is called on the calling thread with the work done so far (in the
// units of invert_work()): after each column, and within a column spread over the team after each
// task of rows it took and about every 100 ms while it waits, so that a column of a large matrix on
// a slow kernel is no silent step.
bool invert(GfMatrix& a, GfMatrix& inv, const Kernel& kernel, WorkerTeam* team,
            const std::function<void(uint64_t)>& progress = nullptr);

}  // namespace nimbex::par2
