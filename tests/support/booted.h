// A Debian 12 system booted with systemd for a test (tests/system/boot.sh):
// its root file system made once and kept (tests/system/rootfs.sh), its
// changes thrown away with it, reached from the test at 10.79.0.2 over a
// veth pair of the test's own network namespace.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane::testing {

class BootedSystem {
 public:
  // Boots the kept root file system `root`, with `work` (a directory of the
  // test's) bound at /work inside; a failure ends the test process with
  // what the system said.
  BootedSystem(const std::string& root, const std::string& work);
  ~BootedSystem();
  BootedSystem(const BootedSystem&) = delete;
  BootedSystem& operator=(const BootedSystem&) = delete;

  // `argv` inside, as root, within `timeout`.
  RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 120s) const;
  // A shell command line inside; its standard output with the last line
  // end taken off.
  std::string sh(const std::string& command, std::chrono::milliseconds timeout = 120s) const;

  static constexpr const char* kAddress = "10.79.0.2";

 private:
  std::string work_;
  std::string pid_;
};

}  // namespace dorlane::testing
