#include "sessions/slurm.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "log/log_line.h"
#include "process/child.h"
#include "process/child_call.h"
#include "process/event_loop.h"
#include "runner/supervise.h"
#include "sessions/person_call.h"
#include "sessions/start.h"
#include "sessions/state.h"
#include "sessions/stats.h"
#include "sessions/viewer.h"

namespace dorlane {
namespace {

using namespace std::chrono_literals;
using Answer = std::function<void(int32_t, std::string_view)>;

// Slurm's own tools, as Debian installs them.
constexpr const char* kSbatch = "/usr/bin/sbatch";
constexpr const char* kSqueue = "/usr/bin/squeue";
constexpr const char* kScancel = "/usr/bin/scancel";
constexpr const char* kSrun = "/usr/bin/srun";
constexpr const char* kToolPath = "PATH=/usr/bin:/bin";

// A Slurm command that has not answered by then is killed: the controller
// may be away, and nothing waits for ever.
constexpr auto kCommandLimit = 20s;
constexpr size_t kMostOutput = 4U << 20;
// How often squeue is asked: often while a start waits, seldom otherwise.
constexpr auto kFastPoll = 200ms;
constexpr auto kSlowPoll = 2s;

// What the service keeps of a job besides its session's record.
struct Watch {
  std::string name;          // the session's registry name
  Answer answer;             // set while its start waits for the reply
  EventLoop::TimerId wait_timer = 0;
  EventLoop::TimerId limit_timer = 0;
  bool probing = false;      // a readiness step is running
  std::chrono::steady_clock::time_point submitted = std::chrono::steady_clock::now();
};

struct Cluster {
  EventLoop* loop = nullptr;
  std::map<std::string, Watch> jobs;  // by job id
  bool polling = false;               // squeue is running
  EventLoop::TimerId poll_timer = 0;
  bool controller_away = false;       // said once until squeue answers again
};

Cluster& cluster() {
  static Cluster instance;
  return instance;
}

// Runs a Slurm tool from the loop; `uid` above 0: as that user (and `gid`),
// in a cgroup of its own with the session limits.
pid_t run_tool(std::vector<std::string> argv, std::vector<std::string> env, int32_t uid, int32_t gid,
               std::function<void(const ChildOutcome& outcome)> done) {
  ChildCall call = person_call(uid, gid, std::move(argv), std::move(env), kCommandLimit, kMostOutput);
  return run_child_call(*cluster().loop, std::move(call), std::move(done));
}

// Why a tool's call failed, for a log line: "" when it did not.
std::string failure_of(const ChildOutcome& outcome) {
  if (outcome.timed_out) return "timed out";
  if (outcome.too_much) return "wrote more than " + std::to_string(kMostOutput) + " bytes";
  if (outcome.status != 0) return describe_wait_status(outcome.status);
  return {};
}

// The first line of `output`, control characters escaped, for a log line.
std::string first_line(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  return log_safe(line.substr(0, 300));
}

SessionRecord* record_of(const std::string& job) {
  const auto watch = cluster().jobs.find(job);
  if (watch == cluster().jobs.end()) return nullptr;
  const auto entry = session_registry.find(watch->second.name);
  if (entry == session_registry.end() || entry->second.engine != EngineKind::Slurm || entry->second.job != job) {
    return nullptr;
  }
  return &entry->second;
}

void answer_once(Watch& watch, int32_t result, const std::string& json = {}) {
  EventLoop& loop = *cluster().loop;
  loop.cancel_timer(watch.wait_timer);
  loop.cancel_timer(watch.limit_timer);
  watch.wait_timer = watch.limit_timer = 0;
  if (!watch.answer) return;
  Answer answer = std::move(watch.answer);
  watch.answer = nullptr;
  answer(result, json);
}

// scancel's words for the jobs of `user`: root cancels only what is the
// user's, whatever a job id it was given names.
std::vector<std::string> scancel_argv(const std::string& user, bool kill) {
  std::vector<std::string> argv = {kScancel, "--quiet", "--user=" + user};
  if (kill) argv.insert(argv.end(), {"--signal=KILL", "--full"});
  return argv;
}

// Runs scancel with `argv` as root; a failure is logged as the scancel of
// `what`. `ended`, when given, runs once it is over. The pid, or -1.
pid_t run_scancel(std::vector<std::string> argv, const std::string& what, std::function<void()> ended = {}) {
  return run_tool(std::move(argv), {kToolPath}, 0, 0, [what, ended](const ChildOutcome& outcome) {
    if (const std::string failure = failure_of(outcome); !failure.empty()) {
      std::fprintf(stderr, "slurm: scancel of %s failed (%s): %s\n", what.c_str(), failure.c_str(),
                   first_line(outcome.output).c_str());
    }
    if (ended) ended();
  });
}

void cancel_job(const std::string& job, const std::string& user, bool kill) {
  std::vector<std::string> argv = scancel_argv(user, kill);
  argv.push_back(job);
  (void)run_scancel(std::move(argv), "job " + job);
}

// The job has left the queue or ended: its session goes, as a local one
// goes when its runner ends.
void forget_job(const std::string& job, const std::string& how) {
  Cluster& c = cluster();
  const auto found = c.jobs.find(job);
  if (found == c.jobs.end()) return;
  Watch watch = std::move(found->second);
  c.jobs.erase(found);
  if (watch.answer) {
    std::fprintf(stderr, "session %s: start failed: job %s %s before its desktop was up\n",
                 log_safe(watch.name).c_str(), job.c_str(), how.c_str());
  }
  answer_once(watch, code(RpcError::SpawnFailed));
  const auto entry = session_registry.find(watch.name);
  if (entry == session_registry.end() || entry->second.engine != EngineKind::Slurm || entry->second.job != job) return;
  std::fprintf(stderr, "session %s: ended, job %s %s\n", log_safe(entry->first).c_str(), job.c_str(), how.c_str());
  if (entry->second.held_display > 0) release_display(entry->second.held_display);
  remove_viewer_tickets(entry->second);
  remove_session_state(entry->second);
  session_registry.erase(entry);
}

void schedule_poll(EventLoop::Clock::duration after);

// The desktop is up on its node, on display `number`.
void job_ready(const std::string& job, int32_t number) {
  Cluster& c = cluster();
  const auto watch = c.jobs.find(job);
  SessionRecord* record = record_of(job);
  if (watch == c.jobs.end() || record == nullptr || record->number != 0) return;
  record->number = number;
  record->port = static_cast<int32_t>(static_cast<uint32_t>(service_config.session_port) +
                                      static_cast<uint32_t>(number));
  if (describe_screen(watch->second.name, *record) != 0) {
    cancel_job(job, record->user, false);
    record->state = "ending";
    answer_once(watch->second, code(RpcError::SpawnFailed));
    return;
  }
  if (record->state != "ending") record->state = "running";
  record->starting = false;
  (void)save_session_state(watch->second.name, *record);
  const auto took = std::chrono::steady_clock::now() - watch->second.submitted;
  count_cluster_ready(std::chrono::duration<double>(took).count());
  std::fprintf(stderr, "session %s: up on %s display %d (job %s)\n", log_safe(watch->second.name).c_str(),
               log_safe(record->host).c_str(), number, job.c_str());
  answer_once(watch->second, 0, "{\"number\":" + std::to_string(number) + "}");
}

// Asks, as the session's user, through a step of the job on its node,
// whether the runner has said that the desktop is up.
void probe_readiness(const std::string& job) {
  Cluster& c = cluster();
  const auto watch = c.jobs.find(job);
  const SessionRecord* record = record_of(job);
  if (watch == c.jobs.end() || record == nullptr || watch->second.probing) return;
  watch->second.probing = true;
  const pid_t pid = run_tool(
      {kSrun, "--jobid=" + job, "--overlap", "--nodes=1", "--ntasks=1", "--quiet", "--chdir=/", "/bin/cat",
       job_ready_path(record->home, job)},
      {kToolPath}, record->uid, record->gid, [job](const ChildOutcome& outcome) {
        const auto found = cluster().jobs.find(job);
        if (found == cluster().jobs.end()) return;
        found->second.probing = false;
        if (!failure_of(outcome).empty()) return;
        const std::string& output = outcome.output;
        // The user's own words: only a display number is taken from them.
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(output.c_str(), &end, 10);
        if (errno != 0 || end == output.c_str() || (*end != '\n' && *end != '\0') || number < 1 || number > 65535) {
          return;
        }
        job_ready(job, static_cast<int32_t>(number));
      });
  if (pid < 0) watch->second.probing = false;
}

// The job's name says whose session it is, in the characters every Slurm
// tool shows as they are.
std::string job_name(const std::string& session) {
  std::string name = "dorlane:" + session;
  for (char& ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '/' && ch != ':' && ch != '-' && ch != '_' &&
        ch != '.') {
      ch = '_';
    }
  }
  return name;
}

// Seconds since the epoch of squeue's "2026-12-17T09:00:00" (local time),
// 0 for "N/A", "Unknown" and anything else.
int64_t parse_time(const std::string& text) {
  tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (end == nullptr || *end != '\0') return 0;
  parts.tm_isdst = -1;
  const time_t seconds = mktime(&parts);
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

bool waiting_state(const std::string& state) {
  return state == "PENDING" || state == "REQUEUED" || state == "REQUEUE_HOLD" || state == "REQUEUE_FED" ||
         state == "SUSPENDED" || state == "RESV_DEL_HOLD" || state == "SPECIAL_EXIT";
}

struct Listed {
  std::string state;
  std::string node;
  int64_t ends = 0;
  std::string user;
  std::string name;
};

// squeue's line for a job: "ID|STATE|NODE|END|USER|NAME". The name comes
// last: a person chooses it, and it may hold the separator.
constexpr const char* kListFormat = "--format=%i|%T|%N|%e|%u|%j";

bool parse_listed(const std::string& line, std::string& job, Listed& listed) {
  std::istringstream fields(line);
  std::string ends;
  if (!std::getline(fields, job, '|') || !std::getline(fields, listed.state, '|') ||
      !std::getline(fields, listed.node, '|') || !std::getline(fields, ends, '|') ||
      !std::getline(fields, listed.user, '|') || !std::getline(fields, listed.name)) {
    return false;
  }
  listed.ends = parse_time(ends);
  return true;
}

// Whether the job Slurm lists is the session's: the person's own job, of
// the session's name. Anything else is somebody else's, whatever id a
// person's sbatch printed.
bool job_of_session(const Listed& listed, const std::string& session, const SessionRecord& record) {
  return listed.user == record.user && listed.name == job_name(session);
}

void update_jobs(const std::map<std::string, Listed>& listing) {
  Cluster& c = cluster();
  std::vector<std::string> jobs;
  for (const auto& [job, watch] : c.jobs) jobs.push_back(job);
  for (const std::string& job : jobs) {
    const auto found = listing.find(job);
    if (found == listing.end()) {
      forget_job(job, "has left the queue");
      continue;
    }
    const Listed& listed = found->second;
    const bool running = listed.state == "RUNNING" || listed.state == "CONFIGURING";
    if (!running && !waiting_state(listed.state) && listed.state != "COMPLETING") {
      std::string how = listed.state;
      for (char& ch : how) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      forget_job(job, "ended (" + log_safe(how) + ")");
      continue;
    }
    SessionRecord* record = record_of(job);
    if (record == nullptr) {
      c.jobs.erase(job);
      continue;
    }
    if (!job_of_session(listed, c.jobs[job].name, *record)) {
      // A state file of an earlier run that names another's job: the
      // session is forgotten, the job left as it is.
      std::fprintf(stderr, "session %s: job %s is %s's job %s, not this session's: forgotten, left running\n",
                   log_safe(c.jobs[job].name).c_str(), job.c_str(), log_safe(listed.user).c_str(),
                   log_safe(listed.name).c_str());
      forget_job(job, "is not this session's");
      continue;
    }
    record->ends = listed.ends;
    const std::string before = record->host;
    if (running && listed.node != "(null)" && !listed.node.empty()) record->host = listed.node;
    if (record->host != before) (void)save_session_state(c.jobs[job].name, *record);
    if (listed.state == "COMPLETING") {
      record->state = "ending";
    } else if (record->state == "ending") {
      // Cancelled: it stays ending until it is gone.
    } else if (waiting_state(listed.state)) {
      record->state = "queued";
    } else if (record->number > 0) {
      record->state = "running";
    } else {
      record->state = "starting";
      if (listed.state == "RUNNING") probe_readiness(job);
    }
  }
}

void poll_jobs() {
  Cluster& c = cluster();
  c.poll_timer = 0;
  if (c.jobs.empty() || c.polling) return;
  c.polling = true;
  const pid_t pid = run_tool({kSqueue, "--noheader", "--states=all", kListFormat}, {kToolPath}, 0, 0,
                             [](const ChildOutcome& outcome) {
                               Cluster& cl = cluster();
                               cl.polling = false;
                               const std::string& output = outcome.output;
                               if (const std::string failure = failure_of(outcome); !failure.empty()) {
                                 if (!cl.controller_away) {
                                   std::fprintf(stderr, "slurm: squeue failed (%s): %s; asking again\n",
                                                failure.c_str(), first_line(output).c_str());
                                 }
                                 cl.controller_away = true;
                                 schedule_poll(kSlowPoll);
                                 return;
                               }
                               cl.controller_away = false;
                               std::map<std::string, Listed> listing;
                               std::istringstream lines(output);
                               for (std::string line; std::getline(lines, line);) {
                                 std::string job;
                                 Listed listed;
                                 if (parse_listed(line, job, listed)) listing[job] = listed;
                               }
                               update_jobs(listing);
                               bool hurry = false;
                               for (const auto& [job, watch] : cl.jobs) {
                                 const SessionRecord* record = record_of(job);
                                 hurry = hurry || watch.answer || (record != nullptr && record->state != "running" &&
                                                                   record->state != "queued");
                               }
                               schedule_poll(hurry ? kFastPoll : kSlowPoll);
                             });
  if (pid < 0) {
    c.polling = false;
    schedule_poll(kSlowPoll);
  }
}

void schedule_poll(EventLoop::Clock::duration after) {
  Cluster& c = cluster();
  if (c.loop == nullptr || c.jobs.empty()) return;
  if (c.poll_timer != 0) {
    if (after > 0ms) return;
    c.loop->cancel_timer(c.poll_timer);
  }
  c.poll_timer = c.loop->add_timer(after, [] { poll_jobs(); });
}

// The start's wait for a place is over: a job still queued is answered as
// such; one that runs gets until kReadyLimit to bring its desktop up.
void wait_over(const std::string& job) {
  Cluster& c = cluster();
  const auto watch = c.jobs.find(job);
  SessionRecord* record = record_of(job);
  if (watch == c.jobs.end() || record == nullptr) return;
  watch->second.wait_timer = 0;
  if (record->state == "queued") {
    record->starting = false;
    answer_once(watch->second, 0, "{\"number\":0,\"state\":\"queued\",\"job\":" + job + "}");
    return;
  }
  if (watch->second.limit_timer != 0) return;
  watch->second.limit_timer = c.loop->add_timer(kReadyLimit, [job] {
    const auto late = cluster().jobs.find(job);
    SessionRecord* gone = record_of(job);
    if (late == cluster().jobs.end() || gone == nullptr) return;
    late->second.limit_timer = 0;
    if (!late->second.answer) return;
    std::fprintf(stderr, "session %s: start failed: job %s ran without its desktop getting up in time\n",
                 log_safe(late->second.name).c_str(), job.c_str());
    gone->state = "ending";
    cancel_job(job, gone->user, false);
    answer_once(late->second, code(RpcError::SpawnFailed));
  });
}

// The service's own executable, which the job runs on its node (the same
// package is installed there); "" when its path cannot be written into a
// script as it is.
std::string own_path() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string text(path, static_cast<size_t>(length));
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '/' || ch == '.' || ch == '_' || ch == '-' ||
           ch == '+';
  });
  return plain && text[0] == '/' ? text : std::string();
}

