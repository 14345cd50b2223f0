/*
 * Runs the program in one of two modes, chosen by the command line. With -s it completes the
 * options, runs one session and exits with its status; otherwise it loads the service
 * configuration and then either reports it usable (-t) or serves requests. The runner branch ends
 * in exit before the configuration is loaded, so -t has no effect there.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/service_config.h"
#include "frontend/request_loop.h"
#include "main/launch_options.h"
#include "runner/supervise.h"

int main(int argc, char** argv) {
  using namespace dorlane;
  parse_command_line(argc, argv, launch_options);
  if (launch_options.runner_mode) {
    complete_runner_options(launch_options);
    int32_t status = -7;
    {
      const LaunchOptions& options = launch_options;
      RunnerSettings settings{options.session_name,
                              {options.user_name, options.home_dir, options.desktop_name, options.session_number,
                               options.port_number},
                              options.close_output,
                              options.job,
                              {}};
      if (options.login_environment) {
        // environ ends with a null pointer; each "NAME=value" entry is copied into a string of the
        // settings.
        for (char** entry = environ; *entry != nullptr; ++entry) settings.login_environment.emplace_back(*entry);
      }
      SessionDefinition session;
      status = run_session(session, settings);
    }
    if (status != 0) {
      std::fprintf(stderr, "Unable to spawn session: %d\n", status);
      std::fflush(stderr);
    }
    // The parent sees only the low eight bits of the status: -7 arrives as 249.
    std::exit(status);
  }
  const int32_t result = load_service_config(service_config);
  if (result != 0) {
    std::fprintf(stderr, "Unable to load config: %d\n", result);
    std::fflush(stderr);
    return result;
  }
  // What a reload checks before it asks the running service to take it up.
  if (launch_options.check_config) {
    std::fprintf(stderr, "dorlane: %s is usable\n", kServiceConfigPath);
    return 0;
  }
  return serve_requests();
}
