/*
 * Repairs malformed UTF-8 and converts text between UTF-8 and other charsets through iconv.
 * Charset names go through iconv_name() first; UTF-8 itself then needs only utf8_replace(), while
 * other names get a Converter that lives for one call. utf8_sequence_at() decides what counts as
 * malformed. utf8_next() makes no such check, so text has to be repaired before it is decoded. No
 * state is kept between calls.
 */
#include "src/utils/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "src/utils/text_format.h"

namespace nimbex::text {

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// The name iconv is asked for. Names with anything but letters, digits and "-_.:()" are refused:
// iconv reads "//" suffixes as options, and a server's header must not choose those.
std::string iconv_name(std::string_view charset) {
    const std::string low = lower(charset);
    if (low.empty()) return {};
    for (char c : low)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
              c == '(' || c == ')'))
            return {};
    if (low == "latin-1") return "ISO-8859-1";
    std::string up;
    for (char c : low) up += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    return up;
}

// Expects the upper-case form from iconv_name(). Dashes and underscores are dropped, so "utf-8",
// "UTF_8" and "utf8" all compare equal and skip iconv.
bool is_utf8_name(const std::string& name) {
    std::string squeezed;
    for (char c : name)
        if (c != '-' && c != '_') squeezed += c;
    return squeezed == "UTF8";
}

struct Converter {
    iconv_t cd;
    Converter(const std::string& to, const std::string& from, std::string_view shown) {
        cd = iconv_open(to.c_str(), from.c_str());
        // iconv_open() reports failure as -1, not as null. Throwing here keeps the destructor from
        // running, so the bad handle never reaches iconv_close().
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("unknown encoding: " + std::string(shown));
    }
    ~Converter() { iconv_close(cd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    void reset() { iconv(cd, nullptr, nullptr, nullptr, nullptr); }
    // Converts one whole piece; false when the converter refuses it (nothing is kept then).
    bool convert(std::string_view in, std::string& out) {
        char buf[64];
        char* inp = const_cast<char*>(in.data());
        size_t inleft = in.size();
        // Output gathers here and joins `out` only after the whole input went through, so a
        // refusal halfway leaves `out` untouched.
        std::string piece;
        while (inleft > 0) {
            char* outp = buf;
            size_t outleft = sizeof buf;
            const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
            piece.append(buf, size_t(outp - buf));
            // E2BIG only means that the 64 bytes of buf are full: iconv has moved inp and inleft
            // on, and the next round continues with an empty buffer. Other errors refuse the
            // piece.
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                reset();
                return false;
            }
        }
        out += piece;
        return true;
    }
    // Stateful charsets may need closing bytes that lead back to the initial state; a null input
    // with a real output buffer asks for them. Call it after the last input.
    void flush(std::string& out) {
        char buf[64];
        char* outp = buf;
        size_t outleft = sizeof buf;
        iconv(cd, nullptr, nullptr, &outp, &outleft);
        out.append(buf, size_t(outp - buf));
    }
};

}  // namespace

size_t utf8_sequence_at(std::string_view in, size_t i, bool& valid) {
    const auto c = static_cast<unsigned char>(in[i]);
    valid = c < 0x80;
    if (valid) return 1;
    size_t len = 0;
    // Bounds for the second byte, narrowed for four leads: E0 needs A0 or more and F0 needs 90 or
    // more (no overlong forms), ED stops at 9F (no surrogates) and F4 at 8F (nothing above
    // U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) return 1;
    size_t k = 1;
    for (; k < len && i + k < in.size(); ++k) {
        auto b = static_cast<unsigned char>(in[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    // A bad byte or the end of input leaves k short of len. E2 82 41 gives k = 2 and invalid, so
    // one replacement covers E2 82 and 41 is read next as "A".
    valid = k == len;
    return k;
}

std::string utf8_replace(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            out += in[i++];
            continue;
        }
        bool valid = false;
        const size_t k = utf8_sequence_at(in, i, valid);
        if (valid) out.append(in.substr(i, k));
        else out += kReplacement;
        i += k;
    }
    return out;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    // Each round takes one byte and the continuation bytes behind it, so valid text is never cut
    // inside a character. The result points into `s` and must not outlive its bytes.
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

char32_t utf8_next(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x3F >> extra);
    for (; extra > 0 && i < s.size(); --extra) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

size_t space_at(std::string_view s, size_t i) {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    // Three-byte spaces are tested only when three bytes are left, so a sequence cut off at the
    // end counts as no space.
    if (i + 2 < s.size()) {
        unsigned char b = u(i + 1), d = u(i + 2);
        if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;  // U+3000
    }
    return 0;
}

bool charset_known(std::string_view charset) {
    const std::string name = iconv_name(charset);
    if (name.empty()) return false;
    if (is_utf8_name(name)) return true;
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

std::string encode_charset(std::string_view utf8, std::string_view charset) {
    const std::string name = iconv_name(charset);
    if (name.empty()) throw std::invalid_argument("unknown encoding: " + std::string(charset));
    std::string text = utf8_replace(utf8);
    if (is_utf8_name(name)) return text;
    Converter conv(name, "UTF-8", charset);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t cp = utf8_next(text, i);
        if (!conv.convert(std::string_view(text).substr(start, i - start), out)) {
            // The reference goes through the converter too, so that it also suits charsets that do
            // not store ASCII as single bytes. The euro sign U+20AC, refused by ISO-8859-1,
            // becomes "&#8364;".
            const std::string ref = "&#" + std::to_string(uint32_t(cp)) + ";";
            if (!conv.convert(ref, out)) out += ref;
        }
    }
    conv.flush(out);
    return out;
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    const std::string name = iconv_name(charset);
    if (name.empty()) throw std::invalid_argument("unknown encoding: " + std::string(charset));
    if (is_utf8_name(name)) return utf8_replace(bytes);
    Converter conv("UTF-8", name, charset);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    char* inp = const_cast<char*>(bytes.data());
    size_t inleft = bytes.size();
    char buf[4096];
    while (inleft > 0) {
        char* outp = buf;
        size_t outleft = sizeof buf;
        const size_t r = iconv(conv.cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, size_t(outp - buf));
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        out += kReplacement;
        if (errno == EINVAL) break;  // a sequence cut off at the end
        ++inp;                       // an invalid byte: replace it and go on after it
        --inleft;
        conv.reset();
    }
    // A converter may hold back its last character in case the next one combines with it; this
    // writes it out.
    conv.flush(out);
    return out;
}

}  // namespace nimbex::text
