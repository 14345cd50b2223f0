#include "sessions/start.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "definitions/definitions.h"
#include "log/log_line.h"
#include "login/login.h"
#include "process/cgroup.h"
#include "process/child.h"
#include "process/output_relay.h"
#include "process/readiness.h"
#include "sessions/account.h"
#include "sessions/handlers.h"
#include "sessions/person_call.h"
#include "sessions/slurm.h"
#include "sessions/stats.h"
#include "sessions/state.h"
#include "sessions/viewer.h"

namespace dorlane {
namespace {

constexpr const char* kDefaultDesktop = "Morvessa";

// One "start" from its checks to its reply. Shared by the callbacks of the
// loop that it waits on; the runner's exit handler keeps it until the end.
struct StartCall {
  std::string name;
  SessionRecord record;
  int32_t requested = 0;
  EventLoop* loop = nullptr;
  ReplyLater reply;
  int channel = -1;          // the service's end of the readiness channel
  std::string heard;         // what the runner wrote on it so far
  bool ready = false;        // the runner said its session is up
  bool paused = false;       // start_pause_ms has passed since the fork
  bool answered = false;
  bool holding_display = false;  // a failed start keeps its display until its runner is swept
  bool new_account = false;      // the start made (or is making) the account it runs as
  bool person = false;           // a person's own start (the identity mode), not the administrator's
  std::unique_ptr<PendingStart> pending;  // counts the start until it is registered or has failed
  std::unique_ptr<StartTally> tally;      // counts it as starting until it is answered
  EventLoop::TimerId pause_timer = 0;
  EventLoop::TimerId ready_timer = 0;
  // The desktop's login (login/login.h), from its keeper's fork until the
  // runner is handed to it or the start has failed.
  int login_channel = -1;        // the service's end of the keeper's socket pair
  pid_t keeper = 0;              // the keeper, until it has been reaped
  bool login_holds_display = false;
  bool login_abandoned = false;  // the start failed before a runner: the keeper closes and goes
  int32_t login_result = 0;      // the failed start's answer, given once the keeper has gone
  bool own_cgroup = false;       // record.cgroup is the one the service made for it
  EventLoop::TimerId login_timer = 0;
  RunnerLogin login;
};
using StartPtr = std::shared_ptr<StartCall>;

bool valid_user_name(const std::string& user) { return user.find('/') == std::string::npos && user.rfind('-', 0) != 0; }

bool plain_person_name(const std::string& name) {
  constexpr size_t kLongestName = 64;
  return name.size() <= kLongestName && name.find('/') == std::string::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether the session's home is a directory (not a link) of the session's
// user.
bool own_home(const SessionRecord& record) {
  struct stat about {};
  return lstat(record.home.c_str(), &about) == 0 && S_ISDIR(about.st_mode) &&
         about.st_uid == static_cast<uid_t>(record.uid);
}

bool in_uid_range(int32_t id) { return id >= service_config.uidmin && id <= service_config.uidax; }

void close_channel(StartCall& call) {
  if (call.channel < 0) return;
  call.loop->unwatch(call.channel);
  (void)close(call.channel);
  call.channel = -1;
}

// Answers the call: 0 with the result's JSON text, or a negative code; the
// start stops counting as starting, with its outcome.
void answer_start(const StartPtr& call, int32_t result, std::string_view json = {}) {
  call->tally->finish(result);
  call->reply(result, json);
}

// Answers the call with an error and leaves nothing registered for it.
// `runner_reaped`: the runner has been collected already, so its pid and
// group may belong to someone else by now and are not signalled.
void fail_start(const StartPtr& call, const char* reason, bool runner_reaped = false) {
  if (call->answered) return;
  call->answered = true;
  call->loop->cancel_timer(call->pause_timer);
  call->loop->cancel_timer(call->ready_timer);
  close_channel(*call);
  std::fprintf(stderr, "session %s: start failed: %s\n", log_safe(call->name).c_str(), reason);
  remove_session_state(call->record);
  const auto entry = session_registry.find(call->name);
  if (entry != session_registry.end() && entry->second.pid == call->record.pid) {
    session_registry.erase(entry);
    if (!runner_reaped) {
      // What the runner started ends with it: SIGTERM lets it end them.
      (void)signal_child_group(call->record.pid, SIGTERM);
      // Its display and the files named after it stay its own until what
      // it started has been swept (session_runner_ended).
      hold_display(call->record.number);
      call->holding_display = true;
    }
  }
  answer_start(call, code(RpcError::SpawnFailed));
}

void answer_if_up(const StartPtr& call) {
  if (call->answered || !call->ready || !call->paused) return;
  call->answered = true;
  call->loop->cancel_timer(call->ready_timer);
  const std::string result = "{\"number\":" + std::to_string(call->record.number) + "}";
  const auto entry = session_registry.find(call->name);
  if (entry != session_registry.end() && entry->second.pid == call->record.pid) entry->second.starting = false;
  answer_start(call, 0, result);
}

void on_channel(const StartPtr& call) {
  char buffer[64];
  const ssize_t got = read(call->channel, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got > 0) {
    call->heard.append(buffer, static_cast<size_t>(got));
    if (call->heard.find(kReadyWord) == std::string::npos) {
      // The runner runs as the session's user, who may write anything
      // here: a channel that says more than the word and no word is wrong.
      if (call->heard.size() > kReadinessLimit) {
        close_channel(*call);
        fail_start(call, "the runner wrote something else than its readiness");
      }
      return;
    }
    call->ready = true;
    close_channel(*call);
    answer_if_up(call);
    return;
  }
  close_channel(*call);
  fail_start(call, "the runner ended before its session was up");
}

void on_runner_exit(const StartPtr& call, int status) {
  if (!call->answered) {
    const std::string reason = "the runner ended before the reply, " + describe_wait_status(status);
    fail_start(call, reason.c_str(), true);
  }
  session_runner_ended(*call->loop, call->record, describe_wait_status(status));
  // session_runner_ended holds the display itself until its sweep is over.
  if (call->holding_display) {
    release_display(call->record.number);
    call->holding_display = false;
  }
}

// Makes the session's own cgroup below the service's, with its limits,
// where there is cgroup2. 0 or -3 after a log line.
int32_t make_session_cgroup(const StartPtr& call) {
  const std::string& base = session_cgroup_base();
  if (base.empty()) return 0;
  call->record.cgroup = session_cgroup_path(call->record.number);
  if (const int result = create_cgroup(call->record.cgroup); result != 0) {
    std::fprintf(stderr, "session %s: start failed: cgroup %s: %s\n", log_safe(call->name).c_str(),
                 call->record.cgroup.c_str(), std::strerror(-result));
    call->record.cgroup.clear();
    return code(RpcError::SpawnFailed);
  }
  call->own_cgroup = true;
  if (const int result = limit_session_cgroup(call->record.cgroup); result != 0) {
    std::fprintf(stderr, "session %s: start failed: limits of cgroup %s: %s\n", log_safe(call->name).c_str(),
                 call->record.cgroup.c_str(), std::strerror(-result));
    (void)remove_cgroup(call->record.cgroup);
    call->record.cgroup.clear();
    return code(RpcError::SpawnFailed);
  }
  return 0;
}

// Forks the runner into the session's cgroup and registers the session;
// the reply waits for it.
int32_t fork_runner(const StartPtr& call) {
  int channel[2] = {-1, -1};
  if (make_readiness_channel(channel) != 0) {
    std::fprintf(stderr, "session %s: start failed: no readiness channel: %s\n", log_safe(call->name).c_str(),
                 std::strerror(errno));
    return code(RpcError::SpawnFailed);
  }
  const int output = relay_session_output(*call->loop, call->name, "runner");
  if (output < 0) {
    std::fprintf(stderr, "session %s: start failed: no pipe for the runner's output: %s\n",
                 log_safe(call->name).c_str(), std::strerror(errno));
    (void)close(channel[0]);
    (void)close(channel[1]);
    return code(RpcError::SpawnFailed);
  }
  // In its cgroup while still root: from there on, whatever the runner
  // starts is part of the session, whatever it does with process groups.
  const pid_t pid = fork_in_cgroup(call->record.cgroup);
  if (pid < 0) {
    std::fprintf(stderr, "session %s: start failed: fork: %s\n", log_safe(call->name).c_str(), std::strerror(errno));
    (void)close(channel[0]);
    (void)close(channel[1]);
    (void)close(output);  // the relay sees the end of its pipe and goes
    return code(RpcError::SpawnFailed);
  }
  if (pid == 0) {
    // A session of its own: no controlling terminal that the session's
    // programs could type into. It leads its process group too.
    (void)setsid();
    // Default actions until the runner installs its own: a stop signal sent
    // right after the fork (a start that fails at once) then ends this
    // process, where a handler's note of it would be lost at exec and the
    // runner would go on as if never asked to stop.
    for (const int signal_number : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGPIPE}) (void)signal(signal_number, SIG_DFL);
    _exit(exec_session_runner(call->record, channel[1], output, call->login));
  }
  (void)close(channel[1]);
  (void)close(output);
  call->record.pid = pid;
  call->record.start_time = process_start_time(pid);
  call->channel = channel[0];
  call->record.starting = true;
  session_registry.emplace(call->name, call->record);
  call->pending.reset();  // the registry counts it now
  // A session whose record cannot be kept would be lost to a restarted
  // service, its processes with it: the start fails instead (from the next
  // turn: the reply cannot be given before the call is waiting for it).
  const bool kept = save_session_state(call->name, call->record) == 0;
  const SessionRecord& record = call->record;
  std::fprintf(stderr, "session %s: start accepted: user %s uid %d gid %d display %d runner %d\n",
               log_safe(call->name).c_str(), log_safe(record.user).c_str(), record.uid, record.gid, record.number,
               record.pid);

  EventLoop& loop = *call->loop;
  loop.watch_child(pid, [call](int status) { on_runner_exit(call, status); });
  loop.watch(call->channel, POLLIN, [call](short) { on_channel(call); });
  call->pause_timer = loop.add_timer(std::chrono::milliseconds(service_config.start_pause_ms), [call] {
    call->paused = true;
    answer_if_up(call);
  });
  call->ready_timer = loop.add_timer(kReadyLimit, [call] { fail_start(call, "the runner did not get ready in time"); });
  if (!kept) (void)loop.add_timer(0ms, [call] { fail_start(call, "its state file could not be written"); });
  return 0;
}

void refuse_start(const StartPtr& call, int32_t result);

void close_login_channel(StartCall& call) {
  call.loop->cancel_timer(call.login_timer);
  call.login_timer = 0;
  if (call.login_channel < 0) return;
  call.loop->unwatch(call.login_channel);
  (void)close(call.login_channel);
  call.login_channel = -1;
}

// A start that failed after its keeper was forked is answered once the
// keeper has closed the session and ended, and what it left is gone then:
// the cgroup the service made for it and the hold on its display.
void clear_after_keeper(const StartPtr& call) {
  if (call->keeper != 0 || !call->login_abandoned) return;
  call->loop->cancel_timer(call->login_timer);
  call->login_timer = 0;
  if (call->own_cgroup && !call->record.cgroup.empty()) (void)remove_cgroup(call->record.cgroup);
  if (call->login_holds_display) {
    release_display(call->record.number);
    call->login_holds_display = false;
  }
  if (!call->answered) refuse_start(call, call->login_result);
}

// Fails the start before its runner: the keeper, its channel closed,
// closes the session and ends; one that does not within the bound is
// killed.
void abandon_login(const StartPtr& call, int32_t result) {
  if (call->login_abandoned) return;
  call->login_abandoned = true;
  call->login_result = result;
  close_login_channel(*call);
  if (call->keeper != 0) {
    call->login_timer = call->loop->add_timer(std::chrono::seconds(kLoginLimitSeconds), [call] {
      call->login_timer = 0;
      std::fprintf(stderr, "session %s: the login of user %s did not close within %d s: killed\n",
                   log_safe(call->name).c_str(), log_safe(call->record.user).c_str(), kLoginLimitSeconds);
      if (call->keeper != 0) (void)kill(call->keeper, SIGKILL);
    });
  }
  clear_after_keeper(call);
}

// The resource limits the keeper holds once its session is open: those of
// a login of the host, pam_limits' included.
std::vector<std::pair<int, rlimit>> keeper_limits(pid_t keeper) {
  std::vector<std::pair<int, rlimit>> limits;
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit limit{};
    if (prlimit(keeper, static_cast<__rlimit_resource>(resource), nullptr, &limit) == 0) {
      limits.emplace_back(resource, limit);
    }
  }
  return limits;
}

void on_login_answer(const StartPtr& call) {
  LoginAnswer answer;
  const std::string& name = call->name;
  const std::string& user = call->record.user;
  if (read_login_answer(call->login_channel, answer) != 0) {
    std::fprintf(stderr, "session %s: start failed: the login of user %s ended without an answer\n",
                 log_safe(name).c_str(), log_safe(user).c_str());
    abandon_login(call, code(RpcError::SpawnFailed));
    return;
  }
  call->loop->unwatch(call->login_channel);
  call->loop->cancel_timer(call->login_timer);
  call->login_timer = 0;
  if (answer.kind == LoginAnswer::Kind::Refused) {
    std::fprintf(stderr, "session %s: start refused: the host's account rules refuse user %s a login: %s\n",
                 log_safe(name).c_str(), log_safe(user).c_str(), log_safe(answer.message).c_str());
    abandon_login(call, code(RpcError::LoginRefused));
    return;
  }
  if (answer.kind == LoginAnswer::Kind::Failed) {
    std::fprintf(stderr, "session %s: start failed: the login session of user %s could not be opened: %s\n",
                 log_safe(name).c_str(), log_safe(user).c_str(), log_safe(answer.message).c_str());
    abandon_login(call, code(RpcError::SpawnFailed));
    return;
  }
  if (call->keeper == 0) {
    std::fprintf(stderr, "session %s: start failed: the login of user %s ended before its desktop started\n",
                 log_safe(name).c_str(), log_safe(user).c_str());
    abandon_login(call, code(RpcError::SpawnFailed));
    return;
  }
  SessionRecord& record = call->record;
  // pam_systemd moved the keeper into the scope logind made for the login:
  // the desktop is that scope's then, not the service's.
  const std::string scope = process_cgroup_directory(call->keeper);
  if (!record.cgroup.empty() && !scope.empty() && scope != record.cgroup && login_scope_of(scope, record.uid)) {
    if (call->own_cgroup) (void)remove_cgroup(record.cgroup);
    call->own_cgroup = false;
    record.cgroup = scope;
    if (const int result = limit_session_cgroup(record.cgroup); result != 0) {
      std::fprintf(stderr, "session %s: the limits of cgroup %s could not be set: %s\n", log_safe(name).c_str(),
                   record.cgroup.c_str(), std::strerror(-result));
    }
  }
  // After the session is open: pam_mkhomedir may have made it. A person's
  // desktop needs its home; the administrator's runs in "/" without one.
  struct stat home {};
  if (stat(record.home.c_str(), &home) != 0 || !S_ISDIR(home.st_mode)) {
    std::fprintf(stderr, "session %s: %s: the home directory %s of user %s does not exist\n", log_safe(name).c_str(),
                 call->person ? "start failed" : "runs in /", log_safe(record.home).c_str(), log_safe(user).c_str());
    if (call->person) {
      abandon_login(call, code(RpcError::NoHome));
      return;
    }
  }
  if (session_registry.count(name) != 0) {
    abandon_login(call, code(RpcError::SessionExists));
    return;
  }
  // The session's environment after the account's: pam_env may set any.
  for (std::string& entry : answer.environment) call->login.environment.push_back(std::move(entry));
  call->login.limits = keeper_limits(call->keeper);
  if (call->login_holds_display) {
    release_display(record.number);
    call->login_holds_display = false;
  }
  if (const int32_t result = fork_runner(call); result != 0) {
    abandon_login(call, result);
    return;
  }
  if (const int32_t result = hand_runner_to_login(call->login_channel, record.pid); result != 0) {
    // The session would never be closed: the desktop does not start.
    std::fprintf(stderr, "session %s: the runner could not be handed to its login: %s\n", log_safe(name).c_str(),
                 std::strerror(-result));
    (void)call->loop->add_timer(0ms, [call] { fail_start(call, "its login could not wait for it"); });
  }
  (void)close(call->login_channel);
  call->login_channel = -1;
}

void on_keeper_exit(const StartPtr& call, int status) {
  call->keeper = 0;
  if (call->login_channel >= 0 && !call->login_abandoned && call->record.pid == 0) {
    // Its answer may still wait in the channel (a refusal, and the keeper
    // went): that answer says why.
    std::fprintf(stderr, "session %s: the login of user %s ended, %s\n", log_safe(call->name).c_str(),
                 log_safe(call->record.user).c_str(), describe_wait_status(status).c_str());
    on_login_answer(call);
    return;
  }
  clear_after_keeper(call);
}

// Forks the keeper of the desktop's login into the session's cgroup; the
// runner follows once it has opened the session.
int32_t open_login(const StartPtr& call) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "session %s: start failed: no channel to its login: %s\n", log_safe(call->name).c_str(),
                 std::strerror(errno));
    return code(RpcError::SpawnFailed);
  }
  const int output = relay_session_output(*call->loop, call->name, "login");
  const pid_t pid = output < 0 ? -1 : fork_in_cgroup(call->record.cgroup);
  if (pid < 0) {
    std::fprintf(stderr, "session %s: start failed: no login: %s\n", log_safe(call->name).c_str(),
                 std::strerror(errno));
    for (const int fd : {pair[0], pair[1], output}) {
      if (fd >= 0) (void)close(fd);
    }
    return code(RpcError::SpawnFailed);
  }
  if (pid == 0) {
    (void)setsid();
    prepare_child_process(pair[1], output);
    keep_login(call->record.user, call->record.number, kReadinessFd);
  }
  (void)close(pair[1]);
  (void)close(output);
  call->keeper = pid;
  call->login_channel = pair[0];
  // Nobody else's start takes the display while the login is being opened.
  hold_display(call->record.number);
  call->login_holds_display = true;
  EventLoop& loop = *call->loop;
  loop.watch_child(pid, [call](int status) { on_keeper_exit(call, status); });
  loop.watch(call->login_channel, POLLIN, [call](short) { on_login_answer(call); });
  call->login_timer = loop.add_timer(std::chrono::seconds(kLoginLimitSeconds), [call] {
    call->login_timer = 0;
    std::fprintf(stderr, "session %s: start failed: the login of user %s was not open within %d s\n",
                 log_safe(call->name).c_str(), log_safe(call->record.user).c_str(), kLoginLimitSeconds);
    if (call->keeper != 0) (void)kill(call->keeper, SIGKILL);
    abandon_login(call, code(RpcError::SpawnFailed));
  });
  return 0;
}

