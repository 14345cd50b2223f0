// Accounts made for persons. A person (identity mode) never names the uid
// their desktops run as: the service chooses it, makes the account with
// useradd and starts nothing until the account is there with exactly that
// uid. A uid that useradd refused (taken meanwhile) can therefore never
// lend the person somebody else's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace dorlane {

class EventLoop;

// The account a creation ended with.
struct PersonAccount {
  int32_t uid = 0;
  int32_t gid = 0;
  std::string home;
};

// The lowest uid from uidmin to uidax (the configuration's range) that no
// account has and no creation in flight is giving; 0 when none is free.
int32_t choose_free_uid();

// Makes the account `person` with `uid` (0: the service chooses one with
// choose_free_uid) through useradd, then looks `person` up again. `done` is
// called once, from a later turn of `loop`: 0 with the account when it now
// exists with exactly the uid given to useradd; -11 when no uid is free;
// -3 when useradd failed or the account it left is not that one. Concurrent
// calls for one person share one creation: the later ones wait for it and
// get its outcome (and, when they named a uid, -3 unless it is that one).
// `log_name` names the session in log lines.
void create_person_account(EventLoop& loop, const std::string& log_name, const std::string& person, int32_t uid,
                           std::function<void(int32_t result, const PersonAccount& account)> done);

}  // namespace dorlane
