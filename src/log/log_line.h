// The service's log is its standard error, one event a line. Text that a
// caller or a session's user chose (session names, user names, what a
// child printed) goes into it through log_safe, so that it can never start
// a line of its own: the audit trail reads as the service wrote it.
#pragma once

#include <string>
#include <string_view>

namespace dorlane {

// `text` with every control character (below 0x20, and 0x7f) written as
// \xNN: nothing in it can start a line or move a terminal's cursor.
std::string log_safe(std::string_view text);

}  // namespace dorlane
