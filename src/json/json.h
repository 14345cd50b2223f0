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

// rapidjson's own allocator hands a failed allocation back as a null
// pointer, which its parser and writer then write through. This one throws
// std::bad_alloc instead: the parse reports it, and a request answers 500.
class CheckedAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size);
  void* Realloc(void* original, size_t original_size, size_t new_size);
  static void Free(void* pointer);
  bool operator==(const CheckedAllocator&) const { return true; }
  bool operator!=(const CheckedAllocator&) const { return false; }
};

using JsonPool = rapidjson::MemoryPoolAllocator<CheckedAllocator>;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonPool>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, CheckedAllocator>;
using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CheckedAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator>;

// Documents nested deeper than this fail to parse; neither parsing nor
// writing then recurses without bound.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonReadResult { Ok, CannotOpen, ParseError, OutOfMemory };

// Reads and parses the whole file at `path` into `document`. Prints nothing;
// on any result but Ok the document holds nothing the caller may use.
JsonReadResult read_json_file(const std::string& path, JsonDocument& document);

// Parses the NUL-terminated text in `buffer` in place: string values are
// decoded into the buffer and `document` points into it, so the buffer must
// outlive the document. ParseError when the text is not exactly one value
// (a number beyond the largest finite double included), OutOfMemory when
// memory ran out; the document then holds nothing the caller may use.
JsonReadResult parse_request_body(char* buffer, JsonDocument& document);

// The value of the first member named exactly `name`, or a null value when
// there is none or `object` is not an object.
const JsonValue& find_member(const JsonValue& object, std::string_view name);

// The 32-bit reading of a number (the caller has tested IsNumber): integers
// give their low 32 bits as two's complement; other numbers are truncated
// toward zero to 64 bits (saturating) first.
int32_t read_int32(const JsonValue& number);

// A string value as NUL-terminated text: an embedded NUL ends it.
std::string string_text(const JsonValue& string);

// Writes `text` as a JSON string value, every byte of it.
void write_string(JsonWriter& writer, std::string_view text);

}  // namespace dorlane
