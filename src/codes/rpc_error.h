// The signed result codes every layer returns, and the message a reply
// carries for each. Kept below every subsystem so that the service's
// handlers, its envelope and the session runner share one table.
#pragma once

#include <cstdint>

namespace dorlane {

enum class RpcError : int32_t {
  InvalidFormat = -1,
  UnknownMethod = -2,
  SpawnFailed = -3,
  SessionExists = -4,
  NoSuchSession = -5,
  InvalidParameter = -6,
  InvalidSessionNumber = -8,
  Forbidden = -9,
  Busy = -10,
  NoViewer = -12,
  NotAuthorized = -13,
  TooManySessions = -14,
  NoHome = -15,        // the account's home directory does not exist on this host
  LoginRefused = -16,  // the host's account rules (PAM) refuse the person a login
  DirectoryUnavailable = -17,  // the account database (NSS: a directory) did not answer
};

constexpr int32_t code(RpcError error) { return static_cast<int32_t>(error); }

// The reply message of a code; "Unknown error" for codes without a name.
const char* rpc_error_message(int32_t code);

}  // namespace dorlane
