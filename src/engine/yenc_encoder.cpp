/*
 * Turns one segment of bytes into yEnc text plus the CRC-32 of the raw input, through a shared
 * library or a table-driven encoder. `_yenc_encode` goes through `_yenc_encode_at`, which asks
 * `_yenc_lib` for the library. The first such call finds the program's root folder, then hashes,
 * loads and checks the library; the result is kept for the life of the process. When it is null,
 * the built-in path encodes into a per-thread scratch buffer and appends the result to the
 * caller's string.
 */
#include "src/engine/yenc_encoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>


#include "src/core/logging_manager.h"
#include "src/utils/crc32.h"
#include "src/utils/sha256.h"

namespace nimbex::generated {
extern const char* const kLibYencSha256;
}

namespace nimbex::yenc {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger l("src.engine.native_durudovo");
    return l;
}

// Precomputes the output for each input byte, so the encoding loop does no arithmetic. `value`
// already includes the extra 64 for escaped bytes: 19 + 42 = 61 is in the escape list, so
// `escape[19]` is true and `value[19]` is 125.
struct Table {
    uint8_t value[256];
    bool escape[256];
    Table() {
        for (int b = 0; b < 256; ++b) {
            // The cast wraps modulo 256: byte 214 gives 256, stored as 0, which is escaped and
            // becomes 64.
            uint8_t v = static_cast<uint8_t>(b + 42);
            bool e = false;
            for (uint8_t x : _YENC_ESCAPE) e = e || v == x;
            escape[b] = e;
            value[b] = e ? static_cast<uint8_t>(v + 64) : v;
        }
    }
};
const Table kTable;

// True when the process maps `file` from the same device and inode as `id`.
bool mapped_file_is(const fs::path& file, const struct stat& id) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string name = file.string();
    while (std::getline(maps, line)) {
        // A cheap filter on the end of the line, where the path stands. Another path with the same
        // ending passes it too, so the device and inode below decide.
        if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0) continue;
        // address perms offset dev inode path
        std::istringstream in(line);
        std::string addr, perms, offset, dev;
        unsigned long long inode = 0;
        in >> addr >> perms >> offset >> dev >> inode;
        unsigned maj = 0, min = 0;
        // The device is printed as two hex numbers ("08:01"), while the inode read above is
        // decimal.
        if (std::sscanf(dev.c_str(), "%x:%x", &maj, &min) != 2) continue;
        if (inode == id.st_ino && maj == major(id.st_dev) && min == minor(id.st_dev)) return true;
    }
    return false;
}

}  // namespace

uint32_t crc32(std::string_view data) { return crc32_update(0, data.data(), data.size()); }

std::string crc_text(uint32_t crc) {
    char buf[9];
    static const char* digits = "0123456789abcdef";
    // Filled from the last digit backwards, so leading zeros stay: 0x1f becomes "0000001f".
    for (int i = 7; i >= 0; --i) {
        buf[i] = digits[crc & 15];
        crc >>= 4;
    }
    buf[8] = 0;
    return std::string(buf, 8);
}

namespace {

// One zero-filled scratch buffer per encoding thread: the library gets the zeroed buffer of 3 x
// the input that its contract names, and only the bytes it wrote are cleared again afterwards
// (clearing the whole buffer, or a fresh one, for every article costs more than the encoding).
std::vector<unsigned char>& zeroed_scratch(size_t size) {
    thread_local std::vector<unsigned char> scratch;
    // Grows but never shrinks, so a thread keeps its largest buffer. Growing can move the storage,
    // which invalidates pointers from an earlier call on the same thread.
    if (scratch.size() < size) scratch.assign(size, 0);
    return scratch;
}

}  // namespace

