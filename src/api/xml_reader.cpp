/*
 * Runs a document through an expat parser and hands its elements and text to a Handler, with
 * namespaces already resolved. parse() keeps a State on its stack, which the C callbacks receive
 * as user data; it carries the current depth and the reason for a refusal. Once a callback refuses
 * the document, through a limit, an entity declaration or a handler's exception, stop() ends the
 * parse and that reason is returned in place of expat's own error.
 */
#include "src/api/xml_reader.h"

#include <expat.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

namespace nimbex::xml {

namespace {

// Separates namespace URI and local name in expat's names; it cannot occur in well-formed XML.
constexpr char kNsSep = '\x01';

// Expat joins URI and local name with kNsSep: "urn:x\x01title" becomes ns "urn:x" and local
// "title". A name without the separator has no namespace, and its ns stays empty.
Name split_name(const XML_Char* raw) {
    const std::string_view s(raw);
    const size_t sep = s.rfind(kNsSep);
    if (sep == std::string_view::npos) return Name{{}, std::string(s)};
    return Name{std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

struct State {
    XML_Parser parser = nullptr;
    Handler* handler = nullptr;
    int depth = 0;
    std::string refusal;  // set when we stopped the parse ourselves
};

// The first reason wins, as later ones would only be consequences. XML_FALSE makes the stop final
// rather than a pause. Expat may still deliver a few callbacks afterwards, which is why the
// element and text callbacks test refusal first.
void stop(State& st, std::string why) {
    if (st.refusal.empty()) st.refusal = std::move(why);
    XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto& st = *static_cast<State*>(ud);
    if (!st.refusal.empty()) return;
    // Counted before the handler runs, so the root has depth 1. With a limit of 256, the 257th
    // nested element is refused before the handler sees it.
    if (++st.depth > MAX_DEPTH) {
        stop(st, fmt::format("elements nested deeper than {}", MAX_DEPTH));
        return;
    }
    std::vector<Attribute> attributes;
    // Expat passes names and values alternately in one array that ends with a null pointer, hence
    // the step of two.
    for (const XML_Char** a = atts; a && a[0]; a += 2) attributes.push_back(Attribute{split_name(a[0]), a[1]});
    try {
        st.handler->start_element(split_name(name), attributes, st.depth);
    } catch (const std::exception& e) {
        stop(st, e.what());
    }
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
    auto& st = *static_cast<State*>(ud);
    if (!st.refusal.empty()) return;
    try {
        st.handler->end_element(split_name(name), st.depth);
    } catch (const std::exception& e) {
        stop(st, e.what());
    }
    // Lowered after the handler call, so that an element's end is reported at the same depth as
    // its start.
    --st.depth;
}

void XMLCALL on_text(void* ud, const XML_Char* s, int len) {
    auto& st = *static_cast<State*>(ud);
    if (!st.refusal.empty() || st.depth == 0) return;
    try {
        st.handler->text(std::string_view(s, static_cast<size_t>(len)), st.depth);
    } catch (const std::exception& e) {
        stop(st, e.what());
    }
}

// Entity declarations are how entity bombs and external entities start: refuse them outright.
void XMLCALL on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
    stop(*static_cast<State*>(ud), "entity declarations are not allowed");
}

// Returning an error makes expat give up the document, so a reference to an external entity is not
// followed.
int XMLCALL on_external_ref(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

// Single-byte encodings beyond expat's own, through the C library's converters.
int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    iconv_t cd = iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return XML_STATUS_ERROR;
    bool usable = true;
    for (int b = 0; b < 256 && usable; ++b) {
        // Returns the converter to its initial state, so that no byte is affected by the one tried
        // before it.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        char* inp = &in;
        size_t inleft = 1;
        unsigned char out[8] = {};
        char* outp = reinterpret_cast<char*>(out);
        size_t outleft = sizeof out;
        const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == EINVAL) usable = false;  // a lead byte: a multi-byte encoding, not ours to map
            // In expat's table, -1 marks a byte that is invalid in this encoding; a document using
            // it fails to parse.
            info->map[b] = -1;
            continue;
        }
        // The table holds one code point for a byte, which is four bytes of UTF-32. Any other
        // output length cannot be expressed and is marked invalid.
        if (sizeof out - outleft != 4) {
            info->map[b] = -1;
            continue;
        }
        // Puts the little-endian bytes together independently of the host's byte order: 0x80 in
        // windows-1252 gives AC 20 00 00, thus 0x20AC, the euro sign.
        info->map[b] = static_cast<int>(uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 |
                                        uint32_t(out[3]) << 24);
    }
    iconv_close(cd);
    if (!usable) return XML_STATUS_ERROR;
    info->data = nullptr;
    // No converter function is needed, because the table has no entry below -1, expat's mark for
    // multi-byte sequences.
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

// Returns the first match. The pointer refers into the given vector and is valid only as long as
// that vector is left unchanged.
const std::string* find_attribute(const std::vector<Attribute>& attributes, std::string_view local) {
    for (const auto& a : attributes)
        if (a.name.ns.empty() && a.name.local == local) return &a.value;
    return nullptr;
}

std::string parse(std::string_view data, Handler& handler) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNsSep));
    if (!parser) return "out of memory";
    State st;
    st.parser = parser.get();
    st.handler = &handler;
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, on_start, on_end);
    XML_SetCharacterDataHandler(st.parser, on_text);
    XML_SetEntityDeclHandler(st.parser, on_entity_decl);
    XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(st.parser, on_external_ref);
    XML_SetUnknownEncodingHandler(st.parser, on_unknown_encoding, nullptr);

    constexpr size_t kChunk = size_t(1) << 30;  // XML_Parse takes an int length
    size_t pos = 0;
    // The body runs at least once, so empty input still gets a final XML_Parse call and is
    // reported as a document without an element.
    do {
        const size_t n = std::min(kChunk, data.size() - pos);
        const bool last = pos + n == data.size();
        if (XML_Parse(st.parser, data.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            // After a stop expat merely reports that parsing was aborted; the stored refusal says
            // why.
            if (!st.refusal.empty()) return st.refusal;
            return fmt::format("{}: line {}, column {}", XML_ErrorString(XML_GetErrorCode(st.parser)),
                               XML_GetCurrentLineNumber(st.parser), XML_GetCurrentColumnNumber(st.parser));
        }
        pos += n;
    } while (pos < data.size());
    return st.refusal;
}

}  // namespace nimbex::xml
