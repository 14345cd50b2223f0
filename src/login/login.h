// A desktop as a login of its host: the PAM session (service "dorlane")
// opened before any of its programs runs and closed once, when it ends.
//
// A root process of its own, the login keeper, holds the PAM handle for the
// desktop's whole life. The service forks it into the desktop's cgroup; it
// asks the account stack, opens the session (pam_systemd then moves it into
// the logind scope it makes) and answers on a socket pair. The service then
// forks the runner into the keeper's cgroup, as the person, and hands the
// keeper a pidfd of it; the keeper waits for the runner's end (or a stop
// signal: the sweep of the desktop's cgroup) and closes the session. It
// reads nothing the person writes and runs nothing of theirs, and the
// person cannot signal a root process: nothing of it is in their reach.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorlane {

// The PAM service every desktop's login uses (/etc/pam.d/dorlane).
inline constexpr char kLoginService[] = "dorlane";

// The keeper opens the session within this time or the start fails.
inline constexpr int kLoginLimitSeconds = 30;

struct LoginAnswer {
  enum class Kind { Open, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string message;                   // PAM's words for a refusal or failure
  std::vector<std::string> environment;  // the session's (pam_getenvlist), "NAME=value"
};

// In a forked child of the service, as root: the keeper of `user`'s login
// for display `display`, answering on `channel` (one end of a
// SOCK_SEQPACKET pair). Never returns; ends with 0 once the session it
// opened is closed, 1 when it opened none.
[[noreturn]] void keep_login(const std::string& user, int32_t display, int channel);

// Service side: reads the keeper's one answer from `channel`. 0, or -1 when
// what came is no answer (the keeper ended, or wrote something else).
int32_t read_login_answer(int channel, LoginAnswer& answer);

// Service side: hands the keeper a pidfd of the runner it is to wait for.
// 0 or -errno. Closing the channel without it closes the session at once.
int32_t hand_runner_to_login(int channel, pid_t runner);

}  // namespace dorlane
