/*
 * Reads NZB documents with expat and turns them into file lists, a head password or a byte total.
 * The parse functions and read_nzb set up a ParseState, say what they want through want_files and
 * want_meta, and push the document chunk by chunk through run_parser. Expat then calls on_start,
 * on_text and on_end, which share that state and find their place by element depth and by the
 * root's namespace. Handlers record errors in the state, and run_parser throws them as NzbError
 * once XML_Parse has returned. The byte total at the end uses its own small state and a looser
 * element match.
 */
#include "src/engine/nzb_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdio>
#include <memory>

#include <expat.h>
#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/utils/text_codec.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Built on the first call and kept for the life of the program. Messages appear under the logger
// name given here, so filtering by this file's own name will not find them.
const Logger& log() {
    static const Logger logger("src.engine.usenet_downloader");
    return logger;
}

// Namespace-qualified names arrive as "<uri>\x01<local>".
constexpr char kNsSep = '\x01';

// Takes unsigned char, so callers cast first; unlike std::isspace the answer does not depend on
// the locale.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using text::lower;
using text::trim;

// Decimal integer with blanks around and an optional sign, as the attribute allows.
long long parse_int_attr(const char* name, const std::string& raw) {
    // " +12 " gives 12, while "12x", a lone "+" and the empty text throw NzbError.
    std::string t = trim(raw);
    std::string_view v = t;
    bool neg = false;
    // from_chars does not accept a leading plus sign, so the sign is taken off by hand and applied
    // again at the return.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    long long out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The ptr test refuses digits followed by other text, and ec also reports a number too large
    // for long long. The message quotes the raw attribute text, not the trimmed one.
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
        throw NzbError(fmt::format("invalid literal for int() with base 10: '{}' (attribute \"{}\")", raw, name));
    return neg ? -out : out;
}

struct Split {
    std::string ns;
    std::string local;
};

Split split_name(const XML_Char* name) {
    std::string_view n(name);
    auto pos = n.find(kNsSep);
    // Without a separator the element is in no namespace. A document that declares none thus has
    // an empty root_ns, and its elements match that.
    if (pos == std::string_view::npos) return {"", std::string(n)};
    return {std::string(n.substr(0, pos)), std::string(n.substr(pos + 1))};
}

// What the reader collects; used both for the file list and for the head's password.
struct ParseState {
    // Borrowed from run_parser, which owns the parser and frees it when it returns; fail() needs
    // it to stop the parse from inside a handler.
    XML_Parser parser = nullptr;
    bool want_files = true;
    bool want_meta = false;
    int depth = 0;  // depth of the element being opened/closed: root = 1
    std::string root_ns;

    // file collection
    bool in_file = false;
    // Only the first "groups" and the first "segments" of a file count; these flags make on_start
    // pass over later ones. They are reset when a file opens.
    bool seen_groups = false, seen_segments = false;
    int groups_state = 0;    // 0 none, 1 inside the first "groups"
    int segments_state = 0;  // 0 none, 1 inside the first "segments"
    NZBFile current;
    std::vector<NZBFile> files;
    long long segment_count = 0;
    long long all_bytes = 0;  // every file's segment sizes together

    // text of a group / segment / meta element (text before its first child)
    enum class Text { None, Group, Segment, Meta } text_kind = Text::None;
    // Set as soon as any text arrives for the element.
    bool text_present = false;
    bool text_closed = false;  // a child element began: later text is tail text
    std::string text;
    NZBSegment seg;
    // Depth of the element whose text is collected; on_text and on_end compare against it, so a
    // child's text and a child's end are not taken for the element's own.
    int text_depth = 0;

    // head / meta
    bool in_head = false;
    bool seen_head = false;
    // Text is collected for a meta of any type until a password is found; this flag decides at the
    // end tag whether it is kept.
    bool meta_is_password = false;
    std::optional<std::string> password;

    // A non-empty value means the whole read has failed; run_parser throws it as the reason.
    std::string error;
    // Reading files and head together: a fault in the file list ends only the file list (the
    // head is read on as a head-only read would), and is kept here.
    std::string files_error;
};

bool in_root_ns(const ParseState& st, const Split& s) { return s.ns == st.root_ns; }

const char* find_attr(const XML_Char** attrs, const char* wanted) {
    // Expat passes names and values in alternation, ended by a null. The returned pointer belongs
    // to expat and holds only during the handler call, so callers copy or convert the value at
    // once.
    for (int i = 0; attrs[i]; i += 2) {
        // Attributes without a prefix carry no namespace.
        if (std::strcmp(attrs[i], wanted) == 0) return attrs[i + 1];
    }
    return nullptr;
}

