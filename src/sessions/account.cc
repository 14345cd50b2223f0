/*
 * Makes local accounts for persons who have none and gathers what a login needs from an existing
 * account. create_person_account checks whether an account may be made, settles on a uid, enters
 * the creation in creations() and starts useradd as a child on the event loop; finish later looks
 * the account up and answers everyone waiting. The map entry must exist before useradd starts,
 * since finish finds the waiters there and choose_free_uid counts its uid as taken. login_identity
 * stands apart: it only reads the account, its shell and its groups.
 */
#include "sessions/account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "log/log_line.h"
#include "process/child_call.h"
#include "process/event_loop.h"
#include "sessions/person_call.h"
#include "sessions/start.h"

namespace dorlane {
namespace {

using Done = std::function<void(int32_t, const PersonAccount&)>;

// A person has no account and none can be made (as without create_user).
constexpr int32_t kUserMissing = -11;
// Where refuse_new_account looks for a leftover home, choose_free_uid looks for owners, and
// homes_are_shared checks the file system.
constexpr const char* kHomeBase = "/home";
// 64 KiB; a useradd that writes too much counts as failed in run_useradd.
constexpr size_t kMostUseraddOutput = 64U << 10;

// One caller of create_person_account. Its own wish is kept beside the creation's uid, because
// callers who join later may have asked for a different one.
struct Waiter {
  int32_t wanted_uid = 0;  // 0: whatever the creation gives
  Done done;
};

struct Creation {
  int32_t uid = 0;
  std::vector<Waiter> waiters;
};

// The creations in flight, by person: one useradd per person at a time,
// and the uids they are giving are not chosen for anybody else.
std::map<std::string, std::shared_ptr<Creation>>& creations() {
  static std::map<std::string, std::shared_ptr<Creation>> in_flight;
  return in_flight;
}

// A record that is absent or does not start with a number reads as 0, which has no effect on
// choose_free_uid.
int64_t recorded_uid() {
  std::ifstream file(kUidRecordPath);
  int64_t uid = 0;
  return file >> uid ? uid : 0;
}

// Kept across restarts and reboots: written whole under another name, then
// renamed over the old record.
void record_uid(int32_t uid) {
  // The record only rises; a lower uid, such as one asked for explicitly, leaves it alone.
  if (uid <= recorded_uid()) return;
  const std::filesystem::path path(kUidRecordPath);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  const std::string temporary = std::string(kUidRecordPath) + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  const std::string text = std::to_string(uid) + "\n";
  // The text must be on disk before the rename; otherwise a crash could leave the new name
  // pointing to an empty file.
  const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(fd) == 0;
  if (fd >= 0) (void)close(fd);
  // A failure is only logged: the account exists by now, and its creation goes on without the
  // record.
  if (!written || rename(temporary.c_str(), kUidRecordPath) != 0) {
    std::fprintf(stderr, "dorlane: cannot record uid %d in %s: %s\n", uid, kUidRecordPath, std::strerror(errno));
    (void)unlink(temporary.c_str());
  }
}

void finish(const std::string& person, const std::string& log_name) {
  auto& all = creations();
  const auto found = all.find(person);
  if (found == all.end()) return;
  // The shared pointer keeps the waiters alive after the entry is erased. Erasing comes first so
  // that a waiter's callback that asks for the same person again starts a new creation instead of
  // growing the vector looped over below.
  const std::shared_ptr<Creation> creation = found->second;
  all.erase(found);
  PersonAccount account;
  int32_t result = code(RpcError::SpawnFailed);
  errno = 0;
  const passwd* entry = getpwnam(person.c_str());
  // What the account database says decides, not useradd's exit status: the account counts only if
  // it exists with the uid chosen for it. Its fields are copied because getpwnam's result may be
  // overwritten by the next lookup, which a callback could make.
  if (entry != nullptr && static_cast<int32_t>(entry->pw_uid) == creation->uid) {
    account.uid = static_cast<int32_t>(entry->pw_uid);
    account.gid = static_cast<int32_t>(entry->pw_gid);
    account.home = entry->pw_dir != nullptr ? entry->pw_dir : "";
    result = 0;
  } else if (entry != nullptr) {
    std::fprintf(stderr, "session %s: account %s has uid %u, not the uid %d it was made with: not used\n",
                 log_safe(log_name).c_str(), log_safe(person).c_str(), static_cast<unsigned>(entry->pw_uid),
                 creation->uid);
  } else {
    std::fprintf(stderr, "session %s: account %s with uid %d was not made\n", log_safe(log_name).c_str(),
                 log_safe(person).c_str(), creation->uid);
  }
  for (Waiter& waiter : creation->waiters) {
    // Someone who asked for 1005 and joined a creation that gave 1004 gets SpawnFailed, while
    // those who asked for 0 accept 1004.
    const bool other_uid = result == 0 && waiter.wanted_uid != 0 && waiter.wanted_uid != account.uid;
    waiter.done(other_uid ? code(RpcError::SpawnFailed) : result, account);
  }
}

// File systems whose contents other hosts see as well.
bool network_file_system(const std::string& path) {
  struct statfs about {};
  if (statfs(path.c_str(), &about) != 0) return false;
  constexpr unsigned long kShared[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x00C36400,  // Ceph
      0x5346414F,  // AFS (OpenAFS)
      0x6B414653,  // AFS (kAFS)
      0x01161970,  // GFS2
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
      0x19830326,  // BeeGFS
      0x7461636F,  // OCFS2
  };
  // Where long has 32 bits, a signed f_type would make values such as CIFS's negative; as unsigned
  // long they compare equal to the table.
  const auto type = static_cast<unsigned long>(about.f_type);
  return std::find(std::begin(kShared), std::end(kShared), type) != std::end(kShared);
}

}  // namespace

// The setting alone is enough; the file system is looked at only when it is off.
bool homes_are_shared() { return service_config.shared_homes || network_file_system(kHomeBase); }

// Gives one more than the highest uid in use within the configured range, or 0 when that passes
// the upper limit. Gaps are not filled, since a gap may be a former account's uid. With a range
// from 1000, accounts 1000 and 1003 and a directory in /home owned by 1005, the answer is 1006.
int32_t choose_free_uid() {
  // Starts just below the range, so an unused range gives its first uid. Taking at least 1 keeps
  // the answer from being root's 0 when uidmin is 0.
  int64_t highest = std::max<int64_t>(service_config.uidmin, 1) - 1;
  const auto in_range = [](int64_t uid) { return uid >= service_config.uidmin && uid <= service_config.uidax; };
  const auto take = [&](int64_t uid) {
    // Uids outside the range are passed over: a system account with a very high uid would
    // otherwise use up the whole range.
    if (in_range(uid)) highest = std::max(highest, uid);
  };
  setpwent();
  while (const passwd* entry = getpwent()) take(entry->pw_uid);
  endpwent();
  // A deleted account's files stay where userdel leaves them by default:
  // their owner is a uid in use as much as an account's.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kHomeBase, error)) {
    struct stat about {};
    // lstat, so that a link counts by its own owner and not by its target's.
    if (lstat(entry.path().c_str(), &about) == 0) take(about.st_uid);
  }
  // Accounts still being made may not be in the account database yet.
  for (const auto& [person, creation] : creations()) take(creation->uid);
  take(recorded_uid());
  return highest < service_config.uidax ? static_cast<int32_t>(highest + 1) : 0;
}

