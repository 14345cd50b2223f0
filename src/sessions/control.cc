#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "frontend/rpc.h"
#include "sessions/child.h"
#include "sessions/handlers.h"
#include "sessions/registry.h"

namespace dorlane {
namespace {

// The shared first steps: "name" must be a string naming a registered
// session. Sets `found` and returns 0, or returns -1 / -5.
int32_t find_session(const JsonValue& params, const SessionRecord*& found) {
  const JsonValue& name = find_member(params, "name");
  if (!name.IsString()) return code(RpcError::InvalidFormat);
  const auto entry = session_registry.find(string_text(name));
  if (entry == session_registry.end()) return code(RpcError::NoSuchSession);
  found = &entry->second;
  return 0;
}

}  // namespace

int32_t handle_status(JsonWriter& writer, const JsonValue& params) {
  const SessionRecord* session = nullptr;
  if (const int32_t result = find_session(params, session); result != 0) return result;
  writer.StartObject();
  writer.Key("user");
  writer.String(session->user.data(), static_cast<rapidjson::SizeType>(session->user.size()));
  writer.Key("port");
  writer.Int(session->port);
  writer.Key("number");
  writer.Int(session->number);
  writer.Key("pid");
  writer.Int(session->pid);
  writer.EndObject();
  return 0;
}

int32_t handle_stop(JsonWriter& writer, const JsonValue& params) {
  const SessionRecord* session = nullptr;
  if (const int32_t result = find_session(params, session); result != 0) return result;
  const int signal_number = find_member(params, "kill").IsTrue() ? SIGKILL : SIGTERM;
  if (signal_group(session->pid, signal_number) != 0) return -7;
  writer.Int(0);
  return 0;
}

int32_t handle_setsize(JsonWriter& writer, const JsonValue& params) {
  const SessionRecord* session = nullptr;
  if (const int32_t result = find_session(params, session); result != 0) return result;
  const JsonValue& width = find_member(params, "width");
  const JsonValue& height = find_member(params, "height");
  if (height.IsNull() || !width.IsNumber() || !height.IsNumber()) return code(RpcError::InvalidFormat);

  char size[32];
  char display[32];
  std::snprintf(size, sizeof size, "%dx%d", read_int32(width), read_int32(height));
  std::snprintf(display, sizeof display, "DISPLAY=:%d", session->number);
  char xrandr[] = "/usr/bin/xrandr";
  char fb[] = "--fb";
  char* argv[] = {xrandr, fb, size, nullptr};
  char* envp[] = {display, nullptr};

  if (run_child(argv, envp) != 0) return code(RpcError::SpawnFailed);
  writer.Int(0);
  return 0;
}

}  // namespace dorlane