// The element just opened collects its text from here on.
void begin_text(ParseState& st, ParseState::Text kind) {
    st.text_kind = kind;
    st.text_present = false;
    st.text_closed = false;
    st.text.clear();
    st.text_depth = st.depth;
}

void fail(ParseState& st, std::string message) {
    // The first fault wins, so a follow-up fault cannot hide the cause.
    if (st.error.empty()) st.error = std::move(message);
    XML_StopParser(st.parser, XML_FALSE);
}

// A fault in the file list. Read on its own, the list ends the read; read together with the head,
// only the files are given up and the head's password is still looked for.
void fail_files(ParseState& st, std::string message) {
    // Soft failure needs both flags. With the files alone, or the head alone, nothing would be
    // left worth reading, so the parse stops.
    if (!st.want_meta || !st.want_files) return fail(st, std::move(message));
    if (st.files_error.empty()) st.files_error = std::move(message);
    // From here on_start opens no further file, and with in_file off the rest of the current one
    // is passed over. Depth counting goes on, which the search for the head relies on.
    st.want_files = false;
    st.in_file = false;
    st.groups_state = st.segments_state = 0;
    if (st.text_kind != ParseState::Text::Meta) st.text_kind = ParseState::Text::None;
    st.files.clear();
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto& st = *static_cast<ParseState*>(ud);
    // Counted before any test or early return, since on_end takes one off for each element. A path
    // that skipped either step would shift all later depth tests.
    ++st.depth;
    // Any child ends the text collection: in "<segment>abc<x/>def</segment>" only "abc" is kept.
    if (st.text_kind != ParseState::Text::None) st.text_closed = true;
    Split s = split_name(name);
    if (st.depth == 1) {
        // The root's own name is not checked. Its namespace becomes the measure for the elements
        // below: those from another namespace are ignored but still counted in the depth.
        st.root_ns = s.ns;
        return;
    }
    // An exception must not travel through expat's C code, so bad attribute values are caught here
    // and turned into recorded errors.
    try {
        if (st.depth == 2 && in_root_ns(st, s)) {
            if (st.want_files && s.local == "file") {
                st.in_file = true;
                st.seen_groups = st.seen_segments = false;
                // Drops whatever an earlier file left behind, so each file starts with empty
                // groups and segments.
                st.current = NZBFile();
                const char* subj = find_attr(attrs, "subject");
                st.current.subject = subj ? subj : "";
                st.current.filename = nzb_filename_from_subject(st.current.subject);
            } else if (st.want_meta && s.local == "head" && !st.seen_head) {
                st.in_head = true;
                st.seen_head = true;
            }
            return;
        }
        if (st.in_file && st.depth == 3 && in_root_ns(st, s)) {
            if (s.local == "groups" && !st.seen_groups) {
                st.seen_groups = true;
                st.groups_state = 1;
            } else if (s.local == "segments" && !st.seen_segments) {
                st.seen_segments = true;
                st.segments_state = 1;
            }
            return;
        }
        if (st.in_file && st.depth == 4 && in_root_ns(st, s)) {
            if (st.groups_state == 1 && s.local == "group") {
                begin_text(st, ParseState::Text::Group);
            } else if (st.segments_state == 1 && s.local == "segment") {
                begin_text(st, ParseState::Text::Segment);
                const char* num = find_attr(attrs, "number");
                const char* bytes = find_attr(attrs, "bytes");
                st.seg = NZBSegment();
                // A segment without "number" counts as number 1, and one without "bytes" as size
                // 0; an attribute that is present but malformed is an error.
                st.seg.number = parse_int_attr("number", num ? num : "1");
                st.seg.bytes = parse_int_attr("bytes", bytes ? bytes : "0");
                // A negative size would lower the totals and defeat the overflow check made at the
                // end of the file.
                if (st.seg.bytes < 0) throw NzbError(fmt::format("negative segment size: {}", st.seg.bytes));
            }
            return;
        }
        // The first password found stays. An empty password element sets nothing, so a later meta
        // can still supply one.
        if (st.in_head && st.depth == 3 && in_root_ns(st, s) && s.local == "meta" && !st.password) {
            const char* type = find_attr(attrs, "type");
            st.meta_is_password = type && lower(type) == "password";
            begin_text(st, ParseState::Text::Meta);
        }
    } catch (const std::exception& e) {
        fail_files(st, e.what());
    }
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
    auto& st = *static_cast<ParseState*>(ud);
    (void)name;
    // Text elements come first because their end tags are told apart by text_depth; the branches
    // below handle the containers around them by depth alone.
    if (st.text_kind != ParseState::Text::None && st.depth == st.text_depth) {
        switch (st.text_kind) {
            case ParseState::Text::Group:
                if (st.text_present && !st.text.empty()) st.current.groups.push_back(trim(st.text));
                break;
            case ParseState::Text::Segment:
                // A segment without text is kept with an empty message id, so it still counts in
                // the number of segments and the byte total.
                st.seg.message_id = st.text_present ? trim(st.text) : "";
                st.current.segments.push_back(std::move(st.seg));
                break;
            case ParseState::Text::Meta:
                if (st.meta_is_password && st.text_present && !st.text.empty()) st.password = trim(st.text);
                break;
            case ParseState::Text::None:
                break;
        }
        st.text_kind = ParseState::Text::None;
    } else if (st.in_file && st.depth == 3) {
        // Any end at depth 3 closes both lists. Only one element can be open at that depth, so
        // nothing still in use is reset.
        st.groups_state = 0;
        st.segments_state = 0;
    } else if (st.in_file && st.depth == 2) {
        auto& segs = st.current.segments;
        // Segments may be listed in any order. The stable sort puts them by number and leaves
        // equal numbers in document order: 2, 1a, 1b becomes 1a, 1b, 2.
        std::stable_sort(segs.begin(), segs.end(),
                         [](const NZBSegment& a, const NZBSegment& b) { return a.number < b.number; });
        // Checked: sizes from outside must not overflow the sums the download makes of them.
        long long total = 0;
        for (const auto& sg : segs) {
            if (__builtin_add_overflow(total, sg.bytes, &total) ||
                __builtin_add_overflow(st.all_bytes, sg.bytes, &st.all_bytes)) {
                // The reported file number starts at 1 and is worked out before fail_files clears
                // the list.
                fail_files(st, fmt::format("segment sizes of file {} add up to more than a file can hold",
                                           st.files.size() + 1));
                break;
            }
        }
        // Without this return the faulty file would be added to the list that was just cleared.
        // The depth still has to drop, as at the normal end.
        if (!st.want_files) {  // the list was just given up
            --st.depth;
            return;
        }
        // When fail_files stopped the parser instead of giving up the list, these lines still run,
        // but run_parser then throws and the list is not returned.
        st.current.total_bytes = total;
        st.segment_count += static_cast<long long>(segs.size());
        st.files.push_back(std::move(st.current));
        st.current = NZBFile();
        st.in_file = false;
    } else if (st.in_head && st.depth == 2) {
        st.in_head = false;
    }
    --st.depth;
}

