#include "frontend/rpc.h"

#include <fcgiapp.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "config/service_config.h"
#include "frontend/request_loop.h"
#include "json/json.h"
#include "sessions/handlers.h"

namespace dorlane {
namespace {

using Handler = int32_t (*)(JsonWriter&, const JsonValue&, CallContext&);

struct Method {
  std::string_view name;
  Handler handler;  // null: recognised, performs nothing, answers 0
  bool may_wait;    // may answer later through the context
};

constexpr Method kMethods[] = {
    {"start", handle_start, true},
    {"status", handle_status, false},
    {"stop", handle_stop, false},
    {"setsize", handle_setsize, true},
    {"uploadLab", nullptr, false},
    {"list", handle_list, false},
    {"view", handle_view, false},
    {"offers", handle_offers, false},
    {"desktops", handle_desktops, false},
    {"stats", handle_stats, false},
    {"screenshot", handle_screenshot, true},
    {"drain", handle_drain, false},
};

const Method* find_method(const JsonValue& method) {
  if (!method.IsString()) return nullptr;
  const std::string_view name(method.GetString(), method.GetStringLength());
  for (const Method& entry : kMethods) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The value of "result" for a non-zero code and, for a negative one, the
// "error" member.
void write_outcome(JsonWriter& writer, int32_t result) {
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

// Finishes a call that answered later: the id was rendered before the call
// started, since the body it pointed into is gone by now.
ReplyLater later_reply(const DeliverReply& deliver, std::string id_json) {
  return [deliver, id_json = std::move(id_json)](int32_t result, std::string_view result_json) {
    JsonBuffer text;
    JsonWriter writer(text);
    writer.StartObject();
    writer.Key("result");
    if (result == 0) {
      writer.RawValue(result_json.data(), result_json.size(), rapidjson::kObjectType);
    } else {
      write_outcome(writer, result);
    }
    if (!id_json.empty()) {
      writer.Key("id");
      writer.RawValue(id_json.data(), id_json.size(), rapidjson::kObjectType);
    }
    writer.EndObject();
    deliver(200, std::string_view(text.GetString(), text.GetSize()));
  };
}

}  // namespace

int answer_rpc_body(char* body, JsonBuffer& response, EventLoop* loop, const DeliverReply& deliver,
                    const Caller& caller) {
  // The values of an ordinary call fit in this buffer (strings stay in the
  // body), so no heap chunk is taken and given back for every request;
  // larger documents continue on the heap.
  char pool[8192];
  JsonPool allocator(pool, sizeof pool);
  JsonDocument document(&allocator);
  switch (parse_request_body(body, document)) {
    case JsonReadResult::Ok: break;
    case JsonReadResult::OutOfMemory: return 500;
    default: return 400;
  }

  const JsonValue& method = find_member(document, "method");
  const JsonValue& id = find_member(document, "id");
  const JsonValue& params = find_member(document, "params");
  const Method* entry = find_method(method);

  // A call that may answer later keeps its id as text: the body it points
  // into is gone by then. Rendered before anything starts, so that an id the
  // writer refuses fails the call before it has done anything.
  CallContext context;
  context.loop = loop;
  if (entry != nullptr && entry->may_wait && loop != nullptr && deliver) {
    std::string id_json;
    if (!id.IsNull()) {
      JsonBuffer id_text;
      JsonWriter id_writer(id_text);
      if (!id.Accept(id_writer)) return 500;
      id_json.assign(id_text.GetString(), id_text.GetSize());
    }
    context.reply_later = later_reply(deliver, std::move(id_json));
  }

  JsonWriter writer(response);
  writer.StartObject();
  writer.Key("result");
  int32_t result = code(RpcError::InvalidFormat);
  if (method.IsString()) {
    Grant grant;
    result = authorize_call(caller, std::string_view(method.GetString(), method.GetStringLength()), params, grant);
    context.person = std::move(grant.person);
    context.scope = std::move(grant.scope);
    context.account = std::move(grant.account);
    context.startable = grant.startable;
    if (caller.has_remote_user) context.login = caller.remote_user;
  }
  if (method.IsString() && result == 0) {
    if (entry == nullptr) {
      result = code(RpcError::UnknownMethod);
    } else if (entry->handler == nullptr) {
      writer.Int(0);
      result = 0;
    } else {
      result = entry->handler(writer, params, context);
    }
  }
  if (result == kReplyLater) {
    response.Clear();
    return kHttpLater;
  }
  if (result != 0) write_outcome(writer, result);
  // The writer refuses a value it cannot write (a non-finite number); no
  // half-written document may leave as a reply.
  bool written = true;
  if (!id.IsNull()) {
    writer.Key("id");
    written = id.Accept(writer);
  }
  writer.EndObject();
  if (!written || !writer.IsComplete()) {
    response.Clear();
    return 500;
  }
  return 200;
}

int handle_rpc_request(JsonBuffer& response, EventLoop* loop, const DeliverReply& deliver, const Caller& caller) {
  // Nothing of a call that another site's page could have sent is read.
  if (const int refused = refuse_cross_site(caller); refused != 0) return refused;
  const int32_t length = request_body_length;
  if (length < 1) return 400;
  // What one call may cost is bounded: the document takes many times the
  // body's size. The body is not read.
  if (length > service_config.max_body_size) return 418;
  // An ordinary call fits on the stack; only a large one takes the heap.
  char small[4096];
  std::unique_ptr<char[]> large;
  char* body = small;
  if (static_cast<size_t>(length) >= sizeof small) {
    large.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!large) return 500;
    body = large.get();
  }
  if (FCGX_GetStr(body, length, current_request_input()) != length) return 500;
  body[static_cast<size_t>(length)] = '\0';
  return answer_rpc_body(body, response, loop, deliver, caller);
}

}  // namespace dorlane
