/*
 * Checks how a JSON configuration file becomes a ServiceConfig: the defaults, the types and bounds
 * of the keys, and what is refused. Most tests are tables whose rows pass through load, which
 * writes the text to a fixed path, loads it into a fresh record and captures standard error. Two
 * policies for a bad value show up side by side: some keys quietly keep their default and the load
 * succeeds, while others make it return -1 and leave the checked fields at their defaults. The
 * path and the capture are shared by the whole process, so calls of load must not overlap.
 */
#include "config/service_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane {
namespace {

using testing::write_file;

// The outcome of one load. The record starts from the defaults, so a field that still holds its
// default after a failure shows that the loader stored nothing there.
struct Loaded {
  int32_t result;
  ServiceConfig config;
  std::string printed;  // what the loader wrote on standard error
};

Loaded load(const std::string& content) {
  // UnknownKeysAreNamed expects this path inside the printed messages, so the two must change
  // together.
  const std::string path = "/tmp/.sandbox/config-test.conf";
  write_file(path, content);
  Loaded loaded{0, ServiceConfig{}, {}};
  ::testing::internal::CaptureStderr();
  // The capture has to be closed before the next one starts, since googletest allows one standard
  // error capturer at a time; nothing between the two calls may return early.
  loaded.result = load_service_config_from(loaded.config, path.c_str());
  loaded.printed = ::testing::internal::GetCapturedStderr();
  return loaded;
}

// A record no file has been loaded into. Its next_number of 0 matters to later tests: a successful
// load sets it to session_min, so with the default session_min of 1 a remaining 0 means the load
// did not get that far.
TEST(ServiceConfig, Defaults) {
  const ServiceConfig config;
  EXPECT_EQ(config.uidmin, 1001);
  EXPECT_EQ(config.uidax, 65536);
  EXPECT_FALSE(config.create_user);
  EXPECT_EQ(config.session_min, 1);
  EXPECT_EQ(config.session_max, 20000);
  EXPECT_EQ(config.session_port, 5900);
  EXPECT_EQ(config.next_number, 0);
  EXPECT_FALSE(config.debug);
  EXPECT_EQ(config.max_body_size, 1048576);
}

// The lenient keys: a value of the wrong type is not an error here. The string "10" for
// session_min leaves 1, the number 1 for create_user leaves false, and the load still returns 0.
TEST(ServiceConfig, KeysAndTypes) {
  struct Case {
    const char* content;
    int32_t uidmin, uidax;
    bool create_user;
    int32_t session_min, session_max, session_port;
    bool debug;
  };
  // Some rows pin behaviour that is easy to change by accident. Of a repeated key the first value
  // wins (5, not 7). The number 4294967295 is stored in 32 bits and comes out as -1. A minimum
  // above its maximum is accepted as written, for both uids and sessions. Names match by exact
  // case and only at the top level, so UIDMIN and a uidmin nested in another object change
  // nothing. A root that is an array or null loads like an empty object.
  const std::vector<Case> cases = {
      {"{}", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"session_min": 10})", 1001, 65536, false, 10, 20000, 5900, false},
      {R"({"session_min": "10"})", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"uidmax": 70000})", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"uidax": 70000})", 1001, 70000, false, 1, 20000, 5900, false},
      {R"({"create_user": 1})", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"create_user": "true"})", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"create_user": true})", 1001, 65536, true, 1, 20000, 5900, false},
      {R"({"debug": true})", 1001, 65536, false, 1, 20000, 5900, true},
      {R"({"debug": null})", 1001, 65536, false, 1, 20000, 5900, false},
      {R"({"session_min": 5, "session_min": 7})", 1001, 65536, false, 5, 20000, 5900, false},
      {R"({"session_port": 6000})", 1001, 65536, false, 1, 20000, 6000, false},
      {R"({"uidmin": 4294967295})", -1, 65536, false, 1, 20000, 5900, false},
      {R"({"uidmin": 2000, "uidax": 1000, "session_min": 9, "session_max": 3})", 2000, 1000, false, 9, 3, 5900, false},
      {R"({"UIDMIN": 5, "extra": {"uidmin": 7}})", 1001, 65536, false, 1, 20000, 5900, false},
      {"[1, 2]", 1001, 65536, false, 1, 20000, 5900, false},
      {"null", 1001, 65536, false, 1, 20000, 5900, false},
  };
  // Checked apart from the table to spare its rows a column. The policy is the same: the string
  // "4096" leaves the default of 1048576.
  EXPECT_EQ(load(R"({"max_body_size": 4096})").config.max_body_size, 4096);
  EXPECT_EQ(load(R"({"max_body_size": "4096"})").config.max_body_size, 1048576);
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    EXPECT_EQ(loaded.result, 0) << c.content;
    EXPECT_EQ(loaded.config.uidmin, c.uidmin) << c.content;
    EXPECT_EQ(loaded.config.uidax, c.uidax) << c.content;
    EXPECT_EQ(loaded.config.create_user, c.create_user) << c.content;
    EXPECT_EQ(loaded.config.session_min, c.session_min) << c.content;
    EXPECT_EQ(loaded.config.session_max, c.session_max) << c.content;
    EXPECT_EQ(loaded.config.session_port, c.session_port) << c.content;
    EXPECT_EQ(loaded.config.debug, c.debug) << c.content;
    // Numbering starts at session_min whatever the other keys say: the row with session_min 9 and
    // session_max 3 expects 9, and an empty object expects 1.
    EXPECT_EQ(loaded.config.next_number, c.session_min) << c.content;
  }
}

