// The process-wide record of a requested stop and the handlers that set it.
#pragma once

#include <csignal>

namespace dorlane {

// 0 until a handler stores the number of the signal that asked for a stop.
// Written only by the handlers below; never reset.
extern volatile std::sig_atomic_t stop_signal;

// The service's SIGINT handler: asks libfcgi to stop accepting, then stores
// the signal number.
void shutdown_on_signal(int signal_number);

// Stores the signal number; nothing else.
void store_stop_signal(int signal_number);

}  // namespace dorlane
