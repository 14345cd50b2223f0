/*
 * Maps a numeric result code to its fixed English text with a single switch. The texts are string
 * literals, so a returned pointer stays valid for the whole run and must not be freed.
 */
#include "codes/rpc_error.h"

namespace dorlane {

// Takes a plain int32_t, so a number that no enumerator has may be passed too.
const char* rpc_error_message(int32_t error_code) {
  switch (error_code) {
    case code(RpcError::InvalidFormat): return "Invalid format";
    case code(RpcError::UnknownMethod): return "Unknown method";
    case code(RpcError::SpawnFailed): return "Unable to spawn session";
    case code(RpcError::SessionExists): return "Session already exists";
    case code(RpcError::NoSuchSession): return "Session does not exists";
    case code(RpcError::InvalidParameter): return "Invalid parameter";
    case code(RpcError::InvalidSessionNumber): return "Invalid session number";
    case code(RpcError::Forbidden): return "Forbidden";
    case code(RpcError::Busy): return "Busy";
    case code(RpcError::NoViewer): return "Session has no viewer";
    case code(RpcError::NotAuthorized): return "Not authorized";
    case code(RpcError::TooManySessions): return "Too many sessions";
    case code(RpcError::NoHome): return "No home directory";
    case code(RpcError::LoginRefused): return "Login refused";
    case code(RpcError::DirectoryUnavailable): return "Account directory not answering";
    // Also reached by 0 and by the gaps at -7 and -11, so the result is never null.
    default: return "Unknown error";
  }
}

}  // namespace dorlane
