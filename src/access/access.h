// Who may do what. The envelope asks here before any handler runs; no
// handler decides it again. With the identity mode off (the default)
// whoever reaches the socket may do everything, as the web server in front
// decides. With "identity": "remote_user", the web server's authenticated
// user is the person, who acts on their own sessions only; root at the
// socket (dorlanectl) and the configured "admins" may do everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace dorlane {

// Where a call comes from, as the request loop sees it.
struct Caller {
  bool root_peer = false;        // the connection's peer runs as root (SO_PEERCRED)
  bool has_remote_user = false;  // the web server set REMOTE_USER
  std::string remote_user;
  // What the request says of where it comes from, for refuse_cross_site:
  // its CONTENT_TYPE, the browser's Origin and Sec-Fetch-Site headers
  // (HTTP_ORIGIN, HTTP_SEC_FETCH_SITE; absent when not sent), and the
  // request's own scheme (REQUEST_SCHEME, else "https" when HTTPS is "on",
  // else "http") and host (HTTP_HOST).
  std::string content_type;
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site;
  std::string scheme;
  std::string host;
};

// What an allowed call may reach.
struct Grant {
  // The person the call acts for, "" for the administrator. A person's
  // start runs as the person's account, whatever "user" said.
  std::string person;
  // The registry names of the person's sessions begin with this ("alice/");
  // a person names them without it and sees no other. "" for the
  // administrator, who names every session by its whole name.
  std::string scope;
  // The session definitions the call may start ("person_sessions" for a
  // person when it is set); null: every one.
  const std::vector<std::string>* startable = nullptr;
  // A start in a person's scope (the person's own, or the administrator's
  // of "person/name") runs as this account, whatever the call says; the
  // "uid" and "gid" it gives have been checked against the account. ""
  // leaves "user", "uid" and "gid" to the call, as without the identity
  // mode.
  std::string account;
};

// The prefix of the registry names of `person`'s sessions: "person/".
std::string person_scope(const std::string& person);

// Decides whether `caller` may make the call `method` with `params`.
// 0 with `grant` set; -13 (not authorized) or -14 (too many sessions) when
// refused, after one line on standard error naming the person, the method,
// the session's name and the code: the audit trail of who tried what.
int32_t authorize_call(const Caller& caller, std::string_view method, const JsonValue& params, Grant& grant);

// With the identity mode on, a browser holding a person's login must not
// be able to act for them from another site's page: a call is refused
// unless it is JSON (a Content-Type of application/json, parameters
// allowed), which no form can send and no other site's script can send
// without the browser asking first, and unless the browser, where it says
// where the call comes from, says it comes from the request's own origin
// (Sec-Fetch-Site "same-origin" or "none"; Origin the request's scheme,
// host and port). 0 when the call may go on; 403 after an audit line.
// Without the identity mode always 0.
int refuse_cross_site(const Caller& caller);

}  // namespace dorlane
