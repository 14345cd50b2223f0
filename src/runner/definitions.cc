/*
 * Loads session and application definitions from JSON .conf files into their structs and fills in
 * the placeholders in their strings. load_session_definition collects the application names, and
 * the runner then calls load_app_definition for each of them. Both read through read_definition
 * and hand their lists to expand_string_list, which passes each string through expand_placeholders
 * and so replace_all. Results are 0 or a nonzero code, and a failed load can leave the struct
 * partly filled.
 */
#include "runner/definitions.h"

#include "codes/rpc_error.h"

namespace dorlane {
namespace {

// Reads <directory><name>.conf; `missing` is the code for a file that cannot
// be opened.
int32_t read_definition(const char* directory, const std::string& name, int32_t missing, JsonDocument& document) {
  switch (read_json_file(directory + name + ".conf", document)) {
    case JsonReadResult::CannotOpen: return missing;
    case JsonReadResult::ParseError: return code(RpcError::InvalidFormat);
    case JsonReadResult::OutOfMemory: return -7;
    case JsonReadResult::Ok: break;
  }
  return 0;
}

// A text that matches none of the names, a misspelled one included, gives other and no error. The
// choice matters to launch_app, which waits for a display socket for xorg alone.
AppType app_type(const std::string& text) {
  if (text == "xorg") return AppType::xorg;
  if (text == "wm") return AppType::wm;
  if (text == "xapp") return AppType::xapp;
  return AppType::other;
}

}  // namespace

int32_t load_session_definition(SessionDefinition& session, const LaunchOptions& options, const std::string& name) {
  // The session name comes from a request: it names one file and must not
  // lead out of the directory.
  if (name.find('/') != std::string::npos) return code(RpcError::NoSuchSession);
  JsonDocument document;
  if (const int32_t result = read_definition(kSessionDirectory, name, code(RpcError::NoSuchSession), document)) {
    return result;
  }
  const JsonValue& app = find_member(document, "app");
  // The single app goes in before the list, and the runner launches in this order: app "x" with
  // apps ["y", "z"] gives x, y, z.
  if (app.IsString()) session.app_names.push_back(string_text(app));
  const JsonValue& apps = find_member(document, "apps");
  if (apps.IsArray()) {
    for (const JsonValue& element : apps.GetArray()) {
      if (!element.IsString()) return code(RpcError::InvalidFormat);
      session.app_names.push_back(string_text(element));
    }
  }
  (void)expand_string_list(session.envs, find_member(document, "envs"), options);
  return 0;
}

int32_t load_app_definition(AppDefinition& app, const LaunchOptions& options, const std::string& name) {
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
  // Unlike title and binary, type is optional: without a string here app.type keeps the value it
  // came with.
  if (type.IsString()) app.type = app_type(string_text(type));
  (void)expand_string_list(app.params, find_member(document, "params"), options);
  (void)expand_string_list(app.envs, find_member(document, "envs"), options);
  return 0;
}

int32_t expand_string_list(std::vector<std::string>& target, const JsonValue& list, const LaunchOptions& options) {
  if (list.IsNull()) return 0;
  if (!list.IsArray()) return code(RpcError::InvalidFormat);
  for (const JsonValue& element : list.GetArray()) {
    // Entries before the wrong one have been added by now and stay in target.
    if (!element.IsString()) return code(RpcError::InvalidParameter);
    target.push_back(expand_placeholders(string_text(element), options));
  }
  return 0;
}

std::string expand_placeholders(std::string text, const LaunchOptions& options) {
  replace_all(text, "%u", options.user_name);
  replace_all(text, "%h", options.home_dir);
  replace_all(text, "%d", options.desktop_name);
  replace_all(text, "%n", std::to_string(options.session_number));
  replace_all(text, "%p", std::to_string(options.port_number));
  return text;
}

uint64_t replace_all(std::string& text, const std::string& from, const std::string& to) {
  uint64_t count = 0;
  // find matches an empty string at every position, so the loop below would not end.
  if (from.empty()) return count;
  for (size_t position = text.find(from); position != std::string::npos; position = text.find(from, position)) {
    text.replace(position, from.size(), to);
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. With "%u:%u" and "ann" the first match is at 0, the next search starts
    // at 3 and finds 4, and the count is 2.
    position += to.size();
    ++count;
  }
  return count;
}

}  // namespace dorlane
