// The service's request loop over libfcgi and the HTTP framing of replies.
#pragma once

#include <fcgiapp.h>

#include <cstdint>

namespace dorlane {

// The current request's CONTENT_LENGTH (base-10 strtol, cut to 32 bits), or
// 0 when it has none. Set before each request is dispatched.
extern int32_t request_body_length;

// The current request's input stream (its body).
FCGX_Stream* current_request_input();

// Reason text of an HTTP status; "Bad Request" for codes without their own.
const char* http_status_text(int status);

// Accepts and answers FastCGI requests on the listening socket at fd 0,
// one at a time, until accept fails or SIGINT arrives. After SIGINT it
// completes the last answered request, prints "Killing all.." and ends every
// session. Always returns 0.
int serve_requests();

}  // namespace dorlane
