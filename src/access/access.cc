#include "access/access.h"

#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "process/output_relay.h"
#include "sessions/registry.h"

namespace dorlane {
namespace {

// Whether `person` has an account, for the calls after a start: the
// password database is read once per person every few seconds, not on every
// "status" (with the files backend that is an open, a read and a parse of
// /etc/passwd each time). A start always asks afresh.
constexpr auto kAccountMemory = std::chrono::seconds(5);
constexpr size_t kAccountsRemembered = 4096;

bool has_account(const std::string& person) {
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen;
  const auto now = std::chrono::steady_clock::now();
  const auto found = seen.find(person);
  if (found != seen.end() && now - found->second < kAccountMemory) return true;
  if (getpwnam(person.c_str()) == nullptr) {
    if (found != seen.end()) seen.erase(found);
    return false;
  }
  if (seen.size() >= kAccountsRemembered) seen.clear();
  seen[person] = now;
  return true;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string text_member(const JsonValue& params, const char* key) {
  const JsonValue& value = find_member(params, key);
  return value.IsString() ? string_text(value) : std::string();
}

int32_t refuse(const std::string& person, std::string_view method, const JsonValue& params, RpcError error,
               const char* why) {
  std::fprintf(stderr, "access: person %s method %s session %s refused (%d): %s\n",
               person.empty() ? "(none)" : log_safe(person).c_str(), log_safe(method).c_str(),
               log_safe(text_member(params, "name")).c_str(), code(error), why);
  return code(error);
}

// A person's "start": the account is the person's, the definition one that
// persons may start, and one session more within their number.
int32_t authorize_start(const std::string& person, const passwd* account, std::string_view method,
                        const JsonValue& params) {
  const JsonValue& user = find_member(params, "user");
  if (!user.IsNull() && (!user.IsString() || string_text(user) != person)) {
    return refuse(person, method, params, RpcError::NotAuthorized, "\"user\" is not the person");
  }
  for (const char* key : {"uid", "gid"}) {
    const JsonValue& id = find_member(params, key);
    if (id.IsNull() || account == nullptr) continue;
    const int32_t own = static_cast<int32_t>(key[0] == 'u' ? account->pw_uid : account->pw_gid);
    if (!id.IsNumber() || read_int32(id) != own) {
      return refuse(person, method, params, RpcError::NotAuthorized,
                    key[0] == 'u' ? "\"uid\" is not the person's" : "\"gid\" is not the person's");
    }
  }
  const ServiceConfig& config = service_config;
  if (config.persons_restricted && !listed(config.person_sessions, text_member(params, "app"))) {
    return refuse(person, method, params, RpcError::NotAuthorized, "persons may not start this definition");
  }
  if (config.sessions_per_person != 0 && sessions_in_scope(person_scope(person)) >= config.sessions_per_person) {
    return refuse(person, method, params, RpcError::TooManySessions, "the person has as many sessions as allowed");
  }
  return 0;
}

}  // namespace

std::string person_scope(const std::string& person) { return person + "/"; }

int32_t authorize_call(const Caller& caller, std::string_view method, const JsonValue& params, Grant& grant) {
  grant = Grant{};
  if (service_config.identity == IdentityMode::None) return 0;
  const bool administrator =
      caller.root_peer || (caller.has_remote_user && listed(service_config.admins, caller.remote_user));
  if (administrator) {
    // The administrator starts a person's session by its whole name
    // "person/name": it must then run as that person.
    const std::string name = text_member(params, "name");
    const size_t slash = name.find('/');
    if (method == "start" && slash != std::string::npos && text_member(params, "user") != name.substr(0, slash)) {
      return refuse(caller.remote_user, method, params, RpcError::NotAuthorized,
                    "a name \"person/name\" must start as that person (\"user\")");
    }
    return 0;
  }
  if (method == "stats") {
    return refuse(caller.remote_user, method, params, RpcError::NotAuthorized, "the figures are the administrator's");
  }
  if (!caller.has_remote_user || caller.remote_user.empty()) {
    return refuse("", method, params, RpcError::NotAuthorized, "no REMOTE_USER: the web server did not authenticate");
  }
  const std::string& person = caller.remote_user;
  if (method == "start") {
    const passwd* account = getpwnam(person.c_str());
    if (account == nullptr && !service_config.create_user) {
      return refuse(person, method, params, RpcError::NotAuthorized, "the person has no account on this host");
    }
    if (const int32_t result = authorize_start(person, account, method, params); result != 0) return result;
  } else if (!has_account(person)) {
    return refuse(person, method, params, RpcError::NotAuthorized, "the person has no account on this host");
  }
  grant.person = person;
  grant.scope = person_scope(person);
  if (service_config.persons_restricted) grant.startable = &service_config.person_sessions;
  return 0;
}

}  // namespace dorlane
