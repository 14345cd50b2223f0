/*
 * Finds the path of the running executable and replaces the process image with a given program,
 * rebuilding the argument list from /proc; the pid stays the same.
 */
#include "process/reexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "process/child.h"

extern char** environ;

namespace dorlane {

std::string own_program() {
  char path[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string text(path, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    text.resize(text.size() - kDeleted.size());
  }
  if (text.empty() || text[0] != '/' || access(text.c_str(), X_OK) != 0) return {};
  return text;
}

int exec_own_program(const std::string& program) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (size_t at = 0; at < all.size();) {
    // Arguments are separated by NUL bytes: "a\0\0b\0" gives "a", "" and "b", so empty arguments
    // keep their place.
    const size_t end = all.find('\0', at);
    arguments.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // An unreadable cmdline yields no arguments; the new image still gets an argv[0].
  if (arguments.empty()) arguments.push_back(program);
  std::vector<char*> argv = exec_vector(arguments);
  execve(program.c_str(), argv.data(), environ);
  return -1;
}

}  // namespace dorlane
