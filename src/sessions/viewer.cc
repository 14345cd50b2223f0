#include "sessions/viewer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "sessions/state.h"

namespace dorlane {
namespace {

constexpr const char* kTargetPrefix = ": unix_socket:";
constexpr size_t kTokenBytes = 16;

bool usable = false;  // prepare_viewer_directory succeeded

std::string token_path(int32_t number) { return std::string(kViewerDirectory) + "/" + std::to_string(number); }

bool is_token(const std::string& text) {
  return text.size() == 2 * kTokenBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

int prepare_viewer_directory() {
  usable = prepare_private_directory(kViewerDirectory) == 0;
  if (!usable) {
    std::fprintf(stderr, "dorlane: %s is not a directory of root's alone; sessions offering a viewer cannot start\n",
                 kViewerDirectory);
  }
  return usable ? 0 : -1;
}

int make_view_token(std::string& token) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t now = getrandom(bytes + got, sizeof bytes - got, 0);
    if (now < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(now);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  token.clear();
  for (const unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return 0;
}

int save_viewer_token(const std::string& name, const SessionRecord& record) {
  if (!usable) {
    std::fprintf(stderr, "session %s: no token file: %s is not usable\n", name.c_str(), kViewerDirectory);
    return -1;
  }
  const std::string path = token_path(record.number);
  const std::string line = record.view_token + kTargetPrefix + record.view_socket + "\n";
  if (replace_file(path, line, 0400, static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid)) != 0) {
    std::fprintf(stderr, "session %s: token file %s not written: %s\n", name.c_str(), path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  return 0;
}

void remove_viewer_token(const SessionRecord& record) {
  if (usable && !record.view_token.empty()) (void)unlink(token_path(record.number).c_str());
}

void read_viewer_token(int32_t number, std::string& token, std::string& socket) {
  token.clear();
  socket.clear();
  if (!usable) return;
  const int fd = open(token_path(number).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  char text[256];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = read(fd, text, sizeof text);
  (void)close(fd);
  if (got <= 0 || text[got - 1] != '\n') return;
  const std::string line(text, static_cast<size_t>(got) - 1);
  const size_t split = line.find(kTargetPrefix);
  if (split == std::string::npos || !is_token(line.substr(0, split))) return;
  const std::string path = line.substr(split + std::strlen(kTargetPrefix));
  if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) return;
  token = line.substr(0, split);
  socket = path;
}

void remove_stray_viewer_tokens() {
  if (!usable) return;
  std::unordered_set<std::string> held;
  for (const auto& entry : session_registry) {
    if (!entry.second.view_token.empty()) held.insert(std::to_string(entry.second.number));
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kViewerDirectory, error)) {
    if (held.count(entry.path().filename().string()) != 0) continue;
    std::fprintf(stderr, "dorlane: removed the token file %s of no running session\n", entry.path().c_str());
    (void)unlink(entry.path().c_str());
  }
}

}  // namespace dorlane
