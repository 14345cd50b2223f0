// dorlane-xserver :N SERVER [ARGUMENTS...]
//
// Starts the X server SERVER on display :N so that it admits only clients
// that present a cookie made afresh for this server. The cookie is added to
// $XAUTHORITY, which must lie where only the session's user can read it
// (the session's home directory); the service resizes the screen as that
// user, with that file. Nobody else is admitted, root included. Meant to be
// the "xorg" application of a session definition: signalled (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT, SIGPIPE), it ends the server; either way it
// takes its cookie away again and ends with the server's status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/child.h"
#include "process/signals.h"
#include "xserver/authority.h"

extern char** environ;

namespace {

using namespace dorlane;

int fail(const char* what) {
  std::fprintf(stderr, "dorlane-xserver: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// The exit status a shell would give for the server's wait status.
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int serve(int argc, char** argv) {
  if (argc < 3 || argv[1][0] != ':') {
    std::fputs("usage: dorlane-xserver :N SERVER [ARGUMENTS...]\n", stderr);
    return 2;
  }
  const char* authority = std::getenv("XAUTHORITY");
  if (authority == nullptr || authority[0] != '/') {
    std::fputs("dorlane-xserver: XAUTHORITY must name the session user's authority file\n", stderr);
    return 2;
  }
  const std::string display = argv[1];
  const std::string number = display.substr(1);
  const std::string user_file = authority;
  // The server's file lies beside $XAUTHORITY, where only the session's
  // user can write, so its name needs no randomness.
  const std::string server_file = user_file.substr(0, user_file.rfind('/') + 1) + ".Xauthority-server-" + number;

  (void)umask(077);
  // Every stop signal is taken from here on by sigwaitinfo alone: none
  // can arrive between the server's start and the wait for it.
  const sigset_t waited = signal_set({SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD});
  if (sigprocmask(SIG_BLOCK, &waited, nullptr) != 0) return fail("sigprocmask");

  Cookie cookie{};
  if (make_cookie(cookie) != 0) return fail("no random cookie");
  if (write_server_authority(server_file, cookie) != 0) return fail(server_file.c_str());
  if (add_display_cookie(user_file, number, cookie) != 0) {
    const int error = fail(user_file.c_str());
    (void)unlink(server_file.c_str());
    return error;
  }

  // -noreset: a server whose last client leaves resets, and drops the
  // clients that connect meanwhile: a window manager that starts just then
  // would fail.
  std::vector<char*> server_argv = {argv[2], argv[1], const_cast<char*>("-auth"),
                                    const_cast<char*>(server_file.c_str()), const_cast<char*>("-noreset")};
  for (int i = 3; i < argc; ++i) server_argv.push_back(argv[i]);
  server_argv.push_back(nullptr);
  const pid_t server = spawn_program(argv[2], server_argv.data(), environ, false, false);

  int status = 0;
  if (server < 0) {
    std::fprintf(stderr, "dorlane-xserver: cannot start %s\n", argv[2]);
    status = 127;
  } else {
    bool stopping = false;
    for (;;) {
      siginfo_t info{};
      const int signal_number = sigwaitinfo(&waited, &info);
      if (signal_number < 0) continue;
      if (signal_number != SIGCHLD) {
        // Signalled: the server ends, and then so does the helper, with 0.
        stopping = true;
        (void)kill(server, SIGTERM);
        continue;
      }
      int raw = 0;
      if (waitpid(server, &raw, WNOHANG) == server) {
        status = stopping ? 0 : exit_status_of(raw);
        break;
      }
    }
  }
  (void)unlink(server_file.c_str());
  (void)remove_display_cookie(user_file, number);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return serve(argc, argv); }
