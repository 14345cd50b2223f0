/*
 * Escapes control characters for the log; a newline comes out as the four characters \x0a.
 */
#include "log/log_line.h"

#include <cstdio>

namespace dorlane {

std::string log_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    // Were char signed, UTF-8 bytes would compare below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      safe += escaped;
    } else {
      safe += c;
    }
  }
  return safe;
}

}  // namespace dorlane
