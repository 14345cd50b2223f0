// The identity mode: the person is the web server's authenticated user
// (REMOTE_USER), acts only on their own sessions and sees no other; root at
// the socket and the configured admins reach every session.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

// Runs the service in a sandbox and compares its JSON replies with expected text, by whole string
// or by beginning where a pid, a time or a host name follows. The first test goes through lighttpd
// with passwords, so it covers the path from HTTP login to REMOTE_USER to socket. The others speak
// to the socket directly through call_as, naming a person or nobody, and use call for the
// administrator's view. The fixture lays down the definitions and accounts before a test body
// starts its Service. Session numbers run across persons within one Service, so the order of
// starts decides the numbers expected later.
constexpr int kAlice = 3101;
// The start cases write 3101 and 3102 as literals in their JSON, so changing these constants means
// changing those strings too.
constexpr int kBob = 3102;
constexpr int kCarol = 3103;

// lighttpd as it would run on a host: as www-data, every call to /dorlane
// authenticated with HTTP basic authentication against a password file.
std::string authenticating_site() {
  // Calling this function also creates the password file, so it has to run before lighttpd starts.
  // Mode 0640 with group 33 lets the server read the passwords through its group after it has
  // dropped root, while other accounts cannot.
  write_file("/tmp/.sandbox/persons", "alice:alice-secret\nbob:bob-secret\n", 0640);
  (void)chown("/tmp/.sandbox/persons", 0, 33);
  // Authentication covers /dorlane, the same prefix that is passed to the socket, so a call cannot
  // reach the service without a login. The check-local setting is off because no file of that name
  // exists in the document root, and lighttpd would otherwise answer 404 itself.
  return "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
         "server.username = \"www-data\"\n"
         "server.groupname = \"www-data\"\n"
         "auth.backend = \"plain\"\n"
         "auth.backend.plain.userfile = \"/tmp/.sandbox/persons\"\n"
         "auth.require = (\"/dorlane\" => (\"method\" => \"basic\", \"realm\" => \"dorlane\", "
         "\"require\" => \"valid-user\"))\n"
         "fastcgi.server = (\"/dorlane\" => ((\"socket\" => \"" +
         kSocketPath + "\", \"check-local\" => \"disable\")))\n";
}

// These logins must match the password file written by authenticating_site. Carol has no password
// there, so she can act only through call_as.
const std::vector<std::string> kAsAlice = {"-u", "alice:alice-secret"};
const std::vector<std::string> kAsBob = {"-u", "bob:bob-secret"};

std::string not_authorized() { return error_json(-13, "Not authorized"); }

// dorlanectl as root, from where every user may run it.
RunResult dorlanectl(const std::vector<std::string>& args) {
  // The binary is copied on the first call and reused after that. The copy gets mode 0755 whatever
  // the mode of the original.
  const std::string binary = "/tmp/.sandbox/bin/dorlanectl";
  if (!exists(binary)) {
    std::filesystem::copy_file(host_path(DORLANECTL_BINARY), binary);
    chmod(binary.c_str(), 0755);
  }
  // The socket option goes before the subcommand, so {"stop", "bob/desktop"} becomes the binary,
  // --socket, the path, stop, bob/desktop.
  std::vector<std::string> argv = {binary, "--socket", kSocketPath};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}
// This host's name, as "desktops" names it.
std::string this_host() {
  // The initializer zeroes the whole buffer and gethostname gets one byte less than its size, so
  // the last byte stays zero and the string ends even if the name is cut.
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// Replies are compared whole, so this text has to match the service's wording letter for letter.
std::string unknown_session() { return error_json(-5, "Session does not exists"); }

// Dave and newbie get no account here on purpose: the tests use them as persons the system does
// not know.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_definitions();
    create_test_user("alice", kAlice);
    create_test_user("bob", kBob);
    create_test_user("carol", kCarol);
  }
};

