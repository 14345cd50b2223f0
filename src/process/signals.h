// The process-wide record of a requested stop and the handlers that set it.
#pragma once

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace dorlane {

// 0 until a stop is requested, then the number of the last stop signal.
// Written by store_stop_signal (a handler) or by the service's loop when it
// reads a stop signal from its signalfd; never reset.
extern volatile std::sig_atomic_t stop_signal;

// Stores the signal number; nothing else (async-signal-safe).
void store_stop_signal(int signal_number);

// The runner's stop signals.
inline constexpr int kRunnerStopSignals[] = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE};

// Installs store_stop_signal for SIGTERM, SIGQUIT, SIGINT, SIGHUP and
// SIGPIPE (empty mask, no SA_RESTART). Results are ignored.
void install_stop_handlers();

// A set holding exactly `signals`.
sigset_t signal_set(std::initializer_list<int> signals);

}  // namespace dorlane
