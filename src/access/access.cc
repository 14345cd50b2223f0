#include "access/access.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "codes/rpc_error.h"
#include "config/service_config.h"
#include "log/log_line.h"
#include "sessions/registry.h"

namespace dorlane {
namespace {

// Whether `person` has an account, for the calls after a start: the
// password database is read once per person every few seconds, not on every
// "status" (with the files backend that is an open, a read and a parse of
// /etc/passwd each time). A start always asks afresh.
constexpr auto kAccountMemory = std::chrono::seconds(5);
constexpr size_t kAccountsRemembered = 4096;

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the account database says of a name.
enum class Lookup { Found, None, Unavailable };

// `name`'s account, looked up as it is: an entry only for exactly that name
// (a directory that matches names regardless of case or spaces would
// otherwise hand one person another spelling's account). Unavailable when
// the database could not answer (a directory that is down), which is not
// "no such account".
Lookup find_account(const std::string& name, passwd& entry, std::vector<char>& buffer) {
  buffer.assign(16384, '\0');
  passwd* found = nullptr;
  const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) {
    // NSS says no alike for a name a directory's module will not look up
    // (" alice") and for a directory it cannot reach: a name nobody has
    // tells the two apart.
    passwd probe{};
    std::vector<char> probe_buffer(16384);
    passwd* probed = nullptr;
    const int answer = getpwnam_r("dorlane-no-such-account", &probe, probe_buffer.data(), probe_buffer.size(), &probed);
    return answer == 0 ? Lookup::None : Lookup::Unavailable;
  }
  if (found == nullptr || name != found->pw_name) return Lookup::None;
  return Lookup::Found;
}

Lookup account_of(const std::string& name) {
  passwd entry{};
  std::vector<char> buffer;
  return find_account(name, entry, buffer);
}

Lookup has_account(const std::string& person) {
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen;
  const auto now = std::chrono::steady_clock::now();
  const auto found = seen.find(person);
  if (found != seen.end() && now - found->second < kAccountMemory) return Lookup::Found;
  const Lookup lookup = account_of(person);
  if (lookup != Lookup::Found) {
    if (found != seen.end()) seen.erase(found);
    return lookup;
  }
  if (seen.size() >= kAccountsRemembered) seen.clear();
  seen[person] = now;
  return lookup;
}

// Whether `person` is one of "admins": named there, or a member of a group
// named there as "@group" (the account database's groups, a directory's
// included, asked at each call so that a change there counts at once).
bool is_admin(const std::string& person) {
  const std::vector<std::string>& admins = service_config.admins;
  if (listed(admins, person)) return true;
  if (std::none_of(admins.begin(), admins.end(), [](const std::string& name) { return name.starts_with('@'); })) {
    return false;
  }
  passwd entry{};
  std::vector<char> buffer;
  if (find_account(person, entry, buffer) != Lookup::Found) return false;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(person.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    if (static_cast<size_t>(count) <= groups.size()) return false;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  std::vector<char> group_buffer(16384);
  for (const std::string& name : admins) {
    if (!name.starts_with('@')) continue;
    group found_group{};
    group* result = nullptr;
    if (getgrnam_r(name.c_str() + 1, &found_group, group_buffer.data(), group_buffer.size(), &result) != 0 ||
        result == nullptr) {
      continue;
    }
    if (std::find(groups.begin(), groups.end(), result->gr_gid) != groups.end()) return true;
  }
  return false;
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

// The "uid" and "gid" of a start that runs as `account_name`'s account:
// given ones must be the account's. An account that is still to be made
// gets a uid the service chooses and its own group; only the
// administrator may name the uid it is to have.
int32_t check_account_ids(const std::string& who, const passwd* account, bool administrator,
                          std::string_view method, const JsonValue& params) {
  for (const char* key : {"uid", "gid"}) {
    const JsonValue& id = find_member(params, key);
    if (id.IsNull()) continue;
    const bool uid = key[0] == 'u';
    if (account == nullptr) {
      if (administrator && uid && id.IsNumber()) continue;
      return refuse(who, method, params, RpcError::NotAuthorized,
                    uid ? "a new account's \"uid\" is the service's to choose"
                        : "a new account's \"gid\" is its own group's");
    }
    const int32_t own = static_cast<int32_t>(uid ? account->pw_uid : account->pw_gid);
    if (!id.IsNumber() || read_int32(id) != own) {
      return refuse(who, method, params, RpcError::NotAuthorized,
                    uid ? "\"uid\" is not the account's" : "\"gid\" is not the account's");
    }
  }
  return 0;
}

// A person's "start": the account is the person's, the definition one that
// persons may start, and one session more within their number.
int32_t authorize_start(const std::string& person, const passwd* account, std::string_view method,
                        const JsonValue& params) {
  const JsonValue& user = find_member(params, "user");
  if (!user.IsNull() && (!user.IsString() || string_text(user) != person)) {
    return refuse(person, method, params, RpcError::NotAuthorized, "\"user\" is not the person");
  }
  if (const int32_t result = check_account_ids(person, account, false, method, params); result != 0) return result;
  const ServiceConfig& config = service_config;
  if (config.persons_restricted && !listed(config.person_sessions, text_member(params, "app"))) {
    return refuse(person, method, params, RpcError::NotAuthorized, "persons may not start this definition");
  }
  if (config.sessions_per_person != 0 && sessions_in_scope(person_scope(person)) >= config.sessions_per_person) {
    return refuse(person, method, params, RpcError::TooManySessions, "the person has as many sessions as allowed");
  }
  return 0;
}

// The administrator's start of "person/name": the session is in the
// person's scope, so that the person sees, views and stops it; it must run
// as the person's account, or the person's ticket would open somebody
// else's screen.
int32_t authorize_scoped_start(const Caller& caller, std::string_view method, const JsonValue& params,
                               Grant& grant) {
  const std::string name = text_member(params, "name");
  const size_t slash = name.find('/');
  if (slash == std::string::npos) {
    // A person among "admins" starting a desktop of their own (the page
    // names neither user nor uid) runs it as their own account, never as
    // the service's.
    const bool own = caller.has_remote_user && !caller.remote_user.empty() && find_member(params, "user").IsNull() &&
                     find_member(params, "uid").IsNull();
    if (own) grant.account = caller.remote_user;
    return 0;
  }
  const std::string owner = name.substr(0, slash);
  const JsonValue& user = find_member(params, "user");
  if (owner.empty() || (!user.IsNull() && (!user.IsString() || string_text(user) != owner))) {
    return refuse(caller.remote_user, method, params, RpcError::NotAuthorized,
                  "a name \"person/name\" must start as that person (\"user\")");
  }
  const passwd* account = getpwnam(owner.c_str());
  if (const int32_t result = check_account_ids(caller.remote_user, account, true, method, params); result != 0) {
    return result;
  }
  grant.account = owner;
  return 0;
}

bool json_content_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  if (type.size() != kJson.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
  }
  return true;
}

// "scheme://host[:port]" in lower case, without the scheme's default port,
// so that an Origin and the request's own scheme and Host compare alike.
std::string normal_origin(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto strip = [&text](std::string_view scheme, std::string_view port) {
    if (text.starts_with(scheme) && text.ends_with(port)) text.resize(text.size() - port.size());
  };
  strip("http://", ":80");
  strip("https://", ":443");
  return text;
}

}  // namespace

std::string person_scope(const std::string& person) { return person + "/"; }

int32_t authorize_call(const Caller& caller, std::string_view method, const JsonValue& params, Grant& grant) {
  grant = Grant{};
  // The host's own limits hold for everybody: a host that is draining or
  // full takes no new session, whoever asks.
  if (method == "start") {
    if (host_draining) {
      return refuse(caller.remote_user, method, params, RpcError::Busy, "the host is draining: it takes no new sessions");
    }
    if (all_sessions() >= host_capacity()) {
      return refuse(caller.remote_user, method, params, RpcError::Busy, "the host is full (capacity)");
    }
  }
  if (service_config.identity == IdentityMode::None) return 0;
  const bool administrator = caller.root_peer || (caller.has_remote_user && is_admin(caller.remote_user));
  if (administrator) {
    if (method == "start") return authorize_scoped_start(caller, method, params, grant);
    // Looking at a person's screen is logged as what it is.
    const std::string name = text_member(params, "name");
    const size_t slash = name.find('/');
    if ((method == "view" || method == "screenshot") && slash != std::string::npos &&
        name.substr(0, slash) != caller.remote_user) {
      std::fprintf(stderr, "access: administrator %s %s person %s's session %s\n",
                   caller.remote_user.empty() ? "(root)" : log_safe(caller.remote_user).c_str(),
                   method == "view" ? "opens" : "looks at", log_safe(name.substr(0, slash)).c_str(),
                   log_safe(name).c_str());
    }
    return 0;
  }
  if (method == "stats" || method == "drain") {
    return refuse(caller.remote_user, method, params, RpcError::NotAuthorized, "that is the administrator's");
  }
  if (!caller.has_remote_user || caller.remote_user.empty()) {
    return refuse("", method, params, RpcError::NotAuthorized, "no REMOTE_USER: the web server did not authenticate");
  }
  const std::string& person = caller.remote_user;
  passwd entry{};
  std::vector<char> buffer;
  const Lookup lookup = method == "start" ? find_account(person, entry, buffer) : has_account(person);
  if (lookup == Lookup::Unavailable) {
    return refuse(person, method, params, RpcError::DirectoryUnavailable,
                  "the account database did not answer (is the directory down?)");
  }
  if (method == "start") {
    const passwd* account = lookup == Lookup::Found ? &entry : nullptr;
    if (account == nullptr && !service_config.create_user) {
      return refuse(person, method, params, RpcError::NotAuthorized, "the person has no account on this host");
    }
    if (const int32_t result = authorize_start(person, account, method, params); result != 0) return result;
  } else if (lookup != Lookup::Found) {
    // Where a first start makes the account, a new person sees the page
    // as it will be: no desktops yet, and what they may start.
    const bool listing = method == "desktops" || method == "offers";
    if (!(listing && service_config.create_user)) {
      return refuse(person, method, params, RpcError::NotAuthorized, "the person has no account on this host");
    }
  }
  grant.person = person;
  grant.scope = person_scope(person);
  if (method == "start") grant.account = person;
  if (service_config.persons_restricted) grant.startable = &service_config.person_sessions;
  return 0;
}

int refuse_cross_site(const Caller& caller) {
  if (service_config.identity == IdentityMode::None) return 0;
  const char* why = nullptr;
  if (!json_content_type(caller.content_type)) {
    why = "the Content-Type is not application/json";
  } else if (caller.fetch_site && *caller.fetch_site != "same-origin" && *caller.fetch_site != "none") {
    why = "the browser says the call comes from another site (Sec-Fetch-Site)";
  } else if (caller.origin && normal_origin(*caller.origin) != normal_origin(caller.scheme + "://" + caller.host)) {
    why = "the Origin is not the request's own";
  }
  if (why == nullptr) return 0;
  std::fprintf(stderr, "access: person %s call refused (HTTP 403): %s (Content-Type \"%s\", Origin \"%s\", Host \"%s\")\n",
               caller.remote_user.empty() ? "(none)" : log_safe(caller.remote_user).c_str(), why,
               log_safe(caller.content_type).c_str(), log_safe(caller.origin.value_or("")).c_str(),
               log_safe(caller.host).c_str());
  return 403;
}

}  // namespace dorlane