// Unlike the lenient keys above, anything wrong inside session_limits fails the whole load, an
// unknown limit name included. A limit in the file must be at least 1, so 0 in the record can only
// mean that none was given.
TEST(ServiceConfig, SessionLimits) {
  struct Case {
    const char* content;
    int32_t result;
    // Wide enough for the largest address_space_mb, 1099511627776 (2 to the power 40), which does
    // not fit in 32 bits. The other two limits stop at 2147483647.
    uint64_t processes, open_files, address_space_mb;
    const char* printed;
  };
  // Null counts as leaving the key out, while a number or an array in its place is an error. The
  // upper bounds are inclusive: 1099511627776 is taken and one more is refused, and 2147483648 is
  // just past the bound of processes. As at the top level, the first of two equal keys wins.
  const std::vector<Case> cases = {
      {"{}", 0, 0, 0, 0, ""},
      {R"({"session_limits": null})", 0, 0, 0, 0, ""},
      {R"({"session_limits": {}})", 0, 0, 0, 0, ""},
      {R"({"session_limits": {"processes": 100}})", 0, 100, 0, 0, ""},
      {R"({"session_limits": {"processes": 100, "open_files": 1024, "address_space_mb": 2048}})", 0, 100, 1024, 2048,
       ""},
      {R"({"session_limits": {"processes": 5, "processes": 7}})", 0, 5, 0, 0, ""},
      {R"({"session_limits": {"address_space_mb": 1099511627776}})", 0, 0, 0, uint64_t{1} << 40, ""},
      {R"({"session_limits": 5})", -1, 0, 0, 0, "Error in configuration file: session_limits must be an object\n"},
      {R"({"session_limits": [1]})", -1, 0, 0, 0, "Error in configuration file: session_limits must be an object\n"},
      {R"({"session_limits": {"process": 5}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits has no limit \"process\"\n"},
      {R"({"session_limits": {"processes": 0}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"processes\" must be a whole number from 1 to 2147483647\n"},
      {R"({"session_limits": {"processes": -3}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"processes\" must be a whole number from 1 to 2147483647\n"},
      {R"({"session_limits": {"open_files": 1.5}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"open_files\" must be a whole number from 1 to 2147483647\n"},
      {R"({"session_limits": {"open_files": "64"}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"open_files\" must be a whole number from 1 to 2147483647\n"},
      {R"({"session_limits": {"processes": 2147483648}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"processes\" must be a whole number from 1 to 2147483647\n"},
      {R"({"session_limits": {"address_space_mb": 1099511627777}})", -1, 0, 0, 0,
       "Error in configuration file: session_limits \"address_space_mb\" must be a whole number from 1 to "
       "1099511627776\n"},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    // Compared as a whole, so a changed word or an additional line fails the row as well. The text
    // names the limit and its range, and therefore differs between processes and address_space_mb.
    EXPECT_EQ(loaded.printed, c.printed) << c.content;
    EXPECT_EQ(loaded.result, c.result) << c.content;
    EXPECT_EQ(loaded.config.session_limits.processes, c.processes) << c.content;
    EXPECT_EQ(loaded.config.session_limits.open_files, c.open_files) << c.content;
    EXPECT_EQ(loaded.config.session_limits.address_space_mb, c.address_space_mb) << c.content;
    // Even an empty object would have set next_number to 1, so 0 shows that the refused file did
    // not reach the record.
    if (c.result != 0) {
      EXPECT_EQ(loaded.config.next_number, 0) << c.content << ": the record is untouched";
    }
  }
}

