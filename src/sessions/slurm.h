// Sessions that run as Slurm jobs: a session definition with a "slurm"
// member is submitted, as the session's user, to the cluster this host
// submits to; its runner runs on the node the job gets and chooses the
// display there. The service learns the job's state, node and end from
// squeue, and that the desktop is up from a step of the job run as the
// session's user (the runner writes its display's number into the user's
// home once its X server has its socket; root reads no file a person can
// write). Stop cancels the job; setsize and the viewer reach the screen
// through steps of the job, as the session's user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "definitions/definitions.h"
#include "sessions/engine.h"
#include "sessions/registry.h"

namespace dorlane {

class EventLoop;

// The engine of cluster sessions.
const SessionEngine& slurm_engine();

// Submits `record` (user, ids, home, app and desktop filled in) as the job
// of session `name`. `answer` is called once, from a later turn of `loop`:
// 0 with {"number":N} when the desktop is up on its node within the
// placement's wait_seconds; 0 with {"number":0,"state":"queued","job":J}
// when the job still waits for a place then (the session stays, and opens
// once it runs); -3 when sbatch failed, the job ended or failed before its
// desktop was up, or it ran without getting up within kReadyLimit; -4 when
// the name was taken while sbatch ran; -6 when the definition's name or the
// service's own path cannot be written into a job's script. `pending`
// counts the start among the person's sessions until it is registered.
void launch_on_cluster(EventLoop& loop, const std::string& name, SessionRecord record,
                       const ClusterPlacement& placement, std::unique_ptr<PendingStart> pending,
                       std::function<void(int32_t result, std::string_view json)> answer);

// After a restart: a cluster session of an earlier run, from its state
// file, is registered again and watched; squeue then says whether its job
// still lives.
void adopt_cluster_session(EventLoop& loop, const std::string& name, SessionRecord record);

// The kill-all's part: every cluster session's job is cancelled (one
// scancel, bounded in time), and the sessions and their state files go.
void cancel_cluster_sessions();

}  // namespace dorlane
