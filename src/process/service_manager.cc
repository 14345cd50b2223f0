#include "process/service_manager.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dorlane {
namespace {

// libsystemd, loaded only when a manager listens: the same binary is every
// session's runner, and a library that is linked in (with libgcrypt, the
// compressors and the rest it needs) costs milliseconds at every start of
// one. Its functions return 0 as "nothing to do" when it is not loaded.
struct Systemd {
  decltype(&sd_notify) notify = nullptr;
  decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};

const Systemd& systemd() {
  static const Systemd loaded = [] {
    Systemd library;
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return library;
    void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return library;
    library.notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(handle, "sd_notify"));
    library.watchdog_enabled = reinterpret_cast<decltype(&sd_watchdog_enabled)>(dlsym(handle, "sd_watchdog_enabled"));
    return library;
  }();
  return loaded;
}

int notify(const std::string& state) { return systemd().notify != nullptr ? systemd().notify(0, state.c_str()) : 0; }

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
  (void)notify("READY=1\n" + status_line(sessions));
}

void notify_sessions(size_t sessions) {
  if (sessions == told_sessions) return;
  told_sessions = sessions;
  (void)notify(status_line(sessions));
}

std::chrono::microseconds watchdog_interval() {
  uint64_t usec = 0;
  if (systemd().watchdog_enabled == nullptr || systemd().watchdog_enabled(0, &usec) <= 0) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(usec);
}

void notify_alive() { (void)notify("WATCHDOG=1"); }

void notify_reloading() { (void)notify("RELOADING=1\nSTATUS=reloading"); }

void notify_stopping() { (void)notify("STOPPING=1"); }

}  // namespace dorlane
