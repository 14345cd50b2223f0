// The step of a forked child that becomes the session runner.
#pragma once

#include <cstdint>

#include "sessions/registry.h"

namespace dorlane {

// Drops to the record's uid and gid when the process does not already run
// as them, then executes "/proc/self/exe -s app -n number [-x]" (-x unless
// the configuration's debug is on) with an empty environment and none of the
// service's descriptors. Returns -7 when the change of identity fails; when
// the execution fails it prints "Unable to start spawner ..." on standard
// error and ends the process with -3.
int32_t exec_session_runner(const SessionRecord& record);

}  // namespace dorlane
