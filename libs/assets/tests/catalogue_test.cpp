/*
 * Feeds JSON text to parse_index() and parse_npm_routes() and checks either the records that come
 * back or the exact error text with its line and column. The successful cases show what the reader
 * tolerates: unknown keys, repeated depots, records written as arrays and unfamiliar schema
 * numbers. The failing ones sit mostly in one table, where with_files() wraps a fragment in a
 * valid index so that the error arises inside a file record. The columns in those messages depend
 * on the length of that wrapper, so the two must change together.
 */
#include "velmora/assets/catalogue.hpp"

#include <gtest/gtest.h>

namespace velmora::assets {
namespace {

// A catalogue with one device "d" whose `files` array is `files`.
std::string with_files(const std::string& files) {
    // The text before the fragment is 106 bytes long, so the fragment starts at column 107. For
    // example, the three bytes of "x" end at column 109, which is the column its error reports.
    return R"({"schema_version":1,"devices":{"d":{"modelId":"m","displayName":"D","type":"t",)"
           R"("asset_path":"p/","files":[)" +
           files + "]}}}";
}

TEST(CatalogueReaderTest, ReadsAnIndexWithDefaultsUnknownKeysAndRepeatedDepots) {
    // Depot b is written as an array, which is read by position: modelId, modelIds, displayName,
    // type, asset_path, files. Its file entry is an array too, in the order name, sha256, bytes.
    // The escapes in this raw string reach the parser undecoded.
    const std::string body = R"({
  "schema_version": 99,
  "extra": {"nested": [1, 2.5e3, null, true, "s\u00e9\n"], "o": {}},
  "devices": {
    "a": {"modelId": "m1", "displayName": "A", "type": "mouse", "asset_path": "/x/",
          "files": [{"name": "front.png", "sha256": "ab", "bytes": 0, "more": [[]]}],
          "unknown": null},
    "b": ["m2", ["m3", "m4"], "B", "keyboard", "y/", [["meta.json", "cd", 18446744073709551615]]],
    "a": {"modelId": "later", "displayName": "A2", "type": "mouse", "asset_path": "z/",
          "files": []}
  }
}
  )";
    const auto index = parse_index(body);
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(index->schema_version, 99u);
    // Three depots are written but two remain, because the second "a" takes the place of the
    // first.
    ASSERT_EQ(index->devices.size(), 2u);
    const DeviceEntry& a = index->devices.at("a");
    EXPECT_EQ(a.model_id, "later");  // the later depot entry wins
    // modelIds may be left out of an object and then reads as an empty list.
    EXPECT_TRUE(a.model_ids.empty());
    EXPECT_TRUE(a.files.empty());
    const DeviceEntry& b = index->devices.at("b");
    EXPECT_EQ(b.model_ids, (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(b.display_name, "B");
    EXPECT_EQ(b.asset_path, "y/");
    ASSERT_EQ(b.files.size(), 1u);
    EXPECT_EQ(b.files[0].name, "meta.json");
    // 18446744073709551615 is the largest 64-bit value and must arrive exact, with no detour
    // through floating point.
    EXPECT_EQ(b.files[0].bytes, UINT64_MAX);
}

TEST(CatalogueReaderTest, SkippedNumbersAreCheckedForFormOnly) {
    // The value of "x" is skipped, so 1e999 passes although no double can hold it. The same number
    // given as schema_version is out of range in the message table below.
    EXPECT_TRUE(parse_index(R"({"x":[1e999,-0,0.5e-999],"schema_version":1,"devices":{}})"));
    // Form still counts: a digit must follow the point, and column 8 is the comma found in its
    // place.
    EXPECT_EQ(parse_index(R"({"x":1.,"schema_version":1,"devices":{}})").error().display(),
              "invalid number at line 1 column 8");
}

TEST(CatalogueReaderTest, EmptyDevicesAndAnyScheme) {
    // Schema 99 is handed back as read; the parser does not turn down a number it does not know.
    const auto index = parse_index(R"({"schema_version":99,"devices":{}})");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->schema_version, 99u);
    EXPECT_TRUE(index->devices.empty());
}

TEST(CatalogueReaderTest, EscapesInStringsAndKeys) {
    const auto index = parse_index(
        R"({"schema_version":1,"devices":{"d\ud83d\ude00":{"mod\u0065lId":"a\"\\\/\b\f\n\r\t",)"
        R"("displayName":"D","type":"t","asset_path":"p","files":[]}}})");
    ASSERT_TRUE(index) << index.error().display();
    const auto& [name, device] = *index->devices.begin();
    // The surrogate pair d83d de00 joins into U+1F600, which takes the four UTF-8 bytes f0 9f 98
    // 80.
    EXPECT_EQ(name, "d\xF0\x9F\x98\x80");
    EXPECT_EQ(device.model_id, "a\"\\/\b\f\n\r\t");
}

