#pragma once
// Pieces the PAR2 creator and the verifier/repairer share: the packet format, MD5, large buffers,
// the processor count, and the list of unfinished files a signal removes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/par2/par2_creator.h"

namespace nimbex::par2::detail {

using Hash = std::array<uint8_t, 16>;

constexpr uint64_t kMiB = 1ULL << 20;
constexpr size_t kHeader = 64;      // magic, length, packet hash, set id, type
constexpr size_t kHash16k = 16384;  // the File Description's hash covers this much of the file
constexpr uint32_t kMaxSourceSlices = 32768;

constexpr char kMagic[8] = {'P', 'A', 'R', '2', '\0', 'P', 'K', 'T'};
constexpr char kTypeMain[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'M', 'a', 'i', 'n', 0, 0, 0, 0};
constexpr char kTypeFileDesc[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'F', 'i', 'l', 'e', 'D', 'e', 's', 'c'};
constexpr char kTypeIfsc[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'I', 'F', 'S', 'C', 0, 0, 0, 0};
constexpr char kTypeRecovery[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'R', 'e', 'c', 'v', 'S', 'l', 'i', 'c'};
constexpr char kTypeCreator[16] = {'P', 'A', 'R', ' ', '2', '.', '0', '\0', 'C', 'r', 'e', 'a', 't', 'o', 'r', 0};

std::string os_text(int err);

inline uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// MD5 as RFC 1321 gives it: the whole-file checksums are one chain each, which no thread can
// share, so the step is written for the shortest chain of dependent instructions.
class Md5 {
public:
    Md5() { reset(); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* p, size_t n);
    // The digest so far; the object starts over.
    Hash digest();
    // The digest so far; the object goes on from where it is.
    Hash peek() const;
    // Takes the other's state: it goes on from there.
    void copy_state(const Md5& other);
    uint64_t bytes() const { return _bytes; }

private:
    void reset();
    uint32_t _state[4];
    uint64_t _bytes;
    uint8_t _block[64];  // the start of a block not yet complete
    size_t _have;
};

Hash md5_of(const void* p, size_t n);

// The CRC-32 of some bytes followed by `zeros` zero bytes, from the CRC-32 of those bytes: the
// zeros are counted, not read, so a slice claimed far larger than its file costs nothing here.
uint32_t crc32_zeros(uint32_t crc, uint64_t zeros);

void put_le(std::string& s, uint64_t v, int bytes);
inline uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A packet: header with its hash over everything from the set id on.
std::string packet(const Hash& set_id, const char (&type)[16], const std::string& body);
// `s` with NUL bytes up to a multiple of 4.
std::string padded(const std::string& s);

// File IDs are ordered as 128-bit little-endian numbers.
bool id_less(const Hash& a, const Hash& b);

// A buffer the system would not give: its own type, so that callers tell it from other failures
// without reading its text.
class OutOfMemory : public Par2Error {
public:
    using Par2Error::Par2Error;
};

// Large buffers come straight from the kernel, in huge pages where it gives them: touching
// hundreds of megabytes page by page costs more than the arithmetic on a virtual machine.
// Fresh buffers are zero; throws OutOfMemory when there is none.
struct Unmap {
    size_t bytes = 0;
    void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], Unmap>;
Buffer alloc_buffer(uint64_t bytes);

// Processors this process may run on.
unsigned processor_count();

// A word threads wait on until it changes, each wait at most `at_most` long, so that the one that
// waits can report its progress meanwhile (std::atomic's wait has no bound). A word waited on
// here is woken by wake_all(), never by notify_all().
void wait_for_change(std::atomic<uint32_t>& word, uint32_t old, std::chrono::milliseconds at_most);
void wake_all(std::atomic<uint32_t>& word);

// Files being written under temporary names: a SIGINT, SIGTERM or SIGHUP removes them (the handler
// only reads the list, which must stay unchanged while it is set; the team's members never take
// these signals). nullptr: none.
void set_unfinished(const std::vector<std::string>* names);

}  // namespace nimbex::par2::detail
