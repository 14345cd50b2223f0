/*
 * Sends whole or cut-off FastCGI requests to a Unix socket. The two senders of unusual requests
 * encode them with the project's client and share one connect-and-send helper, while the full
 * exchange is left to that client.
 */
#include "support/fcgi_raw.h"

#include <sys/socket.h>
#include <unistd.h>

namespace dorlane::testing {
namespace {

// Connects and sends `data`; the open connection, or -1.
int connect_and_send(const std::string& socket_path, const std::string& data) {
  const int fd = connect_fcgi_socket(socket_path);
  if (fd < 0) return -1;
  // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the test.
  if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool send_and_hang_up(const std::string& socket_path, const Params& params, const std::string& body, bool complete) {
  const int fd = connect_and_send(socket_path, encode_fcgi_request(params, body, complete));
  if (fd < 0) return false;
  close(fd);
  return true;
}

int send_part_and_stall(const std::string& socket_path, const Params& params, const std::string& body, size_t bytes) {
  // substr clamps its count, so a `bytes` beyond the request's size sends all of it.
  return connect_and_send(socket_path, encode_fcgi_request(params, body).substr(0, bytes));
}

std::optional<std::string> fcgi_exchange(const std::string& socket_path, const Params& params, const std::string& body) {
  std::string output;
  if (dorlane::fcgi_exchange(socket_path, params, body, output) != 0) return std::nullopt;
  return output;
}

}  // namespace dorlane::testing
