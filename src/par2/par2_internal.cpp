/*
 * Supplies the low-level work under PAR2 packets and their checks: MD5 and CRC-32 arithmetic,
 * packet framing, large mapped buffers, futex waits and the removal of unfinished files on a
 * signal. Data enters Md5::update(), which gathers partial blocks and passes whole ones to
 * md5_blocks(); digest() pads what is left and starts the object over. packet() builds on this by
 * hashing the finished packet and writing the result back into its header. The one piece of shared
 * state is g_unfinished, a pointer that set_unfinished() publishes and the signal handler reads,
 * so the list behind it must outlive its registration.
 */
#include "src/par2/par2_internal.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include "src/par2/par2_creator.h"

namespace nimbex::par2 {

namespace detail {

std::string os_text(int err) { return std::strerror(err); }

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// s must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The steps pass 4
// to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// memcpy because p may have any alignment: update() hashes straight from the caller's memory.
inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// The functions of the four rounds. G's two terms have no bit in common, so they are added:
// b & d joins the sum last, the other term is ready before b is.
#define NIMBEX_MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define NIMBEX_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define NIMBEX_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// Uses m and the step constants from the scope it expands in. FN is added last because it needs b,
// the result of the step before; the rest of the sum can be computed ahead of it.
#define NIMBEX_MD5_STEP(FN, a, b, c, d, w, i, s) a = (b) + rotl((a) + m[w] + kSine[i] + FN(b, c, d), s);
#define NIMBEX_MD5_STEP_G(a, b, c, d, w, i, s) a = (b) + rotl((a) + m[w] + kSine[i] + (((b) & (d)) + ((c) & ~(d))), s);
// Each step writes one register, in the order a, d, c, b. After four steps every name has its
// first role again, so no values are moved between registers.
#define NIMBEX_MD5_FOUR(FN, i, w0, w1, w2, w3, s0, s1, s2, s3) \
    NIMBEX_MD5_STEP(FN, a, b, c, d, w0, i, s0)                 \
    NIMBEX_MD5_STEP(FN, d, a, b, c, w1, i + 1, s1)             \
    NIMBEX_MD5_STEP(FN, c, d, a, b, w2, i + 2, s2)             \
    NIMBEX_MD5_STEP(FN, b, c, d, a, w3, i + 3, s3)
#define NIMBEX_MD5_FOUR_G(i, w0, w1, w2, w3) \
    NIMBEX_MD5_STEP_G(a, b, c, d, w0, i, 5)   \
    NIMBEX_MD5_STEP_G(d, a, b, c, w1, i + 1, 9) \
    NIMBEX_MD5_STEP_G(c, d, a, b, w2, i + 2, 14) \
    NIMBEX_MD5_STEP_G(b, c, d, a, w3, i + 3, 20)

// Runs the compression over `blocks` blocks of 64 bytes and leaves the result in st. With 0 blocks
// st is unchanged and p is not read, which update() relies on for short input.
void md5_blocks(uint32_t (&st)[4], const uint8_t* p, size_t blocks) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (size_t n = 0; n < blocks; ++n, p += 64) {
        uint32_t m[16];
        for (int w = 0; w < 16; ++w) m[w] = le32(p + 4 * w);
        // The values before the block, added back after its 64 steps; MD5 chains its blocks
        // through this sum.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        NIMBEX_MD5_FOUR(NIMBEX_MD5_F, 0, 0, 1, 2, 3, 7, 12, 17, 22)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_F, 4, 4, 5, 6, 7, 7, 12, 17, 22)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_F, 8, 8, 9, 10, 11, 7, 12, 17, 22)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_F, 12, 12, 13, 14, 15, 7, 12, 17, 22)
        NIMBEX_MD5_FOUR_G(16, 1, 6, 11, 0)
        NIMBEX_MD5_FOUR_G(20, 5, 10, 15, 4)
        NIMBEX_MD5_FOUR_G(24, 9, 14, 3, 8)
        NIMBEX_MD5_FOUR_G(28, 13, 2, 7, 12)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_H, 32, 5, 8, 11, 14, 4, 11, 16, 23)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_H, 36, 1, 4, 7, 10, 4, 11, 16, 23)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_H, 40, 13, 0, 3, 6, 4, 11, 16, 23)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_H, 44, 9, 12, 15, 2, 4, 11, 16, 23)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_I, 48, 0, 7, 14, 5, 6, 10, 15, 21)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_I, 52, 12, 3, 10, 1, 6, 10, 15, 21)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_I, 56, 8, 15, 6, 13, 6, 10, 15, 21)
        NIMBEX_MD5_FOUR(NIMBEX_MD5_I, 60, 4, 11, 2, 9, 6, 10, 15, 21)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

