#include "src/utils/json_util.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/utils/os_error.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

TEST(JsonUtil, DumpMatchesPythonLayout) {
    const Json doc = json_parse(R"({"b": 1, "a": [1, 2.5, 90.0, 1e-05, 1e16, true, null], "e": {}, "l": [],
                                    "s": "x\"\\\n\t\u0001\u007f", "n": {"k": -3}})");
    EXPECT_EQ(json_dump(doc),
              R"({"b": 1, "a": [1, 2.5, 90.0, 1e-05, 1e+16, true, null], "e": {}, "l": [], )"
              R"("s": "x\"\\\n\t\u0001)" "\x7f" R"(", "n": {"k": -3}})");
    JsonDumpOptions compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    EXPECT_EQ(json_dump(json_parse(R"({"a":[1,{"b":null}]})"), compact), R"({"a":[1,{"b":null}]})");

    JsonDumpOptions indented;
    indented.indent = 2;
    EXPECT_EQ(json_dump(json_parse(R"({"a": [1, {"b": []}], "c": {}})"), indented),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
    indented.indent = 0;
    EXPECT_EQ(json_dump(json_parse(R"([1,2])"), indented), "[\n1,\n2\n]");
}

TEST(JsonUtil, EnsureAsciiEscapesLikePython) {
    struct Case { const char* in; bool ascii; const char* want; };
    const Case cases[] = {
        {"caf\xc3\xa9", true, R"("caf\u00e9")"},
        {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac", true, R"("\u20ac")"},
        {"\xf0\x9f\x98\x80", true, R"("\ud83d\ude00")"},  // surrogate pair
        {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},
        {"\x7f", true, R"("\u007f")"},
        {"bad\xff", true, R"("bad\ufffd")"},             // invalid UTF-8 never throws
        {"bad\xc3", false, "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        JsonDumpOptions o;
        o.ensure_ascii = c.ascii;
        EXPECT_EQ(json_dump(Json(std::string(c.in)), o), c.want) << c.in;
    }
    JsonDumpOptions o;
    o.ensure_ascii = true;
    EXPECT_EQ(json_dump(Json::object({{"\xc3\xbc", 1}}), o), R"({"\u00fc": 1})");
}

TEST(JsonUtil, NumbersKeepTheirKind) {
    const Json doc = json_parse(R"({"i": 5, "f": 5.0, "big": 18446744073709551615, "neg": -9223372036854775808})");
    EXPECT_EQ(json_dump(doc), R"({"i": 5, "f": 5.0, "big": 18446744073709551615, "neg": -9223372036854775808})");
    Json special = Json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.1 + 0.2});
    EXPECT_EQ(json_dump(special), "[NaN, Infinity, -Infinity, 0.30000000000000004]");
}

TEST(JsonUtil, TypedReadsGiveDefaultsOnMissingNullOrWrongType) {
    const Json o = json_parse(R"({"s": "x", "i": 7, "f": 2.5, "w": 3.0, "b": true, "n": null, "u": 18446744073709551615})");
    EXPECT_EQ(json_str(o, "s"), "x");
    EXPECT_EQ(json_str(o, "i", "d"), "d");
    EXPECT_EQ(json_str(o, "n", "d"), "d");
    EXPECT_EQ(json_str(o, "missing", "d"), "d");
    EXPECT_EQ(json_int(o, "i"), 7);
    EXPECT_EQ(json_int(o, "w"), 3);
    EXPECT_EQ(json_int(o, "f", -1), -1);
    EXPECT_EQ(json_int(o, "b", -1), -1);
    EXPECT_EQ(json_int(o, "u", -1), -1);
    EXPECT_DOUBLE_EQ(json_num(o, "i"), 7.0);
    EXPECT_DOUBLE_EQ(json_num(o, "f"), 2.5);
    EXPECT_DOUBLE_EQ(json_num(o, "s", 1.5), 1.5);
    EXPECT_TRUE(json_bool(o, "b"));
    EXPECT_TRUE(json_bool(o, "i", true));
    EXPECT_FALSE(json_bool(o, "n"));
    EXPECT_EQ(json_str(Json::array({1}), "s", "d"), "d");
}

TEST(JsonUtil, NestingIsLimitedBeforeAnythingIsBuilt) {
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += "1";
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"80,000 arrays", nested(80000, "[", "]"), false},
        {"80,000 objects", nested(80000, R"({"a":)", "}"), false},
        {"one level too deep", nested(kJsonMaxDepth + 1, "[", "]"), false},
        {"at the limit", nested(kJsonMaxDepth, "[", "]"), true},
        // Brackets inside strings, escaped quotes included, are text, not nesting.
        {"brackets in strings", "[\"" + std::string(100000, '[') + "\\\"{{{\", \"]]]\"]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(json_parse(c.text));
        } else {
            try {
                json_parse(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const nlohmann::json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(JsonUtil, FilesRoundTripPrivatelyAndFailClearly) {
    testing::ToolsTempDir tmp;
    const auto p = tmp / "doc.json";
    const Json doc = json_parse(R"({"z": 1, "a": {"y": 2.0, "x": "\u00e9"}})");
    json_write_file(p, doc, {.indent = 4});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json back = json_read_file(p);
    EXPECT_EQ(json_dump(back), json_dump(doc));
    EXPECT_EQ(back.begin().key(), "z");  // member order kept

    EXPECT_THROW(json_read_file(tmp / "missing.json"), OsError);
    tmp.write("bad.json", "{not json");
    EXPECT_THROW(json_read_file(tmp / "bad.json"), Json::parse_error);
}

TEST(JsonUtil, TruthyFollowsPythonsRule) {
    for (const Json& v : {Json(true), Json(1), Json(-2), Json(0.5), Json("x"), Json("false"), Json::array({0}),
                          Json::object({{"a", 0}})})
        EXPECT_TRUE(json_truthy(v)) << v.dump();
    for (const Json& v : {Json(false), Json(0), Json(0u), Json(0.0), Json(""), Json(nullptr), Json::array(), Json::object()})
        EXPECT_FALSE(json_truthy(v)) << v.dump();
}

}  // namespace
}  // namespace nimbex

namespace nimbex {
namespace {

// The parser appends members instead of searching the ordered object for each key; the document
// it gives must be the stock parser's, duplicate keys included (first place, last value).
TEST(JsonParseAppending, SameDocumentAsTheStockParser) {
    for (const char* doc : {R"({"a":1,"b":[1,2,{"c":null,"d":true}],"a":2,"e":{"x":1.5,"x":"y","z":[]}})",
                            R"([1,"two",3.0,{"k":{}}])", R"("s")", "12", "{}",
                            R"({"n":-5,"u":18446744073709551615,"f":1e300,"s":"\u00e9"})"}) {
        const Json mine = json_parse(doc), stock = Json::parse(doc);
        EXPECT_EQ(mine, stock) << doc;
        EXPECT_EQ(mine.dump(), stock.dump()) << doc;
    }
    EXPECT_THROW(json_parse(R"({"a":})"), nlohmann::json::parse_error);
    std::string big = "{";
    for (int i = 0; i < 50000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    big += "}";
    const Json parsed = json_parse(big);
    ASSERT_EQ(parsed.size(), 50000u);
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(parsed["k49999"], 49999);
}

}  // namespace
}  // namespace nimbex