// The steps after the user exists (or its creation was tried): desktop,
// display, home directory, fork. 0 once the runner is forked.
int32_t finish_start(const StartPtr& call) {
  SessionRecord& record = call->record;
  // useradd ran while other calls were served: the name may be taken now.
  if (session_registry.count(call->name) != 0) return code(RpcError::SessionExists);
  ClusterPlacement placement;
  if (load_cluster_placement(placement, record.app) != 0) {
    std::fprintf(stderr, "session %s: start failed: the \"slurm\" member of definition %s is malformed\n",
                 log_safe(call->name).c_str(), log_safe(record.app).c_str());
    return code(RpcError::InvalidFormat);
  }
  if (placement.slurm) {
    // Where it runs is the engine's: the start waits for the job instead
    // of a runner of its own.
    call->answered = true;
    launch_on_cluster(*call->loop, call->name, record, placement, std::move(call->pending),
                      [call](int32_t result, std::string_view json) { answer_start(call, result, json); });
    return 0;
  }
  record.number = allocate_display(call->requested);
  if (record.number == 0) return code(RpcError::InvalidSessionNumber);
  if (record.number < 0) {
    std::fprintf(stderr, "session %s: start failed: display lock probe: %s\n", log_safe(call->name).c_str(),
                 std::strerror(errno));
    return record.number;
  }
  // Wraps like the 32-bit values it is made of instead of overflowing.
  record.port = static_cast<int32_t>(static_cast<uint32_t>(service_config.session_port) +
                                     static_cast<uint32_t>(record.number));
  if (service_config.create_user && mkdir(record.home.c_str(), 0700) == 0) {
    (void)chown(record.home.c_str(), static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid));
  } else if (call->new_account && !own_home(record)) {
    // Made meanwhile by someone else, or the account's home is not the one
    // it was checked as: the new account must not take over those files.
    std::fprintf(stderr, "session %s: start failed: the home %s of the new account %s is not its own\n",
                 log_safe(call->name).c_str(), log_safe(record.home).c_str(), log_safe(record.user).c_str());
    return code(RpcError::SpawnFailed);
  }
  if (const int32_t result = describe_screen(call->name, record); result != 0) return result;
  if (const int32_t result = make_session_cgroup(call); result != 0) return result;
  // A login of the host for an account of it (as a display manager makes
  // one): PAM's session, initgroups' groups, a login's environment.
  LoginIdentity identity;
  if (login_identity(call->name, record.user, record.uid, record.gid, identity) == 0) {
    call->login.environment = std::move(identity.environment);
    if (geteuid() == 0) {
      call->login.groups = std::move(identity.groups);
      return open_login(call);
    }
  }
  return fork_runner(call);
}

