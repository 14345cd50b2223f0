// Nobody acts as somebody else: a person never chooses the ids a session
// runs as, a session in a person's scope is that person's, another site's
// page cannot make a logged-in browser call the service, and the identity
// mode runs only where the file system says who may connect.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kAlice = 3101;
constexpr int kBob = 3102;

std::string start_params(const std::string& name, const std::string& extra = "") {
  return call_body("start", R"({"app":"sleepy","name":")" + name + "\"" + extra + "}");
}

std::string not_authorized() { return error_json(-13, "Not authorized"); }
std::string started(int number) { return R"({"result":{"number":)" + std::to_string(number) + "}}"; }

std::optional<int> uid_of(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return static_cast<int>(entry->pw_uid);
}

// The real uids of a session's runner and programs, from the registry's pid.
int runner_uid(Service& service, const std::string& whole_name) {
  const std::string status = service.call(call_body("status", R"({"name":")" + whole_name + "\"}")).json;
  const size_t at = status.find("\"pid\":");
  if (at == std::string::npos) return -1;
  const std::string uids = proc_status_field(std::atoi(status.c_str() + at + 6), "Uid");
  return uids.empty() ? -1 : std::atoi(uids.c_str());
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    create_test_user("alice", kAlice);
    create_test_user("bob", kBob);
  }
};

