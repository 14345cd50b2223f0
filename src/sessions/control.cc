#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "definitions/definitions.h"
#include "log/log_line.h"
#include "process/child.h"
#include "process/child_call.h"
#include "sessions/person_call.h"
#include "sessions/engine.h"
#include "sessions/handlers.h"
#include "sessions/registry.h"
#include "sessions/stats.h"
#include "sessions/viewer.h"

namespace dorlane {
namespace {

using namespace std::chrono_literals;

// xrandr waits for ever on a stopped or grabbed X server: it is killed after
// this long, and setsize answers 0 as for any other outcome of xrandr.
constexpr auto kXrandrLimit = 10s;
constexpr size_t kMostXrandrOutput = 64U << 10;

// Tickets of one session that may wait for their use at once.
constexpr size_t kMaxWaitingTickets = 16;

// The shared first steps: "name" must be a string naming a registered
// session within the call's scope (another person's is as unknown as one
// that does not exist). Sets `found` and returns 0, or returns -1 / -5.
int32_t find_session(const JsonValue& params, const CallContext& context, const SessionRegistry::value_type*& found) {
  const JsonValue& name = find_member(params, "name");
  if (!name.IsString()) return code(RpcError::InvalidFormat);
  const auto entry = session_registry.find(context.scope + string_text(name));
  if (entry == session_registry.end()) return code(RpcError::NoSuchSession);
  found = &*entry;
  return 0;
}

// The members "status" reports, in its order, into an open object.
void write_status_members(JsonWriter& writer, const SessionRecord& session) {
  writer.Key("user");
  write_string(writer, session.user);
  writer.Key("port");
  writer.Int(session.port);
  writer.Key("number");
  writer.Int(session.number);
  writer.Key("pid");
  writer.Int(session.pid);
  engine_of(session).describe(writer, session);
}

}  // namespace

int32_t handle_status(JsonWriter& writer, const JsonValue& params, CallContext& context) {
  const SessionRegistry::value_type* entry = nullptr;
  if (const int32_t result = find_session(params, context, entry); result != 0) return result;
  writer.StartObject();
  write_status_members(writer, entry->second);
  writer.EndObject();
  return 0;
}

int32_t handle_list(JsonWriter& writer, const JsonValue&, CallContext& context) {
  const auto [first, last] = scope_entries(context.scope);
  writer.StartArray();
  for (auto entry = first; entry != last; ++entry) {
    const auto& [name, session] = *entry;
    writer.StartObject();
    writer.Key("name");
    write_string(writer, name.substr(context.scope.size()));
    write_status_members(writer, session);
    writer.EndObject();
  }
  writer.EndArray();
  return 0;
}

int32_t handle_offers(JsonWriter& writer, const JsonValue&, CallContext& context) {
  writer.StartArray();
  for (const SessionOffer& offer : list_session_offers()) {
    if (context.startable != nullptr &&
        std::find(context.startable->begin(), context.startable->end(), offer.name) == context.startable->end()) {
      continue;
    }
    writer.StartObject();
    writer.Key("name");
    write_string(writer, offer.name);
    writer.Key("title");
    write_string(writer, offer.title);
    if (!offer.description.empty()) {
      writer.Key("description");
      write_string(writer, offer.description);
    }
    writer.Key("viewer");
    writer.Bool(offer.viewer);
    writer.EndObject();
  }
  writer.EndArray();
  return 0;
}

int32_t handle_desktops(JsonWriter& writer, const JsonValue&, CallContext& context) {
  const std::vector<SessionOffer> offers = list_session_offers();
  const auto [first, last] = scope_entries(context.scope);
  writer.StartObject();
  writer.Key("person");
  if (context.login.empty()) {
    writer.Null();
  } else {
    write_string(writer, context.login);
  }
  // This host's name: behind a pool's front, the page asks each host for
  // its desktops and reaches each desktop through its own host.
  char host[256] = "";
  (void)gethostname(host, sizeof host - 1);
  writer.Key("host");
  write_string(writer, host);
  // Someone who sees every person's desktops (the administrator at the
  // page) is told so, for the page to group them by person.
  if (context.scope.empty() && service_config.identity != IdentityMode::None) {
    writer.Key("overview");
    writer.Bool(true);
  }
  // The login's own way out, where the web server has one (single sign-on).
  if (!service_config.logout_url.empty()) {
    writer.Key("logout");
    write_string(writer, service_config.logout_url);
  }
  writer.Key("desktops");
  writer.StartArray();
  for (auto entry = first; entry != last; ++entry) {
    const auto& [name, session] = *entry;
    const std::string& app = session.app;
    const auto offer =
        std::find_if(offers.begin(), offers.end(), [&app](const SessionOffer& o) { return o.name == app; });
    writer.StartObject();
    writer.Key("name");
    write_string(writer, name.substr(context.scope.size()));
    writer.Key("app");
    write_string(writer, session.app);
    writer.Key("title");
    write_string(writer, offer != offers.end() ? offer->title : session.app);
    writer.Key("since");
    writer.Int64(engine_of(session).since(session));
    writer.Key("viewer");
    writer.Bool(!session.view_socket.empty());
    writer.Key("ending");
    writer.Bool(engine_of(session).ending(session));
    // Why it is ending, where somebody stopped it ("ended" says it once it
    // is gone).
    if (!session.stopped_by.empty()) {
      writer.Key("reason");
      write_string(writer, session.stopped_by);
    }
    engine_of(session).describe(writer, session);
    writer.EndObject();
  }
  writer.EndArray();
  // What ended lately, and why: the page says it to whoever was looking.
  writer.Key("ended");
  writer.StartArray();
  for (const EndedSession& ended : recently_ended(context.scope)) {
    writer.StartObject();
    writer.Key("name");
    write_string(writer, ended.name.substr(context.scope.size()));
    writer.Key("reason");
    write_string(writer, ended.reason);
    writer.Key("at");
    writer.Int64(ended.at);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return 0;
}

int32_t handle_view(JsonWriter& writer, const JsonValue& params, CallContext& context) {
  const SessionRegistry::value_type* entry = nullptr;
  if (const int32_t result = find_session(params, context, entry); result != 0) return result;
  SessionRecord& session = session_registry.find(entry->first)->second;
  if (session.view_socket.empty() || engine_of(session).ending(session)) return code(RpcError::NoViewer);
  ViewerTicket ticket;
  if (make_viewer_ticket(ticket) != 0) {
    std::fprintf(stderr, "session %s: view: no random ticket: %s\n",
                 log_safe(entry->first).c_str(), std::strerror(errno));
    return -7;
  }
  const auto lifetime = std::chrono::seconds(service_config.viewer_ticket_seconds);
  const int64_t deadline = std::chrono::duration_cast<std::chrono::seconds>(
                               (std::chrono::system_clock::now() + lifetime).time_since_epoch())
                               .count();
  if (save_viewer_ticket(entry->first, session, ticket, deadline, context.login) != 0) return -7;
  session.view_tickets.push_back(ticket.id);
  // However often a caller asks, a session has few tickets waiting: the
  // oldest goes first.
  if (session.view_tickets.size() > kMaxWaitingTickets) {
    remove_viewer_ticket(session.view_tickets.front());
    session.view_tickets.erase(session.view_tickets.begin());
  }
  // The bridge refuses it after its deadline anyway; its file goes then.
  if (context.loop != nullptr) {
    (void)context.loop->add_timer(lifetime, [id = ticket.id, pid = session.pid] {
      remove_viewer_ticket(id);
      for (auto& [name, record] : session_registry) {
        if (record.pid != pid) continue;
        std::erase(record.view_tickets, id);
      }
    });
  }
  writer.StartObject();
  writer.Key("ticket");
  write_string(writer, ticket.id + ticket.secret);
  writer.EndObject();
  return 0;
}

int32_t handle_stop(JsonWriter& writer, const JsonValue& params, CallContext& context) {
  const SessionRegistry::value_type* entry = nullptr;
  if (const int32_t result = find_session(params, context, entry); result != 0) return result;
  const int signal_number = find_member(params, "kill").IsTrue() ? SIGKILL : SIGTERM;
  std::fprintf(stderr, "session %s: stop requested, signal %d\n", log_safe(entry->first).c_str(), signal_number);
  SessionRecord& session = session_registry.find(entry->first)->second;
  if (engine_of(session).stop(context.loop, entry->first, session, signal_number) != 0) return -7;
  session.stopping = true;
  // A person's desktop stopped by somebody who sees every person's (root,
  // an administrator) is said to its owner as the administrator's doing.
  const bool for_a_person = context.scope.empty() && entry->first.find('/') != std::string::npos;
  if (session.stopped_by.empty()) session.stopped_by = for_a_person ? "administrator" : "stopped";
  writer.Int(0);
  return 0;
}

int32_t handle_setsize(JsonWriter&, const JsonValue& params, CallContext& context) {
  const SessionRegistry::value_type* entry = nullptr;
  if (const int32_t result = find_session(params, context, entry); result != 0) return result;
  const JsonValue& width = find_member(params, "width");
  const JsonValue& height = find_member(params, "height");
  if (height.IsNull() || !width.IsNumber() || !height.IsNumber()) return code(RpcError::InvalidFormat);
  if (context.loop == nullptr || !context.reply_later) return code(RpcError::SpawnFailed);

  const SessionRecord& session = entry->second;
  char size[32];
  std::snprintf(size, sizeof size, "%dx%d", read_int32(width), read_int32(height));
  ScreenCommand command = engine_of(session).screen_command(session, "/usr/bin/xrandr", {"--fb", size});
  // A session without a screen yet (a job waiting for its node) has
  // nothing to resize.
  if (command.argv.empty()) return code(RpcError::NoViewer);
  // The X server is the session user's program: whatever listens on the
  // display may be the user's own, so xrandr connects with the user's rights
  // and the user's cookie, never root's.
  ChildCall call = person_call(session.uid, session.gid, std::move(command.argv), std::move(command.env),
                              kXrandrLimit, kMostXrandrOutput);
  const pid_t pid = run_child_call(
      *context.loop, std::move(call), [name = entry->first, reply = context.reply_later](ChildOutcome outcome) {
        log_call_output(name, "xrandr", outcome.output);
        if (outcome.timed_out) {
          count_setsize_timeout();
          std::fprintf(stderr, "session %s: setsize: xrandr timed out after %lld s and was killed\n",
                       log_safe(name).c_str(), static_cast<long long>(std::chrono::seconds(kXrandrLimit).count()));
        } else if (outcome.too_much || outcome.status != 0) {
          std::fprintf(stderr, "session %s: setsize: xrandr failed, %s\n", log_safe(name).c_str(),
                       outcome.too_much ? "too much output" : describe_wait_status(outcome.status).c_str());
        }
        reply(0, "0");
      });
  if (pid < 0) return code(RpcError::SpawnFailed);
  return kReplyLater;
}

namespace {

// A picture takes longer than a resize only on a huge screen; a stopped X
// server never answers, so it is bounded all the same.
constexpr auto kScreenshotLimit = 10s;
// A picture is at most this many times as tall as it is wide (a screen
// turned on its side is under two).
constexpr uint32_t kTallestPicture = 4;
// Pictures one person may be waiting for at once.
constexpr size_t kMostPicturesInFlight = 3;
std::map<std::string, size_t> pictures_in_flight;

// The most bytes a PNG of `width` takes: three bytes a pixel of the tallest
// picture, uncompressed, and room for its chunks; never above 32 MiB.
size_t largest_picture(int32_t width) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(width) * kTallestPicture;
  return std::min<size_t>(pixels * 3 + (64U << 10), 32U << 20);
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t at = 0;
  for (; at + 2 < bytes.size(); at += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
                       static_cast<uint8_t>(bytes[at + 2]);
    for (const int shift : {18, 12, 6, 0}) text += kDigits[(n >> shift) & 63];
  }
  if (at < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 16;
    if (at + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
    text += kDigits[(n >> 18) & 63];
    text += kDigits[(n >> 12) & 63];
    text += at + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// A PNG's size from its IHDR chunk; false when `png` is no PNG.
bool png_size(const std::string& png, uint32_t& width, uint32_t& height) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || png.compare(0, 8, reinterpret_cast<const char*>(kSignature), 8) != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  const auto word = [&png](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8 | static_cast<uint8_t>(png[at + 3]);
  };
  width = word(16);
  height = word(20);
  return width > 0 && height > 0;
}

// The picture program beside the service's own executable (the package
// installs both in one directory, on the front and on the nodes).
std::string screenshot_program() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string directory(path, static_cast<size_t>(length));
  directory.resize(directory.rfind('/') + 1);
  return directory + "dorlane-screenshot";
}

}  // namespace

int32_t handle_screenshot(JsonWriter&, const JsonValue& params, CallContext& context) {
  const SessionRegistry::value_type* entry = nullptr;
  if (const int32_t result = find_session(params, context, entry); result != 0) return result;
  const JsonValue& width_value = find_member(params, "width");
  int32_t width = 320;
  if (!width_value.IsNull()) {
    if (!width_value.IsInt() || width_value.GetInt() < 64 || width_value.GetInt() > 1920) {
      return code(RpcError::InvalidParameter);
    }
    width = width_value.GetInt();
  }
  if (context.loop == nullptr || !context.reply_later) return code(RpcError::SpawnFailed);
  const SessionRecord& session = entry->second;
  if (engine_of(session).ending(session)) return code(RpcError::NoViewer);
  ScreenCommand command = engine_of(session).screen_command(session, screenshot_program(), {std::to_string(width)});
  // A cluster desktop still waiting for its node has no screen yet.
  if (command.argv.empty()) return code(RpcError::NoViewer);
  // A person's pictures in flight are few: more are answered at once, so
  // that nobody's burst holds the host (the page asks one at a time).
  const std::string person = context.login;
  if (!person.empty() && pictures_in_flight[person] >= kMostPicturesInFlight) {
    std::fprintf(stderr, "session %s: screenshot refused: %s has %zu in flight\n", log_safe(entry->first).c_str(),
                 log_safe(person).c_str(), kMostPicturesInFlight);
    return code(RpcError::Busy);
  }
  // Read as the session's user with the session's cookie, never as root;
  // at most as many bytes as a picture of this width can take.
  ChildCall call = person_call(session.uid, session.gid, std::move(command.argv), std::move(command.env),
                              kScreenshotLimit, largest_picture(width));
  const pid_t pid = run_child_call(
      *context.loop, std::move(call),
      [name = entry->first, person, width, reply = context.reply_later](ChildOutcome outcome) {
        if (!person.empty() && --pictures_in_flight[person] == 0) pictures_in_flight.erase(person);
        uint32_t png_width = 0;
        uint32_t png_height = 0;
        const bool fits = png_size(outcome.output, png_width, png_height) &&
                          png_width == static_cast<uint32_t>(width) &&
                          png_height <= static_cast<uint32_t>(width) * kTallestPicture;
        if (outcome.timed_out || outcome.too_much || outcome.status != 0 || !fits) {
          std::fprintf(stderr, "session %s: screenshot failed, %s\n", log_safe(name).c_str(),
                       outcome.timed_out   ? "timed out"
                       : outcome.too_much  ? "larger than a picture of its width"
                       : outcome.status != 0 ? describe_wait_status(outcome.status).c_str()
                                             : "not a picture of the asked width");
          // The program says 2 when the display cannot be opened: no screen.
          const bool no_screen = !outcome.timed_out && !outcome.too_much && WIFEXITED(outcome.status) &&
                                 WEXITSTATUS(outcome.status) == 2;
          reply(no_screen ? code(RpcError::NoViewer) : code(RpcError::SpawnFailed), {});
          return;
        }
        std::string json = "{\"width\":" + std::to_string(png_width) + ",\"height\":" + std::to_string(png_height) +
                           ",\"png\":\"" + base64(outcome.output) + "\"}";
        reply(0, json);
      });
  if (pid >= 0 && !person.empty()) ++pictures_in_flight[person];
  if (pid < 0) return code(RpcError::SpawnFailed);
  return kReplyLater;
}

int32_t handle_drain(JsonWriter& writer, const JsonValue& params, CallContext&) {
  const JsonValue& on = find_member(params, "on");
  if (!on.IsBool()) return code(RpcError::InvalidParameter);
  if (host_draining != on.GetBool()) {
    std::fprintf(stderr, "dorlane: draining %s: %s\n", on.GetBool() ? "on" : "off",
                 on.GetBool() ? "no new sessions, the running ones untouched" : "new sessions are taken again");
  }
  host_draining = on.GetBool();
  writer.StartObject();
  writer.Key("draining");
  writer.Bool(host_draining);
  writer.EndObject();
  return 0;
}

}  // namespace dorlane
