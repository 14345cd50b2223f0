/*
 * Builds a disposable LDAP server from the given accounts and groups, with an nslcd that resolves
 * them for NSS. The constructor writes the configuration and an LDIF file, loads that with
 * slapadd, starts slapd, then starts nslcd and waits until a lookup succeeds. slapd detaches and
 * is followed through its pid file, while nslcd is held as a child process, so the server can go
 * down and return without touching nslcd. A failed setup step aborts the test process.
 */
#include "support/directory.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace dorlane::testing {
namespace {

const std::string kHere = "/tmp/.sandbox/ldap";

[[noreturn]] void give_up(const std::string& what, const RunResult& result) {
  std::fprintf(stderr, "directory: %s failed: %s%s\n", what.c_str(), result.out.c_str(), result.err.c_str());
  std::abort();
}

}  // namespace

Directory::Directory(const std::vector<DirectoryAccount>& accounts, const std::vector<DirectoryGroup>& groups) {
  namespace fs = std::filesystem;
  fs::create_directories(kHere + "/db");
  write_file(kHere + "/slapd.conf",
             "include /etc/ldap/schema/core.schema\n"
             "include /etc/ldap/schema/cosine.schema\n"
             "include /etc/ldap/schema/nis.schema\n"
             "include /etc/ldap/schema/inetorgperson.schema\n"
             "pidfile " + kHere + "/slapd.pid\n"
             "moduleload back_mdb\n"
             "database mdb\n"
             "suffix \"" + std::string(kBase) + "\"\n"
             "rootdn \"cn=admin," + std::string(kBase) + "\"\n"
             "rootpw admin-secret\n"
             "directory " + kHere + "/db\n");
  // A blank line ends each LDIF entry, and parents come before children: the base first, then the
  // two units, then what lives below them.
  std::string ldif = "dn: " + std::string(kBase) + "\nobjectClass: dcObject\nobjectClass: organization\no: example\n"
                     "dc: example\n\ndn: ou=people," + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n"
                     "dn: ou=groups," + kBase + "\nobjectClass: organizationalUnit\nou: groups\n\n";
  for (const DirectoryAccount& account : accounts) {
    // The uid doubles as gid: uid 2000 gives gidNumber 2000 on the account and a group of the same
    // name with gidNumber 2000.
    const std::string id = std::to_string(account.uid);
    ldif += "dn: uid=" + account.name + ",ou=people," + kBase +
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " + account.name + "\ncn: " + account.name +
            "\nsn: " + account.name + "\nuidNumber: " + id + "\ngidNumber: " + id + "\nhomeDirectory: /home/" +
            account.name + "\nloginShell: /bin/bash\nuserPassword: " + account.password + "\n\n";
    ldif += "dn: cn=" + account.name + ",ou=groups," + kBase + "\nobjectClass: posixGroup\ncn: " + account.name +
            "\ngidNumber: " + id + "\n\n";
  }
  for (const DirectoryGroup& group : groups) {
    ldif += "dn: cn=" + group.name + ",ou=groups," + kBase + "\nobjectClass: posixGroup\ncn: " + group.name +
            "\ngidNumber: " + std::to_string(group.gid) + "\n";
    // memberUid takes plain login names, not DNs; a group without members simply gets no such
    // line.
    for (const std::string& member : group.members) ldif += "memberUid: " + member + "\n";
    ldif += "\n";
  }
  write_file(kHere + "/data.ldif", ldif);
  // slapadd writes the database files directly, so it has to run before slapd opens them.
  if (const RunResult added = run({"/usr/sbin/slapadd", "-f", kHere + "/slapd.conf", "-l", kHere + "/data.ldif"});
      added.status != 0) {
    give_up("slapadd", added);
  }
  start_server();
  // nslcd as Debian runs it, answering NSS for the host; quick to notice a
  // server that went and came back.
  const passwd* daemon = getpwnam("nslcd");
  if (daemon == nullptr) give_up("the nslcd account", RunResult{});
  fs::create_directories("/run/nslcd");
  (void)chown("/run/nslcd", daemon->pw_uid, daemon->pw_gid);
  write_file("/etc/nslcd.conf",
             "uid nslcd\ngid nslcd\nuri " + std::string(kUri) + "\nbase " + kBase +
                 "\nbind_timelimit 2\ntimelimit 2\nreconnect_sleeptime 1\nreconnect_retrytime 1\n",
             0600);
  write_file("/etc/nsswitch.conf",
             "passwd: files ldap\ngroup: files ldap\nshadow: files\nhosts: files\nnetgroup: files\n");
  // With -d nslcd stays in the foreground, so the held child is the daemon itself and signals
  // reach it.
  nslcd_ = Child({"/usr/sbin/nslcd", "-d"});
  const std::string probe = accounts.empty() ? "root" : accounts.front().name;
  if (!wait_until([&probe] { return run({"/usr/bin/getent", "passwd", probe}).status == 0; }, 20s)) {
    give_up("nslcd answering", RunResult{});
  }
}

Directory::~Directory() {
  stop_server();
  nslcd_.signal(SIGTERM);
  (void)nslcd_.wait(10s);
}

void Directory::start_server() {
  if (const RunResult started =
          run({"/usr/sbin/slapd", "-f", kHere + "/slapd.conf", "-h", kUri});
      started.status != 0) {
    give_up("slapd", started);
  }
  if (!wait_until([] { return exists(kHere + "/slapd.pid"); })) give_up("slapd's start", RunResult{});
}

void Directory::stop_server() {
  // Without a pid file there is nothing to stop, so the destructor may follow a test's own
  // stop_server.
  if (!exists(kHere + "/slapd.pid")) return;
  const pid_t server = std::atoi(read_file(kHere + "/slapd.pid").c_str());
  // atoi gives 0 for an empty file, and kill with pid 0 would signal the caller's whole process
  // group.
  if (server > 0) (void)kill(server, SIGTERM);
  (void)wait_until([server] { return !process_alive(server); }, 20s);
  // start_server takes this file as the sign that slapd is up, so an old one must not remain.
  std::filesystem::remove(kHere + "/slapd.pid");
}

}  // namespace dorlane::testing
