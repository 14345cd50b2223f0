/*
 * Turns files and request bodies into rapidjson documents and reads values out of them. Both
 * readers wrap their input in a stream and share one parse routine, which passes the reader's
 * events through depth and range checks into the document. Running out of memory travels as
 * std::bad_alloc from the allocator up to that routine, where it becomes a result code. Member
 * lookup answers with a null value instead of failing, so lookups can be chained through absent
 * members.
 */
#include "json/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <limits>
#include <memory>

#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

namespace dorlane {
namespace {

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Forwards SAX events to the document and refuses nesting beyond the bound.
// The iterative parse keeps the stack flat; the bound keeps writing and the
// value tree within sane depth as well.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(JsonDocument& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned i) { return document_.Uint(i); }
  bool Int64(int64_t i) { return document_.Int64(i); }
  bool Uint64(uint64_t i) { return document_.Uint64(i); }
  // rapidjson turns some spellings of a number beyond the largest finite
  // double into infinity instead of failing; such a number fails here.
  bool Double(double d) { return std::isfinite(d) && document_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return document_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return document_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return document_.Key(s, n, copy); }
  // Objects and arrays share one count: 256 open levels pass, the 257th returns false, which ends
  // the parse.
  bool StartObject() { return ++depth_ <= kMaxJsonDepth && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { --depth_; return document_.EndObject(n); }
  bool StartArray() { return ++depth_ <= kMaxJsonDepth && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { --depth_; return document_.EndArray(n); }

 private:
  JsonDocument& document_;
  int depth_ = 0;
};

template <unsigned kFlags, typename Stream>
JsonReadResult parse_stream(Stream& stream, JsonDocument& document) {
  bool parsed = false;
  auto generate = [&](JsonDocument& target) {
    DepthLimitedHandler handler(target);
    // The reader's own stack uses the throwing allocator too, so exhaustion there reaches the same
    // catch.
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader;
    parsed = !reader.Parse<kFlags>(stream, handler).IsError();
    // Populate moves the parsed value into the document only on true; after a failure the document
    // would keep its earlier value, hence the SetNull below.
    return parsed;
  };
  try {
    document.Populate(generate);
  } catch (const std::bad_alloc&) {
    document.SetNull();
    return JsonReadResult::OutOfMemory;
  }
  if (!parsed) {
    document.SetNull();
    return JsonReadResult::ParseError;
  }
  return JsonReadResult::Ok;
}

struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

}  // namespace

void* CheckedAllocator::Malloc(size_t size) {
  if (size == 0) return nullptr;
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* CheckedAllocator::Realloc(void* original, size_t, size_t new_size) {
  // What std::realloc does with size 0 varies between C libraries, so the block is freed here
  // explicitly.
  if (new_size == 0) {
    std::free(original);
    return nullptr;
  }
  void* memory = std::realloc(original, new_size);
  // The original block is still allocated after a failed realloc and stays with its owner.
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void CheckedAllocator::Free(void* pointer) { std::free(pointer); }

JsonReadResult read_json_file(const std::string& path, JsonDocument& document) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return JsonReadResult::CannotOpen;
  // Definition files are small and read once; a tiny buffer is enough.
  char buffer[4];
  // FileReadStream asserts a buffer of at least 4 bytes, so it cannot shrink. Strings are copied
  // into the document, which therefore outlives buffer and file.
  rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
  return parse_stream<kParseFlags>(stream, document);
}

JsonReadResult parse_request_body(char* buffer, JsonDocument& document) {
  rapidjson::InsituStringStream stream(buffer);
  return parse_stream<kParseFlags | rapidjson::kParseInsituFlag>(stream, document);
}

const JsonValue& find_member(const JsonValue& object, std::string_view name) {
  // Static because callers receive a reference, which must outlive this call.
  static const JsonValue null_value;
  if (!object.IsObject()) return null_value;
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const JsonValue& key = member->name;
    if (key.GetStringLength() == name.size() && std::string_view(key.GetString(), name.size()) == name) {
      return member->value;
    }
  }
  return null_value;
}

int32_t read_int32(const JsonValue& number) {
  uint64_t bits = 0;
  // Tested first, since values from 2^63 up are Uint64 but not Int64. 4294967297 keeps its low 32
  // bits and gives 1.
  if (number.IsUint64()) {
    bits = number.GetUint64();
  } else if (number.IsInt64()) {
    bits = static_cast<uint64_t>(number.GetInt64());
  } else {
    const double value = std::trunc(number.GetDouble());
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    int64_t whole = 0;
    // Converting a double outside the int64_t range is undefined, so it saturates first: 1e30
    // becomes the maximum, whose low 32 bits read as -1. Exactly -2^63 fits and takes the cast;
    // -2.7 gives -2.
    if (value >= kLimit) {
      whole = std::numeric_limits<int64_t>::max();
    } else if (value < -kLimit) {
      whole = std::numeric_limits<int64_t>::min();
    } else {
      whole = static_cast<int64_t>(value);
    }
    bits = static_cast<uint64_t>(whole);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::string string_text(const JsonValue& string) { return std::string(string.GetString()); }

void write_string(JsonWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace dorlane