// Root's group reads and writes what the session's user never may: a start
// that would run in it is refused (-6 from the caller), with a log line.
int32_t refuse_group_zero(const std::string& name, const SessionRecord& record) {
  if (record.gid != 0) return 0;
  std::fprintf(stderr, "session %s: start refused: it would run in group 0 (user %s, uid %d)\n",
               log_safe(name).c_str(), log_safe(record.user).c_str(), record.uid);
  return code(RpcError::InvalidParameter);
}

// Answers a start that ends before its runner is forked.
void refuse_start(const StartPtr& call, int32_t result) {
  call->answered = true;
  call->pending.reset();
  answer_start(call, result);
}

// Makes a person's account (see sessions/account.h) and goes on with the
// start only as that account; nothing of the session exists before.
void create_account_then_start(const StartPtr& call, int32_t uid) {
  create_person_account(*call->loop, call->name, call->record.user, uid,
                        [call](int32_t result, const PersonAccount& account) {
                          if (result == 0) {
                            SessionRecord& record = call->record;
                            record.uid = account.uid;
                            record.gid = account.gid;
                            if (!account.home.empty()) record.home = account.home;
                            result = refuse_group_zero(call->name, record);
                            if (result == 0) result = finish_start(call);
                          }
                          if (result != 0) refuse_start(call, result);
                        });
}

