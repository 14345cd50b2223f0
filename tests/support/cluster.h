// A Slurm cluster on this machine for a test: the test's own namespaces are
// the front (slurmctld), and each node is a set of namespaces of its own
// (network, UTS, mount: its own hostname, /tmp and /run) running slurmd,
// joined to the front by veth pairs. Made by tests/cluster/cluster.sh.
#pragma once

#include <string>

#include "support/process.h"

namespace dorlane::testing {

class SlurmCluster {
 public:
  // Starts the front and `nodes` nodes ("node1"...), all idle once it
  // returns; a failure ends the test process with what the daemons said.
  explicit SlurmCluster(int nodes = 2);

  // Runs `argv` on node `node` (1, 2...): in its namespaces, as `uid`
  // (root when -1).
  RunResult on_node(int node, const std::vector<std::string>& argv, int uid = -1) const;

  // The pid of node `node`'s slurmd, to kill it as a crash would.
  pid_t slurmd(int node) const;
};

}  // namespace dorlane::testing
