#include "support/web.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "support/service.h"

namespace dorlane::testing {

WebServer::WebServer() {
  mkdir("/tmp/.sandbox/www", 0755);
  write_file("/tmp/.sandbox/lighttpd.conf",
             "server.document-root = \"/tmp/.sandbox/www\"\n"
             "server.bind = \"127.0.0.1\"\n"
             "server.port = 8080\n"
             "server.modules = (\"mod_fastcgi\")\n"
             "fastcgi.server = (\"/dorlane\" => ((\"socket\" => \"" + kSocketPath +
                 "\", \"check-local\" => \"disable\")))\n");
  process_ = Child({"/usr/sbin/lighttpd", "-D", "-f", "/tmp/.sandbox/lighttpd.conf"});
  const bool up = wait_until([] {
    return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/"}).status == 0;
  });
  if (!up) {
    std::fprintf(stderr, "lighttpd did not start: %s\n", process_.err().c_str());
    std::abort();
  }
}

WebServer::~WebServer() {
  process_.signal(SIGTERM);
  process_.wait(10s);
}

HttpResult curl(const std::string& method, const std::string& body, const std::string& path) {
  write_file("/tmp/.sandbox/curl-body", body);
  const RunResult result = run({"/usr/bin/curl", "-s", "-X", method, "--data-binary", "@/tmp/.sandbox/curl-body", "-H",
                                "Content-Type: application/json", "-w", "\n%{http_code}", "http://127.0.0.1:8080" + path});
  HttpResult http;
  const size_t last = result.out.rfind('\n');
  if (last != std::string::npos) {
    http.status = std::atoi(result.out.c_str() + last + 1);
    http.body = result.out.substr(0, last);
  }
  return http;
}

}  // namespace dorlane::testing
