// What a child writes, relayed line by line into the service's own log. A
// child that runs as a session's user must not hold the service's standard
// output or error (under systemd, its journal stream): it could write lines
// there that read as the service's own. It gets a pipe instead, and the
// service prints what arrives, each line behind a prefix of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dorlane {

class EventLoop;

// A line longer than this is handed over in pieces of this size.
inline constexpr size_t kRelayLineLimit = 1024;

// Makes a pipe whose read end `loop` watches from now on; returns its write
// end (close-on-exec) for the child's fds 1 and 2 (ChildSetup::output),
// which the caller closes once it has forked, or -1 when no pipe could be
// made. Every line that arrives is handed to `on_line` without its newline
// and with control characters written as \xNN (see log/log_line.h), so that one
// line of the child is one line of the log; the last unfinished line is
// handed over at end of file, when the read end is closed.
int relay_output(EventLoop& loop, std::function<void(std::string_view line)> on_line);

}  // namespace dorlane
