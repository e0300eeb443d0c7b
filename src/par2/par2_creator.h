#pragma once
// Writes PAR2 2.0 recovery sets: an index file with the Main, File Description, Input File Slice
// Checksum and Creator packets, and recovery files that add Recovery Slice packets.
//
// The input is read once per pass, in large sequential reads; the whole-file hashes run beside
// the workers that hash the slices and multiply them into the recovery slices, all of them on one
// team of threads made for the run. When the recovery slices do not fit in the memory limit they
// are computed in several passes.
// The files are written under temporary names and renamed into place only when all of them are
// complete; on any failure nothing of the set is left behind.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/par2/gf16.h"

namespace nimbex::par2 {

class Par2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SliceDist {
    Equal,  // recovery files of (nearly) the same number of slices
    Pow2,   // 1, 2, 4, ... slices per file, the last one takes the rest
};

// Recovery slices per recovery file, in file order.
std::vector<uint32_t> recovery_file_counts(uint32_t recovery_count, SliceDist dist);
// The set's file names: <out>.par2, then <out>.vol<first>+<count>.par2 per recovery file.
std::vector<std::string> set_file_names(const std::string& out, const std::vector<uint32_t>& counts);

// How a run is laid out, known once the inputs were looked at.
struct Plan {
    uint64_t slice_size = 0;
    uint64_t source_slices = 0;
    uint32_t recovery_slices = 0;
    std::vector<uint32_t> file_counts;  // recovery slices per recovery file
    unsigned passes = 0;
    unsigned threads = 0;
    uint64_t memory = 0;  // bytes the run allocates for slice data
    const Kernel* kernel = nullptr;
};

struct CreateOptions {
    std::vector<std::string> files;  // absolute paths of regular files
    std::string base_dir;            // the set names each file by its path relative to this folder
    std::string out;                 // <folder>/<base>
    uint64_t slice_size = 0;         // a positive multiple of 4
    uint32_t recovery_slices = 0;
    SliceDist dist = SliceDist::Equal;
    unsigned threads = 0;                // 0: every processor this process may run on
    uint64_t memory = 256ULL << 20;      // bound for recovery data and read buffers, in bytes
    const Kernel* kernel = nullptr;      // nullptr: the fastest one this processor has
    std::string creator = "Nimbex Durudovo parpar";
    std::function<void(const Plan&)> on_plan;  // called before the work starts
    std::function<void(double)> progress;      // 0..100, from the calling thread
};

// Writes the set and returns the paths written (index file first). Throws Par2Error with a text
// for the user; the files of the set are then removed.
std::vector<std::string> create_set(const CreateOptions& options);

// Removes the unfinished files of a running create_set() when the process gets SIGINT, SIGTERM or
// SIGHUP, then ends it by the same signal.
void install_signal_cleanup();

}  // namespace nimbex::par2