void XMLCALL on_text(void* ud, const XML_Char* s, int len) {
    auto& st = *static_cast<ParseState*>(ud);
    // Drops text outside a collecting element, after its first child, or inside a child.
    if (st.text_kind == ParseState::Text::None || st.text_closed || st.depth != st.text_depth) return;
    st.text_present = true;
    // Expat may deliver one run of text in several calls, for example around a character reference
    // or a chunk border, so the pieces are appended.
    st.text.append(s, static_cast<size_t>(len));
}

// A document that declares entities is refused: no expansion bombs, no external entities.
void XMLCALL on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& st = *static_cast<ParseState*>(ud);
    fail(st, "entity declarations are not allowed in an NZB");
}

// The error status makes expat end the parse instead of going on without the external content.
int XMLCALL on_external_ref(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Owns the parser for one document and hands `feed` a callable taking data, length and a last
// flag. The feeder must pass the flag exactly once, with the final chunk, or expat cannot report a
// truncated document.
template <class Feed>
void run_parser(ParseState& st, Feed&& feed) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNsSep));
    if (!parser) throw NzbError("out of memory");
    st.parser = parser.get();
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, on_start, on_end);
    XML_SetCharacterDataHandler(st.parser, on_text);
    XML_SetEntityDeclHandler(st.parser, on_entity_decl);
    XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(st.parser, on_external_ref);
    feed([&](const char* data, size_t len, bool last) {
        if (XML_Parse(st.parser, data, static_cast<int>(len), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            // A handler's own message goes first: after XML_StopParser expat would only report
            // that parsing was aborted.
            if (!st.error.empty()) throw NzbError(st.error);
            throw NzbError(fmt::format("{}: line {}, column {}", XML_ErrorString(XML_GetErrorCode(st.parser)),
                                       XML_GetCurrentLineNumber(st.parser),
                                       XML_GetCurrentColumnNumber(st.parser)));
        }
        if (!st.error.empty()) throw NzbError(st.error);
    });
}

