/*
 * Checks how session and application definition files become structs and how percent placeholders
 * in them are filled in. The file-based tables write a JSON file named after the case, run a
 * loader on that bare name, and compare the result code with the fields, including what a failed
 * load leaves behind. Nothing here removes the files, so a case with empty content, which stands
 * for a missing file, works only while no other case has written that name in the same directory.
 */
#include "definitions/definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace dorlane {
namespace {

using Strings = std::vector<std::string>;

// For "ann" this makes %h "/home/ann", %d "desk", and both %n and %p "12". As the two numbers are
// equal, only a test that changes one of them can show which field a placeholder reads.
Placeholders options_for(const std::string& user) {
  return Placeholders{user, "/home/" + user, "desk", 12, 12};
}

// The loaders get only the bare name, so the directory and the .conf ending used here must match
// the path they build.
void write_session(const std::string& name, const std::string& content) {
  testing::write_file(std::string(kSessionDirectory) + name + ".conf", content);
}

void write_app(const std::string& name, const std::string& content) {
  testing::write_file(std::string(kAppDirectory) + name + ".conf", content);
}

TEST(Placeholders, Expansion) {
  struct Case {
    std::string user;
    std::string text;
    std::string expected;
  };
  // Matching is case-sensitive and unknown letters stay as written. There is no escape for a
  // percent sign: in "%%u" the first one is kept and "%u" is replaced. For user "a%hb" the %u pass
  // gives "a%hb", then the %h pass puts "/home/a%hb" between "a" and "b"; the %h that came in with
  // the home directory stays.
  const std::vector<Case> cases = {
      {"ann", "%%u", "%ann"},
      {"ann", "%U", "%U"},
      {"ann", ":%n", ":12"},
      {"ann", "%p%p", "1212"},
      {"ann", "HOME=%h", "HOME=/home/ann"},
      {"ann", "%d-%u-%x", "desk-ann-%x"},
      {"a%hb", "%u", "a/home/a%hbb"},  // text from an earlier pass is searched by later ones
      {"x%u", "%u", "x%u"},             // but never by its own pass
      {"ann", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_placeholders(c.text, options_for(c.user)), c.expected) << c.user << " " << c.text;
  }
  // Only session_number changes while the other number keeps its 12, which ties %n to this field.
  Placeholders negative = options_for("u");
  negative.session_number = -5;
  EXPECT_EQ(expand_placeholders("%n", negative), "-5");
}

TEST(Placeholders, ReplaceAll) {
  std::string text = "%u-%u";
  // The replacement contains the pattern itself, so a search that resumed inside the inserted text
  // would never finish. It must resume after each insertion.
  EXPECT_EQ(replace_all(text, "%u", "%u%u"), 2u);
  EXPECT_EQ(text, "%u%u-%u%u");
  std::string none = "abc";
  EXPECT_EQ(replace_all(none, "x", "y"), 0u);
  EXPECT_EQ(none, "abc");
}

TEST(Definitions, SessionFiles) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    int32_t result;
    Strings app_names;
    Strings envs;
  };
  // The single "app" goes first, then "apps" in order with duplicates kept. A non-string entry in
  // "apps" fails the load with -1, keeps the names before it and leaves "envs" unread; in "envs"
  // it merely ends the list and the result stays 0. Values of the wrong type count as absent, even
  // a top-level array. Broken JSON gives -1 and a missing file -5.
  const std::vector<Case> cases = {
      {"repeat", R"({"app": "x", "apps": ["y", "x"]})", 0, {"x", "y", "x"}, {}},
      {"empty", "{}", 0, {}, {}},
      {"bad-apps", R"({"apps": ["a", 5, "b"], "envs": ["A=1"]})", -1, {"a"}, {}},
      {"lenient-envs", R"({"envs": ["A=1", 5, "B=2"]})", 0, {}, {"A=1"}},
      {"string-envs", R"({"envs": "A=1"})", 0, {}, {}},
      {"not-object", "[\"x\"]", 0, {}, {}},
      {"types-skipped", R"({"app": 5, "apps": "a", "envs": ["N=%n:%u"]})", 0, {}, {"N=12:ann"}},
      {"nul-name", R"({"app": "a\u0000b"})", 0, {"a"}, {}},
      {"brace", "{", -1, {}, {}},
      {"missing", "", -5, {}, {}},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) write_session(c.name, c.content);
    SessionDefinition session;
    EXPECT_EQ(load_session_definition(session, options_for("ann"), c.name), c.result) << c.name;
    EXPECT_EQ(session.app_names, c.app_names) << c.name;
    EXPECT_EQ(session.envs, c.envs) << c.name;
  }
}

TEST(Definitions, SessionNameLeavingTheDirectoryIsNotOpened) {
  // The content is valid and would load with 0, so a loader that followed the name to this file
  // would fail the test. A refused name gives the same -5 as a missing file.
  testing::write_file("/etc/dorlane/x.conf", "{}");
  SessionDefinition session;
  EXPECT_EQ(load_session_definition(session, options_for("ann"), "../x"), -5);
}

