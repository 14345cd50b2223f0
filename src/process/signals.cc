/*
 * Records the last stop signal in a global flag that ordinary code can poll.
 */
#include "process/signals.h"

namespace dorlane {

volatile std::sig_atomic_t stop_signal = 0;

void store_stop_signal(int signal_number) { stop_signal = signal_number; }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = store_stop_signal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a blocking call such as read can fail with EINTR, giving its caller a
  // chance to look at stop_signal.
  action.sa_flags = 0;
  for (int signal_number : kRunnerStopSignals) (void)sigaction(signal_number, &action, nullptr);
}

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : signals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace dorlane
