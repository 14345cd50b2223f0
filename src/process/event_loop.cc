/*
 * Turns one poll call into callbacks. run_once lists the signalfd and the watched descriptors,
 * sleeps until the nearest timer or the limit, then runs descriptor handlers and after them the
 * timers that are due. An ended child shows up as SIGCHLD on the signalfd, so child handlers run
 * from within the descriptor round. Handlers may add or drop watches, timers and children while
 * they run, so these handlers are copied or moved out of their containers before the call.
 */
#include "process/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "process/child.h"

namespace dorlane {

EventLoop::~EventLoop() {
  if (signal_fd_ >= 0) (void)close(signal_fd_);
}

int EventLoop::open(std::initializer_list<int> signals, SignalHandler on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int signal_number : signals) sigaddset(&set, signal_number);
  // Blocked first: a signal that comes before the signalfd exists stays
  // pending and is read from it.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) return -1;
  on_signal_ = std::move(on_signal);
  return 0;
}

void EventLoop::watch(int fd, short events, FdHandler handler) {
  // Even the same descriptor gets a new generation, so results polled for the old watch are not
  // given to its replacement.
  watches_[fd] = Watch{events, next_generation_++, std::move(handler)};
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

EventLoop::TimerId EventLoop::add_timer(Clock::duration after, TimerHandler handler) {
  const TimerId id = next_timer_++;
  // Multimap iterators stay valid while other timers come and go, so the index can erase exactly
  // one entry even when several share a deadline.
  timer_index_[id] = timers_.emplace(Clock::now() + after, std::make_pair(id, std::move(handler)));
  return id;
}

void EventLoop::cancel_timer(TimerId id) {
  const auto found = timer_index_.find(id);
  if (found == timer_index_.end()) return;
  timers_.erase(found->second);
  timer_index_.erase(found);
}

void EventLoop::watch_child(pid_t pid, ChildHandler handler) { children_[pid] = std::move(handler); }

int EventLoop::poll_timeout(Clock::duration limit) const {
  Clock::duration wait = limit;
  if (!timers_.empty()) {
    const Clock::duration until = timers_.begin()->first - Clock::now();
    if (until < wait) wait = until;
  }
  // Without a timer or a limit, -1 lets poll sleep indefinitely; an overdue timer gives 0 below,
  // so poll only looks.
  if (wait == Clock::duration::max()) return -1;
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so that a deadline is never woken for a moment too early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::reap() {
  for (;;) {
    int status = 0;
    // Pending SIGCHLDs merge into one, so a single signal may stand for several children: collect
    // until waitpid has no more.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    const auto found = children_.find(pid);
    if (found == children_.end()) continue;
    ChildHandler handler = std::move(found->second);
    children_.erase(found);
    handler(status);
  }
}

void EventLoop::read_signals() {
  signalfd_siginfo info{};
  bool child_ended = false;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) {
      child_ended = true;
    } else if (on_signal_) {
      on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
  if (child_ended) reap();
}

void EventLoop::run_once(Clock::duration limit) {
  pollfds_.clear();
  generations_.clear();
  if (signal_fd_ >= 0) {
    pollfds_.push_back(pollfd{signal_fd_, POLLIN, 0});
    // Keeps both vectors aligned by index; watches count from 1, and the signalfd's entry is never
    // compared.
    generations_.push_back(0);
  }
  for (const auto& [fd, entry] : watches_) {
    pollfds_.push_back(pollfd{fd, entry.events, 0});
    generations_.push_back(entry.generation);
  }

  const int ready = poll(pollfds_.data(), pollfds_.size(), poll_timeout(limit));
  if (ready > 0) {
    for (size_t i = 0; i < pollfds_.size(); ++i) {
      const pollfd& entry = pollfds_[i];
      if (entry.revents == 0) continue;
      if (entry.fd == signal_fd_) {
        read_signals();
        continue;
      }
      // A handler may have dropped or replaced this watch meanwhile.
      const auto found = watches_.find(entry.fd);
      if (found == watches_.end() || found->second.generation != generations_[i]) continue;
      // Copied, since the watch stays for later rounds and the handler may unwatch itself while
      // running.
      const FdHandler handler = found->second.handler;
      handler(entry.revents);
    }
  }

  // Read once, so a timer that re-arms itself with a positive delay waits for a later round.
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto first = timers_.begin();
    TimerHandler handler = std::move(first->second.second);
    timer_index_.erase(first->second.first);
    timers_.erase(first);
    handler();
  }
}

}  // namespace dorlane
