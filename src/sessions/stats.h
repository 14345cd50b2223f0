// What the service has done since it began, for operators: the "stats"
// method. Counted where it happens; read only by handle_stats.
#pragma once

#include <chrono>
#include <cstdint>

#include "sessions/handlers.h"

namespace dorlane {

// A start the service has taken on: counted as starting from construction
// until its outcome, which finish() records (0 for a session that came up,
// with the time it took, or the code it was refused with). One that is
// destroyed without an outcome stops counting as starting and records
// nothing.
class StartTally {
 public:
  StartTally();
  ~StartTally();
  StartTally(const StartTally&) = delete;
  StartTally& operator=(const StartTally&) = delete;
  void finish(int32_t code);

 private:
  std::chrono::steady_clock::time_point began_;
  bool open_ = true;
};

// A start refused before it was taken on (bad params, a taken name...).
void count_refused_start(int32_t code);
void count_setsize_timeout();
void count_adopted_session();
// A cluster session's desktop came up, `seconds` after its job was submitted.
void count_cluster_ready(double seconds);

}  // namespace dorlane
