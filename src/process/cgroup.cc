/*
 * Works on cgroups through the directories and small text files of the cgroup2 mount: it finds a
 * process's directory, makes cgroups, forks into them, and reads or signals their members. The
 * sweeps build on these helpers: SIGTERM first, a grace period, then a kill, and removal last,
 * since a cgroup that still holds processes cannot be removed. sweep_cgroup does this with
 * callbacks on an EventLoop, while sweep_cgroups_now blocks its caller.
 */
#include "process/cgroup.h"

#include <poll.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string_view>

#include "process/event_loop.h"

namespace dorlane {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hands the whole value to the kernel in one write, as cgroup files parse each write as a complete
// value. Nothing is created, so an interface file the kernel lacks gives -ENOENT. The error is
// taken before close can change errno.
int write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t written = write(fd, text.data(), text.size());
  const int error = written == static_cast<ssize_t>(text.size()) ? 0 : -errno;
  (void)close(fd);
  return error;
}

// The mount point of the cgroup2 filesystem, or "".
std::string cgroup2_mount() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    const size_t separator = line.find(" - ");
    // The number of optional fields varies, so the type is found from the separator and not by
    // counting. In "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw" the tail
    // starts with the type and the fifth word of the head is the mount point.
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, device, root, mount_point, options;
    head >> id >> parent >> device >> root >> mount_point >> options;
    if (root != "/") continue;  // a bind mount of a subtree names no paths we can trust
    if (options.rfind("rw", 0) != 0) continue;
    return mount_point;
  }
  return {};
}

}  // namespace

std::string own_cgroup_directory() { return process_cgroup_directory(0); }

std::string process_cgroup_directory(pid_t pid) {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) return {};
  std::ifstream cgroups(pid == 0 ? std::string("/proc/self/cgroup") : "/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    // "0::" marks the cgroup v2 entry; on a hybrid host the other lines belong to v1 hierarchies.
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = line.substr(3);
    // A path with "/.." lies outside the reader's cgroup namespace and cannot be appended to the
    // mount point.
    if (path.find("/..") != std::string::npos || path.empty() || path[0] != '/') return {};
    // The root cgroup becomes the mount point itself, without a trailing slash.
    path = path == "/" ? mount : mount + path;
    if (access(path.c_str(), W_OK) != 0) return {};
    return path;
  }
  return {};
}

bool login_scope_of(const std::string& path, uid_t uid) {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) return false;
  const std::string prefix = mount + "/user.slice/user-" + std::to_string(uid) + ".slice/session-";
  constexpr std::string_view kSuffix = ".scope";
  // The length test comes first: it keeps prefix and suffix from overlapping and demands an ID of
  // at least one character.
  if (path.size() <= prefix.size() + kSuffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - kSuffix.size());
  // Letters and digits only, so no slash passes: "session-12.scope" yields "12", but a cgroup
  // nested below a scope, as in "session-12.scope/a.scope", is refused.
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

int create_cgroup(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  if (errno != EEXIST) return -errno;
  // The population check includes cgroups below, so a leftover whose processes sit only in a child
  // cgroup is busy as well.
  return cgroup_populated(path) ? -EBUSY : 0;
}

// The kernel takes "0" in cgroup.procs as the writing process itself.
int join_cgroup(const std::string& path) { return write_text(path + "/cgroup.procs", "0"); }

pid_t fork_into_cgroup(const std::string& path) {
  const int directory = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  clone_args args{};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(directory);
  const long pid = syscall(SYS_clone3, &args, sizeof args);
  // The child leaves here at once; only the parent closes the directory, keeping errno across the
  // close for its caller.
  if (pid == 0) return 0;
  const int error = errno;
  (void)close(directory);
  errno = error;
  return static_cast<pid_t>(pid);
}

