/*
 * Signal handlers that record a requested stop, with errno kept intact around the libfcgi call for
 * the interrupted code.
 */
#include "frontend/stop_signal.h"

#include <fcgiapp.h>

#include <cerrno>

namespace dorlane {

volatile std::sig_atomic_t stop_signal = 0;

void shutdown_on_signal(int signal_number) {
  const int saved_errno = errno;
  FCGX_ShutdownPending();
  stop_signal = signal_number;
  errno = saved_errno;
}

void store_stop_signal(int signal_number) { stop_signal = signal_number; }

}  // namespace dorlane