std::string parse_job_id(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(0, line.find(';'));
    if (!id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos) return id;
  }
  return {};
}

class SlurmEngine final : public SessionEngine {
 public:
  const char* name() const override { return "slurm"; }

  int stop(EventLoop*, const std::string& session_name, SessionRecord& record, int signal_number) const override {
    if (record.job.empty()) {
      errno = ESRCH;
      return -1;
    }
    std::fprintf(stderr, "session %s: cancelling job %s\n", log_safe(session_name).c_str(), record.job.c_str());
    record.state = "ending";
    cancel_job(record.job, record.user, signal_number == SIGKILL);
    schedule_poll(0ms);
    return 0;
  }

  ScreenCommand screen_command(const SessionRecord& record, const std::string& program,
                               const std::vector<std::string>& arguments) const override {
    ScreenCommand command;
    if (record.number == 0 || record.job.empty()) return command;
    // --chdir: the service's own directory need not exist on the node.
    command.argv = {kSrun, "--jobid=" + record.job, "--overlap", "--nodes=1", "--ntasks=1", "--quiet", "--chdir=/",
                    program};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.env = {kToolPath, "DISPLAY=:" + std::to_string(record.number)};
    if (!record.xauthority.empty()) command.env.push_back("XAUTHORITY=" + record.xauthority);
    return command;
  }