// Runs useradd for the call's user; the start goes on when it has ended,
// failed or been killed at its deadline, as the handler never checks that
// the user now exists.
void create_user_then_start(const StartPtr& call) {
  if (const int32_t refused = refuse_new_account(call->name, call->record.user); refused != 0) {
    (void)call->loop->add_timer(0ms, [call, refused] { refuse_start(call, refused); });
    return;
  }
  run_useradd(*call->loop, call->name, call->record.user, call->record.uid, [call](bool) {
    const int32_t result = finish_start(call);
    if (result != 0) refuse_start(call, result);
  });
}

}  // namespace

int32_t describe_screen(const std::string& name, SessionRecord& record) {
  // The placeholders as the runner expands the definition it reads: it is
  // told only the definition and the display, and finds the home by its uid.
  const passwd* account = getpwuid(static_cast<uid_t>(record.uid));
  const Placeholders values{"", account != nullptr && account->pw_dir != nullptr ? account->pw_dir : record.home,
                            "desktop", record.number, record.number};
  record.xauthority.clear();
  SessionDefinition definition;
  if (load_session_definition(definition, values, record.app) == 0) {
    constexpr std::string_view kKey = "XAUTHORITY=";
    for (const std::string& entry : definition.envs) {
      if (entry.rfind(kKey, 0) != 0) continue;
      const std::string path = entry.substr(kKey.size());
      if (!path.empty() && path[0] == '/') record.xauthority = path;
      break;
    }
  }
  if (load_viewer_socket(record.view_socket, values, record.app) != 0) {
    std::fprintf(stderr, "session %s: start failed: the viewer of definition %s names no usable socket\n",
                 log_safe(name).c_str(), log_safe(record.app).c_str());
    return code(RpcError::SpawnFailed);
  }
  return 0;
}

