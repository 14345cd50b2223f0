// What the service tells a service manager (systemd with Type=notify and a
// watchdog), heard on a NOTIFY_SOCKET of the test's own.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kUser = 3301;
const std::string kNotifySocket = "/tmp/.sandbox/notify.sock";

// The manager's end: a datagram socket the service writes its lines to.
class NotifyListener {
 public:
  NotifyListener() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    kNotifySocket.copy(address.sun_path, sizeof address.sun_path - 1);
    unlink(kNotifySocket.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifyListener() { close(fd_); }

  // Every message that arrives within `span`.
  std::vector<std::string> during(std::chrono::milliseconds span) {
    std::vector<std::string> messages;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) messages.emplace_back(buffer, static_cast<size_t>(got));
    }
    return messages;
  }
  // Messages until one equal to `wanted` has come (it included), or `limit`.
  std::vector<std::string> until(const std::string& wanted, std::chrono::milliseconds limit) {
    std::vector<std::string> messages;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& message : during(100ms)) {
        messages.push_back(message);
        if (message == wanted) return messages;
      }
    }
    return messages;
  }

 private:
  int fd_ = -1;
};

long count(const std::vector<std::string>& messages, const std::string& message) {
  return std::count(messages.begin(), messages.end(), message);
}

TEST(ServiceManager, ReadyOnceAdoptedPingsWhileTheLoopTurnsStoppingAtTheEnd) {
  write_test_definitions();
  create_test_user("notified", kUser);
  // A session the next service must adopt before it says it is ready.
  {
    Service crashing;
    ASSERT_EQ(crashing.call(start_body("sleepy", "held", "notified")).json, R"({"result":{"number":1}})");
    crashing.crash();
  }
  NotifyListener manager;
  Service service("{}", ServiceOptions{.env = {"NOTIFY_SOCKET=" + kNotifySocket, "WATCHDOG_USEC=1000000"}});
  const std::vector<std::string> first = manager.until("READY=1\nSTATUS=1 session", 20s);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "READY=1\nSTATUS=1 session") << "the adopted session is counted: adoption came first";

  // Pings twice a watchdog interval while the loop turns ...
  EXPECT_GE(count(manager.during(3s), "WATCHDOG=1"), 3);
  // ... none while it is stopped, and again once it goes on.
  service.process().signal(SIGSTOP);
  (void)manager.during(300ms);  // what was on its way
  EXPECT_EQ(count(manager.during(2s), "WATCHDOG=1"), 0);
  service.process().signal(SIGCONT);
  EXPECT_GE(count(manager.during(2s), "WATCHDOG=1"), 1);

  // The count follows the sessions.
  ASSERT_EQ(service.call(start_body("sleepy", "second", "notified")).json, R"({"result":{"number":2}})");
  EXPECT_EQ(count(manager.until("STATUS=2 sessions", 10s), "STATUS=2 sessions"), 1);

  // A reload says so, and says ready again once the program executed anew
  // has taken up both sessions.
  service.process().signal(SIGHUP);
  std::vector<std::string> reload = manager.until("READY=1\nSTATUS=2 sessions", 30s);
  std::erase(reload, "WATCHDOG=1");  // the pings go on meanwhile
  EXPECT_EQ(reload, (std::vector<std::string>{"RELOADING=1\nSTATUS=reloading", "READY=1\nSTATUS=2 sessions"}));

  // The kill-all says it is stopping.
  service.process().signal(SIGINT);
  EXPECT_EQ(count(manager.until("STOPPING=1", 20s), "STOPPING=1"), 1);
  EXPECT_EQ(service.process().wait(30s), 0);
  EXPECT_TRUE(wait_until([] { return processes_of_user(kUser).empty(); }));
}

TEST(ServiceManager, NothingIsSentWithoutAManager) {
  // The same run without NOTIFY_SOCKET: the listener hears nothing.
  NotifyListener manager;
  Service service("{}", ServiceOptions{.env = {"WATCHDOG_USEC=1000000"}});
  EXPECT_TRUE(manager.during(2s).empty());
}

}  // namespace
}  // namespace dorlane::testing