// Who may call and what persons may start. These keys are strict: a wrong type, a negative or
// fractional count, or an unknown mode name fails the load.
TEST(ServiceConfig, IdentitySettings) {
  struct Case {
    const char* content;
    int32_t result;
    IdentityMode identity;
    std::vector<std::string> admins;
    // Tells an absent person_sessions from an empty list, which look the same in the vector. The
    // key with [] expects true and an empty list; without the key the flag stays false.
    bool restricted;
    std::vector<std::string> person_sessions;
    uint32_t per_person;
  };
  using Names = std::vector<std::string>;
  // Several failing rows have a valid identity before the bad key, yet expect IdentityMode::None:
  // one wrong setting must not leave the others half applied. Mode names are matched by exact
  // case, so REMOTE_USER is refused. A sessions_per_person of 0 is allowed and equals the default.
  const std::vector<Case> cases = {
      {"{}", 0, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "none"})", 0, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": null})", 0, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "admins": ["root", "ops"], "person_sessions": [], "sessions_per_person": 2})",
       0, IdentityMode::RemoteUser, Names{"root", "ops"}, true, {}, 2},
      {R"({"identity": "remote_user", "person_sessions": ["xvnc-desktop"], "sessions_per_person": 0})", 0,
       IdentityMode::RemoteUser, {}, true, Names{"xvnc-desktop"}, 0},
      {R"({"identity": "REMOTE_USER"})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": true})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "admins": "ops"})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "admins": ["ops", 5]})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "person_sessions": {"a": 1}})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "sessions_per_person": -1})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "sessions_per_person": 2.5})", -1, IdentityMode::None, {}, false, {}, 0},
      {R"({"identity": "remote_user", "sessions_per_person": "2"})", -1, IdentityMode::None, {}, false, {}, 0},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    EXPECT_EQ(loaded.result, c.result) << c.content;
    // With position 0, rfind can only match at the start, which makes this a prefix test.
    // Comparing it with the result demands the prefix on each failure and its absence on each
    // success, without pinning the rest of the wording.
    EXPECT_EQ(loaded.printed.rfind("Error in configuration file: ", 0) == 0, c.result != 0)
        << c.content << loaded.printed;
    EXPECT_EQ(loaded.config.identity, c.identity) << c.content;
    EXPECT_EQ(loaded.config.admins, c.admins) << c.content;
    EXPECT_EQ(loaded.config.persons_restricted, c.restricted) << c.content;
    EXPECT_EQ(loaded.config.person_sessions, c.person_sessions) << c.content;
    EXPECT_EQ(loaded.config.sessions_per_person, c.per_person) << c.content;
  }
}