void feed_file(ParseState& st, const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    // Must come directly after the open, while errno still holds its failure.
    if (!f) throw OsError::from_errno(path);
    run_parser(st, [&](auto&& parse) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
            if (n < buf.size() && std::ferror(f.get())) throw OsError::from_errno(path);
            // A short read without an error is the end of the file. A file of exactly 131072 bytes
            // takes three reads, the last one passing 0 bytes with the flag set.
            bool last = n < buf.size();
            parse(buf.data(), n, last);
            if (last) break;
        }
    });
}

void feed_text(ParseState& st, std::string_view doc) {
    run_parser(st, [&](auto&& parse) {
        constexpr size_t kChunk = 1 << 30;  // XML_Parse takes an int length
        size_t off = 0;
        // The body runs at least once, so an empty document also reaches expat as a final chunk
        // and is reported as an error, not returned as an empty list.
        do {
            size_t n = std::min(kChunk, doc.size() - off);
            parse(doc.data() + off, n, off + n == doc.size());
            off += n;
        } while (off < doc.size());
    });
}

void log_parsed(size_t files, long long segments) {
    log().info("NZB parsed: {} file(s), {} total segments", files, segments);
}

std::vector<NZBFile> finish(ParseState& st) {
    // Logged before the move, which takes the files out of the state.
    log_parsed(st.files.size(), st.segment_count);
    return std::move(st.files);
}

// `s` with each of `chars` and each control character "_": a subject's "&#10;" or a
// right-to-left override reaches no file name, progress text or log line.
std::string replace_unsafe(std::string_view s, std::string_view chars) {
    std::string out = paths::replace_controls(s);
    for (char& c : out)
        if (chars.find(c) != std::string_view::npos) c = '_';
    return out;
}

// On a match `cut` is the index where the tag begins; the caller drops the blanks before it. No
// blank is required, so "fooyEnc" matches as well. Otherwise `cut` is left alone.
bool iends_with_yenc(const std::string& s, size_t& cut) {
    // "\s*yEnc\s*$", case-insensitive, on a text already trimmed at its end.
    if (s.size() < 4) return false;
    if (lower(std::string_view(s).substr(s.size() - 4)) != "yenc") return false;
    cut = s.size() - 4;
    return true;
}

}  // namespace