  std::string screen_target(const SessionRecord& record) const override {
    return "slurm_job:" + record.job + ":" + record.view_socket;
  }

  void describe(JsonWriter& writer, const SessionRecord& record) const override {
    writer.Key("state");
    write_string(writer, record.state);
    if (!record.host.empty()) {
      writer.Key("host");
      write_string(writer, record.host);
    }
    writer.Key("job");
    writer.Int64(std::strtoll(record.job.c_str(), nullptr, 10));
    if (record.ends > 0) {
      writer.Key("ends");
      writer.Int64(record.ends);
    }
  }

  int64_t since(const SessionRecord& record) const override { return record.submitted; }

  bool ending(const SessionRecord& record) const override { return record.state == "ending"; }
};

}  // namespace

const SessionEngine& slurm_engine() {
  static const SlurmEngine engine;
  return engine;
}

namespace {

// Cancels every job of `user` named for session `session`, and nothing else.
void cancel_session_jobs(const std::string& session, const std::string& user) {
  std::vector<std::string> argv = scancel_argv(user, false);
  argv.push_back("--name=" + job_name(session));
  (void)run_scancel(std::move(argv), "session " + log_safe(session) + "'s jobs");
}

// Asks Slurm, as root, whether `job` is the person's job of this session
// and no other session's already; `done` gets the answer.
void confirm_job(const std::string& job, const std::string& session, const SessionRecord& record,
                 std::function<void(bool confirmed)> done) {
  const bool held = cluster().jobs.count(job) != 0 ||
                    std::any_of(session_registry.begin(), session_registry.end(), [&job](const auto& entry) {
                      return entry.second.engine == EngineKind::Slurm && entry.second.job == job;
                    });
  if (held) {
    std::fprintf(stderr, "session %s: start failed: sbatch named job %s, which another session holds\n",
                 log_safe(session).c_str(), job.c_str());
    (void)cluster().loop->add_timer(0ms, [done = std::move(done)] { done(false); });
    return;
  }
  const pid_t pid = run_tool(
      {kSqueue, "--noheader", "--states=all", "--jobs=" + job, kListFormat}, {kToolPath}, 0, 0,
      [job, session, record, done](const ChildOutcome& outcome) {
        std::string listed_job;
        Listed listed;
        const std::string failure = failure_of(outcome);
        const std::string line = outcome.output.substr(0, outcome.output.find('\n'));
        const bool found = failure.empty() && parse_listed(line, listed_job, listed) && listed_job == job;
        const bool confirmed = found && job_of_session(listed, session, record);
        if (!found) {
          std::fprintf(stderr, "session %s: start failed: Slurm does not list job %s (%s)\n",
                       log_safe(session).c_str(), job.c_str(),
                       failure.empty() ? first_line(outcome.output).c_str() : failure.c_str());
        } else if (!confirmed) {
          std::fprintf(stderr, "session %s: start failed: sbatch named job %s, which is %s's job %s\n",
                       log_safe(session).c_str(), job.c_str(), log_safe(listed.user).c_str(),
                       log_safe(listed.name).c_str());
        }
        done(confirmed);
      });
  if (pid < 0) (void)cluster().loop->add_timer(0ms, [done = std::move(done)] { done(false); });
}

// The job is the session's: it is recorded, registered and watched.
void record_job(const std::string& job, const std::string& name, SessionRecord record, int32_t display,
                int wait_seconds, std::shared_ptr<std::unique_ptr<PendingStart>> shared_pending, Answer answer) {
  record.job = job;
  record.held_display = display;
  // A job whose record cannot be kept would be lost to a restarted
  // service: cancelled, and the start fails.
  if (save_session_state(name, record) != 0) {
    cancel_job(job, record.user, false);
    release_display(display);
    shared_pending->reset();
    answer(code(RpcError::SpawnFailed), {});
    return;
  }
  session_registry.emplace(name, record);
  shared_pending->reset();  // the registry counts it now
  std::fprintf(stderr, "session %s: start accepted: user %s uid %d gid %d job %s\n", log_safe(name).c_str(),
               log_safe(record.user).c_str(), record.uid, record.gid, job.c_str());
  Cluster& cl = cluster();
  Watch watch;
  watch.name = name;
  watch.answer = std::move(answer);
  watch.wait_timer = cl.loop->add_timer(std::chrono::seconds(wait_seconds), [job] { wait_over(job); });
  cl.jobs.emplace(job, std::move(watch));
  schedule_poll(0ms);
}

}  // namespace

