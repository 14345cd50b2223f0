/*
 * Runs lighttpd as a child process on the loopback address and sends it requests with the curl
 * program. The constructor writes the configuration, starts the child and returns only once a
 * request is answered; the destructor ends it. The waiting and the background client share one
 * command line, whose output curl_result splits into body and status. Port and configuration path
 * are fixed, so two servers at once would collide.
 */
#include "support/web.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <vector>

#include "support/service.h"

namespace dorlane::testing {

WebServer::WebServer(const std::string& site) {
  mkdir("/tmp/.sandbox/www", 0755);
  // A given `site` replaces only the fastcgi.server line; root, address, port and module stay.
  write_file("/tmp/.sandbox/lighttpd.conf",
             "server.document-root = \"/tmp/.sandbox/www\"\n"
             "server.bind = \"127.0.0.1\"\n"
             "server.port = 8080\n"
             "server.modules = (\"mod_fastcgi\")\n" +
                 (site.empty() ? "fastcgi.server = (\"/dorlane\" => ((\"socket\" => \"" + kSocketPath +
                                     "\", \"check-local\" => \"disable\")))\n"
                               : site));
  process_ = Child({"/usr/sbin/lighttpd", "-D", "-f", "/tmp/.sandbox/lighttpd.conf"});
  // Without -f curl exits with 0 for an HTTP error too, so even a 404 counts as up.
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

namespace {

std::vector<std::string> curl_command(const std::string& method, const std::string& body_path, const std::string& path) {
  // The -w format puts the status on a last line of its own, which curl_result depends on. The URL
  // stays last because curl inserts its options before it.
  return {"/usr/bin/curl", "-s", "-X", method, "--data-binary", "@" + body_path, "-H", "Content-Type: application/json",
          "-w", "\n%{http_code}", "http://127.0.0.1:8080" + path};
}

}  // namespace

HttpResult curl_result(const std::string& out) {
  HttpResult http;
  // Searched from the end, as the body may hold newlines: "a\nb\n200" gives body "a\nb" and status
  // 200.
  const size_t last = out.rfind('\n');
  if (last != std::string::npos) {
    http.status = std::atoi(out.c_str() + last + 1);
    http.body = out.substr(0, last);
  }
  return http;
}

HttpResult curl(const std::string& method, const std::string& body, const std::string& path,
                const std::vector<std::string>& options) {
  write_file("/tmp/.sandbox/curl-body", body);
  std::vector<std::string> command = curl_command(method, "/tmp/.sandbox/curl-body", path);
  command.insert(command.end() - 1, options.begin(), options.end());
  return curl_result(run(command).out);
}

Child curl_async(const std::string& body, const std::string& path) {
  // A background curl may still be reading its body file when the next call starts, so each gets
  // its own.
  static std::atomic<int> counter{0};
  const std::string body_path = "/tmp/.sandbox/curl-async-" + std::to_string(counter++);
  write_file(body_path, body);
  return Child(curl_command("POST", body_path, path));
}

}  // namespace dorlane::testing
