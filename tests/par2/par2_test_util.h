#pragma once
// Reading PAR2 files back in tests, and a slow GF(2^16) written from the field's definition so the
// library's kernels are checked against something they share no code with.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "src/par2/par2_creator.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex::par2::testing {

inline std::string md5_bytes(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

inline uint64_t le(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Damages one byte of a file in place.
inline void flip(const std::filesystem::path& file, uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x5a));
}

struct Packet {
    std::string set_id;
    std::string type;  // the 16 bytes of the type field
    std::string body;
};

// Every packet of a file; a torn or mis-hashed packet fails the test.
inline std::vector<Packet> read_packets(const std::filesystem::path& file) {
    const std::string data = nimbex::testing::slurp(file);
    std::vector<Packet> out;
    size_t at = 0;
    while (at < data.size()) {
        EXPECT_EQ(data.compare(at, 8, std::string("PAR2\0PKT", 8)), 0) << file << " at " << at;
        if (data.compare(at, 8, std::string("PAR2\0PKT", 8)) != 0) break;
        const uint64_t len = le(data, at + 8, 8);
        EXPECT_EQ(len % 4, 0u);
        EXPECT_LE(at + len, data.size()) << file;
        if (len < 64 || at + len > data.size()) break;
        EXPECT_EQ(md5_bytes(data.substr(at + 32, len - 32)), data.substr(at + 16, 16)) << file << " at " << at;
        out.push_back({data.substr(at + 32, 16), data.substr(at + 48, 16), data.substr(at + 64, len - 64)});
        at += len;
    }
    return out;
}

inline bool is_type(const Packet& p, const char* name) {
    std::string t(16, '\0');
    std::memcpy(t.data(), "PAR 2.0", 8);
    std::memcpy(t.data() + 8, name, std::strlen(name));
    return p.type == t;
}

// ---- reference field: shift-and-add multiplication modulo x^16 + x^12 + x^3 + x + 1 ----------
inline uint16_t ref_mul(uint16_t a, uint16_t b) {
    uint32_t r = 0, x = a;
    for (int i = 0; i < 16; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x10000) x ^= 0x1100B;
    }
    return static_cast<uint16_t>(r);
}

inline uint16_t ref_pow(uint16_t a, uint64_t e) {
    uint16_t r = 1;
    while (e) {
        if (e & 1) r = ref_mul(r, a);
        a = ref_mul(a, a);
        e >>= 1;
    }
    return r;
}

// Constant of input slice i: 2^n for the i-th n >= 1 that shares no factor with 65535.
inline std::vector<uint16_t> ref_input_constants(size_t count) {
    std::vector<uint16_t> c;
    for (uint64_t n = 1; c.size() < count; ++n) {
        uint64_t a = n, b = 65535;
        while (b) {
            const uint64_t t = a % b;
            a = b;
            b = t;
        }
        if (a == 1) c.push_back(ref_pow(2, n));
    }
    return c;
}

// Recovery slice `exponent` of the given slices (each padded to `slice` bytes with zeros).
inline std::string ref_recovery(const std::vector<std::string>& slices, const std::vector<uint16_t>& constants,
                                uint32_t exponent, size_t slice) {
    std::vector<uint16_t> acc(slice / 2, 0);
    for (size_t i = 0; i < slices.size(); ++i) {
        const uint16_t f = ref_pow(constants[i], exponent);
        std::string s = slices[i];
        s.resize(slice, '\0');
        for (size_t w = 0; w < slice / 2; ++w) {
            const uint16_t v = static_cast<uint16_t>(static_cast<unsigned char>(s[2 * w]) |
                                                     (static_cast<unsigned char>(s[2 * w + 1]) << 8));
            acc[w] ^= ref_mul(f, v);
        }
    }
    std::string out(slice, '\0');
    for (size_t w = 0; w < slice / 2; ++w) {
        out[2 * w] = static_cast<char>(acc[w] & 0xff);
        out[2 * w + 1] = static_cast<char>(acc[w] >> 8);
    }
    return out;
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A set read back: the slices of the files in the order the Main packet lists them, and the
// recovery slices by exponent.
struct ReadSet {
    uint64_t slice = 0;
    std::vector<std::string> names;  // in Main packet order
    std::map<uint32_t, std::string> recovery;
    std::map<std::string, std::string> checksums;  // name -> IFSC body after the file id
};

inline ReadSet read_set(const std::vector<std::filesystem::path>& files) {
    ReadSet rs;
    std::vector<std::string> ids;
    std::map<std::string, std::string> name_of, ifsc_of;
    for (const auto& f : files) {
        for (const Packet& p : read_packets(f)) {
            if (is_type(p, "Main")) {
                rs.slice = le(p.body, 0, 8);
                const uint64_t n = le(p.body, 8, 4);
                ids.clear();
                for (uint64_t i = 0; i < n; ++i) ids.push_back(p.body.substr(12 + 16 * i, 16));
            } else if (is_type(p, "FileDesc")) {
                std::string name = p.body.substr(56);
                name.erase(name.find_last_not_of('\0') + 1);
                name_of[p.body.substr(0, 16)] = name;
            } else if (is_type(p, "IFSC")) {
                ifsc_of[p.body.substr(0, 16)] = p.body.substr(16);
            } else if (is_type(p, "RecvSlic")) {
                rs.recovery[static_cast<uint32_t>(le(p.body, 0, 4))] = p.body.substr(4);
            }
        }
    }
    for (const std::string& id : ids) {
        rs.names.push_back(name_of[id]);
        rs.checksums[name_of[id]] = ifsc_of[id];
    }
    return rs;
}

// Every regular file under `dir` by its path relative to it, with its content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = nimbex::testing::slurp(e.path());
    }
    return out;
}

