// FastCGI load without a web server: several client threads send the same
// POST body over fresh connections for a fixed time and count the answers.
//   fcgi_load SOCKET SECONDS THREADS BODY [COUNT]
// With COUNT, the threads stop after COUNT requests in all instead (for
// instruction and system-call counts per request). With REMOTE_USER in its
// environment, every request carries that parameter, as a web server that
// authenticated the person sends it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fcgi_raw.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: fcgi_load SOCKET SECONDS THREADS BODY [COUNT]\n");
    return 2;
  }
  const long count = argc == 6 ? std::atol(argv[5]) : -1;
  std::atomic<long> started{0};
  const std::string socket = argv[1];
  const auto duration = std::chrono::seconds(std::atoi(argv[2]));
  const int threads = std::atoi(argv[3]);
  const std::string body = argv[4];
  dorlane::testing::Params params = {{"REQUEST_METHOD", "POST"},
                                     {"CONTENT_TYPE", "application/json"},
                                     {"CONTENT_LENGTH", std::to_string(body.size())}};
  if (const char* person = std::getenv("REMOTE_USER")) params.push_back({"REMOTE_USER", person});
  std::vector<long> done(static_cast<size_t>(threads)), failed(static_cast<size_t>(threads));
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (count >= 0 ? started++ < count : std::chrono::steady_clock::now() < deadline) {
        const auto reply = dorlane::testing::fcgi_exchange(socket, params, body);
        if (reply && reply->rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
          ++done[static_cast<size_t>(t)];
        } else {
          ++failed[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  long total = 0, failures = 0;
  for (int t = 0; t < threads; ++t) {
    total += done[static_cast<size_t>(t)];
    failures += failed[static_cast<size_t>(t)];
  }
  if (count >= 0) {
    std::printf("%ld requests, %ld failed\n", total, failures);
  } else {
    std::printf("%.1f requests/s, %ld failed\n", static_cast<double>(total) / static_cast<double>(duration.count()),
                failures);
  }
  return failures == 0 ? 0 : 1;
}
