// A site's account directory in the sandbox: slapd with posixAccounts and
// posixGroups, and nslcd serving them through NSS ("passwd: files ldap"),
// as a host that takes its accounts from LDAP has it.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane::testing {

struct DirectoryAccount {
  std::string name;
  int uid;
  std::string password;
};

struct DirectoryGroup {
  std::string name;
  int gid;
  std::vector<std::string> members;
};

class Directory {
 public:
  static constexpr const char* kUri = "ldap://127.0.0.1:3389/";
  static constexpr const char* kBase = "dc=example,dc=org";

  // Each account gets its own group (its uid as gid) and /home/NAME as its
  // home, which is not made here.
  Directory(const std::vector<DirectoryAccount>& accounts, const std::vector<DirectoryGroup>& groups);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The directory's server goes down and comes back; nslcd stays.
  void stop_server();
  void start_server();

 private:
  Child nslcd_;
};

}  // namespace dorlane::testing
