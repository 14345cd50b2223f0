/*
 * Encodes a FastCGI request into one byte string, sends it over a Unix stream socket and gathers
 * the reply's stdout records, then splits the collected text into status, reason and body.
 * fcgi_exchange runs the whole path on a fresh connection that it closes itself, while the encoder
 * and the connector can also be called alone. Socket failures travel up as negative errno values.
 */
#include "fcgi_client/fcgi_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dorlane {
namespace {

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
constexpr size_t kMaxRecordContent = 65535;

// The header has only 16 bits for the length, so content must not exceed kMaxRecordContent;
// append_stream cuts longer data first.
void append_record(std::string& out, uint8_t type, const std::string& content) {
  const size_t length = content.size();
  out += static_cast<char>(1);  // version
  out += static_cast<char>(type);
  out += static_cast<char>(0);  // request id 1
  out += static_cast<char>(1);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(0);  // no padding
  out += static_cast<char>(0);
  out += content;
}

// Lengths below 128 take one byte; others take four, big-endian, with the top bit set as the
// marker. 300 becomes 80 00 01 2c in hex.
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

// Splits `content` into records of at most kMaxRecordContent bytes.
void append_stream(std::string& out, uint8_t type, const std::string& content) {
  // Empty content yields no record, because an empty one would end the stream; the caller appends
  // that terminator.
  for (size_t offset = 0; offset < content.size(); offset += kMaxRecordContent) {
    append_record(out, type, content.substr(offset, kMaxRecordContent));
  }
}

int read_all(int fd, char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // On a blocking socket, EAGAIN means that SO_RCVTIMEO ran out.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -ETIMEDOUT : -errno;
    if (n == 0) return -ECONNRESET;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int write_all(int fd, const std::string& data) {
  size_t offset = 0;
  while (offset < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    offset += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string encode_fcgi_request(const FcgiParams& params, const std::string& body, bool complete) {
  std::string out;
  // The explicit 8 is needed because the literal contains NUL bytes, at which a plain C string
  // would stop.
  append_record(out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));  // responder, no keep-alive
  std::string pairs;
  for (const auto& [name, value] : params) {
    append_length(pairs, name.size());
    append_length(pairs, value.size());
    pairs += name + value;
  }
  append_stream(out, kParams, pairs);
  append_record(out, kParams, "");
  append_stream(out, kStdin, body);
  if (complete) append_record(out, kStdin, "");
  return out;
}

int connect_fcgi_socket(const std::string& path) {
  sockaddr_un address{};
  // Equal length is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    (void)close(fd);
    return -error;
  }
  return fd;
}

// After a failure past the connect, output holds whatever stdout arrived before it.
int fcgi_exchange(const std::string& path, const FcgiParams& params, const std::string& body, std::string& output,
                  int timeout_seconds) {
  const int fd = connect_fcgi_socket(path);
  if (fd < 0) return fd;
  timeval limit{};
  limit.tv_sec = timeout_seconds;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int result = write_all(fd, encode_fcgi_request(params, body));
  output.clear();
  while (result == 0) {
    unsigned char header[8];
    result = read_all(fd, reinterpret_cast<char*>(header), sizeof header);
    if (result != 0) break;
    if (header[0] != 1) {
      result = -EPROTO;
      break;
    }
    const size_t length = (static_cast<size_t>(header[4]) << 8) | header[5];
    // Padding is read along with the content so that the next read starts on a header.
    std::string content(length + header[6], '\0');
    result = read_all(fd, content.data(), content.size());
    if (result != 0) break;
    // Only the first length bytes count; other record types are read and dropped.
    if (header[1] == kStdout) output.append(content, 0, length);
    if (header[1] == kEndRequest) break;
  }
  (void)close(fd);
  return result;
}

HttpResponse parse_http_response(const std::string& output) {
  HttpResponse response;
  const size_t line_end = output.find("\r\n");
  // Status digits occupy offsets 9 to 11, so the line must reach 12. In "HTTP/1.1 200 OK" the
  // reason starts at 13.
  if (output.rfind("HTTP/1.1 ", 0) != 0 || line_end == std::string::npos || line_end < 12) return response;
  response.status = std::atoi(output.substr(9, 3).c_str());
  response.reason = output.substr(13, line_end - 13);
  const size_t headers_end = output.find("\r\n\r\n");
  if (headers_end == std::string::npos) return response;
  response.body = output.substr(headers_end + 4);
  const std::string length_header = "\r\nContent-Length: ";
  const size_t at = output.find(length_header);
  // A match past the headers is body text and is ignored.
  if (at != std::string::npos && at < headers_end) {
    const size_t length = std::strtoul(output.c_str() + at + length_header.size(), nullptr, 10);
    // A declared length beyond what arrived leaves the body uncut.
    if (length <= response.body.size()) response.body.resize(length);
  } else if (response.body.size() >= 2 && response.body.compare(response.body.size() - 2, 2, "\r\n") == 0) {
    response.body.resize(response.body.size() - 2);
  }
  return response;
}

}  // namespace dorlane