TEST_F(Identity, EachPersonActsOnTheirOwnSessionsOnly) {
  // lighttpd runs as www-data, so the socket is given that group for it to connect.
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  WebServer web(authenticating_site());
  const std::string start = call_body("start", R"({"app":"sleepy","name":"desktop"})");
  // The numbers show that both persons draw from one sequence: alice gets 1 and bob 2, although
  // each session is called "desktop".
  ASSERT_EQ(curl("POST", start, "/dorlane", kAsAlice).body, R"({"result":{"number":1}})");
  ASSERT_EQ(curl("POST", start, "/dorlane", kAsBob).body, R"({"result":{"number":2}})")
      << "the same name, another person: no conflict";
  EXPECT_EQ(curl("POST", start, "/dorlane", kAsBob).body, error_json(-4, "Session already exists"));

  const std::string list = call_body("list", "{}");
  const HttpResult alices = curl("POST", list, "/dorlane", kAsAlice);
  // rfind with position 0 tests the beginning of the string. The expected text stops at the pid,
  // which differs from run to run; the port is 5900 plus the session number.
  EXPECT_EQ(alices.body.rfind(R"({"result":[{"name":"desktop","user":"alice","port":5901,"number":1,"pid":)", 0), 0u)
      << alices.body;
  EXPECT_EQ(alices.body.find("bob"), std::string::npos) << alices.body;
  const HttpResult bobs = curl("POST", list, "/dorlane", kAsBob);
  EXPECT_EQ(bobs.body.rfind(R"({"result":[{"name":"desktop","user":"bob","port":5902,"number":2,"pid":)", 0), 0u)
      << bobs.body;
  EXPECT_EQ(bobs.body.find("alice"), std::string::npos) << bobs.body;

  // Whatever bob names, alice's session is as unknown to him as one that
  // does not exist.
  for (const char* name : {"alice/desktop", "../alice/desktop", "nothing"}) {
    // One set of parameters serves the four methods; width and height are there for setsize. The
    // reply must be the same for alice's real session and for "nothing", or bob could learn from
    // the difference which sessions exist.
    const std::string params = R"({"name":")" + std::string(name) + R"(","width":800,"height":600})";
    for (const char* method : {"status", "stop", "setsize", "view"}) {
      EXPECT_EQ(curl("POST", call_body(method, params), "/dorlane", kAsBob).body, unknown_session())
          << method << " " << name;
    }
  }
  // Checked after bob's attempts, which included stop: her session must still answer to its short
  // name.
  const std::string alice_status = curl("POST", call_body("status", R"({"name":"desktop"})"), "/dorlane", kAsAlice).body;
  EXPECT_EQ(alice_status.rfind(R"({"result":{"user":"alice")", 0), 0u) << "untouched: " << alice_status;

  // Without credentials lighttpd answers 401 and the call never arrives;
  // headers that name somebody change nothing.
  EXPECT_EQ(curl("POST", list).status, 401);
  EXPECT_EQ(curl("POST", list, "/dorlane", {"-H", "Remote-User: alice", "-H", "X-Remote-User: alice"}).status, 401);
  // A valid login together with forged headers: the person must come from the login, so the list
  // holds bob's session and no trace of alice.
  const HttpResult forged =
      curl("POST", list, "/dorlane", {"-u", "bob:bob-secret", "-H", "Remote-User: alice", "-H", "X-Remote-User: alice"});
  EXPECT_EQ(forged.body.find("alice"), std::string::npos) << forged.body;
  EXPECT_NE(forged.body.find("\"user\":\"bob\""), std::string::npos) << forged.body;
  EXPECT_EQ(curl("POST", list, "/dorlane", {"-u", "alice:wrong"}).status, 401);

  // On the socket: the web server's group without REMOTE_USER is nobody.
  EXPECT_EQ(service.call_as(std::nullopt, list).json, not_authorized());

  // Root with dorlanectl sees and stops both, by their whole names.
  const RunResult table = dorlanectl({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.rfind("NAME", 0), 0u) << table.out;
  // The leading newline ties the match to the start of a row. The spaces follow from padding the
  // name column to its longest entry plus two: "alice/desktop" has 13 characters and 2 spaces,
  // "bob/desktop" 11 and 4, so both reach 15.
  EXPECT_NE(table.out.find("\nalice/desktop  alice"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nbob/desktop    bob"), std::string::npos) << table.out;
  for (const char* name : {"alice/desktop", "bob/desktop"}) {
    const RunResult stopped = dorlanectl({"stop", name});
    EXPECT_EQ(stopped.status, 0) << name << ": " << stopped.err;
  }
  // Polled rather than checked once, so that processes still ending when stop has answered do not
  // fail the test.
  EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty() && processes_of_user(kBob).empty(); }));
  EXPECT_TRUE(wait_until([&] { return service.call(list).json == R"({"result":[]})"; }));
  // Each refusal left one line naming who tried what.
  const std::string log = service.process().err();
  // This is the call made without REMOTE_USER above. The two spaces after "session" enclose an
  // empty name, since list names no session.
  EXPECT_NE(log.find("access: person (none) method list session  refused (-13)"), std::string::npos) << log;
}

