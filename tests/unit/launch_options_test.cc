/*
 * Covers two separate steps: scanning the command line into LaunchOptions, and filling in what a
 * runner still lacks. The scan leaves -1 or an empty string for whatever was not given, and
 * completion derives port, desktop name and home directory from those gaps without touching values
 * already set.
 */
#include "main/launch_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dorlane {
namespace {

// The words are taken by value because the scan wants writable char pointers. The closing null
// pointer is part of argv but not of the count, hence size minus one.
LaunchOptions parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "dorlane";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // With glibc, 0 instead of 1 also resets the scanner's hidden position and reordering state,
  // which an earlier case may have left midway.
  optind = 0;  // a fresh scan for every case
  LaunchOptions options;
  parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), options);
  return options;
}

TEST(LaunchOptions, Parsing) {
  struct Case {
    std::vector<std::string> words;
    std::string session, desktop, home, user;
    int32_t number, port;
    bool close_output, runner;
  };
  // Numbers are read leniently: leading blanks and a plus sign are allowed, and "12abc" gives 12.
  // An option that takes a value swallows the next word even if it looks like an option, so "-p
  // -7" is port -7. Giving -s turns on runner mode, even with an empty name, and the last one
  // wins. Operands are skipped, but "--" ends the scan.
  const std::vector<Case> cases = {
      {{}, "", "", "", "", -1, -1, false, false},
      {{"-s", "lab", "-n", "3"}, "lab", "", "", "", 3, -1, false, true},
      {{"-slab", "-n3", "-p", "-7", "-x"}, "lab", "", "", "", 3, -7, true, true},
      {{"-n", "12abc"}, "", "", "", "", 12, -1, false, false},
      {{"-n", " +4"}, "", "", "", "", 4, -1, false, false},
      {{"-s", "a", "-s", "b"}, "b", "", "", "", -1, -1, false, true},
      {{"-s", ""}, "", "", "", "", -1, -1, false, true},
      {{"-u", "ann", "-m", "/h", "-d", "desk", "-c", "whatever"}, "", "desk", "/h", "ann", -1, -1, false, false},
      {{"-x", "operand", "-s", "s"}, "s", "", "", "", -1, -1, true, true},
      {{"--", "-s", "s"}, "", "", "", "", -1, -1, false, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& word : c.words) name += word + " ";
    const LaunchOptions options = parse(c.words);
    EXPECT_EQ(options.session_name, c.session) << name;
    EXPECT_EQ(options.desktop_name, c.desktop) << name;
    EXPECT_EQ(options.home_dir, c.home) << name;
    EXPECT_EQ(options.user_name, c.user) << name;
    EXPECT_EQ(options.session_number, c.number) << name;
    EXPECT_EQ(options.port_number, c.port) << name;
    EXPECT_EQ(options.close_output, c.close_output) << name;
    EXPECT_EQ(options.runner_mode, c.runner) << name;
  }
}

TEST(LaunchOptions, BadOptionsAreReportedAndParsingGoesOn) {
  ::testing::internal::CaptureStderr();
  // The bad -q stands before -s, so a scan that gave up at the first error would lose the session
  // name.
  const LaunchOptions options = parse({"-q", "-s", "lab", "-h"});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Invalid argument \n"), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 4);  // two diagnostics, two lines of ours
  EXPECT_TRUE(options.runner_mode);
  EXPECT_EQ(options.session_name, "lab");
}

TEST(LaunchOptions, RunnerCompletion) {
  LaunchOptions options;
  // With no port the session number is used, here 3, and with no user the home directory is /root.
  options.session_number = 3;
  complete_runner_options(options);
  EXPECT_EQ(options.port_number, 3);
  EXPECT_EQ(options.desktop_name, "desktop");
  EXPECT_EQ(options.home_dir, "/root");
  EXPECT_EQ(options.user_name, "");

  LaunchOptions named;
  named.session_number = 0;
  named.port_number = 9;
  // The home directory comes from the system's account entry for this user, so the expected path
  // depends on the machine running the test.
  named.user_name = "nobody";
  named.desktop_name = "d";
  complete_runner_options(named);
  EXPECT_EQ(named.port_number, 9);
  EXPECT_EQ(named.home_dir, "/nonexistent");
  EXPECT_EQ(named.desktop_name, "d");

  // A named but unknown user gets an empty home directory, not the /root used when no user is
  // named.
  LaunchOptions unknown;
  unknown.session_number = 1;
  unknown.user_name = "no-such-user-here";
  complete_runner_options(unknown);
  EXPECT_EQ(unknown.home_dir, "");

  LaunchOptions given;
  given.session_number = 1;
  given.home_dir = "/given";
  complete_runner_options(given);
  EXPECT_EQ(given.home_dir, "/given");
}

}  // namespace
}  // namespace dorlane
