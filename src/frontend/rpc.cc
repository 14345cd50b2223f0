#include "frontend/rpc.h"

#include <fcgiapp.h>

#include <memory>
#include <new>
#include <string_view>

#include "frontend/request_loop.h"
#include "json/json.h"
#include "sessions/handlers.h"

namespace dorlane {
namespace {

using Handler = int32_t (*)(JsonWriter&, const JsonValue&);

struct Method {
  std::string_view name;
  Handler handler;  // null: recognised, performs nothing, answers 0
};

constexpr Method kMethods[] = {
    {"start", handle_start},
    {"status", handle_status},
    {"stop", handle_stop},
    {"setsize", handle_setsize},
    {"uploadLab", nullptr},
};

int32_t dispatch(JsonWriter& writer, const JsonValue& method, const JsonValue& params) {
  if (!method.IsString()) return code(RpcError::InvalidFormat);
  const std::string_view name(method.GetString(), method.GetStringLength());
  for (const Method& entry : kMethods) {
    if (entry.name != name) continue;
    if (entry.handler == nullptr) {
      writer.Int(0);
      return 0;
    }
    return entry.handler(writer, params);
  }
  return code(RpcError::UnknownMethod);
}

}  // namespace

const char* rpc_error_message(int32_t error_code) {
  switch (error_code) {
    case code(RpcError::InvalidFormat): return "Invalid format";
    case code(RpcError::UnknownMethod): return "Unknown method";
    case code(RpcError::SpawnFailed): return "Unable to spawn session";
    case code(RpcError::SessionExists): return "Session already exists";
    case code(RpcError::NoSuchSession): return "Session does not exists";
    case code(RpcError::InvalidParameter): return "Invalid parameter";
    case code(RpcError::InvalidSessionNumber): return "Invalid session number";
    case code(RpcError::Forbidden): return "Forbidden";
    case code(RpcError::Busy): return "Busy";
    default: return "Unknown error";
  }
}

int answer_rpc_body(char* body, rapidjson::StringBuffer& response) {
  // The values of an ordinary call fit in this buffer (strings stay in the
  // body), so no heap chunk is taken and given back for every request;
  // larger documents continue on the heap.
  char pool[8192];
  rapidjson::MemoryPoolAllocator<> allocator(pool, sizeof pool);
  JsonDocument document(&allocator);
  if (!parse_request_body(body, document)) return 400;

  const JsonValue& method = find_member(document, "method");
  const JsonValue& id = find_member(document, "id");
  const JsonValue& params = find_member(document, "params");

  JsonWriter writer(response);
  writer.StartObject();
  writer.Key("result");
  const int32_t result = dispatch(writer, method, params);
  if (result != 0) {
    writer.Uint(result > 0 ? static_cast<unsigned>(result) : 0U);
    if (result < 0) {
      writer.Key("error");
      writer.StartObject();
      writer.Key("code");
      writer.Int(result);
      writer.Key("message");
      writer.String(rpc_error_message(result));
      writer.EndObject();
    }
  }
  if (!id.IsNull()) {
    writer.Key("id");
    id.Accept(writer);
  }
  writer.EndObject();
  return 200;
}

int handle_rpc_request(rapidjson::StringBuffer& response) {
  const int32_t length = request_body_length;
  if (length < 1) return 400;
  std::unique_ptr<char[]> body(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!body) return 500;
  if (FCGX_GetStr(body.get(), length, current_request_input()) != length) return 500;
  body[static_cast<size_t>(length)] = '\0';
  return answer_rpc_body(body.get(), response);
}

}  // namespace dorlane