pid_t fork_in_cgroup(const std::string& path) {
  if (path.empty()) return fork();
  const pid_t started = fork_into_cgroup(path);
  // Covers both sides of a successful clone: 0 in the child, the pid in the parent. Only a failed
  // one, which started nothing, goes on to fork.
  if (started >= 0) return started;
  const pid_t pid = fork();
  // _exit skips the exit handlers and the buffered output the child copied from its parent.
  if (pid == 0 && join_cgroup(path) != 0) _exit(-7);
  return pid;
}

bool cgroup_has_controller(const std::string& path, const std::string& name) {
  std::istringstream controllers(read_text(path + "/cgroup.controllers"));
  for (std::string controller; controllers >> controller;) {
    // Whole words are compared, so "cpu" does not match "cpuset".
    if (controller == name) return true;
  }
  return false;
}

int set_cgroup_value(const std::string& path, const std::string& file, const std::string& value) {
  return write_text(path + "/" + file, value);
}

std::vector<pid_t> cgroup_processes(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream list(read_text(path + "/cgroup.procs"));
  for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
  return pids;
}

namespace {

// Reads "key value" pairs: "populated 1" gives true; "populated 0", a missing key or empty text
// gives false.
bool populated_in(const std::string& events_text) {
  std::istringstream events(events_text);
  for (std::string key, value; events >> key >> value;) {
    if (key == "populated") return value == "1";
  }
  return false;
}

}  // namespace

bool cgroup_populated(const std::string& path) { return populated_in(read_text(path + "/cgroup.events")); }

bool cgroup_populated_fd(int events_fd) {
  char buffer[256];
  // Reading at offset 0 lets one descriptor be asked again and again without a seek.
  const ssize_t got = pread(events_fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return false;
  return populated_in(std::string(buffer, static_cast<size_t>(got)));
}

void signal_cgroup(const std::string& path, int signal_number) {
  for (pid_t pid : cgroup_processes(path)) {
    // cgroup.procs shows 0 for a process outside the reader's pid namespace, and kill(0, ...)
    // would signal the caller's own process group.
    if (pid > 0) (void)kill(pid, signal_number);
  }
}

void kill_cgroup(const std::string& path) {
  if (write_text(path + "/cgroup.kill", "1") == 0) return;
  // Older kernels: one pass over the list; what forks meanwhile is caught
  // by the caller's next pass.
  signal_cgroup(path, SIGKILL);
}

// Goes depth first, because rmdir refuses a cgroup that has child cgroups; the interface files do
// not hinder it. Failures below are dropped here, since the parent's rmdir then fails too and
// reports it.
int remove_cgroup(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    std::vector<std::string> children;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (entry->d_type == DT_DIR && name != "." && name != "..") children.push_back(path + "/" + name);
    }
    (void)closedir(dir);
    for (const std::string& child : children) (void)remove_cgroup(child);
  }
  return rmdir(path.c_str()) == 0 ? 0 : -errno;
}

int open_cgroup_events(const std::string& path) {
  return open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
}

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);

// The state of one running sweep, shared by the event watch and both timers. Whichever of them
// ends the sweep first sets `finished`, so `done` runs once.
struct Sweep {
  std::string path;
  int events = -1;
  EventLoop::TimerId kill_timer = 0;
  EventLoop::TimerId give_up_timer = 0;
  bool finished = false;
  std::function<void()> done;
};

void finish_sweep(EventLoop& loop, const std::shared_ptr<Sweep>& sweep) {
  if (sweep->finished) return;
  sweep->finished = true;
  loop.cancel_timer(sweep->kill_timer);
  loop.cancel_timer(sweep->give_up_timer);
  // The descriptor is unwatched before it is closed, as its number may be reused right after the
  // close.
  if (sweep->events >= 0) {
    loop.unwatch(sweep->events);
    (void)close(sweep->events);
  }
  // A login's scope may be gone already: logind removes it once empty.
  if (const int removed = remove_cgroup(sweep->path); removed != 0 && removed != -ENOENT) {
    std::fprintf(stderr, "dorlane: cgroup %s could not be removed: %s\n", sweep->path.c_str(), std::strerror(-removed));
  }
  sweep->done();
}

}  // namespace