namespace {

// The reference encoding into `o`, which has room for 2 x n + n / 32 + 8 bytes; returns the
// length written.
size_t encode_builtin_raw(std::string_view data, uint8_t* o) {
    const size_t n = data.size();
    uint8_t* const o0 = o;
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    int col = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (kTable.escape[b]) {
            o[0] = '=';
            o[1] = kTable.value[b];
            o += 2;
            col += 2;
        } else {
            *o++ = kTable.value[b];
            ++col;
        }
        // Tested after a whole byte is written, so an escape pair is never split: one that starts
        // at column 127 makes a line of 129 characters.
        if (col >= YENC_LINE_LENGTH) {
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
            col = 0;
        }
    }
    // 128 unescaped bytes write 130 characters, the line and its break; the length returned is
    // 128.
    size_t len = static_cast<size_t>(o - o0);
    // A line break after the very last byte is not kept.
    if (len >= 2 && o0[len - 2] == '\r' && o0[len - 1] == '\n' && col == 0) len -= 2;
    return len;
}

}  // namespace

void encode_builtin_into(std::string_view data, std::string& out) {
    // Worst case: each byte becomes two characters, so 64 bytes fill a line and its break adds 2
    // more, n / 32 in total. For 128 bytes that is 256 + 4, within the 268 reserved.
    const size_t room = 2 * data.size() + data.size() / 32 + 8;
    auto& buf = zeroed_scratch(room);
    const size_t len = encode_builtin_raw(data, buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), len);
    std::memset(buf.data(), 0, len);
}

Encoded encode_builtin(std::string_view data) {
    Encoded e;
    encode_builtin_into(data, e.data);
    e.crc = crc_text(crc32(data));
    return e;
}

// ---- the optional library ------------------------------------------------------------------

std::unique_ptr<YencLibrary> YencLibrary::load(const fs::path& path, std::string_view expected_sha256,
                                               std::string& error) {
    if (expected_sha256.empty()) {
        error = "no SHA-256 was recorded for it at build time";
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(std::strerror(errno)) + ": '" + path.string() + "'";
        return nullptr;
    }
    Sha256 sha;
    if (const int err = sha.feed_fd(fd)) {
        ::close(fd);
        error = std::strerror(err);
        return nullptr;
    }
    const std::string digest = sha.hex();
    if (digest != expected_sha256) {
        ::close(fd);
        error = "SHA-256 mismatch (file " + digest + ")";
        return nullptr;
    }
    // Taken from the descriptor that was hashed, not from the path, which may name another file by
    // now.
    struct stat hashed {};
    const bool have_id = ::fstat(fd, &hashed) == 0;
    ::close(fd);
    std::error_code ec;
    // The kernel lists mappings by resolved path, so a path with symbolic links would not match in
    // `mapped_file_is`.
    const fs::path real = fs::canonical(path, ec);
    if (!have_id || ec) {
        error = "cannot identify the file: '" + path.string() + "'";
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    void* h = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The mapped object must be the very file that was hashed (not one swapped in meanwhile).
    if (h && !mapped_file_is(real, hashed)) {
        ::dlclose(h);
        error = "the file changed while it was loaded";
        return nullptr;
    }
    if (!h) {
        const char* e = ::dlerror();
        error = e ? e : "dlopen failed";
        return nullptr;
    }
    auto enc = reinterpret_cast<EncodeFn>(::dlsym(h, "yenc_encode"));
    auto crc = reinterpret_cast<CrcFn>(::dlsym(h, "yenc_crc32"));
    if (!enc || !crc) {
        error = std::string("undefined symbol: ") + (!enc ? "yenc_encode" : "yenc_crc32");
        ::dlclose(h);
        return nullptr;
    }
    std::unique_ptr<YencLibrary> lib(new YencLibrary());
    // From here the object owns the handle, and its destructor closes it.
    lib->_handle = h;
    lib->_encode = enc;
    lib->_crc = crc;
    // These two may be null: `encode_crc` then makes two passes, and `path` returns an empty
    // string.
    lib->_encode_crc = reinterpret_cast<EncodeCrcFn>(::dlsym(h, "yenc_encode_crc"));
    lib->_path = reinterpret_cast<PathFn>(::dlsym(h, "yenc_path"));
    return lib;
}

// Unmaps the code the function pointers lead to, so no call may still be running in the library.
YencLibrary::~YencLibrary() {
    if (_handle) ::dlclose(_handle);
}

size_t YencLibrary::encode_crc(const void* in, size_t n, void* out, size_t capacity, uint32_t& crc) const {
    if (_encode_crc)
        return _encode_crc(static_cast<const unsigned char*>(in), n, static_cast<unsigned char*>(out), capacity, &crc);
    crc = crc32(in, n);
    return encode(in, n, out, capacity);
}

uint32_t YencLibrary::encode_into(std::string_view data, std::string& out) const {
    return encode_at(data, out, out.size());
}

// `data` must not point into `out`, which may be reallocated and is overwritten from `at`.
uint32_t YencLibrary::encode_at(std::string_view data, std::string& out, size_t at) const {
    uint32_t c = 0;
    // Typical data grows by about 3 %; the worst case (every byte escaped) doubles. Try the
    // typical room first, reusing what `out` already holds past `at`, so a recycled buffer is not
    // zero-filled again for every article.
    const size_t typical = data.size() + data.size() / 8 + 256;
    // For 1000 bytes, `typical` is 1381 and `worst` is 2287.
    const size_t worst = 2 * data.size() + data.size() / 32 + 256;
    if (out.size() < at + typical) out.resize(at + typical);
    // Can exceed `typical` when a recycled string is longer; with `worst` or more there is no
    // second try.
    size_t room = out.size() - at;
    size_t n = encode_crc(data.data(), data.size(), out.data() + at, room, c);
    // The encoder stops within 4 bytes of the end only when the room ran out.
    if (n + 4 >= room && room < worst) {
        out.resize(at + worst);
        room = worst;
        // Starts over at the same `at`, replacing the partial output and the CRC.
        n = encode_crc(data.data(), data.size(), out.data() + at, room, c);
    }
    out.resize(at + std::min(n, room));
    return c;
}

fs::path application_root() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    fs::path dir = exe.parent_path();
    // With the executable in /a/build/bin and both folders in /a, the walk tries /a/build/bin,
    // /a/build, then returns /a.
    for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
        if (fs::is_directory(d / "resources", ec) && fs::is_directory(d / "src", ec)) return d;
        // The root is its own parent, so without this the loop would not end.
        if (d == d.root_path()) break;
    }
    return dir;
}