std::string nzb_filename_from_subject(const std::string& subject) {
    // 1. A quoted name: the leftmost quote followed by at least one non-quote and a closing quote.
    size_t q = subject.find('"');
    // An empty pair moves on with its closing quote as the next opening one: in `""a.rar"` the
    // first pair is empty and the second try yields a.rar.
    while (q != std::string::npos) {
        size_t close = subject.find('"', q + 1);
        if (close == std::string::npos) break;
        // Only slashes and control characters are replaced in a quoted name, while the cleaned
        // subject below has the longer list kBad applied.
        if (close > q + 1) return replace_unsafe(std::string_view(subject).substr(q + 1, close - q - 1), "/\\");
        q = close;
    }
    // 2. Cleaned subject: a trailing "(n/m)" counter, then a trailing "yEnc" tag.
    std::string s = subject;
    {
        size_t e = s.size();
        while (e > 0 && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
        // Scans backwards from the closing bracket and needs digits on both sides of the slash.
        // "My post yEnc (1/20)" loses the counter and the blank before it, then the tag, leaving
        // "My post"; "(/20)" would stay.
        if (e > 0 && s[e - 1] == ')') {
            size_t i = e - 1;
            size_t d2 = i;
            while (d2 > 0 && std::isdigit(static_cast<unsigned char>(s[d2 - 1]))) --d2;
            if (d2 < i && d2 > 0 && s[d2 - 1] == '/') {
                size_t d1 = d2 - 1;
                size_t d1s = d1;
                while (d1s > 0 && std::isdigit(static_cast<unsigned char>(s[d1s - 1]))) --d1s;
                if (d1s < d1 && d1s > 0 && s[d1s - 1] == '(') {
                    size_t start = d1s - 1;
                    while (start > 0 && is_space(static_cast<unsigned char>(s[start - 1]))) --start;
                    s.erase(start);
                }
            }
        }
        s = trim(s);
    }
    size_t cut = 0;
    // Runs after the counter is gone, because the tag usually stands in front of it and would not
    // be at the end before.
    if (iends_with_yenc(s, cut)) {
        while (cut > 0 && is_space(static_cast<unsigned char>(s[cut - 1]))) --cut;
        s = trim(s.substr(0, cut));
    }
    constexpr std::string_view kBad = "<>:\"/\\|?*";
    if (!s.empty()) return replace_unsafe(s, kBad);
    // Reached when cleaning left nothing. The subject "(1/2)" is all counter, so the raw subject
    // is used and becomes "(1_2)".
    return replace_unsafe(std::string(text::utf8_prefix(subject, 100)), kBad);
}

std::vector<NZBFile> parse_nzb(const std::filesystem::path& path) {
    // The default state wants files and no head, so any fault in the list ends the read with an
    // exception.
    ParseState st;
    feed_file(st, path);
    return finish(st);
}

std::vector<NZBFile> parse_nzb_text(std::string_view document) {
    ParseState st;
    feed_text(st, document);
    return finish(st);
}

std::optional<std::string> nzb_meta_password(const std::filesystem::path& path) {
    // The whole document is still parsed, so a fault after the head loses a password already
    // found. Every failure, an unreadable file included, looks the same to the caller as no
    // password.
    try {
        ParseState st;
        st.want_files = false;
        st.want_meta = true;
        feed_file(st, path);
        return st.password;
    } catch (...) {
        return std::nullopt;
    }
}

NzbRead read_nzb(const std::filesystem::path& path) {
    NzbRead out;
    ParseState st;
    // Files are wanted by default, so both flags are now set and fail_files can give up the list
    // while the head is read on.
    st.want_meta = true;
    try {
        feed_file(st, path);
    } catch (const std::exception& e) {
        // A head-only read fails on this too: no password. The file list's own fault came first.
        out.error = st.files_error.empty() ? std::string(e.what()) : st.files_error;
        return out;
    }
    // Set before the file list's error is looked at, so a caller can receive a password together
    // with an error.
    out.meta_password = st.password;
    if (!st.files_error.empty()) {
        out.error = st.files_error;
        return out;
    }
    // Nothing is logged on this path; log_nzb_read writes the same line as the parse functions
    // when the caller chooses to.
    out.segment_count = st.segment_count;
    out.files = std::move(st.files);
    return out;
}

void log_nzb_read(const NzbRead& read) { log_parsed(read.files.size(), read.segment_count); }

namespace {

struct SegmentSum {
    long long total = 0;
    bool bad = false;
};

void XMLCALL sum_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto& st = *static_cast<SegmentSum*>(ud);
    // Once something was bad the sum is worthless, so the rest of the chunk is passed over until
    // the read loop sees the flag.
    if (st.bad) return;
    const std::string local = split_name(name).local;
    // Matches by the end of the local name, at any depth and in any namespace: "segment" and
    // "xsegment" count, "segments" does not. The size test keeps the subtraction from wrapping.
    if (local.size() < 7 || local.compare(local.size() - 7, 7, "segment") != 0) return;
    for (int i = 0; attrs[i]; i += 2) {
        // Only an unprefixed "bytes" counts; a namespaced one still contains the separator and is
        // skipped.
        if (split_name(attrs[i]).local != "bytes" || std::string_view(attrs[i]).find(kNsSep) != std::string_view::npos)
            continue;
        try {
            st.total += parse_int_attr("bytes", attrs[i + 1]);
        } catch (const std::exception&) {
            // Recorded instead of thrown on, since this runs inside expat's C code.
            st.bad = true;
        }
    }
}

void XMLCALL sum_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    // An entity declaration makes the result nullopt, in line with the full parser, which refuses
    // such a document.
    static_cast<SegmentSum*>(ud)->bad = true;
}

}  // namespace

std::optional<long long> nzb_declared_segment_bytes(const std::filesystem::path& path) {
    // Gives a total only when the whole file was read and parsed; an open, read, syntax or number
    // error yields nullopt, not a partial sum. No segment list is built, so memory use does not
    // grow with the number of segments.
    try {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!f) return std::nullopt;
        std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNsSep));
        if (!parser) return std::nullopt;
        SegmentSum st;
        XML_SetUserData(parser.get(), &st);
        XML_SetStartElementHandler(parser.get(), sum_start);
        XML_SetEntityDeclHandler(parser.get(), sum_entity_decl);
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetExternalEntityRefHandler(parser.get(), on_external_ref);
        std::vector<char> buf(1 << 16);
        for (;;) {
            const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
            if (n < buf.size() && std::ferror(f.get())) return std::nullopt;
            const bool last = n < buf.size();
            if (XML_Parse(parser.get(), buf.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
                return std::nullopt;
            // Looked at after each chunk, so a bad value ends the read within the 64 KiB that
            // contained it.
            if (st.bad) {
                XML_StopParser(parser.get(), XML_FALSE);
                return std::nullopt;
            }
            if (last) break;
        }
        return st.total;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nimbex
