#include "process/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dorlane {
namespace {

// What the manager was last told, so that an unchanged count is not sent
// again on every tick.
size_t told_sessions = SIZE_MAX;

std::string status_line(size_t sessions) {
  return "STATUS=" + std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
}

}  // namespace

bool service_manager_listens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

void notify_ready(size_t sessions) {
  told_sessions = sessions;
  (void)sd_notify(0, ("READY=1\n" + status_line(sessions)).c_str());
}

void notify_sessions(size_t sessions) {
  if (sessions == told_sessions) return;
  told_sessions = sessions;
  (void)sd_notify(0, status_line(sessions).c_str());
}

std::chrono::microseconds watchdog_interval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void notify_alive() { (void)sd_notify(0, "WATCHDOG=1"); }

void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace dorlane
