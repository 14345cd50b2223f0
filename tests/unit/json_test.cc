/*
 * Pins down which JSON texts are accepted, how members, numbers and strings are read from them,
 * and how values are written back. Each test parses through parse_request_body, which works inside
 * the caller's buffer, so the buffer has to be writable, end in a NUL and outlive the document.
 * The reading helpers and the writer are then tried on documents made this way.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorlane {
namespace {

// Taking the text by value gives the parser a private copy to overwrite, so the const case tables
// stay intact.
bool parses(std::string text) {
  JsonDocument document;
  return (parse_request_body(text.data(), document) == JsonReadResult::Ok);
}

TEST(Json, ParseAcceptsExactlyOneValue) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The first NUL ends the input: "{}" followed by NUL and more text is accepted, while a NUL
  // inside quotes leaves the string unterminated. The explicit lengths 6 and 5 are needed to get
  // those NULs into the std::string. Escaped lone surrogates are refused, but raw bytes that are
  // not valid UTF-8 pass. Numbers too large for a double fail, and ones too small become zero.
  const std::vector<Case> cases = {
      {"object with newline", "{\"method\": \"status\"}\n", true},
      {"text after value", "{\"method\": \"status\"}x", false},
      {"empty", "", false},
      {"whitespace only", " \t\r\n", false},
      {"trailing comma array", "[1, 2,]", false},
      {"trailing comma object", "{\"a\": 1,}", false},
      {"comment", "// c\n{}", false},
      {"NaN", "NaN", false},
      {"single quotes", "'a'", false},
      {"lone surrogate", "\"\\ud800\"", false},
      {"surrogate pair", "\"\\ud83d\\ude00\"", true},
      {"raw control byte", std::string("\"a\x01\""), false},
      {"bytes above 0x7f", "\"\xff\xfe\"", true},
      {"NUL after value", std::string("{}\0xyz", 6), true},
      {"NUL inside string", std::string("\"a\0b\"", 5), false},
      {"huge number", "1e400", false},
      // Beyond the largest finite double, however it is spelled: rapidjson
      // reads some of these as infinity unless the parse refuses them.
      {"fraction beyond the largest double", "1.8e308", false},
      {"two-digit mantissa beyond it", "10e308", false},
      {"negative beyond it", "-10e308", false},
      {"integer of 309 digits beyond it", "2" + std::string(308, '0'), false},
      {"in an id", "{\"id\": 2.5e308}", false},
      {"largest finite double", "1.7976931348623157e308", true},
      {"underflow to zero", "1e-400", true},
      {"scalar", "5", true},
      {"form feed is not whitespace", "\f{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.name;
}

TEST(Json, NestingIsBounded) {
  // The limit is inclusive: exactly kMaxJsonDepth open brackets pass and one more fails.
  std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parses(at_limit));
  std::string beyond = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parses(beyond));
  // Depth like this could exhaust the stack of a recursive parser, so it has to be refused early
  // rather than followed to the end.
  std::string very_deep(200000, '[');
  EXPECT_FALSE(parses(very_deep + std::string(200000, ']')));
  // Objects count towards the limit as arrays do. The check holds only while kMaxJsonDepth is
  // below 300.
  std::string deep_objects;
  for (int i = 0; i < 300; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(300, '}');
  EXPECT_FALSE(parses(deep_objects));
}

TEST(Json, InSituParseDecodesEscapesIntoTheBuffer) {
  // The six characters of the escape shrink to the two UTF-8 bytes c3 a9, which is why decoding
  // fits in place.
  std::string text = "{\"s\":\"\\u00e9\"}";
  JsonDocument document;
  ASSERT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok));
  const JsonValue& s = find_member(document, "s");
  ASSERT_TRUE(s.IsString());
  EXPECT_EQ(std::string(s.GetString(), s.GetStringLength()), "\xc3\xa9");
  // A pointer inside the buffer shows the string was not copied, so it dangles once the text is
  // freed or reallocated.
  EXPECT_GE(s.GetString(), text.data());
  EXPECT_LT(s.GetString(), text.data() + text.size());
}

TEST(Json, MemberLookup) {
  std::string text = R"({"a": 1, "a": 2, "name": "x", "ab": 3})";
  JsonDocument document;
  ASSERT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok));
  // The first of two equal names wins, and names must match in full and in case. A missing member
  // comes back as a null value, not as an error.
  EXPECT_EQ(find_member(document, "a").GetInt(), 1);
  EXPECT_TRUE(find_member(document, "Name").IsNull());
  EXPECT_TRUE(find_member(document, "b").IsNull());
  EXPECT_EQ(find_member(document, "ab").GetInt(), 3);

  // Values that are not objects also give null, so a caller may look up a member without checking
  // the type first.
  for (const char* other : {"null", "5", "[1]", "\"a\""}) {
    std::string body = other;
    JsonDocument value;
    ASSERT_TRUE((parse_request_body(body.data(), value) == JsonReadResult::Ok));
    EXPECT_TRUE(find_member(value, "a").IsNull()) << other;
  }
}

TEST(Json, Int32Reading) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Integers keep their low 32 bits: 4294967295 is all ones and reads as -1, 4294967296 reads as
  // 0. Fractions are cut towards zero. Huge doubles behave as if clamped to the 64-bit range
  // first: the low half of 2^63-1 is all ones, hence -1, and that of -2^63 is all zeros, hence 0.
  const std::vector<Case> cases = {
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"4294967295", -1},
      {"4294967296", 0},
      {"2147483648", -2147483647 - 1},
      {"18446744073709551615", -1},
      {"-9223372036854775808", 0},
      {"1024.0", 1024},
      {"1e3", 1000},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e300", -1},
      {"-1e300", 0},
      {"0", 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    JsonDocument document;
    ASSERT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok)) << c.text;
    ASSERT_TRUE(document.IsNumber()) << c.text;
    EXPECT_EQ(read_int32(document), c.expected) << c.text;
  }
}

TEST(Json, StringTextEndsAtNul) {
  std::string text = R"("a\u0000b")";
  JsonDocument document;
  ASSERT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok));
  // The parsed value still holds all three characters; only string_text stops at the NUL.
  EXPECT_EQ(document.GetStringLength(), 3u);
  EXPECT_EQ(string_text(document), "a");
}

// Parses and writes straight back, so any difference from the input comes from the parser's number
// types or the writer's formatting.
std::string written(const std::string& json) {
  std::string text = json;
  JsonDocument document;
  EXPECT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok)) << json;
  JsonBuffer buffer;
  JsonWriter writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

TEST(Json, WriterForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Control characters are escaped, with upper-case hex digits where no short form exists, while
  // 0x7f, slashes and UTF-8 bytes go out raw. A double keeps a mark of its type: 1e2 becomes
  // "100.0", never "100".
  const std::vector<Case> cases = {
      {"\"\\t\\u0001/\\u007f\"", std::string("\"\\t\\u0001/\x7f\"")},
      {"\"\\b\\f\\n\\r\\\"\\\\\\u001f\"", "\"\\b\\f\\n\\r\\\"\\\\\\u001F\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"-5", "-5"},
      {"0", "0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1e30", "1e30"},
      {"1.5e-7", "1.5e-7"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"[true, false, null, {\"a\" : [ ]}]", "[true,false,null,{\"a\":[]}]"},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dorlane
