#pragma once
// Verifies the files of a PAR2 2.0 set against their descriptions and rebuilds damaged and
// missing slices from the recovery slices.
//
// The set's packets are read from the given file and the other PAR2 files of its base name in the
// same folder, each byte once: a packet whose hash does not match, or that holds the start of
// another packet, is skipped and the search goes on at the next byte; a packet seen twice counts
// once; only the packets the set uses are kept. Copies of a file's description that disagree are
// settled by the file ID the description must hash to, or the set is refused. Every slice is
// checked by CRC-32 and MD5 at the place the set gives it (no search for displaced slices), a file
// of one slice by the file's MD5 (its slice's padding hashed only where it is no more than the
// file); slices past the file's real end are missing. Beside these checks each file's MD5 and the
// MD5 of its first 16 KiB run from its start to its first slice that is not good. Rebuilding
// starts once the slices are judged, beside those MD5s: it solves for the k missing slices with k
// recovery slices (Gaussian elimination over GF(2^16); a solve out of proportion to the data,
// slices tiny beside their number, is refused before it begins), then reads every good slice and
// the chosen recovery slices once per pass and multiplies them into the missing ones with the
// region kernels, on every thread.
//
// Nothing is changed unless the whole repair checks out: every file to repair is written under a
// temporary name in its folder, each rebuilt slice is checked against its MD5 and CRC-32 before it
// is written and each good slice copied from the original against its CRC-32 again; the MD5 of
// every file written then goes on from where verify left it, over the rest as written, and must
// match its description; only then are the damaged originals renamed to "<name>.1" (or the next
// free number) and the new files given their names.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "src/par2/par2_creator.h"

namespace nimbex::par2 {

// What a run ended with; 0 to 8 are the exit statuses Debian's par2 uses for the same ends.
enum class RepairStatus : int {
    Ok = 0,                 // every file correct, or repaired
    RepairPossible = 1,     // verify only: damaged, and there are enough recovery slices
    RepairNotPossible = 2,  // too few recovery slices, or a set that cannot be repaired safely
    BadArguments = 3,
    CriticalDataMissing = 4,  // the set's descriptions are missing, damaged or contradict each other
    RepairFailed = 5,         // rebuilt data did not check out; nothing was changed
    FileError = 6,            // a file could not be read or written
    InternalError = 7,        // a fault of this code
    OutOfMemory = 8,          // the work does not fit the memory it may take
    LeftToPar2 = 9,  // left to par2: slices may have moved, files lack recovery data, or slices exceed the memory
    Stopped = 10,    // RepairOptions::stop said so (a caller in its own process; parpar never ends so)
};

class RepairError : public Par2Error {
public:
    RepairError(RepairStatus status, const std::string& what) : Par2Error(what), _status(status) {}
    RepairStatus status() const { return _status; }

private:
    RepairStatus _status;
};

struct RepairOptions {
    std::string par2_file;  // absolute path of a file of the set; the data files lie in its folder
    bool repair = true;     // false: verify only
    unsigned threads = 0;   // 0: every processor this process may run on
    uint64_t memory = 256ULL << 20;  // bound for file data and packets in memory, in bytes
    const Kernel* kernel = nullptr;  // nullptr: the fastest one this processor has
    std::function<void(const std::string&)> say;  // the report, a line at a time
    // The stage ("Loading", "Verifying", "Solving", "Repairing") and how far it is, 0..100, by the
    // work done; from the calling thread: at each whole percent, and between two of them at least
    // every `report_every` in which the work moved on, on every path of the run whatever the
    // kernel's speed (the work is counted in steps far shorter than that).
    std::function<void(const char*, double)> progress;
    // Tests: 0 reports at every point the run looks for a report where the work moved on.
    std::chrono::milliseconds report_every{500};
    // Looked at after each read of the set's PAR2 files: true ends the run (RepairStatus::Stopped).
    // For a caller that runs the library in its own process.
    std::function<bool()> stop;
    // Tests: counts the bytes MD5 takes of the files' data: the whole-file MD5s of verify and of
    // the check of the repaired files, and the zeros a file of one slice is padded with where its
    // slice is hashed.
    std::atomic<uint64_t>* md5_bytes = nullptr;
    // Tests: called between a file's two renames (the original aside, the new file in its place).
    std::function<void()> between_renames;
};

// Returns Ok or RepairPossible; every other end throws RepairError (and nothing else) with a
// one-line reason.
// Temporary files are removed on every way out (see install_signal_cleanup() for signals).
RepairStatus verify_or_repair(const RepairOptions& options);

// The claims of a set that can be judged without reading its data files, for a set before any
// program spends its time on it: its Main packet and the descriptions of its files, read from the
// given file where that holds them (an index file does), else from all the set's PAR2 files
// (their recovery packets are not hashed). Returns where they may be right; throws RepairError
// (and nothing else) with a one-line reason where they cannot: the Main packet or a description
// missing or damaged (CriticalDataMissing), more slices than PAR2 allows (CriticalDataMissing), a
// file named twice or outside its folder, a slice larger than every file of the set on disk, so
// that no recovery slice can be there, or a solve out of proportion to the data for the slices
// that the files' sizes already leave missing (RepairNotPossible); Stopped where `stop` said so.
void check_claims(const RepairOptions& options);

// The temporary names repairs write under: ".parpar-<pid>-<n>.tmp" in the file's folder.
bool is_repair_temp_name(const std::string& file_name);

}  // namespace nimbex::par2