TEST_F(Identity, WhatAPersonMayStart) {
  Service service(
      R"({"identity": "remote_user", "admins": ["carol"], "person_sessions": ["sleepy", "xvfb"]})",
      ServiceOptions{.socket_group = "www-data"});
  // Written while the service is already running. The last case starts it successfully, so
  // definitions are picked up without a restart.
  write_file("/etc/dorlane/sessions/other.conf", R"({"app": "sleeper"})");
  struct Case {
    const char* name;
    // No value means that REMOTE_USER is not sent, while "" sends it empty. The two are separate
    // cases and both must be refused.
    std::optional<std::string> person;
    std::string params;  // inside "params", after "app" and "name"
    std::string app;
    std::string reply;   // "" for a start that succeeds
  };
  // The position in this list becomes the session's name, c0 to c10, and the checks below rely on
  // c8, c9 and c10. Add a case at the end, or adjust those names.
  const std::vector<Case> cases = {
      {"another user", "alice", R"(,"user":"bob")", "sleepy", not_authorized()},
      {"a user that is not a string", "alice", R"(,"user":5)", "sleepy", not_authorized()},
      {"another uid", "alice", R"(,"uid":3102)", "sleepy", not_authorized()},
      {"another gid", "alice", R"(,"gid":3102)", "sleepy", not_authorized()},
      {"a definition persons may not start", "alice", "", "other", not_authorized()},
      {"no REMOTE_USER", std::nullopt, "", "sleepy", not_authorized()},
      {"an empty REMOTE_USER", "", "", "sleepy", not_authorized()},
      {"a person without an account", "dave", "", "sleepy", not_authorized()},
      {"the person's own user, uid and gid", "alice", R"(,"user":"alice","uid":3101,"gid":3101)", "sleepy", ""},
      {"nothing but app and name: the person's account", "bob", "", "sleepy", ""},
      {"an admin starts for somebody else", "carol", R"(,"user":"bob")", "other", ""},
  };
  // Counts successful starts only. Eight refusals come before c8, and it must still get number 1,
  // so a refused start may not use up a number.
  int started = 0;
  for (const Case& c : cases) {
    // The index comes from the element's address, which works only because c is a reference into
    // the vector and not a copy.
    const std::string name = "c" + std::to_string(&c - cases.data());
    // For c8 this gives
    // {"method":"start","params":{"app":"sleepy","name":"c8","user":"alice","uid":3101,"gid":3101}};
    // the case's own parameters bring their leading comma.
    const std::string reply = service.call_as(c.person, R"({"method":"start","params":{"app":")" + c.app +
                                                            R"(","name":")" + name + "\"" + c.params + "}}")
                                  .json;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.name;
      continue;
    }
    EXPECT_EQ(reply, R"({"result":{"number":)" + std::to_string(++started) + "}}") << c.name;
  }
  const std::string everything = service.call(call_body("list", "{}")).json;
  // A session that a person starts appears to the administrator with the person's name in front,
  // here alice/c8, while the one carol started for bob stays plain c10.
  EXPECT_NE(everything.find(R"("name":"alice/c8","user":"alice")"), std::string::npos) << everything;
  EXPECT_NE(everything.find(R"("name":"bob/c9","user":"bob")"), std::string::npos) << everything;
  EXPECT_NE(everything.find(R"("name":"c10","user":"bob")"), std::string::npos) << "an admin's names are whole";
  // Each session counts as two processes, a runner and its program: one session for alice and two
  // for bob make six.
  EXPECT_EQ(processes_of_user(kAlice).size() + processes_of_user(kBob).size(), 6u) << "three sessions, no more";

  // The administrator names a person's session by its whole name, and then
  // it must be that person's.
  EXPECT_EQ(service.call(start_body("sleepy", "alice/second", "bob")).json, not_authorized());
  // Number 4 follows the three successful cases directly, so the refusal just before it took no
  // number either.
  EXPECT_EQ(service.call(start_body("sleepy", "alice/second", "alice")).json, R"({"result":{"number":4}})");
  // Alice sees the session without her prefix, as if she had started it herself.
  const std::string alices = service.call_as("alice", call_body("list", "{}")).json;
  EXPECT_NE(alices.find(R"("name":"second")"), std::string::npos) << alices;
}

