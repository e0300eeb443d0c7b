/*
 * Writes and reads ordered JSON and gives lenient access to single members. json_dump walks a
 * value recursively through Dumper, which sends strings and keys through dump_string, so
 * ill-formed UTF-8 comes out as U+FFFD instead of failing. json_parse first checks the nesting
 * depth in a plain scan, then lets the library's SAX parser feed AppendingDomBuilder, which builds
 * the tree in place; syntax errors leave it as exceptions. The json_str, json_int, json_num and
 * json_bool getters share member(), so a missing key, a null and a wrong type give the caller's
 * default.
 */
#include "src/utils/json_util.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD and consume one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Gives the six payload bits of the byte k places on, or -1 past the end or when it is no
    // continuation byte (10xxxxxx).
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= need; ++k) {
        const int c = cont(static_cast<size_t>(k));
        if (c < 0) {
            // Stepping over the lead byte alone keeps what follows: in E2 41 the 41 is still read
            // as "A".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below its
    // min of 0x80, so it gives U+FFFD, and the 80 is then read as a bad byte of its own.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(need) + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void dump_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else if (cp < 0x7F || !ensure_ascii) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                               static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

// Appends one value tree to out. It keeps a reference to the options, so these must outlive it;
// item_sep is a copy because json_dump trims it.
struct Dumper {
    const JsonDumpOptions& o;
    std::string item_sep;  // between items: one-line form, or without trailing blanks before a line break
    std::string out;

    // Call it only with indent >= 0, as a negative one would turn into a huge size_t. Indent 2 at
    // depth 3 adds six blanks; indent 0 gives bare line breaks.
    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(depth), ' ');
    }

    void value(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                // JSON has no number for NaN or the infinities, so they are written as bare words.
                if (std::isnan(d)) {
                    out += "NaN";
                } else if (std::isinf(d)) {
                    out += d < 0 ? "-Infinity" : "Infinity";
                } else {
                    out += text::py_float(d);
                }
                break;
            }
            case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
            case Json::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    break;
                }
                out += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out += item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    value(item, depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out += ']';
                break;
            }
            case Json::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    break;
                }
                out += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out += item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    dump_string(out, it.key(), o.ensure_ascii);
                    out += o.key_separator;
                    value(it.value(), depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out += '}';
                break;
            }
            case Json::value_t::binary:
            case Json::value_t::discarded: out += "null"; break;
        }
    }
};

// Null counts as missing, and a non-object gives nullptr, so callers need no type check of obj.
// The pointer leads into obj and holds only while obj is unchanged.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

std::string json_dump(const Json& value, const JsonDumpOptions& options) {
    Dumper d{options, options.item_separator, {}};
    if (options.indent >= 0) {
        // With line breaks the item separator loses its trailing blanks: "," then the new line.
        while (!d.item_sep.empty() && (d.item_sep.back() == ' ' || d.item_sep.back() == '\t')) d.item_sep.pop_back();
    }
    d.value(value, 0);
    return std::move(d.out);
}

// Strings come without quotes, null and booleans in Python's spelling. That holds for the top
// level only: an array holding true goes through json_dump and gives "[true]".
std::string json_value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return text::py_float(value.get<double>());
    return json_dump(value);
}

