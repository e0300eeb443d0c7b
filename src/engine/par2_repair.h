#pragma once
// The bound in time of each repair tool's run (our parpar, and Debian's par2 where parpar is
// missing or leaves a set to it; UsenetDownloader::_par2_repair), and the files a repair rebuilt
// under names from its set.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace nimbex {

// After a repair that succeeded: a file the download fetched under the safe form of a name its
// set gives (the NZB's names are made safe when read) was not found by the repair, which rebuilt
// it under the set's name. The rebuilt file, whole now, takes the place of the fetched copy
// (damaged), as the files the tools moved aside are dropped after a success; says so, and returns
// the names now whole. `fetched`: the paths the download wrote in `dir`. A safe form two of the
// set's names share, or that the set gives as well, is left alone.
std::set<std::string> adopt_rebuilt_files(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& fetched,
                                          const std::set<std::string>& set_names,
                                          const std::function<void(const std::string&)>& log);

}  // namespace nimbex

namespace nimbex::par2_fallback {

// How long a repair tool may run on a set whose files (its data files and PAR2 files) take
// `bytes` on disk before any tool ran: those bytes at a low rate, and never less than a floor.
// Its progress output does not lift the bound; a run that takes longer is stopped, and the repair
// fails.
std::chrono::milliseconds time_bound(uint64_t bytes);

// Tests: the floor (5 minutes) and the rate (1 MiB/s) of that bound.
void set_time_bound(std::chrono::milliseconds floor, uint64_t bytes_per_second);

}  // namespace nimbex::par2_fallback
