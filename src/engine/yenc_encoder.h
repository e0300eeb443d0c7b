#pragma once
// yEnc encoding of one article segment. The built-in encoder is the reference; the optional
// fast library (resources/lib/libyenc.so, our own build) is used only when its SHA-256 matches
// the digest recorded at build time, and gives byte for byte the same output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nimbex::yenc {

inline constexpr int YENC_LINE_LENGTH = 128;
// Shifted byte values that are always written as "=" and the value plus 64.
inline constexpr std::array<uint8_t, 5> _YENC_ESCAPE = {0, 10, 13, 46, 61};

// Standard CRC-32 (zlib / IEEE 802.3).
uint32_t crc32(std::string_view data);
// 8 lower-case hex digits.
std::string crc_text(uint32_t crc);

// Built-in encoder: appends the encoded lines of `data` to `out` (CR LF between lines, a line
// ends once it holds 128 characters or more, no CR LF after the last line).
void encode_builtin_into(std::string_view data, std::string& out);

struct Encoded {
    std::string data;  // one byte per character (ISO 8859-1 view)
    std::string crc;   // 8 lower-case hex digits
};

// The loaded fast library.
class YencLibrary {
public:
    using EncodeFn = size_t (*)(const unsigned char*, size_t, unsigned char*, size_t);
    using CrcFn = uint32_t (*)(const unsigned char*, size_t);
    using EncodeCrcFn = size_t (*)(const unsigned char*, size_t, unsigned char*, size_t, uint32_t*);
    using PathFn = const char* (*)();

    // Loads `path` only when the file's SHA-256 equals `expected_sha256` (lower-case hex); the
    // mapped object is checked to be the very file that was hashed. Returns null and sets `error` on any
    // failure (missing digest, mismatch, not loadable, a function missing).
    static std::unique_ptr<YencLibrary> load(const std::filesystem::path& path, std::string_view expected_sha256,
                                             std::string& error);
    ~YencLibrary();

    size_t encode(const void* in, size_t n, void* out, size_t capacity) const {
        return _encode(static_cast<const unsigned char*>(in), n, static_cast<unsigned char*>(out), capacity);
    }
    uint32_t crc32(const void* in, size_t n) const { return _crc(static_cast<const unsigned char*>(in), n); }
    // Both in one pass over the input when the library offers it (`yenc_encode_crc`), else one
    // after the other.
    size_t encode_crc(const void* in, size_t n, void* out, size_t capacity, uint32_t& crc) const;
    // The library's code path in use (a label of kLibraryPaths); "" when it does not say.
    std::string path() const { return _path ? _path() : ""; }

    // Appends the encoded lines to `out` (written in place, no intermediate copy); returns the CRC.
    uint32_t encode_into(std::string_view data, std::string& out) const;
    // Same, written at `at` (out.size() >= at); what `out` holds past `at` is overwritten and
    // used as room. Leaves out.size() == at + encoded length.
    uint32_t encode_at(std::string_view data, std::string& out, size_t at) const;

private:
    YencLibrary() = default;
    void* _handle = nullptr;
    EncodeFn _encode = nullptr;
    CrcFn _crc = nullptr;
    EncodeCrcFn _encode_crc = nullptr;  // optional
    PathFn _path = nullptr;             // optional
};

// The library's code paths by the numbers its `yenc_encode_with` (for tests and benchmarks) takes,
// with the instruction sets each needs.
struct LibraryPath {
    int number;
    const char* label;  // as `yenc_path` names it
    const char* needs;
};
inline constexpr LibraryPath kLibraryPaths[] = {
    {0, "scalar", "nothing"},
    {3, "SSSE3", "SSSE3 with SSE4.1, POPCNT and PCLMULQDQ"},
    {1, "AVX2", "AVX2 with BMI1, POPCNT, PCLMULQDQ and SSE4.1"},
    {4, "AVX2 + VPCLMULQDQ", "AVX2 with BMI1, POPCNT, VPCLMULQDQ and SSE4.1"},
    {2, "AVX-512 VBMI2", "AVX-512 F, BW, VL, VBMI and VBMI2 with VPCLMULQDQ and BMI2"},
};

// The folder that holds the program's `src` and `resources` folders: the executable's folder or
// the nearest folder above it that has both.
std::filesystem::path application_root();

// The module's library, set up once on first use: resources/lib/libyenc.so of the application
// root, verified against the build's recorded digest. Logs the outcome once. Null: built-in.
const YencLibrary* _yenc_lib();

// Encodes one segment with the library when it is loaded, else with the built-in encoder.
Encoded _yenc_encode(std::string_view data);
// Same, written at `at` of `out` (see YencLibrary::encode_at); returns the CRC text.
std::string _yenc_encode_at(std::string_view data, std::string& out, size_t at);

// Built-in only (the reference).
Encoded encode_builtin(std::string_view data);

}  // namespace nimbex::yenc
