// The service configuration loader on every file content. The file is a
// memory file reached through /proc/self/fd, so no disk is touched.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/service_config.h"

namespace {
int memory_file = -1;
int quiet = -1;
int saved_stderr = -1;
std::string path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_file = memfd_create("config", MFD_CLOEXEC);
  if (memory_file < 0) std::abort();
  path = "/proc/self/fd/" + std::to_string(memory_file);
  quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 10);
  if (quiet < 0 || saved_stderr < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(memory_file, 0) != 0 || pwrite(memory_file, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  dorlane::ServiceConfig config;
  // The loader's message for a malformed file would flood libFuzzer's own
  // output on the same descriptor: silenced for the call only.
  (void)std::fflush(stderr);
  (void)dup2(quiet, 2);
  const int32_t result = dorlane::load_service_config_from(config, path.c_str());
  (void)std::fflush(stderr);
  (void)dup2(saved_stderr, 2);
  if (result != 0 && result != -1) std::abort();
  if (result == 0 && config.next_number != config.session_min) std::abort();
  return 0;
}
