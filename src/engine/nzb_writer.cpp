/*
 * Turns the records of posted articles into NZB text in memory and then stores that text as one
 * file. Texts put into the document pass through esc, which checks them before escaping, so one
 * bad string ends the whole build with an exception. _generate_nzb starts on the disk only once
 * nzb_document has returned the finished text.
 */
#include "src/engine/nzb_writer.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

const Logger& logger() {
    static const Logger l("src.engine.native_durudovo");
    return l;
}

// Walks the text one code point at a time and throws at the first that is refused; an empty text
// passes.
void check_xml_text(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                throw std::invalid_argument("NZB text holds a control character that XML does not allow");
            ++i;
            continue;
        }
        // The lead byte gives the sequence length; a stray continuation byte such as 0x80 gives 0.
        // The length is held against the end of the text first, so the loop below cannot read past
        // it.
        int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) throw std::invalid_argument("NZB text is not valid UTF-8");
        // The mask keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask
        // 0x0f: 0x2, then 0x82, then 0x20ac.
        uint32_t cp = c & (0x7f >> len);
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) throw std::invalid_argument("NZB text is not valid UTF-8");
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms (C0 80 would decode to 0 in two bytes), surrogates, values past
        // U+10FFFF, and U+FFFE and U+FFFF, which XML excludes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || cp == 0xfffe || cp == 0xffff)
            throw std::invalid_argument("NZB text is not valid UTF-8");
        i += static_cast<size_t>(len);
    }
}

std::string esc(std::string_view s) {
    check_xml_text(s);
    return text::markup_escape(s);
}

// An element whose only content is text: one line, or a self-closing tag when the text is empty.
void text_element(std::string& out, int indent, const std::string& start_tag_body, const std::string& name,
                  std::string_view text) {
    out.append(static_cast<size_t>(indent), ' ');
    if (text.empty()) {
        out += "<" + start_tag_body + "/>\n";
    } else {
        // Only the text is escaped here: start_tag_body goes out as given, so its attribute values
        // must be ready for XML.
        out += "<" + start_tag_body + ">" + esc(text) + "</" + name + ">\n";
    }
}

}  // namespace

std::string nzb_document(const std::vector<std::string>& newsgroups, const std::vector<SegmentRecord>& segments,
                         const std::string& poster) {
    // Group by file name in order of first occurrence.
    std::vector<std::string> order;
    // groups[i] belongs to order[i]. The pointers refer into `segments`, which must stay unchanged
    // while they are used.
    std::vector<std::vector<const SegmentRecord*>> groups;
    for (const auto& rec : segments) {
        auto it = std::find(order.begin(), order.end(), rec.filename);
        if (it == order.end()) {
            order.push_back(rec.filename);
            groups.emplace_back();
            groups.back().push_back(&rec);
        } else {
            groups[static_cast<size_t>(it - order.begin())].push_back(&rec);
        }
    }

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += kNzbDoctype;
    out += "\n<nzb xmlns=\"";
    out += kNzbNamespace;
    out += "\">\n  <head>\n";
    text_element(out, 4, "meta type=\"date\"", "meta", text::timestamp_now());
    out += "  </head>\n";
    // Escaped ahead of the loop, so a bad poster is refused even when there are no segments.
    const std::string esc_poster = esc(poster);
    for (size_t f = 0; f < order.size(); ++f) {
        auto& recs = groups[f];
        // Taken before the sort: for records numbered 3, 1, 2 the subject is that of number 3, the
        // first one given.
        const std::string subject = esc(recs.front()->subject);
        // Stable, so records with the same number keep their given order; none is dropped.
        std::stable_sort(recs.begin(), recs.end(),
                         [](const SegmentRecord* a, const SegmentRecord* b) { return a->number < b->number; });
        out += "  <file poster=\"" + esc_poster + "\" date=\"" + std::to_string(static_cast<int64_t>(std::time(nullptr))) +
               "\" subject=\"" + subject + "\">\n";
        if (newsgroups.empty()) {
            out += "    <groups/>\n";
        } else {
            out += "    <groups>\n";
            for (const auto& g : newsgroups) text_element(out, 6, "group", "group", g);
            out += "    </groups>\n";
        }
        out += "    <segments>\n";
        for (const SegmentRecord* r : recs) {
            text_element(out, 6,
                         "segment bytes=\"" + std::to_string(r->bytes) + "\" number=\"" + std::to_string(r->number) + "\"",
                         "segment", r->message_id);
        }
        out += "    </segments>\n  </file>\n";
    }
    out += "</nzb>\n";
    return out;
}

std::filesystem::path _generate_nzb(const std::vector<std::string>& newsgroups,
                                    const std::vector<SegmentRecord>& segments,
                                    const std::filesystem::path& output_path, const std::string& poster) {
    const std::string text = nzb_document(newsgroups, segments, poster);
    // Its name holds the archive's password: an upload that outlived a factory reset's wait for it
    // writes none (and makes no folder) once the stores are closed.
    write_while_stores_open([&] {
        // A bare file name has no parent path, and so no folder to create.
        if (output_path.has_parent_path()) std::filesystem::create_directories(output_path.parent_path());
        atomic_write_file(output_path, text, 0600);
    });
    logger().info("NZB generated: {}", paths::name(output_path));
    return output_path;
}

}  // namespace nimbex
