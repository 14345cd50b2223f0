// The request envelope end to end: every body the network may send, through
// parsing, dispatch to every method and the reply. Without an event loop no
// call can fork, create a user or run a program (start and setsize answer
// -3 before they would), and the one registered session has no runner
// (pid 0), which stop refuses to signal. Every 200 reply must parse back as
// one JSON object with a "result" member; any other status leaves no text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/service_config.h"
#include "frontend/rpc.h"
#include "sessions/registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dorlane::service_config.create_user = false;
  dorlane::SessionRecord record;
  record.user = "fuzz";
  record.number = 3;
  record.port = 5903;
  dorlane::session_registry.emplace("lab1", record);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> body(data, data + size);
  body.push_back('\0');
  dorlane::JsonBuffer response;
  const int status = dorlane::answer_rpc_body(body.data(), response);
  if (status != 200) {
    if (response.GetSize() != 0) std::abort();
    return 0;
  }
  std::vector<char> reply(response.GetString(), response.GetString() + response.GetSize());
  reply.push_back('\0');
  dorlane::JsonDocument parsed;
  if (dorlane::parse_request_body(reply.data(), parsed) != dorlane::JsonReadResult::Ok) std::abort();
  if (!parsed.IsObject() || dorlane::find_member(parsed, "result").IsNull()) std::abort();
  if (dorlane::session_registry.size() != 1) std::abort();
  return 0;
}
