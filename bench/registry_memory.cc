// Resident memory that 1000 registered sessions add to the service.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sessions/registry.h"
#include "support/process.h"

namespace {

// VmRSS is reported in KiB; atol stops at the first non-digit, so a unit after the number does no
// harm.
long resident_kib() { return std::atol(dorlane::testing::proc_status_field(getpid(), "VmRSS").c_str()); }

}  // namespace

int main() {
  const long before = resident_kib();
  for (int32_t number = 1; number <= 1000; ++number) {
    dorlane::SessionRecord record;
    record.app = "xvfb-desktop";
    record.user = "student" + std::to_string(number);
    record.home = "/home/" + record.user;
    record.desktop = "Morvessa";
    record.uid = record.gid = 10000 + number;
    record.pid = 100000 + number;
    record.number = number;
    record.port = 5900 + number;
    // The number keeps each key distinct: emplace adds nothing for a key already present, and the
    // division by 1000 would then be wrong.
    dorlane::session_registry.emplace("lab-session-" + std::to_string(number), record);
  }
  const long after = resident_kib();
  // Growth of 400 KiB prints as 410 bytes each (409600 / 1000, rounded).
  std::printf("%ld KiB for 1000 sessions (%.0f bytes each)\n", after - before,
              static_cast<double>(after - before) * 1024.0 / 1000.0);
  return 0;
}
