#pragma once
// Small yEnc encoder for building test articles (wire form: CR LF lines, dot-stuffed).
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <zlib.h>

namespace nimbex::test {

inline uint32_t crc_of(std::string_view data) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Encoded data lines (each ending CR LF), not dot-stuffed.
inline std::string yenc_lines(std::string_view data, size_t line_len = 128) {
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        auto c = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) + 42);
        bool esc = c == 0 || c == '\n' || c == '\r' || c == '=' || (col == 0 && (c == '\t' || c == ' ' || c == '.')) ||
                   (col + 1 >= line_len && (c == '\t' || c == ' '));
        if (esc) {
            out += '=';
            out += static_cast<char>(c + 64);
            col += 2;
        } else {
            out += static_cast<char>(c);
            ++col;
        }
        if (col >= line_len && i + 1 < data.size()) {
            out += "\r\n";
            col = 0;
        }
    }
    out += "\r\n";
    return out;
}

// Dot-stuffs complete lines.
inline std::string dot_stuff(std::string_view lines) {
    std::string out;
    bool start = true;
    for (char c : lines) {
        if (start && c == '.') out += '.';
        out += c;
        start = c == '\n';
    }
    return out;
}

// One article body of a multi-part post: the part `data` lies at 1-based offset `begin` of a
// file of `file_size` bytes.
inline std::string yenc_article(std::string_view data, const std::string& name, int part, int total,
                                long long begin, long long file_size, bool with_crc = true, bool stuffed = true) {
    std::string s = fmt::format("=ybegin part={} total={} line=128 size={} name={}\r\n", part, total, file_size, name);
    s += fmt::format("=ypart begin={} end={}\r\n", begin, begin + static_cast<long long>(data.size()) - 1);
    s += yenc_lines(data);
    s += fmt::format("=yend size={} part={}", data.size(), part);
    if (with_crc) s += fmt::format(" pcrc32={:08x}", crc_of(data));
    s += "\r\n";
    return stuffed ? dot_stuff(s) : s;
}

// A single-part article.
inline std::string yenc_single(std::string_view data, const std::string& name) {
    std::string s = fmt::format("=ybegin line=128 size={} name={}\r\n", data.size(), name);
    s += yenc_lines(data);
    s += fmt::format("=yend size={} crc32={:08x}\r\n", data.size(), crc_of(data));
    return dot_stuff(s);
}

}  // namespace nimbex::test
