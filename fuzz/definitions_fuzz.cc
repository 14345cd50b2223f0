// The session and application definition loaders (the viewer socket too),
// placeholders expanded, on every file content. They read fixed paths under /etc/dorlane: the target
// runs in a private mount namespace with an empty tmpfs over /etc, and each
// input is written there as both a session and an application definition.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "definitions/definitions.h"

namespace {

const dorlane::Placeholders options{"alice", "/home/alice", "Desk %n", 7, 5907};

void write_definition(const char* path, const uint8_t* data, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("definitions_fuzz: a private /etc needs root");
    std::exit(1);
  }
  for (const char* dir : {"/etc/dorlane", "/etc/dorlane/sessions", "/etc/dorlane/apps"}) {
    if (mkdir(dir, 0755) != 0) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_definition("/etc/dorlane/sessions/fuzz.conf", data, size);
  write_definition("/etc/dorlane/apps/fuzz.conf", data, size);
  dorlane::SessionDefinition session;
  const int32_t loaded = dorlane::load_session_definition(session, options, "fuzz");
  if (loaded > 0 || loaded < -7) std::abort();
  dorlane::AppDefinition app;
  const int32_t app_loaded = dorlane::load_app_definition(app, options, "fuzz");
  if (app_loaded > 0 || app_loaded < -7) std::abort();
  if (app_loaded == 0 && app.pid != 0) std::abort();
  std::string socket;
  const int32_t viewer = dorlane::load_viewer_socket(socket, options, "fuzz");
  if (viewer != 0 && viewer != -1) std::abort();
  if (!socket.empty() && (socket[0] != '/' || socket.size() >= 108 || socket.find(':') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