// The bounded whole numbers: a value outside its bounds or of another type
// is a configuration error, and the record keeps its default.
TEST(ServiceConfig, BoundedNumbers) {
  struct Case {
    const char* content;
    int32_t result;
    int32_t ticket_seconds;
    int32_t pause_ms;
  };
  // Rows sit on each bound and one step past it: tickets take 1 and 86400 but not 0 or 86401,
  // pauses take 0 and 10000 but not -1 or 10001. The lower bounds differ, so a pause of 0 is a
  // real setting and must not be mistaken for an absent key, which gives 1000.
  const std::vector<Case> cases = {
      {"{}", 0, 60, 1000},
      {R"({"viewer_ticket_seconds": 1})", 0, 1, 1000},
      {R"({"viewer_ticket_seconds": 86400})", 0, 86400, 1000},
      {R"({"viewer_ticket_seconds": 0})", -1, 60, 1000},
      {R"({"viewer_ticket_seconds": 86401})", -1, 60, 1000},
      {R"({"viewer_ticket_seconds": "60"})", -1, 60, 1000},
      {R"({"viewer_ticket_seconds": 1.5})", -1, 60, 1000},
      {R"({"start_pause_ms": 0})", 0, 60, 0},
      {R"({"start_pause_ms": 10000})", 0, 60, 10000},
      {R"({"start_pause_ms": 10001})", -1, 60, 1000},
      {R"({"start_pause_ms": -1})", -1, 60, 1000},
      {R"({"start_pause_ms": 0.5})", -1, 60, 1000},
      {R"({"start_pause_ms": "0"})", -1, 60, 1000},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    EXPECT_EQ(loaded.result, c.result) << c.content;
    EXPECT_EQ(loaded.config.viewer_ticket_seconds, c.ticket_seconds) << c.content;
    EXPECT_EQ(loaded.config.start_pause_ms, c.pause_ms) << c.content;
  }
}

// Two more strict keys. A capacity of 0 in the record stands for no key in the file; writing 0 is
// an error, so the default is had only by leaving the key out.
TEST(ServiceConfig, FramingAndCapacity) {
  struct Case {
    const char* content;
    int32_t result;
    HttpFraming framing;
    uint32_t capacity;
  };
  // The framing name is matched by exact case: "cgi" selects HttpFraming::Cgi, while "CGI" fails
  // and leaves StatusLine.
  const std::vector<Case> cases = {
      {"{}", 0, HttpFraming::StatusLine, 0},
      {R"({"http_framing": "status_line"})", 0, HttpFraming::StatusLine, 0},
      {R"({"http_framing": "cgi", "capacity": 40})", 0, HttpFraming::Cgi, 40},
      {R"({"http_framing": "CGI"})", -1, HttpFraming::StatusLine, 0},
      {R"({"http_framing": true})", -1, HttpFraming::StatusLine, 0},
      {R"({"capacity": 0})", -1, HttpFraming::StatusLine, 0},
      {R"({"capacity": -2})", -1, HttpFraming::StatusLine, 0},
      {R"({"capacity": "8"})", -1, HttpFraming::StatusLine, 0},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    EXPECT_EQ(loaded.result, c.result) << c.content;
    EXPECT_EQ(loaded.config.http_framing, c.framing) << c.content;
    EXPECT_EQ(loaded.config.capacity, c.capacity) << c.content;
  }
}

