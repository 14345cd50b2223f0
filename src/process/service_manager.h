// What the service tells the service manager that started it (systemd with
// Type=notify, through $NOTIFY_SOCKET): that it is ready, how many sessions
// it holds, that it is alive, that it is stopping. Every call does nothing
// when no manager asked for it.
#pragma once

#include <chrono>
#include <cstddef>

namespace dorlane {

// Whether a service manager listens ($NOTIFY_SOCKET is set).
bool service_manager_listens();

// READY=1 with the status line: the sessions are adopted and calls are
// taken from now on.
void notify_ready(size_t sessions);

// The status line "N sessions", sent only when N has changed.
void notify_sessions(size_t sessions);

// The watchdog's interval ($WATCHDOG_USEC for this process), 0 when none.
std::chrono::microseconds watchdog_interval();

// WATCHDOG=1: the loop is turning.
void notify_alive();

// RELOADING=1: the service takes up its configuration and program anew;
// READY=1 (notify_ready) says when it is done.
void notify_reloading();

// STOPPING=1: ending every session has begun.
void notify_stopping();

}  // namespace dorlane
