#include "config/service_config.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <string>

#include "json/json.h"
#include "log/log_line.h"

namespace dorlane {

ServiceConfig service_config;

namespace {

void apply_number(const JsonValue& root, const char* key, int32_t& field) {
  const JsonValue& value = find_member(root, key);
  if (value.IsNumber()) field = read_int32(value);
}

void apply_boolean(const JsonValue& root, const char* key, bool& field) {
  const JsonValue& value = find_member(root, key);
  if (value.IsBool()) field = value.GetBool();
}

// Reports a setting that cannot be used; -1.
int32_t refuse_setting(const std::string& why) {
  std::fprintf(stderr, "Error in configuration file: %s\n", why.c_str());
  std::fflush(stderr);
  return -1;
}

// "session_limits": absent or null for none, else an object whose members
// are known limits, each a whole number from 1 to `highest`. A limit that
// cannot be read is refused rather than ignored: a session would run
// without the bound its administrator meant to set. 0 or -1.
int32_t read_session_limits(const JsonValue& root, SessionLimits& limits) {
  const JsonValue& value = find_member(root, "session_limits");
  if (value.IsNull()) return 0;
  const auto refuse = [](const std::string& why) { return refuse_setting("session_limits " + why); };
  if (!value.IsObject()) return refuse("must be an object");
  struct Known {
    const char* key;
    uint64_t highest;
    uint64_t SessionLimits::*field;
  };
  // Address space in MiB up to 2^40 (an exbibyte's worth of bytes fits).
  const Known known[] = {{"processes", INT32_MAX, &SessionLimits::processes},
                         {"open_files", INT32_MAX, &SessionLimits::open_files},
                         {"address_space_mb", uint64_t{1} << 40, &SessionLimits::address_space_mb}};
  SessionLimits read;
  for (const auto& member : value.GetObject()) {
    const std::string key = string_text(member.name);
    const Known* limit = nullptr;
    for (const Known& candidate : known) {
      if (key == candidate.key) limit = &candidate;
    }
    if (limit == nullptr) return refuse("has no limit \"" + key + "\"");
    if (read.*(limit->field) != 0) continue;  // the first of a repeated member counts, as everywhere
    if (!member.value.IsUint64() || member.value.GetUint64() < 1 || member.value.GetUint64() > limit->highest) {
      return refuse("\"" + key + "\" must be a whole number from 1 to " + std::to_string(limit->highest));
    }
    read.*(limit->field) = member.value.GetUint64();
  }
  limits = read;
  return 0;
}

// A list of names: absent or null leaves `list` empty and `given` false.
int32_t read_names(const JsonValue& root, const char* key, std::vector<std::string>& list, bool& given) {
  const JsonValue& value = find_member(root, key);
  given = !value.IsNull();
  if (!given) return 0;
  if (!value.IsArray()) return refuse_setting(std::string(key) + " must be an array of names");
  for (const JsonValue& name : value.GetArray()) {
    if (!name.IsString()) return refuse_setting(std::string(key) + " must be an array of names");
    list.push_back(string_text(name));
  }
  return 0;
}

// The settings of the identity mode, all or nothing.
struct IdentitySettings {
  IdentityMode identity = IdentityMode::None;
  std::vector<std::string> admins;
  bool persons_restricted = false;
  std::vector<std::string> person_sessions;
  uint32_t sessions_per_person = 0;
};

int32_t read_identity_settings(const JsonValue& root, IdentitySettings& settings) {
  const JsonValue& identity = find_member(root, "identity");
  if (identity.IsString() && string_text(identity) == "remote_user") {
    settings.identity = IdentityMode::RemoteUser;
  } else if (!identity.IsNull() && !(identity.IsString() && string_text(identity) == "none")) {
    return refuse_setting("identity must be \"none\" or \"remote_user\"");
  }
  bool given = false;
  if (read_names(root, "admins", settings.admins, given) != 0) return -1;
  if (read_names(root, "person_sessions", settings.person_sessions, settings.persons_restricted) != 0) return -1;
  const JsonValue& per_person = find_member(root, "sessions_per_person");
  if (!per_person.IsNull()) {
    if (!per_person.IsUint() || per_person.GetUint() > INT32_MAX) {
      return refuse_setting("sessions_per_person must be a whole number from 0 (no limit) to 2147483647");
    }
    settings.sessions_per_person = per_person.GetUint();
  }
  return 0;
}

}  // namespace

// A whole number from `least` to `most` at `key`, into `value` when present.
// false after the configuration error's line when it is anything else.
static bool read_bounded(const JsonValue& document, const char* key, uint32_t least, uint32_t most, uint32_t& value) {
  const JsonValue& found = find_member(document, key);
  if (found.IsNull()) return true;
  if (!found.IsUint() || found.GetUint() < least || found.GetUint() > most) {
    const std::string bounds = most == UINT32_MAX ? "from " + std::to_string(least) + " up"
                                                  : "from " + std::to_string(least) + " to " + std::to_string(most);
    (void)refuse_setting(std::string(key) + " must be a whole number " + bounds);
    return false;
  }
  value = found.GetUint();
  return true;
}

namespace {

// Every key the file may hold. Any other is named in the log and ignored:
// a misspelt key would otherwise leave its default in force without a word.
constexpr const char* kKnownKeys[] = {
    "uidmin",          "uidax",          "create_user",           "shared_homes", "session_min",
    "session_max",     "session_port",   "debug",                 "max_body_size", "session_limits",
    "identity",        "admins",         "person_sessions",       "sessions_per_person",
    "viewer_ticket_seconds", "http_framing", "capacity",          "start_pause_ms",
    "logout_url",      "user_shell",
};

void name_unknown_keys(const JsonValue& document, const char* path) {
  if (!document.IsObject()) return;
  for (const auto& member : document.GetObject()) {
    const std::string key = string_text(member.name);
    const bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                                   [&key](const char* name) { return key == name; });
    if (!known) {
      std::fprintf(stderr, "dorlane: %s: unknown key \"%s\" ignored\n", path, log_safe(key).c_str());
    }
  }
}

}  // namespace

