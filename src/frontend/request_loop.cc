#include "frontend/request_loop.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <rapidjson/stringbuffer.h>

#include "frontend/rpc.h"
#include "frontend/stop_signal.h"
#include "sessions/registry.h"

namespace dorlane {

int32_t request_body_length = 0;

namespace {

// The current request as the classic accept call hands it out.
FCGX_Stream* request_input = nullptr;
FCGX_Stream* request_output = nullptr;
FCGX_Stream* request_error = nullptr;
FCGX_ParamArray request_parameters = nullptr;

int32_t content_length(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int answer_request(rapidjson::StringBuffer& response) {
  const char* method = FCGX_GetParam("REQUEST_METHOD", request_parameters);
  if (method == nullptr || std::strcmp(method, "POST") != 0) return 400;
  return handle_rpc_request(response);
}

}  // namespace

FCGX_Stream* current_request_input() { return request_input; }

const char* http_status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved permanently";
    case 302: return "Found";
    case 304: return "Not modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 418: return "POST data size is too large";
    case 500: return "Internal error";
    default: return "Bad Request";
  }
}

int serve_requests() {
  struct sigaction action {};
  action.sa_handler = shutdown_on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  (void)sigaction(SIGINT, &action, nullptr);

  while (stop_signal == 0) {
    if (FCGX_Accept(&request_input, &request_output, &request_error, &request_parameters) < 0) break;
    if (stop_signal != 0) break;
    reap_sessions();
    request_body_length = content_length(FCGX_GetParam("CONTENT_LENGTH", request_parameters));

    int status = 500;
    rapidjson::StringBuffer response;
    try {
      status = answer_request(response);
    } catch (const std::bad_alloc&) {
      status = 500;
    }
    FCGX_FPrintF(request_output, "HTTP/1.1 %i %s\r\nServer: dln\r\nCache-Control: no-cache\r\n", status,
                 http_status_text(status));
    if (status == 200) {
      FCGX_FPrintF(request_output, "Content-Type: application/json; charset=UTF-8\r\nContent-Length: %d\r\n\r\n%s\r\n",
                   static_cast<int>(response.GetSize()), response.GetString());
    } else {
      FCGX_FPrintF(request_output, "\r\n");
    }
  }

  if (stop_signal == SIGINT) {
    // Hand the last answer to the web server before the slow kill-all, so
    // its client is not held for seconds.
    FCGX_Finish();
    std::puts("Killing all..");
    std::fflush(stdout);
    kill_all_sessions();
  }
  return 0;
}

}  // namespace dorlane
