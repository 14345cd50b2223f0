#include "support/fcgi_raw.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace dorlane::testing {
namespace {

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;

void append_record(std::string& out, uint8_t type, const std::string& content) {
  const size_t length = content.size();
  out += static_cast<char>(1);  // version
  out += static_cast<char>(type);
  out += static_cast<char>(0);  // request id 1
  out += static_cast<char>(1);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(0);  // padding
  out += static_cast<char>(0);
  out += content;
}

void append_length(std::string& out, size_t length) {
  if (length < 128) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

}  // namespace

bool send_and_hang_up(const std::string& socket_path, const Params& params, const std::string& body, bool complete) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  std::string out;
  append_record(out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
  std::string pairs;
  for (const auto& [name, value] : params) {
    append_length(pairs, name.size());
    append_length(pairs, value.size());
    pairs += name + value;
  }
  append_record(out, kParams, pairs);
  append_record(out, kParams, "");
  for (size_t offset = 0; offset < body.size(); offset += 32768) append_record(out, kStdin, body.substr(offset, 32768));
  if (complete) append_record(out, kStdin, "");
  const bool sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  close(fd);
  return sent;
}

}  // namespace dorlane::testing
