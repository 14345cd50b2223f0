// A small FastCGI client for one request per connection over a Unix socket:
// what dorlanectl speaks to the service, and what the tests use where a
// stock client cannot do what they need (stall, hang up early).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dorlane {

using FcgiParams = std::vector<std::pair<std::string, std::string>>;

// The records of one responder request (id 1): begin, the parameters, and
// the body as stdin records, ended by an empty stdin record when `complete`.
std::string encode_fcgi_request(const FcgiParams& params, const std::string& body, bool complete = true);

// A connected socket to the Unix socket at `path` (close-on-exec), or -errno.
int connect_fcgi_socket(const std::string& path);

// Sends one complete request and collects what the responder writes to its
// output stream until it ends the request. 0, or -errno (the connection
// failed or broke off; -EPROTO for a malformed reply, -ETIMEDOUT when no
// byte came for `timeout_seconds`).
int fcgi_exchange(const std::string& path, const FcgiParams& params, const std::string& body, std::string& output,
                  int timeout_seconds = 120);

// An HTTP-style response as the service writes it: "HTTP/1.1 STATUS TEXT"
// then headers, an empty line and the body (for 200: Content-Length bytes).
struct HttpResponse {
  int status = 0;           // 0 when the status line is missing
  std::string reason;       // the text after the status
  std::string body;         // without the line end the service adds
};
HttpResponse parse_http_response(const std::string& output);

}  // namespace dorlane
