#include "support/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "process/cgroup.h"

namespace dorlane::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void mount_tmpfs(const char* target, const char* mode) {
  std::string options = std::string("mode=") + mode;
  if (mount("tmpfs", target, "tmpfs", 0, options.c_str()) != 0) fail(target);
}

void bring_up_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("SIOCGIFFLAGS");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("SIOCSIFFLAGS");
  close(fd);
}

std::string& binary_path() {
  static std::string path;
  return path;
}

}  // namespace

void enter_sandbox(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "sandbox: the tests must run as root\n");
    std::exit(1);
  }
  // The service makes its sessions' cgroups below its own, as it would in
  // the cgroup systemd delegates to it: each test process gets one of its
  // own, removed when it has ended.
  const std::string host_cgroup = own_cgroup_directory();
  // What an earlier test process could not remove in time (its cleanup is
  // bounded): test cgroups whose creator is gone are removed here.
  if (!host_cgroup.empty()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(host_cgroup, error)) {
      const std::string name = entry.path().filename();
      if (name.rfind("dorlane-test-", 0) != 0) continue;
      const pid_t creator = std::atoi(name.c_str() + std::strlen("dorlane-test-"));
      // One named after this very process is a leftover of an ended one
      // whose pid has been reused.
      if (creator == getpid() || (creator > 0 && kill(creator, 0) != 0 && errno == ESRCH)) {
        (void)remove_cgroup(entry.path());
      }
    }
  }
  // The service keeps what must outlast it (the uids it gave) here; each
  // test gets an empty one of its own below.
  std::error_code made;
  std::filesystem::create_directories("/var/lib/dorlane", made);
  const std::string test_cgroup = host_cgroup.empty() ? "" : host_cgroup + "/dorlane-test-" + std::to_string(getpid());
  if (!test_cgroup.empty() && mkdir(test_cgroup.c_str(), 0755) != 0) fail("mkdir test cgroup");
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) fail("unshare");
  // The tests run as the first process of a new pid namespace: when they
  // end, the kernel ends every process they left behind.
  const pid_t tests = fork();
  if (tests < 0) fail("fork");
  if (tests > 0) {
    int status = 0;
    while (waitpid(tests, &status, 0) < 0 && errno == EINTR) {
    }
    // The kernel ends what the tests left in their pid namespace; the
    // cgroup can go once those processes are gone.
    for (int attempt = 0; !test_cgroup.empty() && attempt < 3000; ++attempt) {
      if (remove_cgroup(test_cgroup) == 0 || errno == ENOENT) break;
      usleep(10000);
    }
    // _exit: this process sees the new namespace's /proc, where it does not
    // exist, so nothing that looks at itself at exit (LeakSanitizer) may run.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!test_cgroup.empty() && join_cgroup(test_cgroup) != 0) fail("join test cgroup");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0) fail("mount /proc");
  bring_up_loopback();

  // The source and build trees may lie under /tmp or /home: keep the host's
  // directories reachable below /tmp/.sandbox/host before covering them.
  const int host_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int host_home = open("/home", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host_tmp < 0 || host_home < 0) fail("open /tmp and /home");
  mount_tmpfs("/tmp", "1777");
  if (mkdir("/tmp/.sandbox", 0755) != 0) fail("mkdir /tmp/.sandbox");
  for (const auto& [fd, target] : {std::pair{host_tmp, "/tmp/.sandbox/host-tmp"}, std::pair{host_home, "/tmp/.sandbox/host-home"}}) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mkdir(target, 0755) != 0 || mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) fail(target);
    close(fd);
  }
  // useradd replaces files in /etc by renaming, so the whole directory is
  // replaced by a copy, not single files.
  if (std::system("cp -a /etc /tmp/.sandbox/etc") != 0) fail("copy /etc");
  if (mount("/tmp/.sandbox/etc", "/etc", nullptr, MS_BIND, nullptr) != 0) fail("bind /etc");
  // Every desktop is a login through the PAM file the package ships.
  std::filesystem::copy_file(host_path(DORLANE_PAM_FILE), "/etc/pam.d/dorlane",
                             std::filesystem::copy_options::overwrite_existing);
  mount_tmpfs("/home", "0755");
  mount_tmpfs("/run", "0755");
  mount_tmpfs("/var/lib/dorlane", "0755");
  if (mkdir("/tmp/.X11-unix", 01777) != 0 || chmod("/tmp/.X11-unix", 01777) != 0) fail("/tmp/.X11-unix");
  std::filesystem::remove_all("/etc/dorlane");
  for (const char* dir : {"/etc/dorlane", "/etc/dorlane/sessions", "/etc/dorlane/apps"}) {
    if (mkdir(dir, 0755) != 0) fail(dir);
  }

  // The directory the tests were started in may lie under the /tmp just
  // covered: what they start (daemons that return to their directory, as
  // slurmstepd and HAProxy do) must not inherit one that is gone.
  if (chdir("/") != 0) fail("chdir /");
  if (mkdir("/tmp/.sandbox/bin", 0755) != 0) fail("mkdir bin");
  binary_path() = "/tmp/.sandbox/bin/dorlane";
  std::filesystem::copy_file(host_path(DORLANE_BINARY), binary_path());
  if (chmod(binary_path().c_str(), 0755) != 0) fail("chmod dorlane");
  // The picture program beside it, as the package installs them.
  std::filesystem::copy_file(host_path(DORLANE_SCREENSHOT_BINARY), "/tmp/.sandbox/bin/dorlane-screenshot");
  if (chmod("/tmp/.sandbox/bin/dorlane-screenshot", 0755) != 0) fail("chmod dorlane-screenshot");
}

const std::string& dorlane_binary() { return binary_path(); }

std::string host_path(const std::string& path) {
  for (const auto& [prefix, seen_at] : {std::pair{"/tmp/", "/tmp/.sandbox/host-tmp/"},
                                        std::pair{"/home/", "/tmp/.sandbox/host-home/"}}) {
    if (path.rfind(prefix, 0) == 0) return seen_at + path.substr(std::strlen(prefix));
  }
  return path;
}

}  // namespace dorlane::testing
