// Accounts and groups from the site's directory (slapd through nslcd): a
// person's desktop runs as the directory's uid with its groups, a group of
// the directory names the administrators, names are matched exactly, and a
// directory that does not answer is said as such, not as "no account".
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/directory.h"
#include "support/process.h"
#include "support/service.h"

namespace dorlane::testing {
namespace {

constexpr int kCarol = 5001;
constexpr int kDave = 5002;

pid_t runner_of(Service& service, const std::string& name) {
  const std::string json = service.call(call_body("status", R"({"name":")" + name + "\"}")).json;
  const size_t at = json.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 6);
}

void make_home(const std::string& name, int id) {
  const std::string home = "/home/" + name;
  std::filesystem::create_directory(home);
  (void)chown(home.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id));
}

TEST(Directory, PersonsAndAdministratorsComeFromTheDirectory) {
  write_test_definitions();
  Directory directory({{"carol", kCarol, "carol-secret"}, {"dave", kDave, "dave-secret"}},
                      {{"desk-admins", 5100, {"carol"}}, {"lab", 5200, {"dave"}}});
  make_home("carol", kCarol);
  make_home("dave", kDave);
  Service service(R"({"identity": "remote_user", "admins": ["@desk-admins"], "uidmin": 1000})",
                  ServiceOptions{.socket_group = "www-data"});

  // dave's desktop runs as the directory's uid, with the directory's groups.
  ASSERT_EQ(service.call_as("dave", call_body("start", R"({"app":"sleepy","name":"d1"})")).json,
            R"({"result":{"number":1}})");
  const pid_t runner = runner_of(service, "dave/d1");
  ASSERT_GT(runner, 0);
  pid_t program = -1;
  ASSERT_TRUE(wait_until([&] {
    const auto children = proc_children(runner);
    program = children.empty() ? -1 : children.front();
    return program > 0 && wait_for_program(program, "/bin/sleep", 0ms);
  }));
  EXPECT_EQ(proc_status_field(program, "Uid"), "5002\t5002\t5002\t5002");
  EXPECT_EQ(proc_status_field(program, "Groups"), "5002 5200 ");

  // carol is an administrator by the directory's group: she sees every
  // person's desktops, and her own start runs as her own account.
  const std::string everything = service.call_as("carol", call_body("list", "{}")).json;
  EXPECT_NE(everything.find(R"("name":"dave/d1")"), std::string::npos) << everything;
  ASSERT_EQ(service.call_as("carol", call_body("start", R"({"app":"sleepy","name":"mine"})")).json,
            R"({"result":{"number":2}})");
  EXPECT_NE(service.call_as("carol", call_body("status", R"({"name":"mine"})")).json.find(R"("user":"carol")"),
            std::string::npos);
  EXPECT_EQ(proc_status_field(runner_of(service, "mine"), "Uid"), "5001\t5001\t5001\t5001");
  // dave is not one of them.
  EXPECT_EQ(service.call_as("dave", call_body("list", "{}")).json.find("mine"), std::string::npos);

  // Another spelling of a name is nobody's, even where the web server's
  // directory login took it.
  for (const char* spelling : {"DAVE", " dave", "dave "}) {
    EXPECT_EQ(service.call_as(spelling, call_body("desktops", "{}")).json, error_json(-13, "Not authorized"))
        << "[" << spelling << "]";
  }

  // The directory goes down: dave's desktop lives on, and his calls say
  // that the directory does not answer (not that he has no account).
  directory.stop_server();
  std::string reply;
  EXPECT_TRUE(wait_until([&] {
    reply = service.call_as("dave", call_body("desktops", "{}")).json;
    return reply == error_json(-17, "Account directory not answering");
  }, 30s)) << reply;
  EXPECT_TRUE(process_alive(runner));
  EXPECT_NE(service.process().err().find("the account database did not answer"), std::string::npos);
  // Back, and all is as it was.
  directory.start_server();
  EXPECT_TRUE(wait_until([&] {
    reply = service.call_as("dave", call_body("desktops", "{}")).json;
    return reply.find(R"("name":"d1")") != std::string::npos;
  }, 30s)) << reply;
}

}  // namespace
}  // namespace dorlane::testing
