// Simultaneous starts through the web server, and status latency meanwhile:
//   storm PORT COUNT USER APP
// Opens COUNT connections to lighttpd on 127.0.0.1:PORT, sends one "start"
// on each at the same instant (session names storm1..COUNT), and measures
// until every reply is in; a second thread sends "status" calls one after
// another for as long and records each one's latency. One start alone is
// measured first (session "solo"). Sessions are stopped afterwards. Prints
//   ALONE_S ALL_S STATUS_CALLS STATUS_P50_MS STATUS_P99_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

std::string request_text(const std::string& body) {
  return "POST /dorlane HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends on an open connection and reads the reply until the server closes.
std::string exchange(int fd, const std::string& body) {
  const std::string text = request_text(body);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  close(fd);
  return reply;
}

std::string call(int port, const std::string& body) { return exchange(connect_to(port), body); }

std::string start_body(const std::string& name, const std::string& user, const std::string& app) {
  return R"({"method":"start","params":{"app":")" + app + R"(","name":")" + name + R"(","user":")" + user + "\"}}";
}

void stop(int port, const std::string& name) { call(port, R"({"method":"stop","params":{"name":")" + name + "\"}}"); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: storm PORT COUNT USER APP\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string user = argv[3];
  const std::string app = argv[4];

  auto began = Clock::now();
  call(port, start_body("solo", user, app));
  const double alone = seconds(Clock::now() - began);
  stop(port, "solo");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<int> connections;
  for (int i = 0; i < count; ++i) connections.push_back(connect_to(port));
  std::atomic<bool> over{false};
  std::vector<double> latencies;
  std::thread prober([&] {
    while (!over) {
      const auto asked = Clock::now();
      call(port, R"({"method":"status","params":{"name":"storm1"}})");
      latencies.push_back(seconds(Clock::now() - asked) * 1000);
    }
  });
  std::vector<std::thread> starters;
  began = Clock::now();
  for (int i = 0; i < count; ++i) {
    starters.emplace_back(
        [&, i] { exchange(connections[static_cast<size_t>(i)], start_body("storm" + std::to_string(i + 1), user, app)); });
  }
  for (std::thread& starter : starters) starter.join();
  const double all = seconds(Clock::now() - began);
  over = true;
  prober.join();
  for (int i = 0; i < count; ++i) stop(port, "storm" + std::to_string(i + 1));

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  std::printf("%.3f %.3f %zu %.2f %.2f\n", alone, all, latencies.size(), at(0.5), at(0.99));
  return 0;
}
