// The JSON-RPC envelope: reading a call, dispatching it by method name and
// writing the reply with its "result", "error" and echoed "id".
#pragma once

#include <cstdint>

#include <rapidjson/stringbuffer.h>

namespace dorlane {

enum class RpcError : int32_t {
  InvalidFormat = -1,
  UnknownMethod = -2,
  SpawnFailed = -3,
  SessionExists = -4,
  NoSuchSession = -5,
  InvalidParameter = -6,
  InvalidSessionNumber = -8,
  Forbidden = -9,
  Busy = -10,
};

constexpr int32_t code(RpcError error) { return static_cast<int32_t>(error); }

// The reply message of a code; "Unknown error" for codes without a name.
const char* rpc_error_message(int32_t code);

// Reads the current request's body (request_body_length bytes) and answers
// it into `response`. Returns the HTTP status: 200 when the body was read and
// parsed (method errors travel in the reply), 400 for an empty or malformed
// body, 500 when the body could not be allocated or fully read. Only a 200
// leaves text in `response`.
int handle_rpc_request(rapidjson::StringBuffer& response);

// The part of handle_rpc_request after reading: parses the NUL-terminated
// `body` in place and answers it. Returns 200 or 400 as above.
int answer_rpc_body(char* body, rapidjson::StringBuffer& response);

}  // namespace dorlane
