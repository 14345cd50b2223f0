/*
 * Keeps a record of each session on disk, one JSON file per session, so that sessions can outlive
 * the service process. The state directory has to be prepared first: until that succeeds, saving,
 * loading and unlinking state files do nothing. Saving builds the text in memory and replaces the
 * session's file in one rename; loading reads the files back, checks each against the rules for
 * its kind of session and renames those it rejects. Saving, removing and loading derive the file
 * name from the record in the same way, so a record's engine, number and job must not change
 * between a save and its removal.
 */
#include "sessions/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "json/json.h"
#include "log/log_line.h"
#include "process/cgroup.h"
#include "sessions/viewer.h"

namespace dorlane {
namespace {

bool usable = false;  // prepare_state_directory succeeded

// Number 7 gives "/7.json" and job 4211 gives "/job-4211.json" under the state directory. Loading
// compares a file's path with this result, so a changed scheme would reject the files already
// written.
std::string state_path(const SessionRecord& record) {
  // A cluster session's number is a display of its node: its job names it.
  if (record.engine == EngineKind::Slurm) return std::string(kStateDirectory) + "/job-" + record.job + ".json";
  return std::string(kStateDirectory) + "/" + std::to_string(record.number) + ".json";
}

// The new ending takes the file out of later loads, which read only ".json", and keeps its content
// for inspection. An earlier ".bad" file of the same name is replaced.
void set_aside(const std::string& path, const char* why) {
  std::fprintf(stderr, "dorlane: session state file %s set aside: %s\n", path.c_str(), why);
  (void)rename(path.c_str(), (path + ".bad").c_str());
}

// On false the field keeps its former value; a missing member fails in the same way as one of the
// wrong type.
bool read_int(const JsonValue& object, const char* key, int32_t& field) {
  const JsonValue& value = find_member(object, key);
  if (!value.IsInt()) return false;
  field = value.GetInt();
  return true;
}

bool read_text(const JsonValue& object, const char* key, std::string& field) {
  const JsonValue& value = find_member(object, key);
  if (!value.IsString() || std::strlen(value.GetString()) != value.GetStringLength()) return false;
  field.assign(value.GetString(), value.GetStringLength());
  return true;
}

}  // namespace

int prepare_private_directory(const char* path) {
  (void)mkdir("/run/dorlane", 0755);
  // A directory that already exists is no error here; the check below decides whether it will do.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a directory is refused too. Mode 0750
  // fails, as 0750 & 077 is 050; 0700 passes.
  if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

// A reader of the path sees either the old content or the complete new one, because the rename
// swaps them in one step. On failure the old file stays and errno tells why.
int replace_file(const std::string& path, std::string_view text, mode_t mode, uid_t uid, gid_t gid) {
  const std::string temporary = path + ".new";
  (void)unlink(temporary.c_str());
  // With O_EXCL the open fails if anything has reappeared at this name since the unlink, so an
  // existing file or link is never written through.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // A short write counts as failure. The fchmod is needed although open was given the mode,
  // because the umask may have taken bits from it.
  bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0;
  // close stands first in the condition so that the descriptor is closed even when an earlier step
  // failed.
  if (fd >= 0) written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return 0;
  // Kept because the unlink may overwrite errno, which callers print.
  const int error = errno;
  (void)unlink(temporary.c_str());
  errno = error;
  return -1;
}

int prepare_state_directory() {
  if (prepare_private_directory(kStateDirectory) != 0) {
    std::fprintf(stderr, "dorlane: %s is not a directory of root's alone (%s); sessions will not outlive the service\n",
                 kStateDirectory, std::strerror(errno));
    return -1;
  }
  usable = true;
  return 0;
}

int save_session_state(const std::string& name, const SessionRecord& record) {
  // Running without a state directory is a permitted mode, so this counts as success.
  if (!usable) return 0;
  JsonBuffer text;
  JsonWriter writer(text);
  writer.StartObject();
  writer.Key("name");
  write_string(writer, name);
  writer.Key("user");
  write_string(writer, record.user);
  writer.Key("uid");
  writer.Int(record.uid);
  writer.Key("gid");
  writer.Int(record.gid);
  writer.Key("number");
  writer.Int(record.number);
  writer.Key("port");
  writer.Int(record.port);
  writer.Key("pid");
  writer.Int(record.pid);
  writer.Key("start_time");
  writer.Uint64(record.start_time);
  writer.Key("cgroup");
  write_string(writer, record.cgroup);
  writer.Key("view_socket");
  write_string(writer, record.view_socket);
  writer.Key("xauthority");
  write_string(writer, record.xauthority);
  // The definition: an adopted session keeps its title and what it offers.
  writer.Key("app");
  write_string(writer, record.app);
  if (record.engine == EngineKind::Slurm) {
    writer.Key("engine");
    writer.String("slurm");
    writer.Key("job");
    write_string(writer, record.job);
    writer.Key("host");
    write_string(writer, record.host);
    writer.Key("home");
    write_string(writer, record.home);
    writer.Key("submitted");
    writer.Int64(record.submitted);
    writer.Key("held_display");
    writer.Int(record.held_display);
  }
  writer.EndObject();

  const std::string path = state_path(record);
  if (replace_file(path, std::string_view(text.GetString(), text.GetSize()), 0600, 0, 0) != 0) {
    std::fprintf(stderr, "session %s: state file %s not written: %s\n", log_safe(name).c_str(), path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  return 0;
}

void remove_session_state(const SessionRecord& record) {
  // Done even when no state directory is usable, since the tickets do not depend on it.
  remove_viewer_tickets(record);
  if (usable) (void)unlink(state_path(record).c_str());
}

std::vector<SavedSession> load_session_states(const std::string& cgroup_base) {
  std::vector<SavedSession> saved;
  if (!usable) return saved;
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(kStateDirectory, error)) {
    const std::string path = entry.path().string();
    // Passes over the ".new" files of unfinished writes and the ".bad" ones set aside.
    if (entry.path().extension() != ".json") continue;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) {
      set_aside(path, "not a regular file of root's");
      continue;
    }
    JsonDocument document;
    if (read_json_file(path, document) != JsonReadResult::Ok || !document.IsObject()) {
      set_aside(path, "not a JSON object");
      continue;
    }
    SavedSession session;
    SessionRecord& record = session.record;
    const JsonValue& start_time = find_member(document, "start_time");
    if (!read_text(document, "name", session.name) || session.name.empty() ||
        !read_text(document, "user", record.user) || !read_int(document, "uid", record.uid) ||
        !read_int(document, "gid", record.gid) || !read_int(document, "number", record.number) ||
        !read_int(document, "port", record.port) || !read_int(document, "pid", record.pid) ||
        !read_text(document, "cgroup", record.cgroup) || !start_time.IsUint64()) {
      set_aside(path, "a member is missing or of the wrong type");
      continue;
    }
    record.start_time = start_time.GetUint64();
    // Written since viewers and xrandr's cookie came: a file of an earlier
    // version has neither, and its session simply offers no viewer.
    // The definition's name came later still.
    for (const auto& [key, field] : {std::pair{"view_socket", &record.view_socket},
                                     std::pair{"xauthority", &record.xauthority}, std::pair{"app", &record.app}}) {
      if (!find_member(document, key).IsNull() && !read_text(document, key, *field)) {
        set_aside(path, "a member is of the wrong type");
        field->clear();
      }
    }
    const JsonValue& engine = find_member(document, "engine");
    if (engine.IsString() && string_text(engine) == "slurm") {
      // A cluster session: its job, not a runner of this host.
      record.engine = EngineKind::Slurm;
      const JsonValue& submitted = find_member(document, "submitted");
      // The job must be digits only, as it becomes part of a file name. A cluster session has no
      // local process, hence pid 0 and no cgroup; its number may be 0, unlike a local one's.
      if (!read_text(document, "job", record.job) || record.job.empty() ||
          record.job.find_first_not_of("0123456789") != std::string::npos || !read_text(document, "host", record.host) ||
          !read_text(document, "app", record.app) || !read_text(document, "home", record.home) ||
          !submitted.IsInt64() || record.pid != 0 || !record.cgroup.empty() || record.number < 0 ||
          path != state_path(record)) {
        set_aside(path, "a cluster session's members do not fit");
        continue;
      }
      record.submitted = submitted.GetInt64();
      if (!read_int(document, "held_display", record.held_display)) record.held_display = 0;
      // The state is not saved but derived: number 0 means queued, number 5 means running.
      record.state = record.number > 0 ? "running" : "queued";
      saved.push_back(std::move(session));
      continue;
    }
    // Pid 1 is init, and 0 or a negative value would address process groups in kill. Number 7
    // found in "8.json" is refused as well. Whether the process still exists is not checked here.
    if (record.pid <= 1 || record.number < 1 || path != state_path(record)) {
      set_aside(path, "its pid, display number or file name do not fit");
      continue;
    }
    // A cgroup is only ever one of the service's own session cgroups, or
    // the scope of the login logind made for the session's user.
    if (!record.cgroup.empty() && (cgroup_base.empty() || !own_session_cgroup(record.cgroup, record.number)) &&
        !login_scope_of(record.cgroup, static_cast<uid_t>(record.uid))) {
      // An empty cgroup passes. With an empty cgroup_base, only the user's login scope is accepted
      // besides that.
      set_aside(path, "it names a cgroup that is not one of the service's");
      continue;
    }
    saved.push_back(std::move(session));
  }
  return saved;
}

}  // namespace dorlane
