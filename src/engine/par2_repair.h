#pragma once
// The bound of a repair by Debian's par2, which runs where our parpar is missing or leaves a set
// to it (UsenetDownloader::_par2_repair).
#include <chrono>
#include <cstdint>

namespace nimbex::par2_fallback {

// How long par2 may run on a set whose files (its data files and PAR2 files) take `bytes` on
// disk: those bytes at a low rate, and never less than a floor. A run that takes longer is
// stopped, and the repair fails.
std::chrono::milliseconds time_bound(uint64_t bytes);

// Tests: the floor (5 minutes) and the rate (1 MiB/s) of that bound.
void set_time_bound(std::chrono::milliseconds floor, uint64_t bytes_per_second);

}  // namespace nimbex::par2_fallback
