// One loop for a single-threaded process: descriptors, deadlines, ended
// children and signals, all waited for in one poll. Nothing in a handler may
// block; a slow thing becomes a descriptor, a child or a deadline here.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "process/child.h"

namespace dorlane {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using FdHandler = std::function<void(short revents)>;
  using ChildHandler = std::function<void(int wait_status)>;
  using TimerHandler = std::function<void()>;
  using SignalHandler = std::function<void(int signal_number)>;
  using TimerId = uint64_t;

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Blocks `signals` and SIGCHLD and reads them from a signalfd from now on:
  // each of `signals` is handed to `on_signal`, SIGCHLD reaps. The mask is
  // inherited by forked children, which must clear it (prepare_child_process
  // does). 0, or -1 when the signalfd cannot be made.
  int open(std::initializer_list<int> signals, SignalHandler on_signal);

  // Calls `handler` with poll's revents whenever `fd` is ready for `events`
  // (level-triggered). Replaces an earlier watch of the same descriptor.
  void watch(int fd, short events, FdHandler handler);
  void unwatch(int fd);

  // Calls `handler` once, `after` from now.
  TimerId add_timer(Clock::duration after, TimerHandler handler);
  void cancel_timer(TimerId id);

  // Calls `handler` once with the raw wait status when child `pid` has been
  // reaped. Ended children nobody watches are reaped and forgotten.
  void watch_child(pid_t pid, ChildHandler handler);

  // Sleeps in the kernel until something is ready or the nearest deadline,
  // then runs every handler that is due. `limit` bounds the sleep.
  void run_once(Clock::duration limit = Clock::duration::max());

 private:
  struct Watch {
    short events;
    uint64_t generation;  // tells a descriptor number reused within one round apart
    FdHandler handler;
  };
  void reap();
  void read_signals();
  int poll_timeout(Clock::duration limit) const;

  int signal_fd_ = -1;
  SignalHandler on_signal_;
  std::unordered_map<int, Watch> watches_;
  std::multimap<Clock::time_point, std::pair<TimerId, TimerHandler>> timers_;
  std::unordered_map<TimerId, std::multimap<Clock::time_point, std::pair<TimerId, TimerHandler>>::iterator>
      timer_index_;
  TimerId next_timer_ = 1;
  std::unordered_map<pid_t, ChildHandler> children_;
  std::vector<pollfd> pollfds_;
  std::vector<uint64_t> generations_;
  uint64_t next_generation_ = 1;
};

}  // namespace dorlane
