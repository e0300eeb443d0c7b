/*
 * Turns one segment of a file into a complete yEnc article, ready to be queued. build_article
 * checks the header values, writes header and yEnc part lines as Latin-1 bytes, has the encoder
 * put the data behind them, appends the trailer and dot-stuffs the result last. The other
 * functions supply single pieces, such as subject, Message-ID and date, and share no changing
 * state.
 */
#include "src/engine/article_builder.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "src/engine/yenc_encoder.h"
#include "src/utils/random_choice.h"

namespace nimbex {

namespace {

// Gives 1 for zero, since the loop runs only from 10 upwards; 150 gives 3.
size_t digits(int64_t v) {
    size_t d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

// A number already wider than `width` is kept whole, never cut.
std::string padded(int64_t v, size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

void check_header_value(std::string_view v, const char* what) {
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // the NUL.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::invalid_argument(std::string(what) + " holds CR, LF or NUL");
}

}  // namespace

// Appended piece by piece: no temporary strings, and none of the literal-plus-temporary inserts
// that GCC 12 at -O3 takes for overlapping copies.
std::string make_subject(const ArticleSpec& s) {
    std::string out = "[";
    // The total sets the width, so file 3 of 12 becomes "03" and segment 7 of 150 becomes "007".
    out += padded(s.file_num, digits(s.total_files));
    out += '/';
    out += std::to_string(s.total_files);
    out += "] - \"";
    out += s.filename;
    out += "\" yEnc (";
    out += padded(s.seg_num, digits(s.file_segments));
    out += '/';
    out += std::to_string(s.file_segments);
    out += ") ";
    out += std::to_string(s.file_size);
    return out;
}

std::string make_message_id() {
    std::string u = random_choice::bytes(16);
    // The high half of byte 6 carries the UUID version 4, and the top two bits of byte 8 carry the
    // variant, binary 10. The other 122 bits stay random.
    u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string id;
    id.reserve(32 + 1 + std::strlen(kMessageIdDomain));
    for (const char c : u) {
        // A plain char may be negative, and shifting it would then index outside the hex table.
        const auto b = static_cast<unsigned char>(c);
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    id += '@';
    id += kMessageIdDomain;
    return id;
}

std::string rfc5322_date(int64_t epoch_seconds) {
    // Fixed English names keep the header independent of the process locale. tm_wday counts from
    // Sunday as 0 and tm_mon from January as 0, so the order of both tables matters.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Decodes one UTF-8 sequence per round. Each round takes at least one byte and adds exactly one,
// so the output never outgrows the reserved size.
std::string to_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or
        // an impossible lead byte.
        int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        uint32_t cp = 0;
        if (ok) {
            // The shift keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3
            // and 4. Bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
            cp = c & (0x7f >> len);
            for (int k = 1; k < len; ++k) {
                const auto cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xc0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3f);
            }
            // Overlong forms and surrogates are not characters.
            if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                       (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff))
                ok = false;
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += cp <= 0xff ? static_cast<char>(cp) : '?';
        i += static_cast<size_t>(len);
    }
    return out;
}

void dot_stuff(std::string& text) {
    // Dots are rare in an article (yEnc escapes them), so look for dots first.
    size_t pos = text.find('.');
    if (pos == std::string::npos) return;
    std::string out;
    bool changed = false;
    size_t copied = 0;
    while (pos != std::string::npos) {
        // A dot in the first two positions has no CR LF before it and stays single; an article
        // starts with "From:", so that case does not arise there.
        if (pos >= 2 && text[pos - 2] == '\r' && text[pos - 1] == '\n') {
            if (!changed) {
                out.reserve(text.size() + 16);
                changed = true;
            }
            // Copies up to the dot and adds the extra one; the original dot follows with the next
            // piece. For CR LF ".b" the dot is at 2, so the result is CR LF "..b".
            out.append(text, copied, pos - copied);
            out += '.';
            copied = pos;
        }
        pos = text.find('.', pos + 1);
    }
    if (!changed) return;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

ArticleItem build_article(const ArticleSpec& spec, std::string_view chunk, std::string buffer) {
    // These texts go into the header unescaped, so they are checked before anything is built.
    check_header_value(spec.poster, "poster");
    check_header_value(spec.filename, "file name");
    for (const auto& g : spec.newsgroups) check_header_value(g, "newsgroup");

    ArticleItem item;
    item.filename = spec.filename;
    item.subject = make_subject(spec);
    item.message_id = make_message_id();
    item.number = spec.seg_num;
    item.raw_bytes = static_cast<int64_t>(chunk.size());

    std::string groups;
    for (size_t i = 0; i < spec.newsgroups.size(); ++i) {
        if (i) groups += ',';
        groups += spec.newsgroups[i];
    }
    const std::string ybegin = "=ybegin part=" + std::to_string(spec.seg_num) + " total=" +
                               std::to_string(spec.file_segments) + " line=" + std::to_string(yenc::YENC_LINE_LENGTH) +
                               " size=" + std::to_string(spec.file_size) + " name=" + spec.filename;
    // yEnc counts positions from 1 and includes the end: offset 1000 with 500 bytes gives
    // begin=1001 end=1500.
    const std::string ypart = "=ypart begin=" + std::to_string(spec.offset + 1) +
                              " end=" + std::to_string(spec.offset + static_cast<int64_t>(chunk.size()));
    // The empty line ends the headers, and the final CR LF makes the encoded data start on a line
    // of its own.
    const std::string head = "From: " + spec.poster + "\r\nNewsgroups: " + groups + "\r\nSubject: " + item.subject +
                             "\r\nMessage-ID: <" + item.message_id + ">\r\nDate: " +
                             rfc5322_date(static_cast<int64_t>(std::time(nullptr))) +
                             "\r\nUser-Agent: Nimbex/1.0\r\n\r\n" + ybegin + "\r\n" + ypart + "\r\n";

    // A recycled buffer's old bytes serve as room for the encoder: no zero-fill per article.
    std::string& a = item.article;
    a = std::move(buffer);
    // Conversion can shorten the text, so every later offset uses head_bytes.size(), not
    // head.size(). It must run before encoding, as yEnc output is binary and not UTF-8.
    const std::string head_bytes = to_latin1(head);
    if (a.size() < head_bytes.size()) a.resize(head_bytes.size());
    std::memcpy(a.data(), head_bytes.data(), head_bytes.size());
    const std::string crc = yenc::_yenc_encode_at(chunk, a, head_bytes.size());
    // Appending relies on the encoder leaving the string ended right after its data, even when the
    // recycled buffer was longer. The size here is that of this part, not of the file.
    a += "\r\n=yend size=" + std::to_string(chunk.size()) + " part=" + std::to_string(spec.seg_num) +
         " pcrc32=" + crc + "\r\n";
    // Must follow the trailer so that the whole article is covered, and precede the byte count so
    // that added dots are included.
    dot_stuff(a);
    item.bytes = static_cast<int64_t>(a.size());
    return item;
}

std::string random_email() {
    static const char* domains[] = {"newsposter.invalid", "usenet-mail.invalid", "binpost.invalid", "nntp-user.invalid"};
    return random_choice::string_from("abcdefghijklmnopqrstuvwxyz0123456789", 12) + "@" +
           domains[random_choice::index_below(4)];
}

}  // namespace nimbex
