// Running real programs from tests: spawn with captured output, wait with a
// deadline, and read what /proc says about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorlane::testing {

using namespace std::chrono_literals;

struct SpawnOptions {
  std::vector<std::string> env;    // the whole environment of the child
  std::string stdin_path = "/dev/null";
  int uid = -1;                    // >= 0: drop to this uid (and gid) first
  int gid = -1;
  bool new_group = true;           // lead a process group of its own
  std::string terminal{};          // a tty: lead a session whose controlling terminal it is
};

class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status as the parent sees it (0..255), or 128 + signal, or
  // nullopt when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
  bool running();
  void signal(int signal_number) const;
  std::string out() const;  // everything written to stdout so far
  std::string err() const;  // everything written to stderr so far

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Runs to the end and returns the child (with its status read).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options = {},
              std::chrono::milliseconds timeout = 30s);

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);

// /proc/PID views; empty when the process is gone.
bool process_alive(pid_t pid);  // exists and is not a zombie
std::vector<std::string> proc_strings(pid_t pid, const char* file);  // cmdline, environ
std::string proc_status_field(pid_t pid, const std::string& field);   // "Uid", "Groups", ...
std::vector<int> proc_open_fds(pid_t pid);
std::string proc_fd_target(pid_t pid, int fd);
pid_t proc_pgid(pid_t pid);
// A numeric field of /proc/PID/stat, counted from 1 as in proc(5) (5 the
// process group, 6 the session, 7 the controlling terminal); -1 when gone.
long proc_stat_field(pid_t pid, int field);
// Waits until `pid` runs the program `path` (argv[0] of its command line).
bool wait_for_program(pid_t pid, const std::string& path, std::chrono::milliseconds timeout = 10s);
// Direct children of `pid`, from /proc/PID/task/PID/children.
std::vector<pid_t> proc_children(pid_t pid);

// Creates a Unix user with useradd inside the sandbox, its home made (a
// person's desktop needs one); returns its uid.
int create_test_user(const std::string& name, int uid);

// Live (not zombie) processes whose real uid is `uid`.
std::vector<pid_t> processes_of_user(int uid);

// Live processes whose command name (/proc/PID/comm) is `name`.
std::vector<pid_t> processes_named(const std::string& name);

// The TCP ports something listens on (IPv4 and IPv6), from /proc/net.
std::vector<int> listening_tcp_ports();

// The screen size of X display :`display` as xdpyinfo reports it as root
// ("1024x768"), or "" when the display cannot be opened. `xauthority`: the
// authority file with the display's cookie, for a display that admits only
// its user's cookie.
std::string screen_size(int display, const std::string& xauthority = "");

}  // namespace dorlane::testing