const YencLibrary* _yenc_lib() {
    static std::once_flag once;
    static std::unique_ptr<YencLibrary> lib;
    // Concurrent first callers wait here until the attempt is over. A failure is final as well:
    // `lib` stays null and the load is not tried again in this process.
    std::call_once(once, [] {
        const fs::path lib_dir = application_root() / "resources" / "lib";
        const fs::path so_path = lib_dir / "libyenc.so";
        std::error_code ec;
        if (!fs::exists(so_path, ec)) {
            logger().warning("yEnc: C library not found, using built-in encoder");
            return;
        }
        std::string error;
        lib = YencLibrary::load(so_path, nimbex::generated::kLibYencSha256, error);
        if (lib)
            logger().info("yEnc: C-accelerated encoder loaded (libyenc.so)");
        else
            logger().warning("yEnc: Could not load C library: {} - using built-in encoder", error);
    });
    return lib.get();
}

std::string _yenc_encode_at(std::string_view data, std::string& out, size_t at) {
    if (const YencLibrary* lib = _yenc_lib()) return crc_text(lib->encode_at(data, out, at));
    // The built-in encoder appends, so what `out` holds past `at` must go first; the library path
    // overwrites it instead.
    out.resize(at);
    encode_builtin_into(data, out);
    // The checksum covers the raw input, not the encoded text.
    return crc_text(crc32(data));
}

Encoded _yenc_encode(std::string_view data) {
    Encoded e;
    e.crc = _yenc_encode_at(data, e.data, 0);
    return e;
}

}  // namespace nimbex::yenc
