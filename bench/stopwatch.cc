// Times how long after starting a command something happens, polling every
// 0.2 ms:
//   stopwatch until-exists PATH -- COMMAND...          PATH appears
//   stopwatch until-no-process UID -- COMMAND...       no live process of UID is left
// Prints the milliseconds. The command runs with its output on /dev/null and
// is left running: it may be a server that only a later step ends.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: stopwatch until-exists PATH|until-no-process UID -- COMMAND...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string target = argv[2];
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[4], &actions, nullptr, argv + 4, environ) != 0) return 2;
  auto reached = [&] {
    if (mode == "until-exists") return dorlane::testing::exists(target);
    return dorlane::testing::processes_of_user(std::atoi(target.c_str())).empty();
  };
  while (!reached()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", ms);
  return 0;
}
