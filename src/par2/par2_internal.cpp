#include "src/par2/par2_internal.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "src/par2/par2_creator.h"

namespace nimbex::par2 {

namespace detail {

std::string os_text(int err) { return std::strerror(err); }

Md5::Md5() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(_ctx);
        throw Par2Error("MD5 is not available in this OpenSSL");
    }
}

Md5::~Md5() { EVP_MD_CTX_free(_ctx); }

Hash Md5::digest() {
    Hash h{};
    unsigned len = 0;
    EVP_DigestFinal_ex(_ctx, h.data(), &len);
    EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr);
    return h;
}

Hash md5_of(const void* p, size_t n) {
    Md5 m;
    m.update(p, n);
    return m.digest();
}

void put_le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string packet(const Hash& set_id, const char (&type)[16], const std::string& body) {
    std::string p(kMagic, 8);
    put_le(p, kHeader + body.size(), 8);
    p.append(16, '\0');
    p.append(reinterpret_cast<const char*>(set_id.data()), 16);
    p.append(type, 16);
    p += body;
    const Hash h = md5_of(p.data() + 32, p.size() - 32);
    std::memcpy(p.data() + 16, h.data(), 16);
    return p;
}

std::string padded(const std::string& s) {
    std::string out = s;
    out.resize(round_up(s.size(), 4), '\0');
    return out;
}

bool id_less(const Hash& a, const Hash& b) {
    for (int i = 15; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

void Unmap::operator()(uint8_t* p) const { ::munmap(p, bytes); }

Buffer alloc_buffer(uint64_t bytes) {
    constexpr uint64_t kHuge = 2 * kMiB;
    const uint64_t size = round_up(std::max<uint64_t>(bytes, 64), bytes >= kHuge ? kHuge : 4096);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw Par2Error("out of memory (" + std::to_string(bytes / kMiB) + " MiB wanted)");
    if (size >= kHuge) ::madvise(p, size, MADV_HUGEPAGE);
    return Buffer(static_cast<uint8_t*>(p), Unmap{size});
}

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::atomic<const std::vector<std::string>*> g_unfinished{nullptr};

void cleanup_on_signal(int sig) {
    if (const std::vector<std::string>* names = g_unfinished.load()) {
        for (const std::string& n : *names) ::unlink(n.c_str());
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void set_unfinished(const std::vector<std::string>* names) { g_unfinished.store(names); }

}  // namespace detail

void install_signal_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, detail::cleanup_on_signal);
}

}  // namespace nimbex::par2
