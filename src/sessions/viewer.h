// The browser viewer's side of a session: its secret token, and the token
// file through which the WebSocket bridge finds the session's screen socket.
// The files live in a root-only directory; each is owned by the session's
// user, so that the bridge can connect as that user and no one else.
#pragma once

#include <cstdint>
#include <string>

#include "sessions/registry.h"

namespace dorlane {

inline constexpr const char* kViewerDirectory = "/run/dorlane/viewers";

// Makes the viewer directory (0700) when missing and checks that it is a real
// directory of root's alone. 0, or -1 with a line on standard error: token
// files are then not written, and sessions offering a viewer cannot start.
int prepare_viewer_directory();

// 128 bits from getrandom as 32 lowercase hex digits. 0, or -1 (errno set).
int make_view_token(std::string& token);

// Writes the bridge's line "TOKEN: unix_socket:PATH" for the session to a file
// named after its display number (a temporary file renamed into place),
// owned by the session's uid and gid, mode 0400. 0, or -1 with a line on
// standard error.
int save_viewer_token(const std::string& name, const SessionRecord& record);

// Removes the session's token file: its token stops working at once.
void remove_viewer_token(const SessionRecord& record);

// Reads the token and socket back from the token file of display `number`
// (for a session adopted after a restart). Both are left empty when there is
// no trustworthy file.
void read_viewer_token(int32_t number, std::string& token, std::string& socket);

// Removes every token file that belongs to no registered session.
void remove_stray_viewer_tokens();

}  // namespace dorlane
