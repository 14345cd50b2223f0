#include "config/service_config.h"

#include <cstdio>

#include "json/json.h"

namespace dorlane {

ServiceConfig service_config;

namespace {

void apply_number(const JsonValue& root, const char* key, int32_t& field) {
  const JsonValue& value = find_member(root, key);
  if (value.IsNumber()) field = read_int32(value);
}

void apply_boolean(const JsonValue& root, const char* key, bool& field) {
  const JsonValue& value = find_member(root, key);
  if (value.IsBool()) field = value.GetBool();
}

}  // namespace

int32_t load_service_config_from(ServiceConfig& config, const char* path) {
  JsonDocument document;
  switch (read_json_file(path, document)) {
    case JsonReadResult::CannotOpen:
      return -6;
    case JsonReadResult::ParseError:
    case JsonReadResult::OutOfMemory:
      std::fputs("Error parsing configuration file\n", stderr);
      std::fflush(stderr);
      return -1;
    case JsonReadResult::Ok:
      break;
  }
  apply_number(document, "uidmin", config.uidmin);
  apply_number(document, "uidax", config.uidax);
  apply_boolean(document, "create_user", config.create_user);
  apply_number(document, "session_min", config.session_min);
  apply_number(document, "session_max", config.session_max);
  apply_number(document, "session_port", config.session_port);
  apply_boolean(document, "debug", config.debug);
  apply_number(document, "max_body_size", config.max_body_size);
  config.next_number = config.session_min;
  return 0;
}

int32_t load_service_config(ServiceConfig& config) { return load_service_config_from(config, kServiceConfigPath); }

}  // namespace dorlane
