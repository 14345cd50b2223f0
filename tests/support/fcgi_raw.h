// What a stock FastCGI client cannot do: hang up early, or stall halfway.
// Built on the project's own client (src/fcgi_client).
#pragma once

#include <optional>
#include <string>

#include "fcgi_client/fcgi_client.h"

namespace dorlane::testing {

using Params = FcgiParams;

// Connects to the Unix socket, sends the request's parameters and `body`
// (ending the body stream only when `complete`), then closes the connection
// without reading the answer. False when the connection failed.
bool send_and_hang_up(const std::string& socket_path, const Params& params, const std::string& body, bool complete);

// Connects and sends the first `bytes` bytes of the complete request, then
// stalls: returns the open connection (the caller closes it), or -1.
int send_part_and_stall(const std::string& socket_path, const Params& params, const std::string& body, size_t bytes);

// Sends one complete request and returns everything the responder wrote to
// its output stream, or nullopt when the exchange failed.
std::optional<std::string> fcgi_exchange(const std::string& socket_path, const Params& params, const std::string& body);

}  // namespace dorlane::testing
