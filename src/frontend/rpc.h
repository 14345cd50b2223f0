// The JSON-RPC envelope: reading a call, dispatching it by method name and
// writing the reply with its "result", "error" and echoed "id".
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "access/access.h"
#include "codes/rpc_error.h"
#include "json/json.h"
#include "process/event_loop.h"

namespace dorlane {

// HTTP status that handle_rpc_request and answer_rpc_body give when the
// reply will come later, through the DeliverReply they were handed.
inline constexpr int kHttpLater = 0;

// Takes a finished reply: its HTTP status and JSON text.
using DeliverReply = std::function<void(int http_status, std::string_view json)>;

// Reads the current request's body (request_body_length bytes) and answers
// it into `response`. Returns the HTTP status: 200 when the body was read and
// parsed (method errors travel in the reply), 400 for an empty or malformed
// body, 418 ("POST data size is too large") for a body longer than the
// configuration's max_body_size (not read), 500 when the body could not be
// allocated or fully read, memory ran out, or the reply could not be
// written whole. Only a 200 leaves text in `response`. A method that waits for something (start,
// setsize) needs `loop`; it gives kHttpLater and its whole reply goes to
// `deliver` once it is ready, from a later turn of the loop. Every call whose
// "method" is a string is first put to authorize_call for `caller`: a
// refused call runs no handler and is answered with the refusal's code.
int handle_rpc_request(JsonBuffer& response, EventLoop* loop = nullptr, const DeliverReply& deliver = {},
                       const Caller& caller = {});

// The part of handle_rpc_request after reading: parses the NUL-terminated
// `body` in place and answers it. Returns 200, 400 or kHttpLater as above.
int answer_rpc_body(char* body, JsonBuffer& response, EventLoop* loop = nullptr,
                    const DeliverReply& deliver = {}, const Caller& caller = {});

}  // namespace dorlane