// A person without an account gets one whose uid the service chooses, and
// names no uid or gid in any start.
TEST_F(Trust, APersonNeverChoosesTheirIds) {
  Service service(R"({"identity": "remote_user", "create_user": true, "uidmin": 3101, "uidax": 3199})",
                  ServiceOptions{.socket_group = "www-data"});
  struct Case {
    const char* name;
    std::string person;
    std::string extra;
  };
  const std::vector<Case> refused = {
      {"a new person naming alice's uid", "eve", R"(,"uid":3101)"},
      {"a new person naming alice's group", "eve", R"(,"gid":3101)"},
      {"a new person naming the very uid they would get", "eve", R"(,"uid":3103)"},
      {"a new person naming a free uid", "eve", R"(,"uid":3150)"},
      {"a person with an account naming another's uid", "alice", R"(,"uid":3102)"},
      {"a person with an account naming another's group", "alice", R"(,"gid":3102)"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(service.call_as(c.person, start_params("desk", c.extra)).json, not_authorized()) << c.name;
  }
  EXPECT_FALSE(uid_of("eve")) << "no account made for a refused start";
  EXPECT_TRUE(processes_of_user(kAlice).empty());
  EXPECT_TRUE(processes_of_user(kBob).empty());

  ASSERT_EQ(service.call_as("eve", start_params("desk")).json, started(1));
  ASSERT_EQ(uid_of("eve"), 3103) << "the lowest uid of the range that nobody has";
  EXPECT_EQ(runner_uid(service, "eve/desk"), 3103);
  EXPECT_TRUE(processes_of_user(kAlice).empty());
  // The new account is the person's from now on, like any other.
  EXPECT_EQ(service.call_as("eve", start_params("second", R"(,"uid":3103)")).json, started(2));
  EXPECT_EQ(service.call_as("eve", start_params("third", R"(,"uid":3101)")).json, not_authorized());
}

TEST_F(Trust, ConcurrentStartsOfANewPersonMakeOneAccount) {
  Service service(R"({"identity": "remote_user", "create_user": true, "uidmin": 3101, "uidax": 3199})",
                  ServiceOptions{.socket_group = "www-data"});
  std::vector<Child> burst;
  for (int i = 0; i < 3; ++i) burst.push_back(service.call_as_async("frank", start_params("d" + std::to_string(i))));
  // Another new person at the same time gets a uid of their own.
  burst.push_back(service.call_as_async("gina", start_params("g")));
  for (Child& call : burst) {
    ASSERT_TRUE(call.wait(60s));
    EXPECT_EQ(parse_reply(call.out()).json.rfind(R"({"result":{"number":)", 0), 0u) << call.out();
  }
  const std::optional<int> frank = uid_of("frank");
  const std::optional<int> gina = uid_of("gina");
  ASSERT_TRUE(frank && gina);
  EXPECT_NE(*frank, *gina);
  for (const char* name : {"frank/d0", "frank/d1", "frank/d2"}) EXPECT_EQ(runner_uid(service, name), *frank) << name;
  EXPECT_EQ(runner_uid(service, "gina/g"), *gina);
  EXPECT_EQ(processes_of_user(*frank).size(), 6u) << "three sessions of frank's, runner and program each";
}

TEST_F(Trust, AnAccountThatCannotBeMadeStartsNothing) {
  struct Case {
    const char* name;
    std::string config;
    std::string person;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no uid of the range is free", R"("uidmin": 3101, "uidax": 3102)", "eve", error_json(-11, "Unknown error")},
      // useradd -U refuses a name whose group exists: no account is made.
      {"useradd fails", R"("uidmin": 3101, "uidax": 3199)", "staffer", error_json(-3, "Unable to spawn session")},
  };
  ASSERT_EQ(run({"/usr/sbin/groupadd", "staffer"}).status, 0);
  for (const Case& c : cases) {
    Service service(R"({"identity": "remote_user", "create_user": true, )" + c.config + "}",
                    ServiceOptions{.socket_group = "www-data"});
    EXPECT_EQ(service.call_as(c.person, start_params("desk")).json, c.reply) << c.name;
    EXPECT_FALSE(uid_of(c.person)) << c.name;
    EXPECT_EQ(service.call(call_body("list", "{}")).json, R"({"result":[]})") << c.name;
  }
}

// A uid is never given twice, a new account never takes over a home, one
// person of a directory that ignores case gets one account, and where homes
// are shared between hosts no account is made on one of them.
TEST_F(Trust, NewAccountsNeverMeetSomebodyElsesFiles) {
  const std::string config = R"({"identity": "remote_user", "create_user": true, "uidmin": 3101, "uidax": 3199)";
  {
    Service service(config + "}", ServiceOptions{.socket_group = "www-data"});
    ASSERT_EQ(service.call_as("carol", start_params("desk")).json, started(1));
    ASSERT_EQ(uid_of("carol"), 3103);
    write_file("/home/carol/diary.txt", "carol's own\n", 0600);
    ASSERT_EQ(chown("/home/carol/diary.txt", 3103, 3103), 0);
    ASSERT_EQ(service.call_as("carol", call_body("stop", R"({"name":"desk"})")).json, R"({"result":0})");
    ASSERT_TRUE(wait_until([] { return processes_of_user(3103).empty(); }));
    // userdel keeps the home, as it does by default.
    ASSERT_EQ(run({"/usr/sbin/userdel", "carol"}).status, 0);
    const std::string reply = service.call_as("dave", start_params("desk")).json;
    ASSERT_EQ(reply.rfind(R"({"result":{"number":)", 0), 0u) << reply;
    EXPECT_EQ(uid_of("dave"), 3104) << "carol's freed uid owns her files still";
  }
  ASSERT_TRUE(wait_until([] { return processes_of_user(3104).empty(); }));
  ASSERT_EQ(run({"/usr/sbin/userdel", "dave"}).status, 0);
  // Even with every trace gone, a restarted service remembers what it gave.
  std::filesystem::remove_all("/home/carol");
  std::filesystem::remove_all("/home/dave");
  {
    Service service(config + "}", ServiceOptions{.socket_group = "www-data"});
    const std::string reply = service.call_as("erin", start_params("desk")).json;
    ASSERT_EQ(reply.rfind(R"({"result":{"number":)", 0), 0u) << reply;
    EXPECT_EQ(uid_of("erin"), 3105);

    struct Case {
      const char* name;
      std::string person;
      std::string reply;
      std::string log;
    };
    ASSERT_EQ(mkdir("/home/gina", 0755), 0);
    ASSERT_EQ(chown("/home/gina", kAlice, kAlice), 0);
    const std::vector<Case> refused = {
        {"a home that exists already", "gina", error_json(-3, "Unable to spawn session"), "/home/gina exists already"},
        {"a name that differs in case alone", "ERIN", error_json(-11, "Unknown error"),
         "the account erin differs from it in case alone"},
        {"another spelling of it", "Erin", error_json(-11, "Unknown error"), "differs from it in case alone"},
    };
    for (const Case& c : refused) {
      EXPECT_EQ(service.call_as(c.person, start_params("desk")).json, c.reply) << c.name;
      EXPECT_FALSE(uid_of(c.person)) << c.name;
      EXPECT_NE(service.process().err().find(c.log), std::string::npos) << c.name << ": " << service.process().err();
    }
    struct stat home {};
    ASSERT_EQ(stat("/home/gina", &home), 0);
    EXPECT_EQ(home.st_uid, static_cast<uid_t>(kAlice)) << "the home was left as it was";
  }
  {
    Service service(config + R"(, "shared_homes": true})", ServiceOptions{.socket_group = "www-data"});
    EXPECT_EQ(service.call_as("frank", start_params("desk")).json, error_json(-11, "Unknown error"));
    EXPECT_FALSE(uid_of("frank"));
    EXPECT_NE(service.process().err().find("homes are shared with other hosts"), std::string::npos)
        << service.process().err();
    const std::string reply = service.call_as("alice", start_params("desk")).json;
    EXPECT_EQ(reply.rfind(R"({"result":{"number":)", 0), 0u) << "existing accounts start as ever: " << reply;
  }
}

// The administrator's start of "person/name" is the person's session: it
// runs as the person's account, whatever ids the call gives.
TEST_F(Trust, TheAdministratorsStartInAPersonsScopeRunsAsThePerson) {
  Service service(R"({"identity": "remote_user", "create_user": true, "uidmin": 3101, "uidax": 3199})",
                  ServiceOptions{.socket_group = "www-data"});
  struct Case {
    const char* name;
    std::string extra;
    std::string reply;  // "" for a start that runs as alice
  };
  const std::vector<Case> cases = {
      {"bob's uid", R"(,"user":"alice","uid":3102)", not_authorized()},
      {"bob's group", R"(,"user":"alice","gid":3102)", not_authorized()},
      {"bob as the user", R"(,"user":"bob")", not_authorized()},
      {"alice's own ids", R"(,"user":"alice","uid":3101,"gid":3101)", ""},
      {"no user: the person of the name", "", ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string name = "alice/c" + std::to_string(&c - cases.data());
    const std::string reply = service.call(start_params(name, c.extra)).json;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.name;
      continue;
    }
    EXPECT_EQ(reply, started(++number)) << c.name;
    EXPECT_EQ(runner_uid(service, name), kAlice) << c.name;
  }
  EXPECT_TRUE(processes_of_user(kBob).empty());
  // A person's account that does not exist yet is made, with the uid the
  // administrator names, and checked.
  ASSERT_EQ(service.call(start_params("hugo/desk", R"(,"uid":3150)")).json, started(++number));
  EXPECT_EQ(uid_of("hugo"), 3150);
  EXPECT_EQ(runner_uid(service, "hugo/desk"), 3150);
}

// A person's names are shown in the page and written into jobs and log
// lines: the service holds them to the rules the page tells.
TEST_F(Trust, APersonsSessionNames) {
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  struct Case {
    std::string name;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"my lab", true},       {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"a/b", false},         {"tab\\there", false},        {"line\\nbreak", false},
  };
  for (const Case& c : cases) {
    const std::string reply = service.call_as("alice", start_params(c.name)).json;
    EXPECT_EQ(reply.rfind(R"({"result":{"number":)", 0) == 0, c.allowed) << c.name << ": " << reply;
    if (!c.allowed) {
      EXPECT_EQ(reply, error_json(-1, "Invalid format")) << c.name;
    }
  }
  EXPECT_EQ(service.call(start_params("alice/admin-named")).json.rfind(R"({"result":{"number":)", 0), 0u)
      << "the administrator's whole names are not a person's";
}