void sweep_cgroup(EventLoop& loop, const std::string& path, std::chrono::milliseconds grace,
                  std::function<void()> done) {
  auto sweep = std::make_shared<Sweep>();
  sweep->path = path;
  sweep->done = std::move(done);
  sweep->events = open_cgroup_events(path);
  // With nothing to wait for, `done` runs inside this call, before sweep_cgroup returns. Callers
  // must be ready for that.
  if (sweep->events < 0 || !cgroup_populated_fd(sweep->events)) {
    finish_sweep(loop, sweep);
    return;
  }
  signal_cgroup(path, SIGTERM);
  // A cgroup that empties between the read above and this watch is not missed: poll reports
  // changes since the last read. The callbacks keep a reference to `loop`, which must outlive
  // them.
  loop.watch(sweep->events, POLLPRI, [&loop, sweep](short) {
    if (!cgroup_populated_fd(sweep->events)) finish_sweep(loop, sweep);
  });
  // The kill does not end the sweep; the event of the emptied cgroup does. With a grace of 10 s
  // the kill comes at 10 s and giving up at 15 s.
  sweep->kill_timer = loop.add_timer(grace, [sweep] { kill_cgroup(sweep->path); });
  sweep->give_up_timer = loop.add_timer(grace + kKillWait, [&loop, sweep] {
    std::fprintf(stderr, "dorlane: cgroup %s still holds processes after cgroup.kill; left in place\n",
                 sweep->path.c_str());
    finish_sweep(loop, sweep);
  });
}

void sweep_cgroups_now(const std::vector<std::string>& paths, std::chrono::milliseconds grace) {
  const auto populated = [&paths] {
    std::vector<std::string> left;
    for (const std::string& path : paths) {
      if (cgroup_populated(path)) left.push_back(path);
    }
    return left;
  };
  // Polls every 10 ms and returns the cgroups still populated at the deadline, or none as soon as
  // all are empty. The state is read before the clock, so even a limit of 0 gets one look. The
  // steady clock keeps changes of the system time out of the wait.
  const auto wait_empty = [&populated](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::vector<std::string> left = populated(); !left.empty(); left = populated()) {
      if (std::chrono::steady_clock::now() >= deadline) return left;
      (void)usleep(10000);
    }
    return std::vector<std::string>();
  };
  for (const std::string& path : populated()) signal_cgroup(path, SIGTERM);
  const std::vector<std::string> stubborn = wait_empty(grace);
  if (!stubborn.empty()) {
    for (const std::string& path : stubborn) kill_cgroup(path);
    (void)wait_empty(kKillWait);
  }
  // Goes over all the paths, including those that were empty from the start.
  for (const std::string& path : paths) (void)remove_cgroup(path);
}

uint64_t process_start_time(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses: fields count from the
  // last ")". The start time is field 22; field 3 follows the ")".
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 1));
  std::string field;
  // The first word read is field 3, the state, and the loop leaves field 22 in `field`. For "42
  // (a) b) S 1 ..." the fields start at "S". A line that ends early gives 0.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return 0;
    if (index == 3 && (field == "Z" || field == "X")) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

int64_t wall_clock_of_start(uint64_t start_ticks) {
  timespec boot{};
  timespec wall{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const int64_t since_boot = static_cast<int64_t>(start_ticks) / (ticks_per_second > 0 ? ticks_per_second : 100);
  // The process's age is taken off the present time. With 30000 ticks at 100 a second it started
  // 300 s after boot; at 1000 s of uptime and a wall clock of 5000 the result is 5000 - (1000 -
  // 300) = 4300.
  return static_cast<int64_t>(wall.tv_sec) - (static_cast<int64_t>(boot.tv_sec) - since_boot);
}

}  // namespace dorlane
