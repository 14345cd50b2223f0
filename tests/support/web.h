// lighttpd in front of the service, and curl as the browser.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane::testing {

// lighttpd on 127.0.0.1:8080 forwarding /dorlane to the service's socket,
// or, when `site` is given, doing what that configuration says.
class WebServer {
 public:
  explicit WebServer(const std::string& site = "");
  ~WebServer();
  // What lighttpd has written to its error log (standard error) so far.
  std::string log() const { return process_.err(); }

 private:
  Child process_;
};

struct HttpResult {
  int status = 0;
  std::string body;
};

// The same POST from curl running in the background; curl_result reads
// what it printed once it has ended.
Child curl_async(const std::string& body, const std::string& path = "/dorlane");
HttpResult curl_result(const std::string& out);

// POSTs `body` to http://127.0.0.1:8080<path> with curl (method from `method`),
// with curl's `options` besides ({"-u", "alice:secret"}).
HttpResult curl(const std::string& method, const std::string& body, const std::string& path = "/dorlane",
                const std::vector<std::string>& options = {});

}  // namespace dorlane::testing