#undef NIMBEX_MD5_F
#undef NIMBEX_MD5_H
#undef NIMBEX_MD5_I
#undef NIMBEX_MD5_STEP
#undef NIMBEX_MD5_STEP_G
#undef NIMBEX_MD5_FOUR
#undef NIMBEX_MD5_FOUR_G

}  // namespace

void Md5::reset() {
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    _bytes = 0;
    _have = 0;
}

// Tops up a held partial block first, then hashes whole blocks in place, then keeps the rest. With
// 60 bytes held and 100 new ones, 4 complete the block, 64 are hashed directly and 32 are kept.
void Md5::update(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    _bytes += n;
    if (_have) {
        const size_t take = std::min(n, 64 - _have);
        std::memcpy(_block + _have, p, take);
        _have += take;
        p += take;
        n -= take;
        // All input is used up and the block is still short; going on would overwrite _have and
        // lose the held bytes.
        if (_have < 64) return;
        md5_blocks(_state, _block, 1);
        _have = 0;
    }
    md5_blocks(_state, p, n / 64);
    p += n / 64 * 64;
    _have = n % 64;
    if (_have) std::memcpy(_block, p, _have);
}

Hash Md5::digest() {
    uint8_t tail[128] = {};
    std::memcpy(tail, _block, _have);
    tail[_have] = 0x80;
    // The padding needs 9 bytes after the data: 0x80 and the 8-byte length. 55 held bytes still
    // fit one block (64), 56 need a second (65). _have is at most 63 here, so two blocks are
    // enough.
    const size_t blocks = _have + 9 <= 64 ? 1 : 2;
    const uint64_t bits = _bytes * 8;
    // The message length in bits, little-endian, fills the last 8 bytes of the last block.
    for (int i = 0; i < 8; ++i) tail[64 * blocks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_blocks(_state, tail, blocks);
    Hash h{};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) h[4 * w + i] = static_cast<uint8_t>(_state[w] >> (8 * i));
    reset();
    return h;
}

Hash Md5::peek() const {
    // digest() pads and resets, so it runs on a copy and this object's chain stays as it is.
    Md5 copy;
    copy.copy_state(*this);
    return copy.digest();
}

void Md5::copy_state(const Md5& other) {
    std::memcpy(_state, other._state, sizeof _state);
    _bytes = other._bytes;
    std::memcpy(_block, other._block, sizeof _block);
    _have = other._have;
}

Hash md5_of(const void* p, size_t n) {
    Md5 m;
    m.update(p, n);
    return m.digest();
}

namespace {

constexpr uint32_t kCrcPoly = 0xedb88320;  // CRC-32's polynomial, bit-reversed: bit 31 is x^0

// a * b modulo the polynomial, both bit-reversed; a is not zero.
uint32_t crc_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    // Takes a's terms from x^0 (bit 31) downwards while b is multiplied by x at each turn. The
    // only way out is after a's last set bit, so a zero a would loop for ever.
    for (uint32_t m = 1u << 31;; m >>= 1) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0) return product;
        }
        // In the reversed form a right shift multiplies by x; a bit that drops out is x^32 and is
        // folded back with the polynomial.
        b = (b & 1) ? (b >> 1) ^ kCrcPoly : b >> 1;
    }
}

}  // namespace

