// The session runner: launching a session's applications, each leading a
// process group of its own, supervising them and ending them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "definitions/definitions.h"

namespace dorlane {

inline constexpr int kMaxVectorEntries = 31;   // per argument or environment vector of a definition
// A program's whole environment, the login's entries after the definitions'.
inline constexpr size_t kMaxEnvironmentEntries = 255;
inline constexpr int kTerminationPolls = 5000; // milliseconds per termination phase
// How long an X server gets to make its socket, and the pause between
// checks when the socket directory cannot be watched.
inline constexpr std::chrono::milliseconds kSocketWait{10000};
inline constexpr std::chrono::milliseconds kSocketCheckPause{10};

// What the runner is told on its command line.
struct RunnerSettings {
  std::string session_name;   // the session definition to run
  Placeholders values;        // for the definitions; values.session_number is the display
  bool close_output = false;  // applications get no standard output or error
  // A cluster job's id (-j): the runner then chooses the display itself
  // (see kJobDisplays) and, once the session is up, says so by writing the
  // display's number and a newline to job_ready_path(home, job), removed
  // again when it ends. "" for a session the service started here.
  std::string job;
  // -l: the runner's own environment, the login's the service opened for
  // the desktop; its programs get it beneath the definitions' envs. Empty
  // without -l (a cluster job's runner: the job's environment stays out).
  std::vector<std::string> login_environment;
};

// The displays a job's runner tries: the one it was given (-n, else
// kJobDisplayFirst), then the following ones, skipping those whose X lock
// exists: jobs that share a node may pick the same one at once, and the one
// whose X server then finds it taken moves on to the next.
inline constexpr int32_t kJobDisplayFirst = 10;
inline constexpr int32_t kJobDisplayTries = 32;

// Where a job's runner tells that its session is up: a file in the
// session user's home, for a step of the job run as that user to read.
std::string job_ready_path(const std::string& home, const std::string& job);

// Runs the session named by settings.session_name in the user's home (or
// "/" when it has none or it cannot be entered): loads every definition,
// launches the applications in order, tells the service it is up (through
// the readiness channel, when it was started with one), waits until one
// application ends or a stop signal arrives, and ends them all. 0; -1, -5 or -6 from loading (nothing started);
// -7 when a launch failed (what was started has been ended).
int32_t run_session(SessionDefinition& session, const RunnerSettings& settings);

// The environment of `app`: the session's entries, then its own (at most
// kMaxVectorEntries together, else -7), then the login's
// (settings.login_environment) whose names the definitions do not set: a
// definition's entry wins. 0 or -7.
int32_t program_environment(const AppDefinition& app, const RunnerSettings& settings, const SessionDefinition& session,
                            std::vector<std::string>& environment);

// Spawns `app` in a new process group with program_environment, and for an X server waits for its socket. 0, or -7
// (too many entries, spawn set-up or spawn failed, the X server ended
// before its socket appeared, or no X socket after about 10 s; the server
// then keeps running for terminate_all).
int32_t launch_app(AppDefinition& app, const RunnerSettings& settings, const SessionDefinition& session);

// killpg(app.pid, signal_number), or 0 without a call when pid is 0.
int signal_app(const AppDefinition& app, int signal_number);

// Records that `pid` ended with `status` in every application that has it.
void mark_exited(SessionDefinition& session, int32_t pid, int32_t status);

// Reaps ended children, waiting for them up to `polls` milliseconds in all
// (asleep until one ends); true when no application is left running.
bool wait_all(SessionDefinition& session, int32_t polls);

// SIGTERM to every running application, up to 5 s for them to end, then
// SIGKILL to the rest and up to 5 s more. Always 0.
int32_t terminate_all(SessionDefinition& session);

// Returns once an application has ended (and is recorded), a stop signal
// has arrived (also one that came before the call), or no child is left.
void wait_any(SessionDefinition& session);

}  // namespace dorlane
