// The shipped example definitions, installed into the sandbox's /etc/dorlane
// with the X helper's path pointing at a copy every user may execute.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/sandbox.h"

namespace dorlane::testing {

inline void install_example_definitions() {
  namespace fs = std::filesystem;
  const std::string helper = "/tmp/.sandbox/bin/dorlane-xserver";
  fs::copy_file(host_path(DORLANE_XSERVER_SOURCE), helper, fs::copy_options::overwrite_existing);
  chmod(helper.c_str(), 0755);
  const std::string examples = host_path(DORLANE_EXAMPLES);
  for (const auto& entry : fs::recursive_directory_iterator(examples)) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_file(entry.path());
    const std::string installed = DORLANE_XSERVER_INSTALLED;
    for (size_t at = content.find(installed); at != std::string::npos; at = content.find(installed, at)) {
      content.replace(at, installed.size(), helper);
    }
    write_file("/etc/dorlane/" + fs::relative(entry.path(), examples).string(), content);
  }
}

// A user with a home directory of its own, closed to everybody else.
inline void create_user_with_home(const std::string& name, int id) {
  create_test_user(name, id);
  const std::string home = "/home/" + name;
  std::filesystem::create_directory(home);
  chown(home.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id));
  chmod(home.c_str(), 0700);
}

}  // namespace dorlane::testing
