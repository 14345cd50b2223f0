/*
 * Turns JSON definition files into session, application, viewer and cluster records. The loaders
 * go through read_definition, which maps a failed read to a result code, and then pick out members
 * and check their types. Strings that may hold placeholders pass through expand_placeholders,
 * which runs replace_all once per placeholder. No state is kept between calls, and the loaders do
 * not depend on one another's results, so they can run in any order.
 */
#include "definitions/definitions.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "codes/rpc_error.h"

namespace dorlane {
namespace {

// Reads <directory><name>.conf; `missing` is the code for a file that cannot
// be opened.
int32_t read_definition(const char* directory, const std::string& name, int32_t missing, JsonDocument& document) {
  // The caller chooses the code for an unopenable file because the same failure means a missing
  // session to one loader and a bad parameter to another.
  switch (read_json_file(directory + name + ".conf", document)) {
    case JsonReadResult::CannotOpen: return missing;
    case JsonReadResult::ParseError: return code(RpcError::InvalidFormat);
    case JsonReadResult::OutOfMemory: return -7;
    case JsonReadResult::Ok: break;
  }
  return 0;
}

// Matching is exact and case-sensitive, so "Xorg" gives other, not xorg.
AppType app_type(const std::string& text) {
  if (text == "xorg") return AppType::xorg;
  if (text == "wm") return AppType::wm;
  if (text == "xapp") return AppType::xapp;
  return AppType::other;
}

}  // namespace

// Works by appending and does not roll back: with "app": "a" and "apps": ["b", 3] it returns an
// error while app_names already holds a and b.
int32_t load_session_definition(SessionDefinition& session, const Placeholders& values, const std::string& name) {
  // The session name comes from a request: it names one file and must not
  // lead out of the directory.
  if (name.find('/') != std::string::npos) return code(RpcError::NoSuchSession);
  JsonDocument document;
  if (const int32_t result = read_definition(kSessionDirectory, name, code(RpcError::NoSuchSession), document)) {
    return result;
  }
  // "app" is taken before "apps" because the order of app_names is the launch order. A non-string
  // "app" is passed over, whereas a non-string element of "apps" fails the load.
  const JsonValue& app = find_member(document, "app");
  if (app.IsString()) session.app_names.push_back(string_text(app));
  const JsonValue& apps = find_member(document, "apps");
  if (apps.IsArray()) {
    for (const JsonValue& element : apps.GetArray()) {
      if (!element.IsString()) return code(RpcError::InvalidFormat);
      session.app_names.push_back(string_text(element));
    }
  }
  (void)expand_string_list(session.envs, find_member(document, "envs"), values);
  // Reached even when "envs" is malformed: the list's result is discarded, and strings ahead of
  // the first non-string element stay.
  return 0;
}

int32_t load_app_definition(AppDefinition& app, const Placeholders& values, const std::string& name) {
  JsonDocument document;
  if (const int32_t result = read_definition(kAppDirectory, name, code(RpcError::InvalidParameter), document)) {
    return result;
  }
  const JsonValue& title = find_member(document, "title");
  if (!title.IsString()) return code(RpcError::InvalidFormat);
  app.title = string_text(title);
  const JsonValue& binary = find_member(document, "binary");
  if (!binary.IsString()) return code(RpcError::InvalidFormat);
  app.binary = string_text(binary);
  const JsonValue& type = find_member(document, "type");
  // Without a string "type" the record keeps the type it came with, which is other for a fresh
  // one.
  if (type.IsString()) app.type = app_type(string_text(type));
  (void)expand_string_list(app.params, find_member(document, "params"), values);
  (void)expand_string_list(app.envs, find_member(document, "envs"), values);
  return 0;
}

int32_t load_viewer_socket(std::string& socket, const Placeholders& values, const std::string& name) {
  // Cleared first so that every early return, error or not, leaves no stale path behind.
  socket.clear();
  if (name.find('/') != std::string::npos) return 0;
  JsonDocument document;
  if (read_definition(kSessionDirectory, name, code(RpcError::NoSuchSession), document) != 0) return 0;
  const JsonValue& viewer = find_member(document, "viewer");
  if (viewer.IsNull()) return 0;
  const JsonValue& path = find_member(viewer, "socket");
  if (!viewer.IsObject() || !path.IsString()) return code(RpcError::InvalidFormat);
  std::string expanded = expand_placeholders(string_text(path), values);
  // Checks the expanded text, since a placeholder's value can bring in characters the file did not
  // have. The cast keeps bytes from 0x80 up, as in UTF-8, from comparing as negative and counting
  // as control characters.
  const bool plain = std::none_of(expanded.begin(), expanded.end(), [](char c) {
    return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The strict size limit leaves room for the terminating NUL: a 108-byte sun_path admits at most
  // 107 characters. The empty test has to come before expanded[0] is looked at.
  if (expanded.empty() || expanded[0] != '/' || expanded.size() >= sizeof(sockaddr_un{}.sun_path) || !plain) {
    return code(RpcError::InvalidFormat);
  }
  socket = std::move(expanded);
  return 0;
}

namespace {

// Empty text passes, which lets "partition" be "" and makes plain_definition_name test for
// emptiness itself. The cast is needed because isalnum is undefined for negative char values.
bool plain_text(std::string_view text, std::string_view also) {
  return std::all_of(text.begin(), text.end(), [also](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || also.find(c) != std::string_view::npos;
  });
}

}  // namespace

// For example, "kde-6.1" passes, while "-x", ".kde", "a b" and "a/b" do not.
bool plain_definition_name(const std::string& name) {
  return !name.empty() && name[0] != '-' && name[0] != '.' && plain_text(name, "_-.");
}

int32_t load_cluster_placement(ClusterPlacement& placement, const std::string& name) {
  placement = ClusterPlacement{};
  if (name.find('/') != std::string::npos) return 0;
  JsonDocument document;
  if (read_definition(kSessionDirectory, name, code(RpcError::NoSuchSession), document) != 0) return 0;
  const JsonValue& slurm = find_member(document, "slurm");
  if (slurm.IsNull()) return 0;
  const int32_t bad = code(RpcError::InvalidFormat);
  if (!slurm.IsObject()) return bad;
  // Walks the members instead of looking up known ones, so that a misspelled key such as
  // "wait_second" is refused and not silently ignored.
  for (const auto& member : slurm.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    const JsonValue& value = member.value;
    if (key == "partition") {
      if (!value.IsString() || !plain_text(string_text(value), "_-.,")) return bad;
      placement.partition = string_text(value);
    } else if (key == "sbatch_args") {
      if (!value.IsArray()) return bad;
      for (const JsonValue& argument : value.GetArray()) {
        if (!argument.IsString()) return bad;
        const std::string text = string_text(argument);
        const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        // rfind with position 0 tests only the start of the text. "--mem=4G" passes; "-n4" fails
        // the prefix test and a bare "--" fails the length test.
        if (text.rfind("--", 0) != 0 || text.size() < 3 || !clean) return bad;
        placement.sbatch_args.push_back(text);
      }
    } else if (key == "wait_seconds") {
      // IsInt comes first because GetInt is valid only on an integer; 30.5 and "30" are refused, 0
      // and 3600 accepted.
      if (!value.IsInt() || value.GetInt() < 0 || value.GetInt() > 3600) return bad;
      placement.wait_seconds = value.GetInt();
    } else {
      return bad;
    }
  }
  // Set last, so a definition refused halfway leaves slurm false even if other fields were already
  // filled.
  placement.slurm = true;
  return 0;
}

std::vector<SessionOffer> list_session_offers() {
  std::vector<SessionOffer> offers;
  std::error_code error;
  constexpr std::string_view kSuffix = ".conf";
  // With the error_code overload, a directory that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kSessionDirectory, error)) {
    const std::string file = entry.path().filename().string();
    // The size test keeps the subtraction from wrapping on short names and drops a file called
    // just ".conf", whose name would be empty. "kde.conf" has 8 characters, is compared from
    // position 3 and yields "kde".
    if (file.size() <= kSuffix.size() || file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string name = file.substr(0, file.size() - kSuffix.size());
    JsonDocument document;
    if (read_definition(kSessionDirectory, name, code(RpcError::NoSuchSession), document) != 0 ||
        !document.IsObject()) {
      continue;
    }
    const JsonValue& title = find_member(document, "title");
    const JsonValue& viewer = find_member(document, "viewer");
    SessionOffer offer;
    offer.name = name;
    // An empty title counts as none, so an offer always has something to show.
    offer.title = title.IsString() && title.GetStringLength() > 0 ? string_text(title) : name;
    const JsonValue& description = find_member(document, "description");
    if (description.IsString()) offer.description = string_text(description);
    // Tests only the member's type; load_viewer_socket can still refuse the path once it is
    // expanded.
    offer.viewer = viewer.IsObject() && find_member(viewer, "socket").IsString();
    offers.push_back(std::move(offer));
  }
  // Directory iteration has no specified order, so sorting makes the list repeatable.
  std::sort(offers.begin(), offers.end(),
            [](const SessionOffer& a, const SessionOffer& b) { return a.name < b.name; });
  return offers;
}

int32_t expand_string_list(std::vector<std::string>& target, const JsonValue& list, const Placeholders& values) {
  if (list.IsNull()) return 0;
  if (!list.IsArray()) return code(RpcError::InvalidFormat);
  for (const JsonValue& element : list.GetArray()) {
    if (!element.IsString()) return code(RpcError::InvalidParameter);
    // Each element is expanded on its own, so a value containing spaces stays within one argument.
    target.push_back(expand_placeholders(string_text(element), values));
  }
  return 0;
}

// Because the passes are chained, a user name of "%n" is itself replaced by the session number,
// while a desktop name of "%u" stays, its pass being over. Typically "/run/%u-%n" with ann and 2
// becomes "/run/ann-2".
std::string expand_placeholders(std::string text, const Placeholders& values) {
  replace_all(text, "%u", values.user_name);
  replace_all(text, "%h", values.home_dir);
  replace_all(text, "%d", values.desktop_name);
  replace_all(text, "%n", std::to_string(values.session_number));
  replace_all(text, "%p", std::to_string(values.port_number));
  return text;
}

uint64_t replace_all(std::string& text, const std::string& from, const std::string& to) {
  uint64_t count = 0;
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return count;
  for (size_t position = text.find(from); position != std::string::npos; position = text.find(from, position)) {
    text.replace(position, from.size(), to);
    // Skipping the inserted text keeps a replacement that contains the pattern from being replaced
    // again without end. With "%u/%u" and "ann", the search resumes at 3, finds the second match
    // at 4 and ends with "ann/ann" and a count of 2.
    position += to.size();
    ++count;
  }
  return count;
}

}  // namespace dorlane
