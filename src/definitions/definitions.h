// Session and application definition files under /etc/dorlane/ and the
// placeholders %u, %h, %d, %n and %p in their arguments and environments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace dorlane {

enum class AppType : uint32_t { xorg = 0, wm = 1, xapp = 2, other = 3 };

// The values the placeholders stand for.
struct Placeholders {
  std::string user_name;       // %u
  std::string home_dir;        // %h
  std::string desktop_name;    // %d
  int32_t session_number = 0;  // %n
  int32_t port_number = 0;     // %p
};

struct AppDefinition {
  std::string title;                 // required in the file; read by nothing else
  std::string binary;                // executed as written, no search along PATH
  std::vector<std::string> params;   // arguments after the binary, expanded
  std::vector<std::string> envs;     // the application's own environment, expanded
  AppType type = AppType::other;
  int32_t pid = 0;                   // process (and group) id while running, else 0
  int32_t exit_status = 0;           // raw wait status once reaped
};

struct SessionDefinition {
  std::vector<std::string> app_names;  // "app" then "apps", in launch order
  std::vector<std::string> envs;       // shared by every application, expanded
  std::vector<AppDefinition> apps;     // one loaded record per app_names entry
};

inline constexpr const char* kSessionDirectory = "/etc/dorlane/sessions/";
inline constexpr const char* kAppDirectory = "/etc/dorlane/apps/";

// Loads <kSessionDirectory><name>.conf, appending to app_names and envs.
// 0; -5 when the file cannot be opened (a name holding "/" is never opened);
// -1 when it does not parse or "apps" holds a non-string.
int32_t load_session_definition(SessionDefinition& session, const Placeholders& values, const std::string& name);

// Loads <kAppDirectory><name>.conf into a fresh record. 0; -6 when the file
// cannot be opened; -1 when it does not
// parse or lacks a string "title" or "binary".
int32_t load_app_definition(AppDefinition& app, const Placeholders& values, const std::string& name);

// Appends the expanded string elements of `list` to `target`: 0 for null (and
// nothing added), -1 when it is not an array, -6 at the first non-string
// element (the elements before it stay).
int32_t expand_string_list(std::vector<std::string>& target, const JsonValue& list, const Placeholders& values);

// Reads the "viewer" member of the session definition <name>: an object
// whose string "socket" names, with placeholders, the Unix socket on which
// the session serves its screen to a browser viewer, as the session's user.
// 0 with `socket` empty when the definition offers no viewer (no "viewer"
// member, or null) or cannot be read at all (the runner reports that);
// -1 when "viewer" is not such an object or the expanded path is not an
// absolute path shorter than a socket address holds, free of ':' and
// control characters (the bridge's token file keeps it on one line after a
// ':').
int32_t load_viewer_socket(std::string& socket, const Placeholders& values, const std::string& name);

// Where a session definition runs: on this host (the default), or, with a
// "slurm" member, as a job of the Slurm cluster this host submits to.
struct ClusterPlacement {
  bool slurm = false;
  std::string partition;                 // "partition": the partition to submit to ("" for the default)
  std::vector<std::string> sbatch_args;  // "sbatch_args": more options for sbatch, each "--name[=value]"
  int32_t wait_seconds = 30;             // "wait_seconds": how long a start waits for a place, 0..3600
};

// Reads the "slurm" member of the session definition <name>. 0 with
// `placement.slurm` false when it has none (or null) or the definition
// cannot be read (its start fails anyway); -1 when "slurm" is not an
// object of known members: "partition" a string of letters, digits, '_',
// '-', '.' and ','; "sbatch_args" an array of strings each beginning with
// "--" and free of control characters; "wait_seconds" a whole number from
// 0 to 3600.
int32_t load_cluster_placement(ClusterPlacement& placement, const std::string& name);

// Whether `name` may name a session definition that runs on the cluster:
// letters, digits, '_', '-' and '.', not beginning with '-' or '.' (it is
// written into the job's script).
bool plain_definition_name(const std::string& name);

// What a session definition offers, for a person choosing one to start.
struct SessionOffer {
  std::string name;    // the definition's name, its file's without ".conf"
  std::string title;   // its optional "title", else the name
  std::string description;  // its optional "description", one line for a person; "" when none
  bool viewer = false; // it has a "viewer" object with a string "socket"
};

// Every session definition under kSessionDirectory that parses as a JSON
// object, in byte order of the names. Files that do not are left out (they
// could not start either).
std::vector<SessionOffer> list_session_offers();

// Replaces %u, %h, %d, %n and %p, in that order, each pass over the result
// of the one before.
std::string expand_placeholders(std::string text, const Placeholders& values);

// Replaces every `from` in `text` by `to`, searching on behind each inserted
// text; returns the number of replacements.
uint64_t replace_all(std::string& text, const std::string& from, const std::string& to);

}  // namespace dorlane
