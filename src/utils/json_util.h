#pragma once
// Ordered JSON: member order and int vs float are kept as stored.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbex {

using Json = nlohmann::ordered_json;

struct JsonDumpOptions {
    int indent = -1;              // < 0: one line
    bool ensure_ascii = false;    // escape every non-ASCII character as \uXXXX
    // One-line separators; the default matches the common ", " / ": " form of many payloads.
    std::string item_separator = ", ";
    std::string key_separator = ": ";
};

// Serialises with the given layout. Floats use the shortest text that reads back ("90.0", "22.5",
// "1e-05"); integers stay integers.
std::string json_dump(const Json& value, const JsonDumpOptions& options = {});

// A value as a text shows it: a string as it is, null as "None", booleans as "True"/"False", floats
// as py_float does, anything else as one-line JSON.
std::string json_value_text(const Json& value);

// Deepest nesting of arrays and objects json_parse accepts. Deeper input is refused as malformed:
// walking, copying or freeing such a value would recurse once per level.
inline constexpr int kJsonMaxDepth = 256;

// Parses text; throws nlohmann::json::parse_error on bad input, also on nesting deeper than
// kJsonMaxDepth.
Json json_parse(std::string_view text);

// Reads a JSON file; throws OsError when it cannot be read, parse_error when it is not JSON.
Json json_read_file(const std::filesystem::path& path);

// Writes atomically and privately (see secure_fs.h).
void json_write_file(const std::filesystem::path& path, const Json& value, const JsonDumpOptions& options = {});

// Typed reads that never throw: a missing, null or wrongly typed member gives the default.
std::string json_str(const Json& obj, std::string_view key, std::string_view def = "");
// A whole number that fits a long long (a whole float counts), else nothing.
std::optional<long long> json_as_int(const Json& v);
long long json_int(const Json& obj, std::string_view key, long long def = 0);
double json_num(const Json& obj, std::string_view key, double def = 0.0);
bool json_bool(const Json& obj, std::string_view key, bool def = false);
// A stored flag the way a user means it (Python's truth rule): false, 0, 0.0, "", null, [] and {} are
// false, everything else true. Hand-edited records keep working whatever type the flag has.
bool json_truthy(const Json& value);

}  // namespace nimbex