// Returns 0 when an account may be made, else the code for the caller. Shared homes and a name
// that differs only in case count as a missing user, a leftover home as a failed start.
int32_t refuse_new_account(const std::string& log_name, const std::string& person) {
  if (homes_are_shared()) {
    std::fprintf(stderr,
                 "session %s: no account is made for %s: homes are shared with other hosts (\"shared_homes\" or "
                 "a network file system on %s), so accounts must come from the site's one directory\n",
                 log_safe(log_name).c_str(), log_safe(person).c_str(), kHomeBase);
    return kUserMissing;
  }
  std::string clash;
  setpwent();
  while (const passwd* entry = getpwent()) {
    // The same name exactly is no clash. The name is copied because the entry is overwritten as
    // the scan goes on.
    if (person != entry->pw_name && strcasecmp(person.c_str(), entry->pw_name) == 0) clash = entry->pw_name;
  }
  endpwent();
  if (!clash.empty()) {
    std::fprintf(stderr, "session %s: no account is made for %s: the account %s differs from it in case alone\n",
                 log_safe(log_name).c_str(), log_safe(person).c_str(), log_safe(clash).c_str());
    return kUserMissing;
  }
  const std::string home = std::string(kHomeBase) + "/" + person;
  struct stat about {};
  // Whatever has this name counts, even a link whose target is gone. A new account with this home
  // would otherwise meet files that belong to another uid.
  if (lstat(home.c_str(), &about) == 0) {
    std::fprintf(stderr, "session %s: no account is made for %s: %s exists already (owner uid %u)\n",
                 log_safe(log_name).c_str(), log_safe(person).c_str(), log_safe(home).c_str(),
                 static_cast<unsigned>(about.st_uid));
    return code(RpcError::SpawnFailed);
  }
  return 0;
}

