// The real binary's start-up: run modes, messages and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"

namespace dorlane::testing {
namespace {

// Runs the binary once for each row of the table, with the configuration file set up afresh for
// that row. The checks are EXPECTs labelled with the row's name, so one failing row does not hide
// the later ones.
TEST(Entry, MessagesAndExitStatuses) {
  write_file("/etc/dorlane/sessions/empty.conf", "{}");
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no configuration file
    std::vector<std::string> args;
    // An exit status keeps only the low eight bits, so the -6 in a message arrives here as 256 - 6
    // = 250, -5 as 251 and -1 as 255.
    int status;
    std::string out;
    std::string err;  // checked as a suffix: getopt's own diagnostic may come first
  };
  // Rows with -s and no configuration file show that the runner does not need one. Options take
  // effect in order: "-h x" before a bad -n ends with 0, after it with 254. "12abc" passes as a
  // number, "abc" does not.
  const std::vector<Case> cases = {
      {"no config file", std::nullopt, {}, 250, "", "Unable to load config: -6\n"},
      {"config not JSON", "{,}", {}, 255, "", "Error parsing configuration file\nUnable to load config: -1\n"},
      {"config only blanks", " \n", {}, 255, "", "Error parsing configuration file\nUnable to load config: -1\n"},
      {"service without listening socket", "{}", {}, 0, "", ""},
      {"top-level array config", "[]", {}, 0, "", ""},
      {"runner without -n", std::nullopt, {"-s", "empty"}, 255, "", "Invalid session number -1\n"},
      {"runner with negative -n", std::nullopt, {"-s", "empty", "-n", "-4"}, 255, "", "Invalid session number -4\n"},
      {"-n without a number", "{}", {"-n", "abc"}, 254, "", ""},
      {"-n empty", "{}", {"-n", ""}, 254, "", ""},
      {"-p without a number", std::nullopt, {"-s", "empty", "-p", "x"}, 254, "", ""},
      {"-h with argument", std::nullopt, {"-h", "x"}, 0, "Not implemented\n", ""},
      {"-h before bad -n", std::nullopt, {"-h", "x", "-n", "abc"}, 0, "Not implemented\n", ""},
      {"bad -n before -h", std::nullopt, {"-n", "abc", "-h", "x"}, 254, "", ""},
      {"-h without argument", "{}", {"-h"}, 0, "", "Invalid argument \n"},
      {"unknown option", "{}", {"-q"}, 0, "", "Invalid argument \n"},
      {"-c is accepted", std::nullopt, {"-c", "v", "-s", "empty", "-n", "2"}, 0, "", ""},
      {"empty session", std::nullopt, {"-s", "empty", "-n", "12abc"}, 0, "", ""},
      {"missing session", std::nullopt, {"-s", "nosuch", "-n", "3"}, 251, "", "Unable to spawn session: -5\n"},
      {"repeated -s keeps the last", std::nullopt, {"-s", "empty", "-s", "nosuch", "-n", "3"}, 251, "",
       "Unable to spawn session: -5\n"},
      {"empty -s selects the runner", std::nullopt, {"-s", "", "-n", "3"}, 251, "", "Unable to spawn session: -5\n"},
  };
  for (const Case& c : cases) {
    // Drops what the previous row wrote; with no file there the call just fails, which is fine.
    unlink("/etc/dorlane/dorlane.conf");
    if (c.config) write_file("/etc/dorlane/dorlane.conf", *c.config);
    std::vector<std::string> argv = {dorlane_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult result = run(argv);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    // The size check must come first: the unsigned subtraction would wrap on a shorter stderr, and
    // compare would throw. With 60 characters received and 18 expected, comparison starts at 42.
    EXPECT_TRUE(result.err.size() >= c.err.size() &&
                result.err.compare(result.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << c.name << ": stderr was " << result.err;
    // An empty suffix matches any output, so silence needs its own exact check.
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace dorlane::testing
