/*
 * Turns a posted article back into its headers, yEnc control lines and raw bytes, so a test can
 * compare them with the file it generated. Decoding is one forward pass: optional headers,
 * =ybegin, =ypart, data lines, then =yend. The CRC of the decoded bytes is computed but not
 * compared with the one the article states; that is left to the caller, who can format it with
 * crc_hex.
 */
#pragma once
// Helpers for upload tests: a small yEnc article decoder and temporary input files.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <zlib.h>

#include "tests/support/tools_temp_dir.h"

namespace nimbex::test {

// One decoded article: its header fields and yEnc part.
struct DecodedPart {
    std::map<std::string, std::string> headers;  // in wire form (ISO 8859-1 bytes)
    // Holds one entry per header line, so a repeated name shows up here twice while the map keeps
    // only its last value.
    std::vector<std::string> header_order;
    std::string ybegin, ypart, yend;             // the three yEnc lines
    std::string data;                            // decoded bytes
    uint32_t crc = 0;                            // CRC-32 of data
    std::string pcrc32;                          // as written in =yend
};

// Returns an empty string when the key is absent. The leading space in the search keeps "crc32"
// from matching inside "pcrc32=".
inline std::string field(std::string_view line, std::string_view key) {
    std::string k = " " + std::string(key) + "=";
    size_t p = line.find(k);
    if (p == std::string_view::npos) return {};
    p += k.size();
    // A file name may contain spaces, so it runs to the end of the line instead of stopping at the
    // next one.
    if (key == "name") return std::string(line.substr(p));
    size_t e = line.find(' ', p);
    return std::string(line.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
}

// Decodes the content of an article (dot-stuffing already removed). Throws on a bad form.
inline DecodedPart decode_article(std::string_view content, bool has_headers = true) {
    DecodedPart out;
    size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        if (pos >= content.size()) return false;
        size_t nl = content.find("\r\n", pos);
        if (nl == std::string_view::npos) throw std::runtime_error("line without CR LF");
        line = content.substr(pos, nl - pos);
        pos = nl + 2;
        return true;
    };
    std::string_view line;
    if (has_headers) {
        // The empty line that ends the headers is consumed here, so the next read yields =ybegin.
        while (next_line(line) && !line.empty()) {
            size_t c = line.find(": ");
            if (c == std::string_view::npos) throw std::runtime_error("bad header line");
            std::string name(line.substr(0, c));
            out.header_order.push_back(name);
            out.headers[name] = std::string(line.substr(c + 2));
        }
    }
    if (!next_line(line) || line.rfind("=ybegin ", 0) != 0) throw std::runtime_error("no =ybegin");
    out.ybegin = line;
    if (!next_line(line) || line.rfind("=ypart ", 0) != 0) throw std::runtime_error("no =ypart");
    out.ypart = line;
    for (;;) {
        if (!next_line(line)) throw std::runtime_error("no =yend");
        if (line.rfind("=yend ", 0) == 0) {
            out.yend = line;
            break;
        }
        for (size_t i = 0; i < line.size(); ++i) {
            auto c = static_cast<unsigned char>(line[i]);
            if (c == '=') {
                if (++i >= line.size()) throw std::runtime_error("escape at line end");
                // An escaped byte is shifted by 64 before the usual 42, both modulo 256: "=}" is
                // 125 - 64 - 42 = 19.
                c = static_cast<unsigned char>(static_cast<unsigned char>(line[i]) - 64);
            }
            out.data += static_cast<char>(static_cast<unsigned char>(c - 42));
        }
    }
    out.pcrc32 = field(out.yend, "pcrc32");
    out.crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(out.data.data()),
                                            static_cast<uInt>(out.data.size())));
    return out;
}

inline std::string crc_hex(uint32_t crc) {
    // Eight zero-padded digits plus the terminator: 0x1f gives "0000001f".
    char b[9];
    std::snprintf(b, sizeof b, "%08x", crc);
    return b;
}

// A temporary folder that also makes files of seeded random bytes.
struct TempDir : nimbex::testing::ToolsTempDir {
    // The same size and seed give the same bytes, so files meant to differ need different seeds.
    std::filesystem::path file(const std::string& name, size_t size, uint64_t seed = 1) const {
        std::mt19937_64 rng(seed);
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        return write(name, data);
    }
};

inline std::string read_all(const std::filesystem::path& p) { return nimbex::testing::slurp(p); }

}  // namespace nimbex::test