inline std::string le_bytes(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

inline std::string type_field(const char* name) {
    std::string t(16, '\0');
    std::memcpy(t.data(), "PAR 2.0", 8);
    std::memcpy(t.data() + 8, name, std::strlen(name));
    return t;
}

// A packet with its length and hash.
inline std::string make_packet(const std::string& set_id, const std::string& type, const std::string& body) {
    std::string tail = set_id + type + body;
    return std::string("PAR2\0PKT", 8) + le_bytes(64 + body.size(), 8) + md5_bytes(tail) + tail;
}

// A file's ID as the set derives it: MD5 of its first 16 KiB's MD5, its size and its name.
inline std::string file_id(const std::string& name, const std::string& content) {
    return md5_bytes(md5_bytes(content.substr(0, 16384)) + le_bytes(content.size(), 8) + name);
}

// A File Description packet's body for `content` under `name`, padded to four bytes.
inline std::string description_body(const std::string& name, const std::string& content) {
    std::string body = file_id(name, content) + md5_bytes(content) + md5_bytes(content.substr(0, 16384)) +
                       le_bytes(content.size(), 8) + name;
    body.resize((body.size() + 3) / 4 * 4, '\0');
    return body;
}

// File IDs are ordered as 128-bit little-endian numbers.
inline bool id_less(const std::string& a, const std::string& b) {
    for (int i = 15; i >= 0; --i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return false;
}

// Rewrites a set's files: `edit` may change the Main packet's body and add packets (they go into
// the first file); every packet then carries the new set id (the MD5 of the Main body).
inline void rewrite_set(const std::vector<std::filesystem::path>& files,
                        const std::function<void(std::string& main_body, std::vector<Packet>& extra)>& edit) {
    std::vector<std::vector<Packet>> all;
    std::string main_body;
    for (const auto& f : files) {
        all.push_back(read_packets(f));
        for (const Packet& p : all.back())
            if (is_type(p, "Main") && main_body.empty()) main_body = p.body;
    }
    std::vector<Packet> extra;
    edit(main_body, extra);
    const std::string id = md5_bytes(main_body);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string out;
        for (const Packet& p : all[i]) out += make_packet(id, p.type, is_type(p, "Main") ? main_body : p.body);
        if (i == 0)
            for (const Packet& p : extra) out += make_packet(id, p.type, p.body);
        std::ofstream(files[i], std::ios::binary | std::ios::trunc) << out;
    }
}

// Adds a file to a set's Main packet (in ID order) with its description and no slices: a set that
// lists an empty file.
inline void add_empty_file(const std::vector<std::filesystem::path>& files, const std::string& name) {
    rewrite_set(files, [&](std::string& main, std::vector<Packet>& extra) {
        const std::string id = file_id(name, "");
        const uint64_t n = le(main, 8, 4);
        size_t at = 12;
        while (at < 12 + 16 * n && id_less(main.substr(at, 16), id)) at += 16;
        main.insert(at, id);
        main.replace(8, 4, le_bytes(n + 1, 4));
        extra.push_back({"", type_field("FileDesc"), description_body(name, "")});
    });
}

// Adds a file without recovery data to a set's Main packet (after the recoverable ones), with a
// description of `content` unless `describe` is false.
inline void add_other_file(const std::vector<std::filesystem::path>& files, const std::string& name,
                           const std::string& content, bool describe) {
    rewrite_set(files, [&](std::string& main, std::vector<Packet>& extra) {
        main += file_id(name, content);
        if (describe) extra.push_back({"", type_field("FileDesc"), description_body(name, content)});
    });
}

// A set in `dir` of "kept.bin" and "gone.bin", of so many slices of `slice` bytes each, with
// `recovery` recovery slices made from them. Returns the set's files, the index file first.
inline std::vector<std::filesystem::path> make_two_file_set(const std::filesystem::path& dir, uint64_t kept, uint64_t gone,
                                                            uint64_t slice, uint32_t recovery) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "kept.bin", std::ios::binary) << random_bytes(kept * slice, 21);
    std::ofstream(dir / "gone.bin", std::ios::binary) << random_bytes(gone * slice, 22);
    CreateOptions o;
    o.files = {(dir / "kept.bin").string(), (dir / "gone.bin").string()};
    o.base_dir = dir.string();
    o.out = (dir / "x").string();
    o.slice_size = slice;
    o.recovery_slices = recovery;
    std::vector<std::filesystem::path> files = {dir / "x.par2"};
    for (const auto& f : create_set(o))
        if (std::filesystem::path(f) != files.front()) files.emplace_back(f);
    return files;
}

// A set of slices tiny beside their number, in `dir`: "kept.bin" of 2192 slices and "gone.bin" of
// 14192, 8 bytes each, with 14192 recovery slices: the first 100 made from the data, the rest
// packets of noise in a volume of their own (a set made to keep a repair busy needs no true ones,
// and every packet checks out). Solving for the slices of gone.bin takes some 8.6 TB of
// arithmetic. Returns the set's files, the index file first.
inline std::vector<std::filesystem::path> make_tiny_slice_set(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files = make_two_file_set(dir, 2192, 14192, 8, 100);
    std::string set_id;
    for (const Packet& p : read_packets(files.front()))
        if (is_type(p, "Main")) set_id = p.set_id;
    std::string noise;
    for (uint32_t e = 100; e < 14192; ++e) noise += make_packet(set_id, type_field("RecvSlic"), le_bytes(e, 4) + random_bytes(8, e));
    files.push_back(dir / "x.vol100+14092.par2");
    std::ofstream(files.back(), std::ios::binary) << noise;
    return files;
}

}  // namespace nimbex::par2::testing