namespace {

// Builds the document the way Json::parse does, but appends each member instead of searching the
// object for its key first: an ordered object's lookup is linear, so the stock parser takes
// quadratic time on objects with many members (a folder snapshot has one per file). Duplicate
// keys are resolved as the stock parser does once the object is complete: the first position,
// the last value.
class AppendingDomBuilder {
public:
    explicit AppendingDomBuilder(Json& root) : _root(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        _stack.push_back(put_container(Json::object()));
        return true;
    }
    bool key(Json::string_t& k) {
        auto& obj = _stack.back()->get_ref<Json::object_t&>();
        obj.emplace_back(std::move(k), nullptr);  // the vector's own append: no search
        // The null is a placeholder that the next value event overwrites through this pointer.
        _member = &obj.back().second;
        return true;
    }
    bool end_object() {
        dedupe(_stack.back()->get_ref<Json::object_t&>());
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        _stack.push_back(put_container(Json::array()));
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        // Rethrows the parser's exception with its own type, so json_parse need not look at
        // sax_parse's result.
        throw ex;
    }

private:
    // Puts v where the parse stands: as the root, at the end of the open array, or into the member
    // key() added last. Returns its final address, which start_object and start_array push.
    Json* put_container(Json v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return &_root;
        }
        Json& parent = *_stack.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(v));
            return &parent.get_ref<Json::array_t&>().back();
        }
        *_member = std::move(v);
        return _member;
    }
    bool put(Json v) {
        put_container(std::move(v));
        return true;
    }
    static void dedupe(Json::object_t& obj) {
        if (obj.size() < 2) return;
        // Views into the keys suffice while obj is unchanged, so an object without duplicates has
        // no key copied.
        std::unordered_map<std::string_view, size_t> first;
        first.reserve(obj.size());
        bool dup = false;
        size_t i = 0;
        for (const auto& member : obj)
            if (!first.emplace(member.first, i++).second) dup = true;
        if (!dup) return;
        std::vector<std::pair<std::string, Json>> merged;
        // Maps a key to its slot in merged: {"a":1,"b":2,"a":3} fills slots 0 and 1, then
        // overwrites slot 0, which gives a = 3, b = 2.
        std::unordered_map<std::string, size_t> pos;
        for (auto& [k, v] : obj) {
            auto [it, inserted] = pos.emplace(k, merged.size());
            if (inserted) {
                merged.emplace_back(k, std::move(v));
            } else {
                merged[it->second].second = std::move(v);
            }
        }
        obj.clear();
        for (auto& [k, v] : merged) obj.emplace_back(std::move(k), std::move(v));
    }

    Json& _root;
    // The open containers, from the root inwards. The pointers stay valid because only the
    // innermost one grows, and its closed children are no longer listed.
    std::vector<Json*> _stack;
    // Where the next member value goes; set anew by key() and stale once its object is closed.
    Json* _member = nullptr;
};

}  // namespace

Json json_parse(std::string_view text) {
    // Brackets outside strings give the depth; one pass, before anything is built.
    int depth = 0;
    // Brackets inside strings must not count, and an escaped quote must not end the string: in
    // "a\"[" the bracket is still text.
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Bounds how deep Dumper::value recurses on a parsed document. The error has the type
            // of a syntax error and a position counted from 1.
            if (++depth > kJsonMaxDepth)
                throw nlohmann::detail::parse_error::create(
                    101, i + 1, fmt::format("syntax error: nesting deeper than {} levels", kJsonMaxDepth), nullptr);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    Json root;
    AppendingDomBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return root;
}

Json json_read_file(const std::filesystem::path& path) { return json_parse(read_file(path)); }

void json_write_file(const std::filesystem::path& path, const Json& value, const JsonDumpOptions& options) {
    // The text is complete before the write starts, so a failing dump leaves the file as it was.
    // Mode 0600 keeps it to the owner.
    atomic_write_file(path, json_dump(value, options), 0600);
}

std::string json_str(const Json& obj, std::string_view key, std::string_view def) {
    const Json* m = member(obj, key);
    return m && m->is_string() ? m->get<std::string>() : std::string(def);
}

std::optional<long long> json_as_int(const Json& v) {
    // Tested first because is_number_integer() is also true for unsigned values; above INT64_MAX
    // there is no result rather than a wrapped negative one.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<long long>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        // The 9.2e18 bound lies just under 2^63, so the cast cannot overflow; 5.5 and 1e19 give
        // nothing.
        const double d = v.get<double>();
        // A whole float (5.0) counts; anything else is the wrong type.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

// A present but unusable value, such as the string "7" or 5.5, gives def too.
long long json_int(const Json& obj, std::string_view key, long long def) {
    const Json* m = member(obj, key);
    return m ? json_as_int(*m).value_or(def) : def;
}

// Integers are accepted and converted; beyond 2^53 they can lose digits.
double json_num(const Json& obj, std::string_view key, double def) {
    const Json* m = member(obj, key);
    return m && m->is_number() ? m->get<double>() : def;
}

// Strict: 1 or "true" gives def; json_truthy is the lenient test.
bool json_bool(const Json& obj, std::string_view key, bool def) {
    const Json* m = member(obj, key);
    return m && m->is_boolean() ? m->get<bool>() : def;
}

// Truth as in Python: null, zero, "", [] and {} are false, while "0" and "false" are true as
// non-empty strings.
bool json_truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

}  // namespace nimbex