// Where the page's "Log out" goes: a path of the site or an http(s)
// address, never anything a page could run or that could leave the header.
TEST(ServiceConfig, LogoutAddress) {
  struct Case {
    const char* content;
    int32_t result;
    const char* address;
  };
  // A path begins with a single slash, because browsers read "//elsewhere.example/" as another
  // host. The JSON escapes \r\n become a real line break before the check, which would start a new
  // header line, so that row is refused, as is a plain space. Percent escapes are kept as written
  // and not decoded.
  const std::vector<Case> cases = {
      {"{}", 0, ""},
      {R"({"logout_url": "/desktops/redirect?logout=https%3A%2F%2Fsite%2Fdesktops%2F"})", 0,
       "/desktops/redirect?logout=https%3A%2F%2Fsite%2Fdesktops%2F"},
      {R"({"logout_url": "https://idp.example.org/logout"})", 0, "https://idp.example.org/logout"},
      {R"({"logout_url": "javascript:go"})", -1, ""},
      {R"({"logout_url": "//elsewhere.example/"})", -1, ""},
      {R"({"logout_url": "/a b"})", -1, ""},
      {R"({"logout_url": "/a\r\nSet-Cookie: x"})", -1, ""},
      {R"({"logout_url": ""})", -1, ""},
      {R"({"logout_url": 5})", -1, ""},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load(c.content);
    EXPECT_EQ(loaded.result, c.result) << c.content;
    EXPECT_EQ(loaded.config.logout_url, c.address) << c.content;
  }
}

// A key the service does not know is named in the log, once, and its value
// ignored: a misspelt "uidmax" would otherwise leave uidax's default in
// force without a word. Known keys say nothing.
TEST(ServiceConfig, UnknownKeysAreNamed) {
  // In this raw string the \n belongs to JSON, so the last key ends in a real newline. It is
  // expected back as \x0a, which keeps a key from breaking its log line in two.
  const Loaded loaded = load(R"({"uidmin": 1000, "uidmax": 2000, "shared_homes": true, "wat\n": 1})");
  EXPECT_EQ(loaded.result, 0);
  EXPECT_EQ(loaded.config.uidax, 65536) << "the misspelt key changes nothing";
  EXPECT_TRUE(loaded.config.shared_homes);
  // The exact text also fixes the order, which is that of the file, and shows that shared_homes,
  // being known, causes no line.
  EXPECT_EQ(loaded.printed, "dorlane: /tmp/.sandbox/config-test.conf: unknown key \"uidmax\" ignored\n"
                            "dorlane: /tmp/.sandbox/config-test.conf: unknown key \"wat\\x0a\" ignored\n");
  // If the loader stopped recognising one of these keys, it would print a line and fail the test.
  // The line breaks inside the raw string are plain JSON whitespace.
  const Loaded known = load(R"({"uidmin": 1000, "uidax": 2000, "create_user": true, "session_min": 1,
      "session_max": 9, "session_port": 5900, "debug": false, "max_body_size": 100, "session_limits": {},
      "identity": "remote_user", "admins": [], "person_sessions": [], "sessions_per_person": 2,
      "viewer_ticket_seconds": 60, "http_framing": "cgi", "capacity": 3, "start_pause_ms": 0,
      "logout_url": "/logout"})");
  EXPECT_EQ(known.result, 0);
  EXPECT_EQ(known.printed, "");
}

TEST(ServiceConfig, FailuresLeaveTheRecordUntouched) {
  // Only strict JSON is taken: a comment, a trailing comma, text after the closing brace and an
  // unclosed brace each fail. The row with the trailing comma sets debug before the error, so the
  // check of debug below shows that nothing read before the fault is kept.
  for (const char* content : {"", "  \n\n ", "// comment\n{}", "{\"debug\": true,}", "{} x", "{"}) {
    const Loaded loaded = load(content);
    EXPECT_EQ(loaded.result, -1) << content;
    EXPECT_EQ(loaded.printed, "Error parsing configuration file\n") << content;
    EXPECT_EQ(loaded.config.next_number, 0) << content;
    EXPECT_FALSE(loaded.config.debug) << content;
  }
  ServiceConfig config;
  ::testing::internal::CaptureStderr();
  // Called directly because load always creates its file first. A missing file has its own result,
  // -6, apart from the -1 of bad content, and the loader prints nothing itself, leaving the caller
  // to tell the two cases apart.
  EXPECT_EQ(load_service_config_from(config, "/tmp/.sandbox/no-such-file"), -6);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config.next_number, 0);
}

}  // namespace
}  // namespace dorlane
