// The service's request loop over libfcgi and the HTTP framing of replies.
#pragma once

#include <fcgiapp.h>

#include <chrono>
#include <cstdint>

namespace dorlane {

using namespace std::chrono_literals;

// A peer that stops sending in the middle of a request, or stops reading
// its reply, holds the loop at most this long per read or write.
inline constexpr auto kConnectionIoLimit = 2s;
// Pause before accepting again after a transient accept failure (EMFILE...).
inline constexpr auto kAcceptBackoff = 100ms;

// The CONTENT_LENGTH (base-10 strtol, cut to 32 bits) of the request being
// dispatched, or 0 when it has none. Set before each request is dispatched.
extern int32_t request_body_length;

// The input stream (its body) of the request being dispatched.
FCGX_Stream* current_request_input();

// Reason text of an HTTP status; "Bad Request" for codes without their own.
const char* http_status_text(int status);

// Serves FastCGI requests on the listening socket at fd 0 until a stop
// signal (SIGINT, SIGTERM or SIGUSR1) arrives or the socket is gone. SIGHUP
// reloads: with a configuration that loads, the calls in flight are
// answered and the program is executed again in place (the sessions run
// on and are taken up by the new image); otherwise nothing changes.
// One thread, one poll: a call that waits (start's pause, setsize's xrandr)
// leaves its reply pending while other calls are accepted and answered. On
// a stop it accepts no more, delivers the pending replies, prints
// "Killing all.." and ends every session. Returns 0 after a stop signal or
// when fd 0 is no listening socket, 1 when the listening socket went away,
// -1 (after a line on standard error) when the identity mode is on and the
// listening socket is not a Unix socket.
int serve_requests();

}  // namespace dorlane
