#include "sessions/account.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "log/log_line.h"
#include "process/child.h"
#include "process/event_loop.h"
#include "sessions/registry.h"
#include "sessions/start.h"

namespace dorlane {
namespace {

using Done = std::function<void(int32_t, const PersonAccount&)>;

// A person has no account and none can be made (as without create_user).
constexpr int32_t kUserMissing = -11;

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

void finish(const std::string& person, const std::string& log_name) {
  auto& all = creations();
  const auto found = all.find(person);
  if (found == all.end()) return;
  const std::shared_ptr<Creation> creation = found->second;
  all.erase(found);
  PersonAccount account;
  int32_t result = code(RpcError::SpawnFailed);
  errno = 0;
  const passwd* entry = getpwnam(person.c_str());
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
    const bool other_uid = result == 0 && waiter.wanted_uid != 0 && waiter.wanted_uid != account.uid;
    waiter.done(other_uid ? code(RpcError::SpawnFailed) : result, account);
  }
}

}  // namespace

int32_t choose_free_uid() {
  std::set<int64_t> taken;
  setpwent();
  while (const passwd* entry = getpwent()) taken.insert(entry->pw_uid);
  endpwent();
  for (const auto& [person, creation] : creations()) taken.insert(creation->uid);
  for (int64_t uid = std::max<int64_t>(service_config.uidmin, 1); uid <= service_config.uidax; ++uid) {
    if (taken.count(uid) == 0) return static_cast<int32_t>(uid);
  }
  return 0;
}

void create_person_account(EventLoop& loop, const std::string& log_name, const std::string& person, int32_t uid,
                           Done done) {
  auto& all = creations();
  if (const auto found = all.find(person); found != all.end()) {
    found->second->waiters.push_back(Waiter{uid, std::move(done)});
    return;
  }
  const int32_t chosen = uid != 0 ? uid : choose_free_uid();
  if (chosen == 0) {
    std::fprintf(stderr, "session %s: no uid from %d to %d is free for the account %s\n", log_safe(log_name).c_str(),
                 service_config.uidmin, service_config.uidax, log_safe(person).c_str());
    (void)loop.add_timer(std::chrono::milliseconds(0), [done = std::move(done)] {
      done(kUserMissing, PersonAccount{});
    });
    return;
  }
  auto creation = std::make_shared<Creation>();
  creation->uid = chosen;
  creation->waiters.push_back(Waiter{uid, std::move(done)});
  all.emplace(person, creation);

  std::string uid_text = std::to_string(chosen);
  std::string user = person;
  char* argv[] = {const_cast<char*>("/usr/sbin/useradd"), const_cast<char*>("-M"), const_cast<char*>("-s"),
                  const_cast<char*>("/usr/sbin/nologin"), const_cast<char*>("-u"), uid_text.data(),
                  const_cast<char*>("-U"), user.data(), nullptr};
  ChildSetup setup;
  setup.output = relay_session_output(loop, log_name, "useradd");
  const pid_t pid = start_child_with_deadline(
      loop, argv, nullptr, setup, kUseraddLimit, [person, log_name](int status, bool timed_out) {
        if (timed_out || status != 0) {
          std::fprintf(stderr, "session %s: useradd %s %s\n", log_safe(log_name).c_str(), log_safe(person).c_str(),
                       timed_out ? "timed out and was killed" : ("failed, " + describe_wait_status(status)).c_str());
        }
        finish(person, log_name);
      });
  if (setup.output >= 0) (void)close(setup.output);
  if (pid < 0) {
    std::fprintf(stderr, "session %s: useradd %s: fork: %s\n", log_safe(log_name).c_str(), log_safe(person).c_str(),
                 std::strerror(errno));
    (void)loop.add_timer(std::chrono::milliseconds(0), [person, log_name] { finish(person, log_name); });
  }
}

}  // namespace dorlane
