// The JSON-RPC methods that act on sessions. Each takes the reply writer,
// positioned where the value of "result" belongs, and the call's "params".
// On success it writes exactly one value and returns 0; on failure it writes
// nothing and returns a negative code (RpcError values, or -7 / -11).
#pragma once

#include <cstdint>

#include "json/json.h"

namespace dorlane {

// "start": resolves (and when allowed creates) the user, allocates a display,
// forks the session runner and registers it. Writes {"number":N}.
// Codes: -1, -3, -4, -6, -8, -9, -11.
int32_t handle_start(JsonWriter& writer, const JsonValue& params);

// "status": writes {"user":..,"port":..,"number":..,"pid":..}. Codes: -1, -5.
int32_t handle_status(JsonWriter& writer, const JsonValue& params);

// "stop": SIGTERM (SIGKILL when "kill" is the literal true) to the runner's
// process group; writes 0. Codes: -1, -5, -7.
int32_t handle_stop(JsonWriter& writer, const JsonValue& params);

// "setsize": runs xrandr --fb WxH against the session's display and waits
// for it; writes 0 whatever xrandr did. Codes: -1, -3, -5.
int32_t handle_setsize(JsonWriter& writer, const JsonValue& params);

}  // namespace dorlane