void launch_on_cluster(EventLoop& loop, const std::string& name, SessionRecord record,
                       const ClusterPlacement& placement, std::unique_ptr<PendingStart> pending, Answer answer) {
  Cluster& c = cluster();
  c.loop = &loop;
  const auto refuse_later = [&loop, &answer](int32_t result) {
    (void)loop.add_timer(0ms, [answer = std::move(answer), result] { answer(result, {}); });
  };
  const std::string self = own_path();
  if (!plain_definition_name(record.app) || self.empty()) {
    std::fprintf(stderr, "session %s: start refused: %s cannot be written into a job's script\n",
                 log_safe(name).c_str(), self.empty() ? "the service's own path" : "the definition's name");
    refuse_later(code(RpcError::InvalidParameter));
    return;
  }
  // A display number that no other session of this service has: the
  // desktop's sockets in a home the nodes share never meet another's. It
  // stays held until the session is gone.
  const int32_t display = allocate_display(0);
  if (display <= 0) {
    refuse_later(display == 0 ? code(RpcError::InvalidSessionNumber) : code(RpcError::SpawnFailed));
    return;
  }
  hold_display(display);
  std::vector<std::string> argv = {kSbatch, "--parsable", "--job-name=" + job_name(name)};
  if (!placement.partition.empty()) argv.push_back("--partition=" + placement.partition);
  argv.insert(argv.end(), placement.sbatch_args.begin(), placement.sbatch_args.end());
  // Nothing of the service's environment goes with the job, no requeue
  // runs a desktop twice, and its output is the service's concern only
  // through its log here: the runner's own output is closed (-x).
  argv.insert(argv.end(), {"--export=NONE", "--no-requeue", "--output=/dev/null", "--error=/dev/null", "--chdir=/",
                           "--wrap=exec '" + self + "' -s '" + record.app + "' -n " + std::to_string(display) +
                               " -j \"$SLURM_JOB_ID\"" +
                               (service_config.debug ? "" : " -x")});
  record.engine = EngineKind::Slurm;
  record.pid = 0;
  record.number = 0;
  record.port = 0;
  record.cgroup.clear();
  record.state = "queued";
  record.starting = true;
  record.submitted = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto shared_pending = std::make_shared<std::unique_ptr<PendingStart>>(std::move(pending));
  const int wait_seconds = placement.wait_seconds;
  const pid_t pid = run_tool(
      argv, {kToolPath}, record.uid, record.gid,
      [name, record, shared_pending, wait_seconds, answer, display](const ChildOutcome& outcome) mutable {
        // What sbatch printed ran as the person, who may have rewritten it:
        // the id is taken only once Slurm says whose job it is.
        const std::string job = parse_job_id(outcome.output);
        if (const std::string failure = failure_of(outcome); !failure.empty() || job.empty()) {
          release_display(display);
          std::fprintf(stderr, "session %s: start failed: sbatch %s: %s\n", log_safe(name).c_str(),
                       failure.empty() ? "printed no job id" : failure.c_str(), first_line(outcome.output).c_str());
          if (failure.empty()) cancel_session_jobs(name, record.user);
          shared_pending->reset();
          answer(code(RpcError::SpawnFailed), {});
          return;
        }
        confirm_job(job, name, record, [=](bool confirmed) mutable {
          if (!confirmed || session_registry.count(name) != 0) {
            release_display(display);
            // Whatever sbatch submitted bears the session's name and the
            // person's user: that alone is cancelled.
            cancel_session_jobs(name, record.user);
            shared_pending->reset();
            answer(confirmed ? code(RpcError::SessionExists) : code(RpcError::SpawnFailed), {});
            return;
          }
          record_job(job, name, std::move(record), display, wait_seconds, std::move(shared_pending),
                     std::move(answer));
        });
      });
  if (pid < 0) {
    std::fprintf(stderr, "session %s: start failed: sbatch: fork: %s\n", log_safe(name).c_str(),
                 std::strerror(errno));
    shared_pending->reset();
    release_display(display);
    refuse_later(code(RpcError::SpawnFailed));
  }
}

