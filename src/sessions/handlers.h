// The JSON-RPC methods that act on sessions. Each takes the reply writer,
// positioned where the value of "result" belongs, the call's "params" and
// its context. On success it writes exactly one value and returns 0; on
// failure it writes nothing and returns a negative code (RpcError values, or
// -7 / -11). A handler that must wait writes nothing, returns kReplyLater
// and finishes the call later through context.reply_later.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "process/event_loop.h"

namespace dorlane {

inline constexpr int32_t kReplyLater = INT32_MIN;

// Finishes a call: 0 with the result value's JSON text, or a negative code
// (the text is then ignored). Called once, from a turn of the loop.
using ReplyLater = std::function<void(int32_t code, std::string_view result_json)>;

struct CallContext {
  EventLoop* loop = nullptr;  // null: nothing may wait, start and setsize give -3
  ReplyLater reply_later;     // set by the envelope for the methods that may wait
  // What the envelope allowed (see access/access.h): the person the call
  // acts for ("" for the administrator) and the prefix of the registry
  // names of that person's sessions. A handler finds, lists and registers
  // sessions as scope + "name" and shows names without the scope.
  std::string person;
  std::string scope;
  // A start that must run as this account (a person's own, or the
  // administrator's start in a person's scope); its "uid" and "gid" were
  // checked against the account by the access layer. "" for the others.
  std::string account;
  // The session definitions the caller may start; null: every one.
  const std::vector<std::string>* startable = nullptr;
  // The web server's authenticated user (REMOTE_USER), "" when none.
  std::string login;
};

// "start": resolves (and when allowed creates) the user, allocates a display,
// forks the session runner and registers it, then answers {"number":N} once
// the runner says its session is up and no earlier than start_pause_ms (one
// second by default) after the fork. Codes: -1, -3, -4, -6, -8, -9, -11.
int32_t handle_start(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "status": writes {"user":..,"port":..,"number":..,"pid":..}. Codes: -1, -5.
int32_t handle_status(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "list": every session in name order, each an object with "name" and then
// the members of "status". Never fails; "params" is not looked at.
int32_t handle_list(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "view": writes {"ticket":"<48 hex digits>"}, a new ticket with which the
// browser viewer reaches the session's screen through the bridge: it opens
// one WebSocket connection, begun within viewer_ticket_seconds, and dies with
// the session. Codes: -1, -5, -7 (no ticket could be made or written), -12
// (the session's definition offers no viewer, or it is ending).
int32_t handle_view(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "offers": the session definitions the caller may start, in name order,
// each {"name":..,"title":..,"viewer":true|false}. Never fails; "params" is
// not looked at.
int32_t handle_offers(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "desktops": who is calling and their sessions, for the page that shows
// them: {"person":"alice" (null without a login),"desktops":[{"name":..,
// "app":..,"title":..,"since":SECONDS,"viewer":true|false,
// "ending":true|false}, ...]} in name order, names as the caller gives them,
// "since" the wall-clock time the session was started (seconds since the
// epoch), "ending" once its runner has ended and the rest is being ended.
// Never fails; "params" is not looked at.
int32_t handle_desktops(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "screenshot": {"name":..,"width":W} (W from 64 to 1920, default 320):
// writes {"width":W,"height":H,"png":"<base64>"}, the session's whole screen
// scaled to W wide, read by dorlane-screenshot as the session's user with
// its cookie (through a step of the job for a cluster session), bounded in
// time like setsize. Codes: -1, -5, -6 (a bad width), -12 (no screen: the
// session is ending, its job waits for a node, or its display cannot be
// opened), -3 (the picture could not be taken).
int32_t handle_screenshot(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "drain": {"on":true|false}: the host takes no new sessions while on (a
// start answers -10), the running ones untouched; writes {"draining":B}.
// The administrator's only. Codes: -6 ("on" not a boolean).
int32_t handle_drain(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "stats": what the service has done since it began, for operators:
// {"started_at":SECONDS,"sessions":{"running":N,"starting":N,"ending":N},
// "starts":{"ok":N,"failed":N,"failures":[{"code":C,"message":M,"count":N}]},
// "start_seconds":{"buckets":[{"le":SECONDS,"count":N}, ...],"sum":S,
// "count":N},"setsize_timeouts":N,"adopted":N}; bucket counts cumulative,
// as a Prometheus histogram has them. Never fails.
int32_t handle_stats(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "stop": SIGTERM (SIGKILL when "kill" is the literal true) to the runner's
// process group; writes 0. Codes: -1, -5, -7.
int32_t handle_stop(JsonWriter& writer, const JsonValue& params, CallContext& context);

// "setsize": runs xrandr --fb WxH against the session's display (killed
// after kXrandrLimit) and answers 0 once it has ended, whatever it did.
// Codes: -1, -3, -5.
int32_t handle_setsize(JsonWriter& writer, const JsonValue& params, CallContext& context);

}  // namespace dorlane
