#include "sessions/stats.h"

#include <array>
#include <ctime>
#include <map>
#include <string>

#include "codes/rpc_error.h"
#include "sessions/engine.h"
#include "sessions/registry.h"

namespace dorlane {
namespace {

// Upper bounds of the start-time buckets, in seconds: a start answers no
// sooner than one second after its fork.
constexpr std::array<double, 8> kStartBuckets = {0.5, 1, 1.5, 2, 3, 5, 10, 30};

struct Counters {
  int64_t started_at = static_cast<int64_t>(std::time(nullptr));
  int64_t starting = 0;
  int64_t starts_ok = 0;
  std::map<int32_t, int64_t> failed;  // code -> starts refused or failed with it
  std::array<int64_t, kStartBuckets.size()> buckets{};  // not cumulative; +Inf is starts_ok
  double seconds_sum = 0;
  int64_t setsize_timeouts = 0;
  int64_t adopted = 0;
  int64_t cluster_ready = 0;         // cluster desktops that came up
  double cluster_ready_seconds = 0;  // their times from submit to up, summed
};

Counters counters;

}  // namespace

StartTally::StartTally() : began_(std::chrono::steady_clock::now()) { ++counters.starting; }

StartTally::~StartTally() {
  if (open_) --counters.starting;
}

void StartTally::finish(int32_t code) {
  if (!open_) return;
  open_ = false;
  --counters.starting;
  if (code != 0) {
    ++counters.failed[code];
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  ++counters.starts_ok;
  counters.seconds_sum += seconds;
  for (size_t i = 0; i < kStartBuckets.size(); ++i) {
    if (seconds <= kStartBuckets[i]) {
      ++counters.buckets[i];
      break;
    }
  }
}

void count_refused_start(int32_t code) { ++counters.failed[code]; }
void count_setsize_timeout() { ++counters.setsize_timeouts; }
void count_adopted_session() { ++counters.adopted; }
void count_cluster_ready(double seconds) {
  ++counters.cluster_ready;
  counters.cluster_ready_seconds += seconds;
}

int32_t handle_stats(JsonWriter& writer, const JsonValue&, CallContext&) {
  // A start in flight may be registered already: it counts as starting,
  // not running.
  int64_t ending = 0;
  int64_t registered_starting = 0;
  std::map<std::string, std::map<std::string, int64_t>> by_engine;
  for (const auto& [name, session] : session_registry) {
    const SessionEngine& engine = engine_of(session);
    std::string state = session.state;
    if (state.empty()) state = engine.ending(session) ? "ending" : session.starting ? "starting" : "running";
    ++by_engine[engine.name()][state];
    if (engine.ending(session)) {
      ++ending;
    } else if (session.starting) {
      ++registered_starting;
    }
  }
  const int64_t running = static_cast<int64_t>(session_registry.size()) - ending - registered_starting;
  int64_t failed = 0;
  for (const auto& [code, count] : counters.failed) failed += count;

  writer.StartObject();
  writer.Key("started_at");
  writer.Int64(counters.started_at);
  writer.Key("sessions");
  writer.StartObject();
  writer.Key("running");
  writer.Int64(running);
  writer.Key("starting");
  writer.Int64(counters.starting);
  writer.Key("ending");
  writer.Int64(ending);
  writer.EndObject();
  writer.Key("starts");
  writer.StartObject();
  writer.Key("ok");
  writer.Int64(counters.starts_ok);
  writer.Key("failed");
  writer.Int64(failed);
  writer.Key("failures");
  writer.StartArray();
  for (const auto& [code, count] : counters.failed) {
    writer.StartObject();
    writer.Key("code");
    writer.Int(code);
    writer.Key("message");
    writer.String(rpc_error_message(code));
    writer.Key("count");
    writer.Int64(count);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.Key("start_seconds");
  writer.StartObject();
  writer.Key("buckets");
  writer.StartArray();
  int64_t cumulative = 0;
  for (size_t i = 0; i < kStartBuckets.size(); ++i) {
    cumulative += counters.buckets[i];
    writer.StartObject();
    writer.Key("le");
    writer.Double(kStartBuckets[i]);
    writer.Key("count");
    writer.Int64(cumulative);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("sum");
  writer.Double(counters.seconds_sum);
  writer.Key("count");
  writer.Int64(counters.starts_ok);
  writer.EndObject();
  writer.Key("setsize_timeouts");
  writer.Int64(counters.setsize_timeouts);
  writer.Key("adopted");
  writer.Int64(counters.adopted);
  // Sessions by where they run and their state; cluster desktops' times
  // from submit to up.
  writer.Key("engines");
  writer.StartObject();
  for (const auto& [engine, states] : by_engine) {
    writer.Key(engine.c_str());
    writer.StartObject();
    for (const auto& [state, count] : states) {
      writer.Key(state.c_str());
      writer.Int64(count);
    }
    writer.EndObject();
  }
  writer.EndObject();
  writer.Key("cluster_ready_seconds");
  writer.StartObject();
  writer.Key("sum");
  writer.Double(counters.cluster_ready_seconds);
  writer.Key("count");
  writer.Int64(counters.cluster_ready);
  writer.EndObject();
  // How full the host is, for a pool's front: its sessions (starts in
  // flight included) against its capacity, and whether it is draining.
  writer.Key("capacity");
  writer.Uint(host_capacity());
  writer.Key("used");
  writer.Uint64(all_sessions());
  writer.Key("draining");
  writer.Bool(host_draining);
  writer.EndObject();
  return 0;
}

}  // namespace dorlane
