/*
 * Brings up the cluster through a shell script, then reaches each node through the pid its slurmd
 * left in a file under /run.
 */
#include "support/cluster.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace dorlane::testing {

SlurmCluster::SlurmCluster(int nodes) {
  // The front's own hostname: the controller checks that it is its host.
  if (unshare(CLONE_NEWUTS) != 0) {
    std::perror("unshare UTS");
    std::abort();
  }
  const RunResult up = run({"/bin/bash", host_path(DORLANE_CLUSTER_SCRIPT), "up", std::to_string(nodes)},
                           SpawnOptions{.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}, std::chrono::seconds(120));
  if (up.status != 0) {
    std::fprintf(stderr, "the test cluster did not come up:\n%s\n%s\n", up.out.c_str(), up.err.c_str());
    std::abort();
  }
}

// The file is read on each call, so the pid is the one recorded now; atoi stops at a line end
// after the digits.
pid_t SlurmCluster::slurmd(int node) const {
  const std::string pid = read_file("/run/node" + std::to_string(node) + ".pid");
  return std::atoi(pid.c_str());
}

// setpriv comes after nsenter because entering the namespaces needs the privileges it gives up.
// With uid 3601 the command runs as user and group 3601 with no supplementary groups.
RunResult SlurmCluster::on_node(int node, const std::vector<std::string>& argv, int uid) const {
  std::vector<std::string> command = {"/usr/bin/nsenter", "--target", std::to_string(slurmd(node)), "--net",
                                      "--uts", "--mount"};
  if (uid >= 0) {
    command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups"});
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return run(command, SpawnOptions{.env = {"PATH=/usr/bin:/bin"}});
}

}  // namespace dorlane::testing