TEST_F(Identity, OffersAreTheDefinitionsTheCallerMayStart) {
  write_file("/etc/dorlane/sessions/titled.conf",
             R"({"title": "A desktop \"here\"", "app": "sleeper", "viewer": {"socket": "/tmp/s-%n"}})");
  // Neither this file, which does not parse, nor the next, which does not end in .conf, may turn
  // up in an offer or spoil the others.
  write_file("/etc/dorlane/sessions/broken.conf", "{");
  write_file("/etc/dorlane/sessions/listed.json", R"({"app": "sleeper"})");
  // The list names titled before sleepy and includes a definition that does not exist. The reply
  // must come sorted by name and leave the missing one out.
  Service service(R"({"identity": "remote_user", "person_sessions": ["titled", "sleepy", "nonexistent"]})",
                  ServiceOptions{.socket_group = "www-data"});
  const std::string offers = call_body("offers", "{}");
  EXPECT_EQ(service.call_as("alice", offers).json,
            R"({"result":[{"name":"sleepy","title":"sleepy","viewer":false},)"
            R"({"name":"titled","title":"A desktop \"here\"","viewer":true}]})");
  // xvfb is missing from person_sessions, so it appears here but not in alice's offers.
  EXPECT_EQ(service.call(offers).json,
            R"({"result":[{"name":"sleepy","title":"sleepy","viewer":false},)"
            R"({"name":"titled","title":"A desktop \"here\"","viewer":true},)"
            R"({"name":"xvfb","title":"xvfb","viewer":false}]})")
      << "the administrator may start every definition that parses";
  EXPECT_EQ(service.call_as(std::nullopt, offers).json, not_authorized());
}

