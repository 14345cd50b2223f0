// Executing the service's own program again in place: the same process,
// so that every session's runner stays its child and the listening socket
// on fd 0 stays open, while the new image reads its configuration anew and
// takes the sessions up from their state files.
#pragma once

#include <string>

namespace dorlane {

// The path of the program this process runs, as it is installed now: after
// an upgrade replaced the file, the kernel names the old one "PATH
// (deleted)", and PATH is the new one. "" when it cannot be read or PATH is
// no executable file.
std::string own_program();

// Executes `program` with this process's own arguments (from
// /proc/self/cmdline) and environment. Returns only on failure: -1 with
// errno.
int exec_own_program(const std::string& program);

}  // namespace dorlane
