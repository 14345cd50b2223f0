// Times a desktop coming up, from one moment to three: its X server's socket,
// the first top-level window shown (the window manager's frame, or the
// first program's window), and the terminal's window (by its title).
//   desktop_clock service SOCKET BODY NUMBER TITLE
//       the clock starts as a client that is already connected writes the
//       FastCGI request BODY (a file: a start of display NUMBER) to SOCKET
//   desktop_clock hand NUMBER TITLE UID -- SERVER... -- WM... -- TERMINAL...
//       the same programs by hand, as UID: the server, and the window
//       manager and the terminal once its socket is there (as the runner
//       starts them); they are ended at the end
// Prints "SOCKET_MS WINDOW_MS TERMINAL_MS". The display is opened with the
// caller's XAUTHORITY.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client/fcgi_client.h"
#include "support/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool titled(Display* display, Window window, const char* title, int depth) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return true;
  }
  if (depth == 0) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = titled(display, children[i], title, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

// Waits for the socket, then the first viewable top-level window, then the
// terminal's; prints the three times.
int watch(Clock::time_point start, int number, const char* title) {
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  while (!dorlane::testing::exists(socket)) {
    if (since(start) > 60000) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double socket_ms = since(start);
  const std::string name = ":" + std::to_string(number);
  Display* display = nullptr;
  while ((display = XOpenDisplay(name.c_str())) == nullptr) {
    if (since(start) > 60000) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double window_ms = 0;
  for (;;) {
    if (since(start) > 60000) return 1;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    bool terminal = false;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
          attributes.override_redirect) {
        continue;
      }
      if (window_ms == 0) window_ms = since(start);
      if (titled(display, children[i], title, 2)) terminal = true;
    }
    if (children != nullptr) XFree(children);
    if (terminal) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::printf("%.1f %.1f %.1f\n", socket_ms, window_ms, since(start));
  XCloseDisplay(display);
  return 0;
}

pid_t spawn(std::vector<char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "service") == 0) {
    const std::string body = dorlane::testing::read_file(argv[3]);
    const std::string request = dorlane::encode_fcgi_request(
        {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())}}, body);
    const int connection = dorlane::connect_fcgi_socket(argv[2]);
    if (connection < 0) return 2;
    const auto start = Clock::now();
    if (write(connection, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 2;
    const int result = watch(start, std::atoi(argv[4]), argv[5]);
    char reply[4096];
    while (read(connection, reply, sizeof reply) > 0) {
    }
    return result;
  }
  if (argc >= 8 && std::strcmp(argv[1], "hand") == 0) {
    const int number = std::atoi(argv[2]);
    const std::string uid = argv[4];
    // Three programs, each behind "--", each run through setpriv as UID.
    std::vector<std::vector<char*>> programs;
    for (int i = 5; i < argc; ++i) {
      if (std::strcmp(argv[i], "--") == 0) {
        programs.push_back({const_cast<char*>("/usr/bin/setpriv"), const_cast<char*>("--reuid"), argv[4],
                            const_cast<char*>("--regid"), argv[4], const_cast<char*>("--clear-groups")});
      } else if (!programs.empty()) {
        programs.back().push_back(argv[i]);
      }
    }
    if (programs.size() != 3) return 2;
    const auto start = Clock::now();
    std::vector<pid_t> started = {spawn(programs[0])};
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    std::thread rest([&] {
      while (!dorlane::testing::exists(socket) && since(start) < 60000) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      started.push_back(spawn(programs[1]));
      started.push_back(spawn(programs[2]));
    });
    const int result = watch(start, number, argv[3]);
    rest.join();
    for (const pid_t pid : started) {
      if (pid > 0) kill(pid, SIGTERM);
    }
    for (const pid_t pid : started) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    return result;
  }
  std::fprintf(stderr, "usage: desktop_clock service SOCKET BODY NUMBER TITLE\n"
                       "       desktop_clock hand NUMBER TITLE UID -- SERVER... -- WM... -- TERMINAL...\n");
  return 2;
}