int32_t exec_session_runner(const SessionRecord& record, int channel, int output, const RunnerLogin& login) {
  prepare_child_process(channel, output);
  // The login's limits first (as a login of the host has them), then the
  // session's own where they are lower. Set while still root, hard limits
  // too: the session's user cannot raise them again, and every program of
  // the session inherits them.
  for (const auto& [resource, limit] : login.limits) {
    (void)setrlimit(static_cast<__rlimit_resource_t>(resource), &limit);
  }
  const SessionLimits& limits = service_config.session_limits;
  const auto lower = [](int resource, uint64_t value) {
    rlimit now{};
    if (value != 0 && getrlimit(static_cast<__rlimit_resource_t>(resource), &now) == 0 && now.rlim_max != RLIM_INFINITY &&
        now.rlim_max < value) {
      value = now.rlim_max;
    }
    return limit_resource(resource, value);
  };
  if (lower(RLIMIT_NPROC, limits.processes) != 0 || lower(RLIMIT_NOFILE, limits.open_files) != 0 ||
      lower(RLIMIT_AS, limits.address_space_mb << 20) != 0) {
    return -7;
  }
  if (getuid() != static_cast<uid_t>(record.uid) || getgid() != static_cast<gid_t>(record.gid)) {
    if (drop_privileges(static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid), login.groups) != 0) return -7;
  }
  std::string app = record.app;
  std::string number = std::to_string(record.number);
  char self[] = "/proc/self/exe";
  std::vector<char*> argv = {self, const_cast<char*>("-s"), app.data(), const_cast<char*>("-n"), number.data()};
  if (!service_config.debug) argv.push_back(const_cast<char*>("-x"));
  if (!login.environment.empty()) argv.push_back(const_cast<char*>("-l"));
  argv.push_back(nullptr);
  std::vector<std::string> entries = login.environment;
  std::vector<char*> envp = exec_vector(entries);
  execvpe(self, argv.data(), envp.data());
  std::fprintf(stderr, "Unable to start spawner %s, session %s, error: %d\n", self, record.app.c_str(), errno);
  std::fflush(stderr);
  _exit(-3);
}

