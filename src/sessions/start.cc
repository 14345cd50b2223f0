#include "sessions/start.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "config/service_config.h"
#include "frontend/rpc.h"
#include "sessions/child.h"
#include "sessions/handlers.h"

namespace dorlane {
namespace {

constexpr const char* kDefaultDesktop = "Morvessa";

void create_user(const SessionRecord& record) {
  std::string uid_text = std::to_string(record.uid);
  std::string user = record.user;
  char* argv[] = {const_cast<char*>("/usr/sbin/useradd"), const_cast<char*>("-M"), const_cast<char*>("-s"),
                  const_cast<char*>("/usr/sbin/nologin"), const_cast<char*>("-u"), uid_text.data(),
                  const_cast<char*>("-U"), user.data(), nullptr};
  (void)run_child(argv, nullptr);  // a failed fork is ignored: the handler goes on
}

bool valid_user_name(const std::string& user) { return user.find('/') == std::string::npos && user.rfind('-', 0) != 0; }

bool in_uid_range(int32_t id) { return id >= service_config.uidmin && id <= service_config.uidax; }

}  // namespace

int32_t exec_session_runner(const SessionRecord& record) {
  prepare_child_process();
  if (getuid() != static_cast<uid_t>(record.uid) || getgid() != static_cast<gid_t>(record.gid)) {
    if (drop_privileges(static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid)) != 0) return -7;
  }
  std::string app = record.app;
  std::string number = std::to_string(record.number);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>("-s"), app.data(), const_cast<char*>("-n"), number.data(),
                  service_config.debug ? nullptr : const_cast<char*>("-x"), nullptr};
  char* const envp[] = {nullptr};
  execvpe(self, argv, envp);
  std::fprintf(stderr, "Unable to start spawner %s, session %s, error: %d\n", self, record.app.c_str(), errno);
  std::fflush(stderr);
  _exit(-3);
}

int32_t handle_start(JsonWriter& writer, const JsonValue& params) {
  const JsonValue& app = find_member(params, "app");
  if (!app.IsString()) return code(RpcError::InvalidParameter);
  const JsonValue& name_value = find_member(params, "name");
  if (!name_value.IsString() || name_value.GetStringLength() == 0) return code(RpcError::InvalidFormat);
  const JsonValue& number_value = find_member(params, "number");
  const int32_t requested = number_value.IsNumber() ? read_int32(number_value) : 0;
  const std::string name = string_text(name_value);
  if (session_registry.count(name) != 0) return code(RpcError::SessionExists);

  const JsonValue& user_value = find_member(params, "user");
  const bool user_given = user_value.IsString();
  SessionRecord record;
  record.app = string_text(app);
  if (user_given) {
    record.user = string_text(user_value);
    if (!valid_user_name(record.user)) return code(RpcError::InvalidParameter);
  }
  const JsonValue& uid_value = find_member(params, "uid");
  const JsonValue& gid_value = find_member(params, "gid");
  const passwd* account = user_given ? getpwnam(record.user.c_str()) : getpwuid(getuid());
  if (!user_given) record.user = account != nullptr ? account->pw_name : "unknown";
  record.home = account != nullptr ? std::string(account->pw_dir) : "/home/" + record.user;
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

  if (!in_uid_range(record.uid)) return code(RpcError::Forbidden);
  if (gid_value.IsNumber() && !in_uid_range(record.gid)) return code(RpcError::Forbidden);
  if (account == nullptr) {
    if (!service_config.create_user) return -11;
    create_user(record);
  }

  const JsonValue& desktop = find_member(params, "desktop");
  record.desktop = desktop.IsString() ? string_text(desktop) : std::string();
  if (record.desktop.empty()) record.desktop = kDefaultDesktop;

  record.number = allocate_display(requested);
  if (record.number == 0) return code(RpcError::InvalidSessionNumber);
  // Wraps like the 32-bit values it is made of instead of overflowing.
  record.port = static_cast<int32_t>(static_cast<uint32_t>(service_config.session_port) +
                                     static_cast<uint32_t>(record.number));

  if (service_config.create_user && mkdir(record.home.c_str(), 0700) == 0) {
    (void)chown(record.home.c_str(), static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid));
  }

  const pid_t pid = fork();
  if (pid < 0) return code(RpcError::SpawnFailed);
  if (pid == 0) {
    (void)setpgid(0, getpid());
    install_stop_handlers();
    _exit(exec_session_runner(record));
  }
  // Also from this side, so that a "stop" right after the reply finds the group.
  (void)setpgid(pid, pid);
  record.pid = pid;
  writer.StartObject();
  writer.Key("number");
  writer.Int(record.number);
  writer.EndObject();
  session_registry.emplace(name, record);
  (void)sleep(1);
  return 0;
}

}  // namespace dorlane
