// Test sandbox: every test process runs in private mount and network
// namespaces with tmpfs over /tmp, /home, /run and /var/lib/dorlane and a
// copy of /etc over /etc, so
// users, X displays, lock files and definitions never touch the host.
#pragma once

#include <string>

namespace dorlane::testing {

// Enters the sandbox unless the binary was asked only to list its tests.
// Call first thing in main.
void enter_sandbox(int argc, char** argv);

// The dorlane binary copied to a place every user may execute it from.
const std::string& dorlane_binary();

// Where a path of the host (the source or build tree, which may lie under
// /tmp or /home) is seen from inside the sandbox.
std::string host_path(const std::string& path);

}  // namespace dorlane::testing
