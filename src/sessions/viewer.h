// The browser viewer's side of a session: single-use tickets, and the files
// through which the WebSocket bridge finds the session's screen socket. The
// files live in a root-only directory; each is owned by the session's user,
// so that the bridge can connect as that user and no one else.
#pragma once

#include <cstdint>
#include <string>

#include "sessions/registry.h"

namespace dorlane {

inline constexpr const char* kViewerDirectory = "/run/dorlane/viewers";

// Makes the viewer directory (0700) when missing and checks that it is a real
// directory of root's alone. 0, or -1 with a line on standard error: ticket
// files are then not written, and "view" cannot hand any out.
int prepare_viewer_directory();

// A ticket: 64 random bits that name its file, and 128 more that only its
// holder knows. What the viewer presents is id + secret, 48 hex digits.
struct ViewerTicket {
  std::string id;      // 16 lowercase hex digits
  std::string secret;  // 32 lowercase hex digits
};

// Both parts from getrandom. 0, or -1 (errno set).
int make_viewer_ticket(ViewerTicket& ticket);

// Writes the bridge's file for `ticket`, named by its id: the one line
// "SECRET DEADLINE DISPLAY TARGET" (DEADLINE in seconds since the epoch,
// TARGET what the session's engine says the bridge connects to:
// "unix_socket:PATH", or "slurm_job:JOB:PATH" for a cluster session), owned by the session's uid and gid, mode 0400, by a temporary file
// renamed into place. With a `login` (the web server's authenticated user
// who asked for the ticket), a second line "login HEX" names it, its bytes
// in hex: the bridge opens the ticket only for a request of that login. The
// bridge takes the file away at its first use. 0, or -1 with a line on
// standard error.
int save_viewer_ticket(const std::string& name, const SessionRecord& record, const ViewerTicket& ticket,
                       int64_t deadline, const std::string& login);

// Removes the file of ticket `id`, if it is still there.
void remove_viewer_ticket(const std::string& id);

// Removes the files of every ticket of `record` that has not been used.
void remove_viewer_tickets(const SessionRecord& record);

// Removes every file of the directory: the tickets of an earlier run of the
// service, which no longer knows them.
void remove_all_viewer_tickets();

}  // namespace dorlane