void adopt_cluster_session(EventLoop& loop, const std::string& name, SessionRecord record) {
  Cluster& c = cluster();
  c.loop = &loop;
  record.engine = EngineKind::Slurm;
  record.starting = false;
  if (record.held_display > 0) hold_display(record.held_display);
  const std::string job = record.job;
  session_registry.emplace(name, record);
  Watch watch;
  watch.name = name;
  c.jobs.emplace(job, std::move(watch));
  count_adopted_session();
  std::fprintf(stderr, "session %s: adopted: user %s uid %d gid %d job %s\n", log_safe(name).c_str(),
               log_safe(record.user).c_str(), record.uid, record.gid, job.c_str());
  schedule_poll(0ms);
}

void cancel_cluster_sessions() {
  // One scancel a person, each bounded to that person's jobs.
  std::map<std::string, std::vector<std::string>> argv_of_user;
  std::vector<std::string> names;
  for (const auto& [name, record] : session_registry) {
    if (record.engine != EngineKind::Slurm) continue;
    names.push_back(name);
    if (record.job.empty()) continue;
    auto [found, fresh] = argv_of_user.try_emplace(record.user, scancel_argv(record.user, false));
    found->second.push_back(record.job);
  }
  if (names.empty()) return;
  // The service is ending: its loop turns here a last time, for the
  // scancels alone, and no longer than one tool's limit.
  size_t running = 0;
  for (auto& [user, argv] : argv_of_user) {
    if (run_scancel(std::move(argv), log_safe(user) + "'s cluster sessions", [&running] { --running; }) > 0) ++running;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit + 1s;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) cluster().loop->run_once(100ms);
  end_child_calls();
  Cluster& c = cluster();
  for (const std::string& name : names) {
    const auto entry = session_registry.find(name);
    if (entry == session_registry.end()) continue;
    std::fprintf(stderr, "session %s: ended, job %s cancelled by the kill-all\n", log_safe(name).c_str(),
                 entry->second.job.c_str());
    if (entry->second.held_display > 0) release_display(entry->second.held_display);
    const auto watch = c.jobs.find(entry->second.job);
    if (watch != c.jobs.end()) {
      answer_once(watch->second, code(RpcError::SpawnFailed));
      c.jobs.erase(watch);
    }
    remove_viewer_tickets(entry->second);
    remove_session_state(entry->second);
    session_registry.erase(entry);
  }
}

}  // namespace dorlane