RunResult call_with(const std::vector<std::string>& params, const std::string& body) {
  write_file("/tmp/.sandbox/site-body", body, 0644);
  // The case's own parameters first: cgi-fcgi sends the first of a name.
  std::vector<std::string> env = params;
  env.insert(env.end(), {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_USER=alice",
                         "HTTP_HOST=desktops.example:8080", "REQUEST_SCHEME=http"});
  return run({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath},
             SpawnOptions{.env = env, .stdin_path = "/tmp/.sandbox/site-body", .uid = 33, .gid = 33});
}

// What a browser sends when another site's page posts a form or calls
// fetch: never JSON without asking first, and it says where it comes from.
TEST_F(Trust, CallsAnotherSiteCouldHaveSentAreRefused) {
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  struct Case {
    const char* name;
    std::vector<std::string> params;
    int status;
  };
  const std::string json = "CONTENT_TYPE=application/json";
  const std::vector<Case> cases = {
      {"a text/plain form", {"CONTENT_TYPE=text/plain"}, 403},
      {"an urlencoded form", {"CONTENT_TYPE=application/x-www-form-urlencoded"}, 403},
      {"a multipart form", {"CONTENT_TYPE=multipart/form-data; boundary=x"}, 403},
      {"no content type", {}, 403},
      {"a type that only begins like JSON", {"CONTENT_TYPE=application/jsonx"}, 403},
      {"another site, says the browser", {json, "HTTP_SEC_FETCH_SITE=cross-site"}, 403},
      {"a sibling site, says the browser", {json, "HTTP_SEC_FETCH_SITE=same-site"}, 403},
      {"another origin", {json, "HTTP_ORIGIN=http://elsewhere.example"}, 403},
      {"an opaque origin", {json, "HTTP_ORIGIN=null"}, 403},
      {"another scheme", {json, "HTTP_ORIGIN=https://desktops.example:8080"}, 403},
      {"another port", {json, "HTTP_ORIGIN=http://desktops.example:8081"}, 403},
      {"JSON with a charset", {"CONTENT_TYPE=application/json; charset=UTF-8"}, 200},
      {"JSON in capitals", {"CONTENT_TYPE=Application/JSON"}, 200},
      {"the page's own origin", {json, "HTTP_ORIGIN=http://desktops.example:8080", "HTTP_SEC_FETCH_SITE=same-origin"},
       200},
      {"typed into the address bar", {json, "HTTP_SEC_FETCH_SITE=none"}, 200},
  };
  for (const Case& c : cases) {
    const std::string name = "c" + std::to_string(&c - cases.data());
    const Reply reply = parse_reply(call_with(c.params, start_params(name)).out);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw;
    if (c.status == 200) {
      EXPECT_EQ(reply.json.rfind(R"({"result":{"number":)", 0), 0u) << c.name;
    }
  }
  const std::string everything = service.call(call_body("list", "{}")).json;
  for (const Case& c : cases) {
    const std::string name = "\"alice/c" + std::to_string(&c - cases.data()) + "\"";
    EXPECT_EQ(everything.find(name) != std::string::npos, c.status == 200) << c.name << ": " << everything;
  }
  EXPECT_NE(service.process().err().find("access: person alice call refused (HTTP 403): the Content-Type is not"),
            std::string::npos)
      << service.process().err();
  // An origin of the default port compares alike with and without it.
  const Reply default_port = parse_reply(
      call_with({json, "HTTP_HOST=desktops.example", "HTTP_ORIGIN=http://desktops.example:80"}, call_body("list", "{}"))
          .out);
  EXPECT_EQ(default_port.status, 200) << default_port.raw;
}

TEST_F(Trust, WithoutTheIdentityModeTheContentTypeIsNotLookedAt) {
  Service service("{}", ServiceOptions{.socket_group = "www-data"});
  const Reply reply = parse_reply(call_with({"CONTENT_TYPE=text/plain"}, call_body("list", "{}")).out);
  EXPECT_EQ(reply.json, R"({"result":[]})") << reply.raw;
}

// REMOTE_USER means something only from a peer the socket's permissions
// admitted: on a TCP listener anybody could name any person.
TEST_F(Trust, TheIdentityModeNeedsAUnixSocket) {
  write_file("/etc/dorlane/dorlane.conf", R"({"identity": "remote_user"})");
  const RunResult tcp =
      run({"/usr/bin/spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", "9317", "--", dorlane_binary()}, {}, 20s);
  EXPECT_EQ(tcp.status, 255);
  EXPECT_NE(tcp.err.find("needs a Unix listening socket"), std::string::npos) << tcp.err;
}

}  // namespace
}  // namespace dorlane::testing
