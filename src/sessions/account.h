// Accounts made for persons. A person (identity mode) never names the uid
// their desktops run as: the service chooses it, makes the account with
// useradd and starts nothing until the account is there with exactly that
// uid. A uid is never handed out twice on a host: a new account's files
// can never be somebody else's, present or gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dorlane {

class EventLoop;

// The account a creation ended with.
struct PersonAccount {
  int32_t uid = 0;
  int32_t gid = 0;
  std::string home;
};

// What a login of an account is given besides its uid and gid: its
// supplementary groups (initgroups' list: the directory's groups too, the
// primary group among them) and the environment a login sets from the
// account (USER, LOGNAME, HOME, and SHELL when the account's is one of
// /etc/shells).
struct LoginIdentity {
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
};

// The login identity of `user` when it is the account with `uid` and
// `gid`: 0, or -1 when the account is not that one (then no login is made
// for it). Group 0 is never among the groups: root's group reads and writes
// what a person never may; a membership of it is left out with a log line
// naming `log_name`.
int32_t login_identity(const std::string& log_name, const std::string& user, int32_t uid, int32_t gid,
                       LoginIdentity& identity);

// Where the service keeps the highest uid it ever gave an account, so that
// one freed by userdel is not given again after a restart either.
inline constexpr const char* kUidRecordPath = "/var/lib/dorlane/last-uid";

// The next uid above every uid of the range uidmin..uidax that is in use
// (an account's, the owner of an entry of /home, a creation in flight) or
// was ever given by the service (kUidRecordPath); 0 when that passes uidax.
// Like useradd's own rule, it never goes back to a freed uid.
int32_t choose_free_uid();

// Why no account named `person` may be made on this host: 0 when one may;
// else, after a log line naming `log_name`, -11 where homes are shared
// with other hosts ("shared_homes", or /home on a network file system:
// accounts must come from one directory then) or an account's name differs
// from `person` in case alone (one person of a directory that ignores
// case would get several accounts); -3 when /home/PERSON exists already
// (a new account must not take over somebody's files).
int32_t refuse_new_account(const std::string& log_name, const std::string& person);

// Whether homes are shared between hosts, as refuse_new_account decides it.
bool homes_are_shared();

// Runs useradd for `user` with `uid` (no home made, the user's own group),
// bounded in time; `done` gets whether it succeeded, from a later turn of
// `loop`. Its output goes to the log as "session LOG_NAME: useradd: ...".
void run_useradd(EventLoop& loop, const std::string& log_name, const std::string& user, int32_t uid,
                 std::function<void(bool made)> done);

// Makes the account `person` with `uid` (0: the service chooses one with
// choose_free_uid) through useradd, then looks `person` up again. `done` is
// called once, from a later turn of `loop`: 0 with the account when it now
// exists with exactly the uid given to useradd; -11 when no uid is free or
// refuse_new_account says -11; -3 when useradd failed, the account it left
// is not that one, or refuse_new_account says -3. Concurrent calls for one
// person share one creation: the later ones wait for it and get its
// outcome (and, when they named a uid, -3 unless it is that one).
// `log_name` names the session in log lines.
void create_person_account(EventLoop& loop, const std::string& log_name, const std::string& person, int32_t uid,
                           std::function<void(int32_t result, const PersonAccount& account)> done);

}  // namespace dorlane
