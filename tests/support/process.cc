/*
 * Starts programs with their output captured in files, and reads process state from /proc. A Child
 * forks and execs; its wait polls and stores the decoded status once, and signal and the
 * destructor check that stored status before they use the pid. run wraps a Child for one program
 * from start to end. The /proc readers mostly build on read_file, which gives an empty string for
 * a file it cannot open, so a vanished process shows up as an empty value or -1.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dorlane::testing {
namespace {

// The pid and a counter keep names apart. Both calls of one Child advance the counter, so the
// first Child of process 12 gets capture-12-0.out and capture-12-1.err.
std::string capture_path(const char* kind) {
  static std::atomic<int> counter{0};
  return "/tmp/.sandbox/capture-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind;
}

// execve wants an array that ends in a null pointer. The pointers lead into `strings`, which must
// stay alive and unchanged while they are used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options)
    : out_path_(capture_path("out")), err_path_(capture_path("err")) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = options.env;
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env);
  // All three files are opened before the child drops its uid, so the target user needs no access
  // to them. dup2 below clears close-on-exec on the copies.
  const int in = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    // A signal mask survives execve, so signals blocked in the test would stay blocked in the
    // program.
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (!options.terminal.empty()) {
      // A session leader that opens a terminal without O_NOCTTY makes it
      // its controlling terminal, as a login shell has one.
      setsid();
      const int tty = open(options.terminal.c_str(), O_RDWR);
      // The exit codes tell the failed step: 121 for the terminal, 120 for the change of user, 127
      // for the exec.
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(121);
      close(tty);
    } else if (options.new_group) {
      setpgid(0, 0);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Keeps descriptors the test opened without close-on-exec from leaking into the program.
    close_range(3, ~0U, 0);
    if (options.uid >= 0) {
      // The uid goes last, since setting groups and gid needs the privilege that setuid gives up.
      // A uid given without a gid leaves -1 here, which setgid refuses, so the child exits with
      // 120.
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0 ||
          setuid(static_cast<uid_t>(options.uid)) != 0) {
        _exit(120);
      }
    }
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Descriptor 2 is already the capture file, so this message is found in err().
    std::fprintf(stderr, "exec %s: %s\n", arg_pointers[0], std::strerror(errno));
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first: before the exec in the
  // child and before the constructor returns in the parent.
  if (options.new_group && options.terminal.empty() && pid_ > 0) setpgid(pid_, pid_);
  close(in);
  close(out);
  close(err);
}

Child::~Child() {
  // A child whose status was never read is killed and then reaped, so that no zombie stays behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait(5s);
  }
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping hands the old child to `other`, whose destructor ends it. After move construction the
// source holds pid -1 and has nothing to clean up.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(status_, other.status_);
  std::swap(out_path_, other.out_path_);
  std::swap(err_path_, other.err_path_);
  return *this;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A reaped pid may be given to another process, so it is never waited for again; later calls
  // return the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode(status);
      return status_;
    }
    // Checked only after waitpid, so a timeout of 0 still polls once, which running() depends on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Child::running() { return !wait(0ms).has_value(); }

void Child::signal(int signal_number) const {
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

std::string Child::out() const { return read_file(out_path_); }
std::string Child::err() const { return read_file(err_path_); }

RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options, std::chrono::milliseconds timeout) {
  // On a timeout the status is -1, the output is what was written so far, and this object's
  // destructor kills the program on return.
  Child child(argv, options);
  RunResult result;
  const auto status = child.wait(timeout);
  result.status = status.value_or(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock, so it is checked at least once even with a zero
  // timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  {
    // The inner scope closes the file, and so flushes it, before the mode is set. chmod is needed
    // because the umask limits a new file's mode and an existing file keeps its old one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool process_alive(pid_t pid) {
  const std::string state = proc_status_field(pid, "State");
  // The field reads like "S (sleeping)" or "Z (zombie)", so its first letter decides.
  return !state.empty() && state[0] != 'Z';
}

std::vector<std::string> proc_strings(pid_t pid, const char* file) {
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> result;
  size_t start = 0;
  // Splits at null bytes: "a\0b\0" gives "a" and "b". Empty strings in between are kept, and a
  // last one without terminator runs to the end.
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    result.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

std::string proc_status_field(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 matches only at the start of the line, and the colon rules out longer
    // field names. The whole rest of the line is returned, so "Uid" yields four numbers.
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      const size_t first = value.find_first_not_of(" \t");
      return first == std::string::npos ? std::string() : value.substr(first);
    }
  }
  return {};
}

std::vector<int> proc_open_fds(pid_t pid) {
  std::vector<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // With the error code a vanished process gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string proc_fd_target(pid_t pid, int fd) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

long proc_stat_field(pid_t pid, int field) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks: fields count from the last ")", which
  // ends field 2.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || field < 4) return -1;
  // Skipping ") " makes field 3, the state letter, the first word. For "12 (a b) S 1 12", field 5
  // is the third word read: 12.
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string value;
  for (int index = 3; index <= field; ++index) {
    if (!(rest >> value)) return -1;
  }
  return std::atol(value.c_str());
}

pid_t proc_pgid(pid_t pid) { return static_cast<pid_t>(proc_stat_field(pid, 5)); }

bool wait_for_program(pid_t pid, const std::string& path, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Until the exec the child still shows its parent's command line, so a matching argv[0]
        // means the program has been loaded.
        const auto argv = proc_strings(pid, "cmdline");
        return !argv.empty() && argv.front() == path;
      },
      timeout);
}

std::vector<pid_t> proc_children(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  pid_t child = 0;
  while (in >> child) children.push_back(child);
  return children;
}

int create_test_user(const std::string& name, int uid) {
  const RunResult result = run({"/usr/sbin/useradd", "-m", "-s", "/usr/sbin/nologin", "-u", std::to_string(uid), "-U", name});
  if (result.status != 0) {
    std::fprintf(stderr, "useradd %s failed: %s\n", name.c_str(), result.err.c_str());
    std::abort();
  }
  return uid;
}

namespace {

// Live processes for which `match` holds, given the pid and its /proc entry.
std::vector<pid_t> processes_where(const std::function<bool(pid_t, const std::string&)>& match) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Only all-digit names are processes; /proc also holds entries such as "self" and "net".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (match(pid, entry.path().string()) && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> processes_of_user(int uid) {
  return processes_where([uid](pid_t pid, const std::string&) {
    // The line lists real, effective, saved and filesystem uid; atoi stops after the first, the
    // real one.
    const std::string uids = proc_status_field(pid, "Uid");
    return !uids.empty() && std::atoi(uids.c_str()) == uid;
  });
}

std::vector<pid_t> processes_named(const std::string& name) {
  return processes_where([&name](pid_t, const std::string& path) {
    // The kernel cuts comm to 15 characters, so a longer `name` never matches.
    std::string comm = read_file(path + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm == name;
  });
}

std::string screen_size(int display, const std::string& xauthority) {
  std::vector<std::string> env = {"DISPLAY=:" + std::to_string(display)};
  if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
  const RunResult info = run({"/usr/bin/xdpyinfo"}, SpawnOptions{.env = env});
  const std::string label = "dimensions:";
  const size_t at = info.out.find(label);
  if (info.status != 0 || at == std::string::npos) return {};
  // "dimensions:    1024x768 pixels" gives "1024x768": from the first non-blank after the label to
  // the next blank.
  const size_t start = info.out.find_first_not_of(' ', at + label.size());
  return info.out.substr(start, info.out.find(' ', start) - start);
}

std::vector<int> listening_tcp_ports() {
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the header
    for (; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // 0A is the kernel's listening state. Address and port are hexadecimal, so "0100007F:0D3D"
      // gives port 3389. A port open on IPv4 and IPv6 sockets appears twice.
      if (state == "0A") ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

}  // namespace dorlane::testing
