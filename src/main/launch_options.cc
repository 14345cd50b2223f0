/*
 * Turns the program's arguments into one LaunchOptions record in two passes. parse_command_line
 * copies what was given and leaves the record's defaults for the rest; complete_runner_options
 * then derives what a runner still lacks from those values, so it has to run second. Both may end
 * the process instead of returning.
 */
#include "main/launch_options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dorlane {

LaunchOptions launch_options;

namespace {

int32_t number_argument_or_exit(const char* text) {
  int value = 0;
  // Text after a leading number is ignored: "12abc" gives 12, while "abc" ends the process, with a
  // status its parent sees as 254.
  if (std::sscanf(text, "%d", &value) != 1) std::exit(-2);
  return value;
}

}  // namespace

void parse_command_line(int argc, char** argv, LaunchOptions& options) {
  int option = 0;
  // A colon marks an option that takes an argument, so a bare -h lands in the default branch.
  while ((option = getopt(argc, argv, "s:u:d:m:c:n:p:h:xlj:t")) != -1) {
    switch (option) {
      case 's':
        options.session_name = optarg;
        options.runner_mode = true;
        break;
      case 'u':
        options.user_name = optarg;
        break;
      case 'd':
        options.desktop_name = optarg;
        break;
      case 'm':
        options.home_dir = optarg;
        break;
      case 'c':
        break;
      case 'n':
        options.session_number = number_argument_or_exit(optarg);
        break;
      case 'p':
        options.port_number = number_argument_or_exit(optarg);
        break;
      case 'h':
        std::puts("Not implemented");
        std::fflush(stdout);
        std::exit(0);
      case 'x':
        options.close_output = true;
        break;
      case 'l':
        options.login_environment = true;
        break;
      case 't':
        options.check_config = true;
        break;
      case 'j': {
        const std::string job = optarg;
        // The empty string has no non-digit either, hence its own test. A refused argument leaves
        // options.job unchanged.
        if (!job.empty() && job.size() <= 20 && job.find_first_not_of("0123456789") == std::string::npos) {
          options.job = job;
        } else {
          std::fputs("Invalid argument \n", stderr);
        }
        break;
      }
      default:
        std::fputs("Invalid argument \n", stderr);
        std::fflush(stderr);
        break;
    }
  }
}

void complete_runner_options(LaunchOptions& options) {
  if (options.session_number < 0) {
    std::fprintf(stderr, "Invalid session number %d\n", options.session_number);
    std::fflush(stderr);
    std::exit(-1);
  }
  // Runs after the range check, so the port copied is never negative: -n 5 without -p gives port
  // 5.
  if (options.port_number < 0) options.port_number = options.session_number;
  const passwd* account = options.user_name.empty() ? getpwuid(getuid()) : getpwnam(options.user_name.c_str());
  if (options.home_dir.empty() && account != nullptr && account->pw_dir != nullptr) {
    options.home_dir = account->pw_dir;
  }
  if (options.desktop_name.empty()) options.desktop_name = "desktop";
}

}  // namespace dorlane