void run_useradd(EventLoop& loop, const std::string& log_name, const std::string& user, int32_t uid,
                 std::function<void(bool made)> done) {
  // The site's login shell: "user_shell", else useradd's own default
  // (/etc/default/useradd), as an account made by hand would have.
  std::vector<std::string> argv = {"/usr/sbin/useradd", "-M"};
  if (!service_config.user_shell.empty()) argv.insert(argv.end(), {"-s", service_config.user_shell});
  // -M above makes no home directory, and -U gives the user a group of the same name. The -- ends
  // the options, so a name that begins with a dash is not read as one.
  argv.insert(argv.end(), {"-u", std::to_string(uid), "-U", "--", user});
  ChildCall call = person_call(0, 0, std::move(argv), {}, kUseraddLimit, kMostUseraddOutput);
  // The strings and `done` are captured by value: the child ends long after this function has
  // returned and its reference parameters may be gone.
  const pid_t pid = run_child_call(loop, std::move(call), [log_name, user, uid, done](ChildOutcome outcome) {
    log_call_output(log_name, "useradd", outcome.output);
    const bool made = !outcome.timed_out && !outcome.too_much && outcome.status == 0;
    if (outcome.timed_out) {
      std::fprintf(stderr, "session %s: useradd %s timed out after %lld s and was killed\n",
                   log_safe(log_name).c_str(), log_safe(user).c_str(),
                   static_cast<long long>(std::chrono::seconds(kUseraddLimit).count()));
    } else if (!made) {
      std::fprintf(stderr, "session %s: useradd %s failed, %s\n", log_safe(log_name).c_str(), log_safe(user).c_str(),
                   describe_wait_status(outcome.status).c_str());
    }
    // Recorded before done runs: finish drops the creation from creations(), and a callback may
    // ask for another uid straight away.
    if (made) record_uid(uid);
    done(made);
  });
  // No child means no outcome callback, so `done` is called from a timer instead; without it the
  // creation would stay in the map and its waiters would get no answer.
  if (pid < 0) {
    std::fprintf(stderr, "session %s: useradd %s: fork: %s\n", log_safe(log_name).c_str(), log_safe(user).c_str(),
                 std::strerror(errno));
    (void)loop.add_timer(std::chrono::milliseconds(0), [done] { done(false); });
  }
}