TEST(Definitions, AppFiles) {
  struct Case {
    const char* name;
    std::string content;
    int32_t result;
    std::string title, binary;
    AppType type;
    Strings params, envs;
  };
  // Title and params are checked in that order of strictness: a missing title or a non-string
  // binary gives -1, while bad params or envs only end their list. Title is read before binary, so
  // "bad-binary" still leaves "T" behind. The binary keeps its "%u" unexpanded, whereas params and
  // envs are expanded. Types match in lower case only; anything else becomes other.
  const std::vector<Case> cases = {
      {"full", R"({"title": "T", "binary": "/bin/%u", "type": "xorg", "params": [":%n", "-x"], "envs": ["H=%h"]})", 0,
       "T", "/bin/%u", AppType::xorg, {":12", "-x"}, {"H=/home/ann"}},
      {"wm", R"({"title": "T", "binary": "b", "type": "wm"})", 0, "T", "b", AppType::wm, {}, {}},
      {"xapp", R"({"title": "T", "binary": "b", "type": "xapp"})", 0, "T", "b", AppType::xapp, {}, {}},
      {"no-type", R"({"title": "T", "binary": "b"})", 0, "T", "b", AppType::other, {}, {}},
      {"number-type", R"({"title": "T", "binary": "b", "type": 2})", 0, "T", "b", AppType::other, {}, {}},
      {"upper-type", R"({"title": "T", "binary": "b", "type": "XORG"})", 0, "T", "b", AppType::other, {}, {}},
      {"bad-params", R"({"title": "T", "binary": "b", "params": ["a", 1, "b"], "envs": 7})", 0, "T", "b",
       AppType::other, {"a"}, {}},
      {"no-title", R"({"binary": "b"})", -1, "", "", AppType::other, {}, {}},
      {"bad-binary", R"({"title": "T", "binary": 5})", -1, "T", "", AppType::other, {}, {}},
      {"not-object", "[]", -1, "", "", AppType::other, {}, {}},
      {"syntax", "{\"title\": ", -1, "", "", AppType::other, {}, {}},
      {"missing", "", -6, "", "", AppType::other, {}, {}},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) write_app(c.name, c.content);
    AppDefinition app;
    EXPECT_EQ(load_app_definition(app, options_for("ann"), c.name), c.result) << c.name;
    EXPECT_EQ(app.title, c.title) << c.name;
    EXPECT_EQ(app.binary, c.binary) << c.name;
    EXPECT_EQ(app.type, c.type) << c.name;
    EXPECT_EQ(app.params, c.params) << c.name;
    EXPECT_EQ(app.envs, c.envs) << c.name;
    // Loading starts no process, so pid must be 0 after failures as well as successes.
    EXPECT_EQ(app.pid, 0) << c.name;
  }
}

TEST(Definitions, ViewerSockets) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    int32_t result;
    std::string socket;
  };
  const std::string long_name(100, 'v');
  // A viewer is optional: a missing or unparsable file, or an absent or null "viewer", gives 0
  // with an empty socket. Once a value is present, it must be an object whose socket expands to an
  // absolute path without colon or newline, or the result is -1. The prefix "/home/ann/" takes 10
  // bytes, so 97 more reach 107 and 98 reach 108.
  const std::vector<Case> cases = {
      {"offered", R"({"app": "x", "viewer": {"socket": "%h/.vnc-%n"}})", 0, "/home/ann/.vnc-12"},
      {"none", R"({"app": "x"})", 0, ""},
      {"null", R"({"viewer": null})", 0, ""},
      {"missing", "", 0, ""},
      {"unparsable", "{", 0, ""},
      {"not-object", R"({"viewer": "%h/.vnc"})", -1, ""},
      {"no-socket", R"({"viewer": {}})", -1, ""},
      {"number-socket", R"({"viewer": {"socket": 5}})", -1, ""},
      {"relative", R"({"viewer": {"socket": ".vnc-%n"}})", -1, ""},
      {"empty", R"({"viewer": {"socket": ""}})", -1, ""},
      {"colon", R"({"viewer": {"socket": "/tmp/a:b"}})", -1, ""},
      {"newline", R"({"viewer": {"socket": "/tmp/a\nb"}})", -1, ""},
      // Cut at a NUL like every definition string (and so like the path an
      // application is given in its arguments).
      {"nul", R"({"viewer": {"socket": "/tmp/a\u0000b"}})", 0, "/tmp/a"},
      // 107 bytes fit a socket address with its terminating zero; 108 do not.
      {"longest", R"({"viewer": {"socket": "%h/)" + long_name.substr(0, 97) + "\"}}", 0,
       "/home/ann/" + long_name.substr(0, 97)},
      {"too-long", R"({"viewer": {"socket": "%h/)" + long_name.substr(0, 98) + "\"}}", -1, ""},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) write_session(c.name, c.content);
    // Starting with text in it proves that the loader clears the output on failure and when no
    // viewer is offered.
    std::string socket = "left over";
    EXPECT_EQ(load_viewer_socket(socket, options_for("ann"), c.name), c.result) << c.name;
    EXPECT_EQ(socket, c.socket) << c.name;
  }
  std::string socket;
  // Here a refused name counts as "no viewer" and gives 0, unlike the -5 from
  // load_session_definition.
  EXPECT_EQ(load_viewer_socket(socket, options_for("ann"), "../offered"), 0) << "a name leaving the directory";
  EXPECT_EQ(socket, "");
}

TEST(Definitions, StringLists) {
  struct Case {
    std::string json;
    int32_t result;
    Strings added;
  };
  // Null counts as an absent list, any other non-array is -1, and a non-string element is -6 with
  // the earlier elements kept.
  const std::vector<Case> cases = {
      {"null", 0, {}}, {"\"a\"", -1, {}}, {"{}", -1, {}}, {"[\"a\", 1, \"b\"]", -6, {"a"}}, {"[\"%d\"]", 0, {"desk"}},
  };
  for (const Case& c : cases) {
    // Parsing writes into this copy, which must outlive the document.
    std::string text = c.json;
    JsonDocument document;
    ASSERT_TRUE((parse_request_body(text.data(), document) == JsonReadResult::Ok));
    Strings target;
    EXPECT_EQ(expand_string_list(target, document, options_for("ann")), c.result) << c.json;
    EXPECT_EQ(target, c.added) << c.json;
  }
}

}  // namespace
}  // namespace dorlane
