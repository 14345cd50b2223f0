// Sessions whose runner is a child of this service on this host.
#include <signal.h>

#include "sessions/engine.h"
#include "process/cgroup.h"
#include "sessions/slurm.h"

namespace dorlane {
namespace {

class LocalEngine final : public SessionEngine {
 public:
  const char* name() const override { return "local"; }

  int stop(EventLoop*, const std::string&, SessionRecord& record, int signal_number) const override {
    if (record.runner_gone) {
      // Already ending through its cgroup; a kill need not wait for the grace.
      if (signal_number == SIGKILL && !record.cgroup.empty()) kill_cgroup(record.cgroup);
      return 0;
    }
    return signal_runner(record, signal_number);
  }

  ScreenCommand screen_command(const SessionRecord& record, const std::string& program,
                               const std::vector<std::string>& arguments) const override {
    ScreenCommand command;
    command.argv.push_back(program);
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.env.push_back("DISPLAY=:" + std::to_string(record.number));
    if (!record.xauthority.empty()) command.env.push_back("XAUTHORITY=" + record.xauthority);
    return command;
  }

  std::string screen_target(const SessionRecord& record) const override {
    return "unix_socket:" + record.view_socket;
  }

  void describe(JsonWriter&, const SessionRecord&) const override {}

  int64_t since(const SessionRecord& record) const override { return wall_clock_of_start(record.start_time); }

  // From the stop on, not only once the runner has gone: a desktop whose
  // programs take seconds to end is never offered to open again.
  bool ending(const SessionRecord& record) const override { return record.runner_gone || record.stopping; }
};

}  // namespace

const SessionEngine& engine_of(const SessionRecord& record) {
  static const LocalEngine local;
  if (record.engine == EngineKind::Slurm) return slurm_engine();
  return local;
}

}  // namespace dorlane
