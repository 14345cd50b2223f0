// The command line: the LaunchOptions record and its parsing.
#pragma once

#include <cstdint>
#include <string>

namespace dorlane {

struct LaunchOptions {
  std::string session_name;     // -s: session definition to run
  std::string desktop_name;     // -d: "desktop" in runner mode when empty
  std::string home_dir;         // -m: the account's home in runner mode when empty
  std::string user_name;        // -u: never filled in automatically
  int32_t session_number = -1;  // -n: display number; must be >= 0 in runner mode
  int32_t port_number = -1;     // -p: session_number in runner mode when negative
  bool close_output = false;    // -x: applications get no standard output or error
  bool login_environment = false;  // -l: applications get the runner's environment (the login's)
  std::string job;              // -j: the cluster job the runner runs in (digits), "" for none
  bool runner_mode = false;     // -s given: run a session instead of the service
  bool check_config = false;    // -t: check the configuration and end (status 0, or its error)
};

// The one record of the process.
extern LaunchOptions launch_options;

// Fills `options` from the command line with getopt("s:u:d:m:c:n:p:h:xj:t").
// A -j argument other than 1 to 20 digits is an invalid argument.
// An unknown option or a missing argument prints "Invalid argument " and goes
// on. Ends the process: -h with an argument ("Not implemented", status 0),
// an -n or -p argument holding no number (status -2, nothing printed).
void parse_command_line(int argc, char** argv, LaunchOptions& options);

// Runner mode: a negative session number prints "Invalid session number N"
// and ends the process with -1; then fills port_number, home_dir (from the
// account named by user_name, or the real uid's; left empty when there is no
// such account) and desktop_name.
void complete_runner_options(LaunchOptions& options);

}  // namespace dorlane