int32_t load_service_config_from(ServiceConfig& config, const char* path) {
  JsonDocument document;
  switch (read_json_file(path, document)) {
    case JsonReadResult::CannotOpen:
      return -6;
    case JsonReadResult::ParseError:
    case JsonReadResult::OutOfMemory:
      std::fputs("Error parsing configuration file\n", stderr);
      std::fflush(stderr);
      return -1;
    case JsonReadResult::Ok:
      break;
  }
  name_unknown_keys(document, path);
  // Checked first: a refused file leaves the record untouched.
  SessionLimits limits;
  if (read_session_limits(document, limits) != 0) return -1;
  IdentitySettings identity;
  if (read_identity_settings(document, identity) != 0) return -1;
  uint32_t ticket_seconds = static_cast<uint32_t>(config.viewer_ticket_seconds);
  uint32_t pause_ms = static_cast<uint32_t>(config.start_pause_ms);
  uint32_t capacity = config.capacity;
  if (!read_bounded(document, "viewer_ticket_seconds", 1, 86400, ticket_seconds) ||
      !read_bounded(document, "start_pause_ms", 0, 10000, pause_ms) ||
      !read_bounded(document, "capacity", 1, UINT32_MAX, capacity)) {
    return -1;
  }
  HttpFraming framing = config.http_framing;
  const JsonValue& framing_value = find_member(document, "http_framing");
  if (!framing_value.IsNull()) {
    const std::string text = framing_value.IsString() ? string_text(framing_value) : std::string();
    if (text != "status_line" && text != "cgi") {
      return refuse_setting("http_framing must be \"status_line\" or \"cgi\"");
    }
    framing = text == "cgi" ? HttpFraming::Cgi : HttpFraming::StatusLine;
  }
  // Where the page's "Log out" goes: the web server's own logout (single
  // sign-on ends there); a path of this site or an http(s) address, nothing
  // a page could run.
  std::string logout_url = config.logout_url;
  const JsonValue& logout_value = find_member(document, "logout_url");
  if (!logout_value.IsNull()) {
    logout_url = logout_value.IsString() ? string_text(logout_value) : std::string();
    const bool printable = std::all_of(logout_url.begin(), logout_url.end(),
                                       [](char c) { return c > ' ' && c < 127; });
    const bool place = (logout_url.starts_with('/') && !logout_url.starts_with("//")) ||
                       logout_url.starts_with("https://") || logout_url.starts_with("http://");
    if (!printable || !place || logout_url.size() > 2048) {
      return refuse_setting("logout_url must be a path of this site (\"/...\") or an http(s) address, "
                            "without spaces, at most 2048 characters");
    }
  }
  config.logout_url = logout_url;
  // The login shell of the accounts the service makes: an absolute path,
  // handed to useradd as one argument.
  std::string user_shell = config.user_shell;
  const JsonValue& shell_value = find_member(document, "user_shell");
  if (!shell_value.IsNull()) {
    user_shell = shell_value.IsString() ? string_text(shell_value) : std::string();
    const bool printable =
        std::all_of(user_shell.begin(), user_shell.end(), [](char c) { return c > ' ' && c < 127 && c != ':'; });
    if (!printable || !user_shell.starts_with('/') || user_shell.size() > 256) {
      return refuse_setting("user_shell must be an absolute path without spaces or ':', at most 256 characters");
    }
  }
  config.user_shell = user_shell;
  config.http_framing = framing;
  config.capacity = capacity;
  config.start_pause_ms = static_cast<int32_t>(pause_ms);
  config.session_limits = limits;
  config.identity = identity.identity;
  config.admins = std::move(identity.admins);
  config.persons_restricted = identity.persons_restricted;
  config.person_sessions = std::move(identity.person_sessions);
  config.sessions_per_person = identity.sessions_per_person;
  config.viewer_ticket_seconds = static_cast<int32_t>(ticket_seconds);
  apply_number(document, "uidmin", config.uidmin);
  apply_number(document, "uidax", config.uidax);
  apply_boolean(document, "create_user", config.create_user);
  apply_boolean(document, "shared_homes", config.shared_homes);
  apply_number(document, "session_min", config.session_min);
  apply_number(document, "session_max", config.session_max);
  apply_number(document, "session_port", config.session_port);
  apply_boolean(document, "debug", config.debug);
  apply_number(document, "max_body_size", config.max_body_size);
  config.next_number = config.session_min;
  return 0;
}

int32_t load_service_config(ServiceConfig& config) { return load_service_config_from(config, kServiceConfigPath); }

}  // namespace dorlane
