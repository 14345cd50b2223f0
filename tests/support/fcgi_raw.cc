#include "support/fcgi_raw.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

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

int connect_to(const std::string& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string encode_request(const Params& params, const std::string& body, bool complete) {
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
  return out;
}

bool read_all(int fd, char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool send_and_hang_up(const std::string& socket_path, const Params& params, const std::string& body, bool complete) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return false;
  const std::string out = encode_request(params, body, complete);
  const bool sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  close(fd);
  return sent;
}

int send_part_and_stall(const std::string& socket_path, const Params& params, const std::string& body, size_t bytes) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return -1;
  const std::string out = encode_request(params, body, true).substr(0, bytes);
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> fcgi_exchange(const std::string& socket_path, const Params& params, const std::string& body) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return std::nullopt;
  const std::string out = encode_request(params, body, true);
  std::optional<std::string> reply;
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    std::string collected;
    for (;;) {
      unsigned char header[8];
      if (!read_all(fd, reinterpret_cast<char*>(header), sizeof header)) break;
      const size_t length = (static_cast<size_t>(header[4]) << 8) | header[5];
      std::string content(length + header[6], '\0');
      if (!read_all(fd, content.data(), content.size())) break;
      if (header[1] == 6) collected.append(content, 0, length);  // stdout
      if (header[1] == 3) {                                        // end of request
        reply = collected;
        break;
      }
    }
  }
  close(fd);
  return reply;
}

}  // namespace dorlane::testing
