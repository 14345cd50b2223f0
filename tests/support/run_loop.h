// Turning an event loop in a test until something holds.
#pragma once

#include <chrono>

#include "process/event_loop.h"

namespace dorlane::testing {

// Runs `loop` until `done` holds, at most for `limit`; whether it held.
template <typename Done>
bool run_until(EventLoop& loop, Done done, EventLoop::Clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = EventLoop::Clock::now() + limit;
  while (!done()) {
    if (EventLoop::Clock::now() > deadline) return false;
    loop.run_once(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace dorlane::testing