void create_person_account(EventLoop& loop, const std::string& log_name, const std::string& person, int32_t uid,
                           Done done) {
  auto& all = creations();
  // A second request for the same person joins the running creation. Its uid does not change what
  // is being made; finish compares the two at the end.
  if (const auto found = all.find(person); found != all.end()) {
    found->second->waiters.push_back(Waiter{uid, std::move(done)});
    return;
  }
  // Refusals are answered from the event loop, so `done` does not run inside the caller's own
  // call.
  const auto answer_later = [&loop](Done answer, int32_t result) {
    (void)loop.add_timer(std::chrono::milliseconds(0), [answer = std::move(answer), result] {
      answer(result, PersonAccount{});
    });
  };
  if (const int32_t refused = refuse_new_account(log_name, person); refused != 0) {
    answer_later(std::move(done), refused);
    return;
  }
  const int32_t chosen = uid != 0 ? uid : choose_free_uid();
  if (chosen == 0) {
    std::fprintf(stderr, "session %s: no uid from %d to %d is free for the account %s\n", log_safe(log_name).c_str(),
                 service_config.uidmin, service_config.uidax, log_safe(person).c_str());
    answer_later(std::move(done), kUserMissing);
    return;
  }
  auto creation = std::make_shared<Creation>();
  creation->uid = chosen;
  // Keeps the uid as it was asked for, not the chosen one: 0 here tells finish that any uid will
  // do.
  creation->waiters.push_back(Waiter{uid, std::move(done)});
  all.emplace(person, creation);
  // The flag is ignored because finish checks the account itself, also after a timeout or a failed
  // fork.
  run_useradd(loop, log_name, person, chosen, [person, log_name](bool) { finish(person, log_name); });
}

namespace {

// Whether `shell` is one of /etc/shells.
bool login_shell(const std::string& shell) {
  // An empty line in the file would otherwise match an account without a shell.
  if (shell.empty()) return false;
  std::ifstream shells("/etc/shells");
  for (std::string line; std::getline(shells, line);) {
    // The whole line must match, so comment lines and lines with trailing blanks do not name a
    // shell.
    if (line == shell) return true;
  }
  return false;
}

}  // namespace

int32_t login_identity(const std::string& log_name, const std::string& user, int32_t uid, int32_t gid,
                       LoginIdentity& identity) {
  const passwd* account = getpwnam(user.c_str());
  // The caller's uid and gid must still be the account's; after a change or deletion the identity
  // would belong to somebody else.
  if (account == nullptr || account->pw_uid != static_cast<uid_t>(uid) || account->pw_gid != static_cast<gid_t>(gid)) {
    return -1;
  }
  identity.environment = {"USER=" + user, "LOGNAME=" + user,
                          "HOME=" + std::string(account->pw_dir != nullptr ? account->pw_dir : "/")};
  // A shell that is none (nologin, false) is not handed on: a terminal
  // would run it and close at once; without SHELL it runs /bin/sh.
  const std::string shell = account->pw_shell != nullptr ? account->pw_shell : "";
  if (login_shell(shell)) identity.environment.push_back("SHELL=" + shell);
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and sets count to the size needed: a user
  // in 40 groups fails with 32, then succeeds with 40. A failure that asks for no more room ends
  // in -1, as repeating it would loop forever. On success count is the number filled in, and the
  // vector is cut to it.
  while (getgrouplist(user.c_str(), static_cast<gid_t>(gid), groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) return -1;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  // Membership in group 0 would give the session's programs root's group rights. It is removed
  // wherever it came from, also when gid itself is 0, since getgrouplist includes the gid it is
  // given.
  if (std::find(groups.begin(), groups.end(), 0) != groups.end()) {
    std::fprintf(stderr, "session %s: group 0 of user %s left out of its groups\n", log_safe(log_name).c_str(),
                 log_safe(user).c_str());
    groups.erase(std::remove(groups.begin(), groups.end(), 0), groups.end());
  }
  // Reached only on success; the -1 in the loop above leaves the environment set but the groups as
  // they were, so identity is complete only with 0.
  identity.groups = std::move(groups);
  return 0;
}

}  // namespace dorlane
