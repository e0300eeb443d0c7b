#include "src/par2/gf16_matrix.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace nimbex::par2 {

using detail::alloc_buffer;
using detail::Buffer;

GfMatrix::GfMatrix(size_t rows, size_t cols)
    : _rows(rows), _stride(detail::round_up(std::max<size_t>(cols, 1) * 2, kBlock)), _buf(alloc_buffer(rows * _stride)) {}

namespace {

// Below this size one thread eliminates a column faster than the team can be woken for it.
constexpr size_t kTeamFrom = 512;
constexpr size_t kRowsPerTask = 16;

// The work of a row of column c: from c's block of `a` on, and all of the inverse's row.
uint64_t row_work(size_t c, size_t stride) { return 2 * stride - (c / kHalf) * kBlock; }

}  // namespace

uint64_t invert_work(size_t k) {
    const size_t stride = detail::round_up(std::max<size_t>(k, 1) * 2, kBlock);
    uint64_t work = 0;
    for (size_t c = 0; c < k; ++c) work += uint64_t{k} * row_work(c, stride);
    return work;
}

bool invert(GfMatrix& a, GfMatrix& inv, const Kernel& kern, WorkerTeam* team,
            const std::function<void(uint64_t)>& progress) {
    const size_t k = a.rows(), stride = a.stride();
    std::atomic<uint64_t> done{0};
    const std::function<void()> tick = progress ? std::function<void()>([&] { progress(done.load(std::memory_order_relaxed)); })
                                                : std::function<void()>();
    // The rows move by pointer; the inverse's rows are put in order at the end.
    std::vector<uint8_t*> ra(k), ri(k);
    for (size_t r = 0; r < k; ++r) {
        ra[r] = a.row(r);
        ri[r] = inv.row(r);
        set_word(ri[r], r, 1);
    }
    if (k < kTeamFrom) team = nullptr;
    std::vector<Buffer> tabs(team ? team->size() : 1);
    for (Buffer& b : tabs) b = alloc_buffer(kTableSize);
    Buffer tmp = alloc_buffer(stride);
    const auto scale = [&](uint8_t* row, const uint8_t* table) {
        std::memset(tmp.get(), 0, stride);
        const uint8_t* src[1] = {row};
        kern.muladd(tmp.get(), src, table, 1, stride);
        std::memcpy(row, tmp.get(), stride);
    };
    for (size_t c = 0; c < k; ++c) {
        size_t p = c;
        while (p < k && get_word(ra[p], c) == 0) ++p;
        if (p == k) return false;
        std::swap(ra[c], ra[p]);
        std::swap(ri[c], ri[p]);
        kern.prepare(gf16::inverse(get_word(ra[c], c)), tabs[0].get());
        scale(ra[c], tabs[0].get());
        scale(ri[c], tabs[0].get());
        // Columns before c are zero in the pivot row: the row operations start at c's block.
        const size_t from = (c / kHalf) * kBlock;
        const auto eliminate = [&](size_t first, size_t last, uint8_t* table) {
            for (size_t r = first; r < last; ++r) {
                const uint16_t f = get_word(ra[r], c);
                if (r == c || f == 0) continue;
                kern.prepare(f, table);
                const uint8_t* src_a[1] = {ra[c] + from};
                kern.muladd(ra[r] + from, src_a, table, 1, stride - from);
                const uint8_t* src_i[1] = {ri[c]};
                kern.muladd(ri[r], src_i, table, 1, stride);
            }
            done.fetch_add((last - first) * row_work(c, stride), std::memory_order_relaxed);
        };
        if (!team) {
            eliminate(0, k, tabs[0].get());
        } else {
            team->for_each(
                (k + kRowsPerTask - 1) / kRowsPerTask,
                [&](size_t t, unsigned member) {
                    eliminate(t * kRowsPerTask, std::min(k, (t + 1) * kRowsPerTask), tabs[member].get());
                },
                tick);
        }
        if (tick) tick();
    }
    // Row r of the inverse is where row r's operations went: rows moved into place, a cycle of
    // the permutation at a time.
    std::vector<size_t> from(k);
    for (size_t r = 0; r < k; ++r) from[r] = static_cast<size_t>(ri[r] - inv.row(0)) / stride;
    for (size_t start = 0; start < k; ++start) {
        if (from[start] == start) continue;
        std::memcpy(tmp.get(), inv.row(start), stride);
        size_t r = start;
        while (from[r] != start) {
            std::memcpy(inv.row(r), inv.row(from[r]), stride);
            const size_t next = from[r];
            from[r] = r;
            r = next;
        }
        std::memcpy(inv.row(r), tmp.get(), stride);
        from[r] = r;
    }
    return true;
}

}  // namespace nimbex::par2
