// JSON documents: parsing files and request bodies, member lookup, the
// 32-bit reading of numbers, and the compact writer every reply goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace dorlane {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Documents nested deeper than this fail to parse; neither parsing nor
// writing then recurses without bound.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonReadResult { Ok, CannotOpen, ParseError };

// Reads and parses the whole file at `path` into `document`. Prints nothing;
// on CannotOpen or ParseError the document holds nothing the caller may use.
JsonReadResult read_json_file(const std::string& path, JsonDocument& document);

// Parses the NUL-terminated text in `buffer` in place: string values are
// decoded into the buffer and `document` points into it, so the buffer must
// outlive the document. Returns false when the text is not exactly one value.
bool parse_request_body(char* buffer, JsonDocument& document);

// The value of the first member named exactly `name`, or a null value when
// there is none or `object` is not an object.
const JsonValue& find_member(const JsonValue& object, std::string_view name);

// The 32-bit reading of a number (the caller has tested IsNumber): integers
// give their low 32 bits as two's complement; other numbers are truncated
// toward zero to 64 bits (saturating) first.
int32_t read_int32(const JsonValue& number);

// A string value as NUL-terminated text: an embedded NUL ends it.
std::string string_text(const JsonValue& string);

}  // namespace dorlane