uint32_t crc32_zeros(uint32_t crc, uint64_t zeros) {
    // A zero byte multiplies the register (the CRC without its final inversion) by x^8.
    uint32_t factor = 1u << 31, power = 1u << 23;  // x^0, x^8
    // Square and multiply: power runs through x^8, x^16, x^32 and so on, and factor collects those
    // whose bit is set in the count. 5 zeros (binary 101) give x^8 * x^32 = x^40. At most 64 turns
    // are needed, and 0 zeros return crc unchanged.
    for (uint64_t n = zeros; n; n >>= 1) {
        if (n & 1) factor = crc_multiply(power, factor);
        power = crc_multiply(power, power);
    }
    // The factor goes first because a power of x is never zero modulo this polynomial, while ~crc
    // is zero for a CRC of 0xffffffff.
    return ~crc_multiply(factor, ~crc);
}

// bytes is at most 8: a larger count would shift a 64-bit value by 64 or more.
void put_le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Header offsets: magic 0, length 8, hash 16, set id 32, type 48, body 64. The body is not padded
// here, and the repairer's scanner passes over packets whose length is not a multiple of 4, so
// callers bring a padded body.
std::string packet(const Hash& set_id, const char (&type)[16], const std::string& body) {
    // The count is needed: the magic holds a NUL and has no terminator.
    std::string p(kMagic, 8);
    put_le(p, kHeader + body.size(), 8);
    p.append(16, '\0');
    p.append(reinterpret_cast<const char*>(set_id.data()), 16);
    p.append(type, 16);
    p += body;
    // Starts at byte 32, past the hash field itself, so filling that field in afterwards does not
    // change what was hashed.
    const Hash h = md5_of(p.data() + 32, p.size() - 32);
    std::memcpy(p.data() + 16, h.data(), 16);
    return p;
}

std::string padded(const std::string& s) {
    // A size of 5 becomes 8; a size of 8 stays 8.
    std::string out = s;
    out.resize(round_up(s.size(), 4), '\0');
    return out;
}

bool id_less(const Hash& a, const Hash& b) {
    // Byte 15 is the most significant one, so the comparison starts there.
    for (int i = 15; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

void Unmap::operator()(uint8_t* p) const { ::munmap(p, bytes); }

Buffer alloc_buffer(uint64_t bytes) {
    constexpr uint64_t kHuge = 2 * kMiB;
    // mmap refuses a length of 0, hence the minimum. 100 bytes become 4096, and 3 MiB become 4
    // MiB, whole huge pages. The rounded size goes into Unmap, which has to release the full
    // mapping.
    const uint64_t size = round_up(std::max<uint64_t>(bytes, 64), bytes >= kHuge ? kHuge : 4096);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw OutOfMemory("out of memory (" + std::to_string(bytes / kMiB) + " MiB wanted)");
    // Only advice: the buffer works with ordinary pages too, so the result is not looked at.
    if (size >= kHuge) ::madvise(p, size, MADV_HUGEPAGE);
    return Buffer(static_cast<uint8_t*>(p), Unmap{size});
}

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask respects limits such as taskset; the hardware count is the fallback when
    // the call fails. Both ways give at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

void wait_for_change(std::atomic<uint32_t>& word, uint32_t old, std::chrono::milliseconds at_most) {
    // Saves the system call when the word has already changed. A change after this check is not
    // missed: the kernel compares the word with `old` again before it sleeps.
    if (word.load(std::memory_order_acquire) != old) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_most).count();
    // The time is relative and split into seconds and nanoseconds: 100 ms become 0 s and 100000000
    // ns.
    struct timespec ts {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Returns at a change, a wake, the bound or a signal: the caller looks at the word again.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, &ts, nullptr, 0);
}

// Store the new value before calling this; a waiter woken earlier would see the old value and
// sleep again.
void wake_all(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

std::atomic<const std::vector<std::string>*> g_unfinished{nullptr};

// Runs in signal context, so it only reads the list and calls unlink, signal and raise. Raising
// the signal again under its default action makes the parent see the process end by that signal.
void cleanup_on_signal(int sig) {
    if (const std::vector<std::string>* names = g_unfinished.load()) {
        // Failures are ignored: a listed file may not exist yet or may already have been renamed.
        for (const std::string& n : *names) ::unlink(n.c_str());
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void set_unfinished(const std::vector<std::string>* names) { g_unfinished.store(names); }

}  // namespace detail

// Replaces the handlers of the whole process. While no list is set, the signals just end the
// process as usual.
void install_signal_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, detail::cleanup_on_signal);
}

}  // namespace nimbex::par2