TEST(CatalogueReaderTest, MessagesWithTheirPositions) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Columns count bytes from 1 and start again after a newline; empty input is column 0. A
    // scalar of the wrong type is reported at its last byte, but an array or object at the byte
    // before its opening bracket: "devices":[] fails at column 30 although the bracket is at 31.
    // Missing fields are reported at the closing brace, duplicates at the end of the repeated key.
    // An integer of 2^64 no longer fits and is named as a floating point value, while 2^32 for a
    // u32 field is still named as an integer.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"schema_version":1})", "missing field `devices` at line 1 column 20"},
        {R"({"schema_version":1,"devices":{}} )"
         "\n x",
         "trailing characters at line 2 column 2"},
        {R"({"schema_version":1,"devices":[]})",
         "invalid type: sequence, expected a map at line 1 column 30"},
        {R"({"schema_version":4294967296,"devices":{}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"schema_version":-3,"devices":{}})",
         "invalid value: integer `-3`, expected u32 at line 1 column 20"},
        {R"({"schema_version":1e2,"devices":{}})",
         "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
        {R"({"schema_version":"1","devices":{}})",
         "invalid type: string \"1\", expected u32 at line 1 column 21"},
        {R"({"schema_version":1,"devices":{},"schema_version":2})",
         "duplicate field `schema_version` at line 1 column 49"},
        {"5", "invalid type: integer `5`, expected struct Index at line 1 column 1"},
        {"[1]", "invalid length 1, expected struct Index with 2 elements at line 1 column 3"},
        {"[1,{},3]", "trailing characters at line 1 column 7"},
        {R"({"schema_version":01})", "invalid number at line 1 column 20"},
        {R"({"schema_version":1,})", "trailing comma at line 1 column 21"},
        {R"({"schema_version" 1})", "expected `:` at line 1 column 19"},
        {R"({schema_version:1})", "key must be a string at line 1 column 2"},
        {R"({"schema_version":1 "devices":{}})", "expected `,` or `}` at line 1 column 21"},
        {R"({"schema_version":1,"devices":{"d":)", "EOF while parsing a value at line 1 column 35"},
        {R"({"schema_version":1,"devices":{"d":nul})", "expected ident at line 1 column 39"},
        {R"({"x":"a)"
         "\x01"
         R"("})",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"schema_version":1,"devices":{"\udc00":1}})",
         "lone leading surrogate in hex escape at line 1 column 38"},
        {"{\"schema_version\":1,\"devices\":{\"\xff\":1}}",
         "invalid unicode code point at line 1 column 34"},
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":[1})", "expected `,` or `]` at line 1 column 8"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"schema_version":1e999,"devices":{}})", "number out of range at line 1 column 23"},
        // Record rules.
        {with_files(R"({"name":"a","name":"b","sha256":"x","bytes":1})"),
         "duplicate field `name` at line 1 column 124"},
        {with_files(R"({"name":"a","sha256":"x","bytes":-1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 141"},
        {with_files(R"({"name":"a","sha256":"x","bytes":1.5})"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 142"},
        {with_files(R"({"name":"a","sha256":"x","bytes":18446744073709551616})"),
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
         "159"},
        {with_files(R"({"name":"a","sha256":"x"})"), "missing field `bytes` at line 1 column 131"},
        {with_files(R"(["a","b"])"),
         "invalid length 2, expected struct FileEntry with 3 elements at line 1 column 115"},
        {with_files(R"(["a","b",1,2])"), "trailing characters at line 1 column 118"},
        {with_files(R"("x")"),
         "invalid type: string \"x\", expected struct FileEntry at line 1 "
         "column 109"},
        {with_files(R"({"name":5,"sha256":"x","bytes":1})"),
         "invalid type: integer `5`, expected a string at line 1 column 115"},
        {R"({"schema_version":1,"devices":{"d":{"modelId":"m","modelIds":null,"displayName":"D",)"
         R"("type":"t","asset_path":"p/","files":[]}}})",
         "invalid type: null, expected a sequence at line 1 column 65"},
        {R"({"schema_version":1,"devices":{"d":{"modelId":"m","asset_path":"p/","files":[]}}})",
         "missing field `displayName` at line 1 column 79"},
        {R"({"schema_version":1,"devices":{"d":{"modelId":"m","displayName":"D","type":"t",)"
         R"("asset_path":"p/","files":{}}}})",
         "invalid type: map, expected a sequence at line 1 column 105"},
        {R"({"schema_version":1,"devices":{"d":["m"]}})",
         "invalid length 2, expected struct DeviceEntry with 6 elements at line 1 column 40"},
    };
    for (const auto& c : cases) {
        const auto index = parse_index(c.body);
        // Stops at the first body that parses by mistake, since error() must not be called on a
        // result that holds a value.
        ASSERT_FALSE(index) << c.body;
        EXPECT_EQ(index.error().display(), c.message) << c.body;
    }
}

TEST(CatalogueReaderTest, NestingLimitAppliesOnlyWhereRecordsAreRead) {
    // Skipped values are walked without recursion, however deep.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // 5000 nested arrays under an unknown key are passed over and the index still parses.
    EXPECT_TRUE(parse_index(R"({"x":)" + deep + R"(,"schema_version":1,"devices":{}})"));
    // The 200 brackets are never closed, so the input runs out inside a list. The expected message
    // shows that this end is reached and no depth error comes first.
    const std::string unclosed = R"({"x":)" + std::string(200, '[');
    const auto r = parse_index(unclosed);
    ASSERT_FALSE(r);
    // The message field carries the text without the position that display() appends.
    EXPECT_EQ(r.error().message, "EOF while parsing a list");
}

TEST(NpmRoutesReaderTest, ReadsAndReportsFieldErrors) {
    // Depot a appears twice and, as in the index, the later package is kept.
    const auto routes = parse_npm_routes(
        R"({"schema_version":1,"package_version":"0.1.0","devices":{"a":"@x/a","a":"@x/b"}})");
    ASSERT_TRUE(routes) << routes.error().display();
    EXPECT_EQ(routes->package_version, "0.1.0");
    EXPECT_EQ(routes->devices.at("a"), "@x/b");

    const auto missing = parse_npm_routes(R"({"schema_version":1,"devices":{}})");
    ASSERT_FALSE(missing);
    // Column 33 is the closing brace of the outer object, where it becomes certain that the field
    // will not come.
    EXPECT_EQ(missing.error().display(), "missing field `package_version` at line 1 column 33");
    // Routes may be written as an array as well, but then all three elements are needed; column 3
    // is the closing bracket.
    const auto short_array = parse_npm_routes("[1]");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().display(),
              "invalid length 1, expected struct NpmRoutes with 3 elements at line 1 column 3");
    const auto wrong =
        parse_npm_routes(R"({"schema_version":1,"package_version":"0.1.0","devices":{"a":1}})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace velmora::assets
