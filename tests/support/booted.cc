/*
 * Runs one boot script for each step of a system's life: "up" in the constructor, "run" for a
 * command, "down" in the destructor. The pid that "up" prints is what the later calls use to find
 * the system.
 */
#include "support/booted.h"

#include <cstdio>
#include <cstdlib>

#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

RunResult boot_script(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"/bin/bash", host_path(DORLANE_BOOT_SCRIPT)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, SpawnOptions{.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}, timeout);
}

}  // namespace

BootedSystem::BootedSystem(const std::string& root, const std::string& work) : work_(work) {
  const RunResult up = boot_script({"up", root, work}, std::chrono::seconds(240));
  // The pid is the first line of the output: "4121\nready" gives "4121", and output without a line
  // end is taken whole.
  pid_ = up.out.substr(0, up.out.find('\n'));
  if (up.status != 0 || pid_.empty()) {
    std::fprintf(stderr, "the system did not boot:\n%s\n%s\n", up.out.c_str(), up.err.c_str());
    std::abort();
  }
}

BootedSystem::~BootedSystem() { (void)boot_script({"down", pid_, work_}, std::chrono::seconds(90)); }

RunResult BootedSystem::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  std::vector<std::string> arguments = {"run", pid_};
  arguments.insert(arguments.end(), argv.begin(), argv.end());
  return boot_script(arguments, timeout);
}

std::string BootedSystem::sh(const std::string& command, std::chrono::milliseconds timeout) const {
  std::string out = run({"/bin/sh", "-c", command}, timeout).out;
  // Only one line end goes: "a\n\n" becomes "a\n", so blank lines the command printed itself
  // survive.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dorlane::testing