namespace {

// Takes the start on, or refuses it at once with a code.
int32_t take_start(const JsonValue& params, CallContext& context) {
  const JsonValue& app = find_member(params, "app");
  if (!app.IsString()) return code(RpcError::InvalidParameter);
  const JsonValue& name_value = find_member(params, "name");
  if (!name_value.IsString() || name_value.GetStringLength() == 0) return code(RpcError::InvalidFormat);
  // A person's names are shown in the page and written into jobs and log
  // lines: at most 64 bytes, no '/' (the administrator's "person/name" is
  // theirs) and no control characters.
  if (!context.person.empty() && !plain_person_name(string_text(name_value))) return code(RpcError::InvalidFormat);
  const JsonValue& number_value = find_member(params, "number");
  auto call = std::make_shared<StartCall>();
  call->requested = number_value.IsNumber() ? read_int32(number_value) : 0;
  // A person's sessions are registered below their scope: two persons may
  // each have a session of the same name, and neither can take the other's.
  call->name = context.scope + string_text(name_value);
  if (session_registry.count(call->name) != 0) return code(RpcError::SessionExists);

  SessionRecord& record = call->record;
  record.app = string_text(app);
  const JsonValue& uid_value = find_member(params, "uid");
  const JsonValue& gid_value = find_member(params, "gid");
  const passwd* account = nullptr;
  // The uid a new account is made with; 0 lets the service choose one.
  int32_t new_uid = 0;
  if (!context.account.empty()) {
    // A session in a person's scope runs as the person's account, never
    // with ids from the call (the access layer has checked any it gives).
    record.user = context.account;
    if (!valid_user_name(record.user)) return code(RpcError::InvalidParameter);
    account = getpwnam(record.user.c_str());
    if (account != nullptr) {
      record.uid = static_cast<int32_t>(account->pw_uid);
      record.gid = static_cast<int32_t>(account->pw_gid);
    } else if (uid_value.IsNumber()) {
      new_uid = read_int32(uid_value);
      record.uid = new_uid;
    }
  } else {
    const JsonValue& user_value = find_member(params, "user");
    if (user_value.IsString()) {
      record.user = string_text(user_value);
      if (!valid_user_name(record.user)) return code(RpcError::InvalidParameter);
      account = getpwnam(record.user.c_str());
    } else {
      // Without a name, the account of the "uid" asked for, when it has
      // one, rather than the service's own (root's, whose group is 0).
      if (uid_value.IsNumber()) account = getpwuid(static_cast<uid_t>(read_int32(uid_value)));
      if (account == nullptr) account = getpwuid(getuid());
      record.user = account != nullptr ? account->pw_name : "unknown";
    }
    if (uid_value.IsNumber()) {
      record.uid = read_int32(uid_value);
    } else {
      record.uid = account != nullptr ? static_cast<int32_t>(account->pw_uid) : 0;
    }
    if (gid_value.IsNumber()) {
      record.gid = read_int32(gid_value);
    } else {
      record.gid = account != nullptr ? static_cast<int32_t>(account->pw_gid) : record.uid;
    }
  }
  record.home = account != nullptr ? std::string(account->pw_dir) : "/home/" + record.user;
  const bool create_account = account == nullptr;
  // A person's new account: its uid is chosen (or checked) when it is made.
  const bool verified_creation = create_account && !context.account.empty();

  const auto outside_range = [&](const char* what, int32_t id) {
    std::fprintf(stderr, "session %s: start refused: %s %d of user %s is outside uidmin %d to uidax %d\n",
                 log_safe(call->name).c_str(), what, id, log_safe(record.user).c_str(), service_config.uidmin,
                 service_config.uidax);
    return code(RpcError::Forbidden);
  };
  if (!verified_creation || new_uid != 0) {
    if (!in_uid_range(record.uid)) return outside_range("uid", record.uid);
  }
  if (gid_value.IsNumber() && !in_uid_range(record.gid)) return outside_range("gid", record.gid);
  if (!verified_creation && refuse_group_zero(call->name, record) != 0) return code(RpcError::InvalidParameter);
  if (create_account && !service_config.create_user) return -11;

  const JsonValue& desktop = find_member(params, "desktop");
  record.desktop = desktop.IsString() ? string_text(desktop) : std::string();
  if (record.desktop.empty()) record.desktop = kDefaultDesktop;

  // Everything after this point waits on a child: without a loop to wait
  // in, nothing is started.
  if (context.loop == nullptr || !context.reply_later) return code(RpcError::SpawnFailed);
  call->loop = context.loop;
  call->reply = context.reply_later;
  call->tally = std::make_unique<StartTally>();
  // Counted among the person's sessions from here on, before useradd
  // lets other calls in: a burst of starts cannot pass the limit.
  call->pending = std::make_unique<PendingStart>(context.scope);
  call->new_account = create_account;
  call->person = !context.account.empty();
  if (verified_creation) {
    create_account_then_start(call, new_uid);
    return kReplyLater;
  }
  if (create_account) {
    create_user_then_start(call);
    return kReplyLater;
  }
  const int32_t result = finish_start(call);
  return result != 0 ? result : kReplyLater;
}

}  // namespace

int32_t handle_start(JsonWriter&, const JsonValue& params, CallContext& context) {
  const int32_t result = take_start(params, context);
  if (result != kReplyLater) count_refused_start(result);
  return result;
}

}  // namespace dorlane