TEST_F(Identity, APersonHasAtMostTheirNumberOfSessions) {
  Service service(R"({"identity": "remote_user", "sessions_per_person": 3})",
                  ServiceOptions{.socket_group = "www-data"});
  ASSERT_EQ(service.call_as("alice", start_body("sleepy", "first", "alice")).json, R"({"result":{"number":1}})");
  // Five at once with one already running: exactly two more get through.
  std::vector<Child> burst;
  for (int i = 0; i < 5; ++i) {
    // The calls are launched without waiting for replies, so that they overlap and the limit is
    // tested against simultaneous starts.
    burst.push_back(service.call_as_async("alice", start_body("sleepy", "b" + std::to_string(i), "alice")));
  }
  int started = 0;
  int refused = 0;
  for (Child& call : burst) {
    ASSERT_TRUE(call.wait(60s));
    const std::string reply = parse_reply(call.out()).json;
    // Which of the five succeed, and with which number, depends on timing, so only the beginning
    // of the reply is compared.
    if (reply.rfind(R"({"result":{"number":)", 0) == 0) {
      ++started;
    } else {
      EXPECT_EQ(reply, error_json(-14, "Too many sessions"));
      ++refused;
    }
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(refused, 3);
  // The count of processes shows that a refused start left nothing running: the first session and
  // two of the burst, two processes each.
  EXPECT_EQ(processes_of_user(kAlice).size(), 6u) << "three sessions (runner and sleep each), nothing of the refused";
  // Bob's number is his own.
  EXPECT_EQ(service.call_as("bob", start_body("sleepy", "first", "bob")).json, R"({"result":{"number":4}})");
  // A session that has ended frees its place.
  EXPECT_EQ(service.call_as("alice", call_body("stop", R"({"name":"first"})")).json, R"({"result":0})");
  // The start itself is retried, because the place may become free only some time after stop has
  // answered. Polling ends with the first success, so just one new session is made.
  EXPECT_TRUE(wait_until([&] {
    return service.call_as("alice", start_body("sleepy", "again", "alice")).json.rfind(R"({"result":{"number":)", 0) == 0;
  }));
  // The match ends at "b" so that it fits whichever of b0 to b4 the log names.
  EXPECT_NE(service.process().err().find("access: person alice method start session b"), std::string::npos);
}

// "desktops": who calls and their own sessions with their definition and
// start time, for the page.
TEST_F(Identity, DesktopsAreTheCallersOwnWithTheirDefinitionAndStartTime) {
  write_file("/etc/dorlane/sessions/titled.conf", R"({"title": "Titled", "app": "sleeper"})");
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  // Taken before the start, so that it bounds the reported time from below.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(service.call_as("alice", start_body("titled", "desk", "alice")).json, R"({"result":{"number":1}})");
  ASSERT_EQ(service.call_as("bob", start_body("sleepy", "desk", "bob")).json, R"({"result":{"number":2}})");
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::string desktops = call_body("desktops", "{}");
  const std::string alices = service.call_as("alice", desktops).json;
  // Ends exactly where the number begins, so the rest of the reply can go straight to stol, which
  // stops at the comma after the digits.
  const std::string prefix =
      R"({"result":{"person":"alice","host":")" + this_host() +
      R"(","desktops":[{"name":"desk","app":"titled","title":"Titled","since":)";
  // Must be an ASSERT: without this prefix the substr below would cut at the wrong place, or throw
  // on a shorter reply.
  ASSERT_EQ(alices.rfind(prefix, 0), 0u) << alices;
  const long since = std::stol(alices.substr(prefix.size()));
  // The start time is in seconds since the epoch. Two seconds of slack on either side absorb
  // rounding.
  EXPECT_GE(since, seconds(before) - 2);
  EXPECT_LE(since, seconds(std::chrono::system_clock::now()) + 2);
  EXPECT_NE(alices.find(R"(,"viewer":false,"ending":false}],"ended":[]}})"), std::string::npos) << alices;

  // Having an account but no sessions gives empty lists, not an error.
  EXPECT_EQ(service.call_as("carol", desktops).json, R"({"result":{"person":"carol","host":")" + this_host() + R"(","desktops":[],"ended":[]}})");
  EXPECT_EQ(service.call_as("dave", desktops).json, not_authorized()) << "no account";
  const std::string everything = service.call(desktops).json;
  // Root is no person, so "person" is null, the reply is marked as an overview, and the sessions
  // of both persons come under their whole names.
  EXPECT_EQ(everything.rfind(R"({"result":{"person":null,"host":")" + this_host() + R"(","overview":true,"desktops":[{"name":"alice/desk",)"
                             R"("app":"titled",)",
                             0),
            0u)
      << everything;
  EXPECT_NE(everything.find(R"({"name":"bob/desk","app":"sleepy","title":"sleepy",)"), std::string::npos)
      << everything;
}

// Where a first start makes the account, a person without one yet sees the
// page as it will be (no desktops, what they may start) and starts; without
// account creation they may not use desktops at all.
TEST_F(Identity, ANewPersonSeesWhatTheyMayStartWhereAccountsAreMade) {
  struct Case {
    const char* config;
    std::string desktops;  // its answer's beginning
    std::string offers;
  };
  // The two configurations differ only in create_user, so the difference in the replies comes from
  // that setting.
  const std::vector<Case> cases = {
      {R"({"identity": "remote_user", "create_user": true, "person_sessions": ["sleepy"]})",
       R"({"result":{"person":"newbie","host":)", R"({"result":[{"name":"sleepy")"},
      {R"({"identity": "remote_user", "person_sessions": ["sleepy"]})", not_authorized(), not_authorized()},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop, so one service is gone before the next starts with the other
    // configuration.
    Service service(c.config, ServiceOptions{.socket_group = "www-data"});
    const std::string desktops = service.call_as("newbie", call_body("desktops", "{}")).json;
    // The successful reply is compared up to the host name, which depends on the machine.
    EXPECT_EQ(desktops.rfind(c.desktops, 0), 0u) << c.config << "\n" << desktops;
    const std::string offers = service.call_as("newbie", call_body("offers", "{}")).json;
    EXPECT_EQ(offers.rfind(c.offers, 0), 0u) << c.config << "\n" << offers;
  }
}

// Why a person's desktop ended is kept for a while, theirs alone: stopped
// by them, by an administrator, or its programs closed.
TEST_F(Identity, WhyADesktopEndedIsSaidToItsOwner) {
  write_file("/etc/dorlane/sessions/brief.conf", R"({"app": "brief"})");
  // The program sleeps for one second and exits, which makes a session that ends with nobody
  // stopping it.
  write_file("/etc/dorlane/apps/brief.conf", R"({"title": "B", "binary": "/bin/sleep", "params": ["1"]})");
  Service service(R"({"identity": "remote_user"})", ServiceOptions{.socket_group = "www-data"});
  const auto start = [&](const char* app, const char* name) {
    return service.call_as("alice", call_body("start", std::string(R"({"app":")") + app + R"(","name":")" + name +
                                                           "\"}"))
        .json;
  };
  ASSERT_EQ(start("sleepy", "mine"), R"({"result":{"number":1}})");
  ASSERT_EQ(start("sleepy", "theirs"), R"({"result":{"number":2}})");
  ASSERT_EQ(start("brief", "short"), R"({"result":{"number":3}})");
  EXPECT_EQ(service.call_as("alice", call_body("stop", R"({"name":"mine"})")).json, R"({"result":0})");
  // Root uses the whole name, and the reason must come out as "administrator" although the session
  // is alice's.
  EXPECT_EQ(service.call(call_body("stop", R"({"name":"alice/theirs"})")).json, R"({"result":0})");
  std::string ended;
  // The conditions must hold in one and the same reply: no desktop left and three reasons
  // recorded. They are searched for separately, so the order of the ended entries does not matter.
  // The last reply is kept outside the lambda for the failure message.
  EXPECT_TRUE(wait_until([&] {
    ended = service.call_as("alice", call_body("desktops", "{}")).json;
    return ended.find(R"("desktops":[],"ended":[)") != std::string::npos &&
           ended.find(R"({"name":"mine","reason":"stopped")") != std::string::npos &&
           ended.find(R"({"name":"theirs","reason":"administrator")") != std::string::npos &&
           ended.find(R"({"name":"short","reason":"closed")") != std::string::npos;
  }, 30s)) << ended;
  EXPECT_EQ(service.call_as("bob", call_body("desktops", "{}")).json.find("mine"), std::string::npos)
      << "nobody else's";
}

}  // namespace
}  // namespace dorlane::testing
